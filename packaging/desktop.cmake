# How the desktop program and its client install (component desktop).
# Included by packaging/CMakeLists.txt once the program and the client
# library exist.
#
# Under the prefix, for environment <E>:
#   lib/tarnivex/<E>/desktop/bin/tarnivex-desktop   the program
#   lib/tarnivex/<E>/desktop/lib/                   the client, the engine, and
#                                                   fonts -> share/tarnivex/<E>/fonts
#   share/tarnivex/<E>/fonts/                       the fonts with their licences
#   bin/tarnivex-desktop-<E>                        -> the program
#   share/applications, share/metainfo, share/icons/hicolor, share/man/man1
#
# The program finds its client at ../lib/libtarnivex-ui.so and the engine
# through its RPATH $ORIGIN/../lib, in the build tree as installed: keeping
# bin/ and lib/ side by side in the install means the very program the tests
# run is the one installed, with no second build. A staged install (DESTDIR)
# runs from where it lies, since every path is relative to the program's
# real file (the launcher is a symbolic link, which the program and the
# dynamic loader both resolve). The desktop/ level keeps all this out of the
# environment's bin/, which holds the AmneziaWG tools someone else installs.
set(desktop_dir lib/tarnivex/${TARNIVEX_ENVIRONMENT}/desktop)
set(desktop_data_dir ${CMAKE_INSTALL_DATADIR}/tarnivex/${TARNIVEX_ENVIRONMENT})
# The host's application id (linux/host/program.cmake); the packaging test
# checks it against what the running window reports.
set(DESKTOP_APPLICATION_ID com.tarnivex.client.${TARNIVEX_ENVIRONMENT})
set(DESKTOP_LAUNCHER tarnivex-desktop-${TARNIVEX_ENVIRONMENT})
# The title the client gives the window: the menu shows the same name.
if(TARNIVEX_ENVIRONMENT STREQUAL "local")
  set(DESKTOP_NAME "Tarnivex Local")
elseif(TARNIVEX_ENVIRONMENT STREQUAL "pilot")
  set(DESKTOP_NAME "Tarnivex Piloto")
else()
  set(DESKTOP_NAME "Tarnivex")
endif()
# GTK names the window's WM_CLASS after the program name, which the program
# sets to its application id: instance as is, class with a capital first
# letter. The desktop matches the class.
string(SUBSTRING "${DESKTOP_APPLICATION_ID}" 0 1 first)
string(SUBSTRING "${DESKTOP_APPLICATION_ID}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(DESKTOP_WM_CLASS "${first}${rest}")

set_target_properties(tarnivex-desktop PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
set_target_properties(tarnivex_ui PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS tarnivex-desktop RUNTIME DESTINATION ${desktop_dir}/bin COMPONENT desktop)
install(TARGETS tarnivex_ui tarnivex_engine
        LIBRARY DESTINATION ${desktop_dir}/lib COMPONENT desktop)
# Everything resources.cmake puts in the fonts folder: the TrueType files,
# their licences and the fontconfig rules.
install(DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/fonts/
        DESTINATION ${desktop_data_dir}/fonts COMPONENT desktop)

# The client looks for fonts/ beside its own file; the files themselves are
# data and live under share/.
set(desktop_links ${CMAKE_CURRENT_BINARY_DIR}/desktop-links)
file(RELATIVE_PATH fonts_target /usr/${desktop_dir}/lib /usr/${desktop_data_dir}/fonts)
file(RELATIVE_PATH launcher_target /usr/bin /usr/${desktop_dir}/bin/tarnivex-desktop)
file(MAKE_DIRECTORY ${desktop_links})
file(CREATE_LINK ${fonts_target} ${desktop_links}/fonts SYMBOLIC)
file(CREATE_LINK ${launcher_target} ${desktop_links}/${DESKTOP_LAUNCHER} SYMBOLIC)
install(FILES ${desktop_links}/fonts DESTINATION ${desktop_dir}/lib COMPONENT desktop)
install(FILES ${desktop_links}/${DESKTOP_LAUNCHER} DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT desktop)

# Desktop entry and AppStream metadata, both named after the application id
# so the desktop ties the running window to them.
set(desktop_generated ${CMAKE_CURRENT_BINARY_DIR}/desktop)
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop/application.desktop.in
               ${desktop_generated}/${DESKTOP_APPLICATION_ID}.desktop @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop/metainfo.xml.in
               ${desktop_generated}/${DESKTOP_APPLICATION_ID}.metainfo.xml @ONLY)
install(FILES ${desktop_generated}/${DESKTOP_APPLICATION_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${desktop_generated}/${DESKTOP_APPLICATION_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)

# The launcher's manual page, compressed the way Debian wants it (-n: no
# name or time stamp inside, so it only changes when its text does).
set(DESKTOP_LAUNCHER_MAN ${DESKTOP_LAUNCHER})
set(DESKTOP_LIBRARY_DIR ${CMAKE_INSTALL_PREFIX}/${desktop_dir}/lib)
set(DESKTOP_DATA_DIR ${CMAKE_INSTALL_PREFIX}/${desktop_data_dir})
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop/launcher.1.in
               ${desktop_generated}/${DESKTOP_LAUNCHER}.1 @ONLY)
execute_process(COMMAND gzip -9n -c ${desktop_generated}/${DESKTOP_LAUNCHER}.1
                OUTPUT_FILE ${desktop_generated}/${DESKTOP_LAUNCHER}.1.gz
                RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${DESKTOP_LAUNCHER}.1")
endif()
install(FILES ${desktop_generated}/${DESKTOP_LAUNCHER}.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)

# Icons: the artwork's square application icon in the hicolor theme.
pkg_check_modules(PACKAGING_CAIRO REQUIRED IMPORTED_TARGET cairo)
add_executable(tarnivex_icon_theme ${CMAKE_CURRENT_LIST_DIR}/icons/icon_theme.cpp)
target_link_libraries(tarnivex_icon_theme PRIVATE PkgConfig::PACKAGING_CAIRO)
set(desktop_icon_source ${PROJECT_SOURCE_DIR}/assets/brand/tarnivex-app-icon.png)
set(desktop_icons ${CMAKE_CURRENT_BINARY_DIR}/hicolor)
set(desktop_icon_files ${desktop_icons}/scalable/apps/${DESKTOP_APPLICATION_ID}-symbolic.svg)
foreach(size 16 32 64 128 256 512)
  list(APPEND desktop_icon_files ${desktop_icons}/${size}x${size}/apps/${DESKTOP_APPLICATION_ID}.png)
endforeach()
add_custom_command(OUTPUT ${desktop_icon_files}
  COMMAND tarnivex_icon_theme ${desktop_icon_source} ${desktop_icons} ${DESKTOP_APPLICATION_ID}
  DEPENDS tarnivex_icon_theme ${desktop_icon_source}
  COMMENT "Scaling the application icon into the hicolor theme"
  VERBATIM)
add_custom_target(tarnivex_desktop_icons ALL DEPENDS ${desktop_icon_files})
install(DIRECTORY ${desktop_icons}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
        COMPONENT desktop)
