# The client's artwork as a GResource bundle and its fonts beside the
# library. Included by client/CMakeLists.txt once tarnivex_client_core
# exists.

# Artwork: compiled into C at build time and linked into the core, so the
# painters read "resource:///assets/..." without any file on disk.
find_program(TARNIVEX_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(client_resources_xml ${CMAKE_CURRENT_LIST_DIR}/tarnivex.gresource.xml)
set(client_resources_c ${CMAKE_CURRENT_BINARY_DIR}/generated/tarnivex_resources.c)
execute_process(
  COMMAND ${TARNIVEX_GLIB_COMPILE_RESOURCES} --generate-dependencies
          --sourcedir=${PROJECT_SOURCE_DIR} ${client_resources_xml}
  OUTPUT_VARIABLE client_resources_deps OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE client_resources_deps_result)
if(NOT client_resources_deps_result EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources cannot read ${client_resources_xml}")
endif()
string(REPLACE "\n" ";" client_resources_deps "${client_resources_deps}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${client_resources_xml})
add_custom_command(OUTPUT ${client_resources_c}
  COMMAND ${TARNIVEX_GLIB_COMPILE_RESOURCES} --generate-source --c-name tarnivex
          --sourcedir=${PROJECT_SOURCE_DIR} --target=${client_resources_c}
          ${client_resources_xml}
  DEPENDS ${client_resources_xml} ${client_resources_deps}
  COMMENT "Compiling the client's artwork into a GResource bundle"
  VERBATIM)
# Generated C: our warning flags are for our own code.
set_source_files_properties(${client_resources_c} PROPERTIES COMPILE_OPTIONS "-w")
target_sources(tarnivex_client_core PRIVATE ${client_resources_c}
  ${CMAKE_CURRENT_LIST_DIR}/client_resources.cpp)
target_include_directories(tarnivex_client_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# Fonts: scripts/install-deps fetches the web font packages into .deps/,
# outside git. Only the .woff2 files the screens use are taken (the .woff
# ones carry other family names), and each is unpacked to the TrueType font
# inside it beside the library: Pango 1.50 skips every file named .woff or
# .woff2, since HarfBuzz cannot shape from them.
set(TARNIVEX_FONT_PACKAGES_DIR ${PROJECT_SOURCE_DIR}/.deps/fonts/node_modules CACHE PATH
  "node_modules folder holding the client's font packages (scripts/install-deps)")
set(client_font_files
  @fontsource/nunito/files/nunito-latin-400-normal.woff2
  @fontsource/nunito/files/nunito-latin-700-normal.woff2
  @fontsource/nunito/files/nunito-latin-800-normal.woff2
  @fontsource/press-start-2p/files/press-start-2p-latin-400-normal.woff2
  pixelarticons/fonts/pixelart-icons-font.woff2)
set(client_font_licences
  "@fontsource/nunito/LICENSE\;nunito-LICENSE"
  "@fontsource/press-start-2p/LICENSE\;press-start-2p-LICENSE"
  "pixelarticons/LICENSE\;pixelarticons-LICENSE")
set(TARNIVEX_CLIENT_FONTS_DIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/fonts)
set(client_icon_css ${TARNIVEX_FONT_PACKAGES_DIR}/pixelarticons/fonts/pixelart-icons-font.css)
foreach(file IN LISTS client_font_files ITEMS pixelarticons/fonts/pixelart-icons-font.css)
  if(NOT EXISTS ${TARNIVEX_FONT_PACKAGES_DIR}/${file})
    message(FATAL_ERROR "The client's fonts are missing (${TARNIVEX_FONT_PACKAGES_DIR}/${file}); "
      "run scripts/install-deps, which fetches them into .deps/fonts.")
  endif()
endforeach()
find_program(TARNIVEX_WOFF2_DECOMPRESS woff2_decompress)
if(NOT TARNIVEX_WOFF2_DECOMPRESS)
  message(FATAL_ERROR "woff2_decompress is missing; run scripts/install-deps.")
endif()
set(client_font_outputs "")
set(client_font_scratch ${CMAKE_CURRENT_BINARY_DIR}/fonts-unpacked)
foreach(file IN LISTS client_font_files)
  get_filename_component(stem ${file} NAME_WE)
  set(output ${TARNIVEX_CLIENT_FONTS_DIR}/${stem}.ttf)
  # woff2_decompress writes beside its input, so it works on a copy.
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${client_font_scratch} ${TARNIVEX_CLIENT_FONTS_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${TARNIVEX_FONT_PACKAGES_DIR}/${file}
            ${client_font_scratch}/${stem}.woff2
    COMMAND ${TARNIVEX_WOFF2_DECOMPRESS} ${client_font_scratch}/${stem}.woff2
    COMMAND ${CMAKE_COMMAND} -E copy ${client_font_scratch}/${stem}.ttf ${output}
    DEPENDS ${TARNIVEX_FONT_PACKAGES_DIR}/${file}
    COMMENT "Unpacking ${stem}.woff2 for the client"
    VERBATIM)
  list(APPEND client_font_outputs ${output})
endforeach()
add_custom_target(tarnivex_client_fonts ALL DEPENDS ${client_font_outputs})
add_dependencies(tarnivex_client_core tarnivex_client_fonts)
foreach(pair IN LISTS client_font_licences)
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(EXISTS ${TARNIVEX_FONT_PACKAGES_DIR}/${from})
    configure_file(${TARNIVEX_FONT_PACKAGES_DIR}/${from} ${TARNIVEX_CLIENT_FONTS_DIR}/${to} COPYONLY)
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/fonts.conf ${TARNIVEX_CLIENT_FONTS_DIR}/tarnivex-fonts.conf
  COPYONLY)

# The icon names the screens use, translated to the glyphs of this version
# of the icon font by its own CSS; a name the CSS lacks stops the configure.
set(client_icon_names gear minus close eye eye-off arrow-right sun moon hourglass)
file(READ ${client_icon_css} client_icon_css_text)
set(client_icon_table "")
foreach(name IN LISTS client_icon_names)
  string(REGEX MATCH "\\.pixelart-icons-font-${name}::?before[ \t]*{[ \t]*content:[ \t]*\"\\\\([0-9a-fA-F]+)\""
    found "${client_icon_css_text}")
  if(NOT found)
    message(FATAL_ERROR "The icon font's CSS (${client_icon_css}) has no icon \"${name}\"")
  endif()
  string(APPEND client_icon_table "    {\"${name}\", 0x${CMAKE_MATCH_1}},\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${client_icon_css})
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/pixel_icon_glyphs.h CONTENT
"// Generated from ${client_icon_css}; do not edit.
#pragma once
#include <string_view>
namespace tarnivex::client::generated {
struct PixelIconGlyph {
  std::string_view name;
  char32_t glyph;
};
inline constexpr PixelIconGlyph kPixelIconGlyphs[] = {
${client_icon_table}};
}  // namespace tarnivex::client::generated
" @ONLY)
target_include_directories(tarnivex_client_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
# fonts.cpp talks to fontconfig and to Pango's fontconfig font map directly.
pkg_check_modules(CLIENT_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig pangoft2)
target_link_libraries(tarnivex_client_core PUBLIC PkgConfig::CLIENT_FONTCONFIG)
