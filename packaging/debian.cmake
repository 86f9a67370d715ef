# Debian packages of the build's environment <E>, one per install component,
# made with CPack (`cpack -G DEB` in the tree, or `make package`):
#   tarnivex-vpnd-<E>     component vpnd: the service and its system files
#   tarnivex-desktop-<E>  component desktop: the program, the client, fonts,
#                         desktop entry, AppStream metadata, icons
# Each also installs its /usr/share/doc/<package>/copyright (machine-readable)
# and changelog.gz with `cmake --install`, so a staged install and the
# package hold the same files.
#
# The AmneziaWG tools are in neither: they are not in Debian and not ours to
# ship. The service's postinst says when they are missing.

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarnivex <linux@tarnivex.com>")
set(vpnd_package tarnivex-vpnd-${TARNIVEX_ENVIRONMENT})
set(desktop_package tarnivex-desktop-${TARNIVEX_ENVIRONMENT})
set(debian_generated ${CMAKE_CURRENT_BINARY_DIR}/debian)
set(TARNIVEX_TOOLS_BIN ${TARNIVEX_TOOLS_ROOT}/${TARNIVEX_ENVIRONMENT}/bin)

# Changelog: Debian's format, dated with the release, compressed with -9n.
execute_process(COMMAND date -u -R -d "${TARNIVEX_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE TARNIVEX_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE date_result)
if(NOT date_result EQUAL 0)
  message(FATAL_ERROR "date cannot read the release date '${TARNIVEX_RELEASE_DATE}'")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${debian_generated}/changelog @ONLY)
execute_process(COMMAND gzip -9n -c ${debian_generated}/changelog
                OUTPUT_FILE ${debian_generated}/changelog.gz RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()

# A licence file's text from the line starting with `first_line` on, as the
# body of a copyright file's License field: one space in front of every
# line, " ." for empty ones.
function(tarnivex_licence_body out file first_line)
  file(STRINGS ${file} lines)
  set(body "")
  set(started FALSE)
  foreach(line IN LISTS lines)
    if(NOT started AND line MATCHES "^${first_line}")
      set(started TRUE)
    endif()
    if(started)
      string(STRIP "${line}" stripped)
      if(stripped STREQUAL "")
        # One " ." per run of empty lines: a paragraph break.
        if(NOT body MATCHES " \\.\n$")
          string(APPEND body " .\n")
        endif()
      else()
        string(REGEX REPLACE "[ \t]+$" "" line "${line}")
        string(APPEND body " ${line}\n")
      endif()
    endif()
  endforeach()
  if(NOT started)
    message(FATAL_ERROR "${file} has no line starting with '${first_line}'")
  endif()
  string(REGEX REPLACE "( \\.\n)+$" "" body "${body}")
  string(REGEX REPLACE "\n$" "" body "${body}")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright-vpnd.in
               ${debian_generated}/${vpnd_package}/copyright @ONLY)
install(FILES ${debian_generated}/${vpnd_package}/copyright ${debian_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vpnd_package} COMPONENT vpnd)

# Maintainer scripts of the service (see each file for what it does).
set(vpnd_scripts "")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
                 ${debian_generated}/${vpnd_package}/${script} @ONLY)
  list(APPEND vpnd_scripts ${debian_generated}/${vpnd_package}/${script})
endforeach()

set(CPACK_COMPONENTS_ALL vpnd)
set(CPACK_COMPONENT_VPND_DESCRIPTION "Tarnivex VPN tunnel service (${TARNIVEX_ENVIRONMENT} environment)
The privileged system D-Bus service of the Tarnivex VPN client for the
${TARNIVEX_ENVIRONMENT} environment. It validates the tunnel profile the desktop
program hands it, asks polkit whether the caller may start or stop the
tunnel, brings the AmneziaWG tunnel up and down with awg-quick, blocks IPv6
outside the tunnel while it is up and points systemd-resolved at the
tunnel's DNS servers. The system bus starts it on
demand.

The AmneziaWG tools (awg-quick, awg, amneziawg-go) are not part of this
package: install them in ${TARNIVEX_TOOLS_BIN}/.")
set(CPACK_DEBIAN_VPND_PACKAGE_NAME ${vpnd_package})
# What the service needs: the system bus it serves on, pkcheck, resolvectl
# (nothing but systemd-resolved offers it), ip, sysctl, and nft, which sets
# the service's IPv6 block and which awg-quick then uses for its own table
# too. The libraries, with their versions, come from dpkg-shlibdeps; bash,
# which awg-quick runs in, is essential.
set(CPACK_DEBIAN_VPND_PACKAGE_DEPENDS
    "default-dbus-system-bus | dbus-system-bus, polkitd, systemd-resolved, iproute2, procps, nftables")
set(CPACK_DEBIAN_VPND_PACKAGE_SECTION net)
set(CPACK_DEBIAN_VPND_PACKAGE_CONTROL_EXTRA "${vpnd_scripts}")

if(TARGET tarnivex-desktop AND TARGET tarnivex_ui)
  tarnivex_licence_body(OFL_TEXT ${TARNIVEX_FONT_PACKAGES_DIR}/@fontsource/nunito/LICENSE
                        "This Font Software is licensed")
  tarnivex_licence_body(EXPAT_TEXT ${TARNIVEX_FONT_PACKAGES_DIR}/pixelarticons/LICENSE
                        "Permission is hereby granted")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright-desktop.in
                 ${debian_generated}/${desktop_package}/copyright @ONLY)
  install(FILES ${debian_generated}/${desktop_package}/copyright ${debian_generated}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${desktop_package} COMPONENT desktop)

  list(APPEND CPACK_COMPONENTS_ALL desktop)
  set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "Tarnivex VPN desktop client (${TARNIVEX_ENVIRONMENT} environment)
The desktop program of the Tarnivex VPN client for the ${TARNIVEX_ENVIRONMENT}
environment: sign in, register this computer as a device of the account
and connect or disconnect the AmneziaWG tunnel with one button. The device
key and the tunnel profile are kept in the desktop's secret service; the
tunnel itself is run by the tarnivex-vpnd-${TARNIVEX_ENVIRONMENT} system service.")
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME ${desktop_package})
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
  # Without the service the window opens but cannot connect; without a
  # secret service it cannot keep the device key.
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "${vpnd_package}, gnome-keyring | keepassxc")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnivex)
set(CPACK_PACKAGE_VENDOR Tarnivex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tarnivex)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian ships stripped programs; the symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)

# Everything the install rules above take from the build, for trees that
# build only what they package (the packaging test's tree).
add_custom_target(tarnivex_installable)
add_dependencies(tarnivex_installable tarnivex-vpnd)
if(TARGET tarnivex-desktop AND TARGET tarnivex_ui)
  add_dependencies(tarnivex_installable tarnivex-desktop tarnivex_ui tarnivex_engine
                   tarnivex_client_fonts tarnivex_desktop_icons)
endif()
