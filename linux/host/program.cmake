# The desktop program and, in test trees, its test variant, which loads the
# test client instead of the real one. Both are built from the same sources;
# only the client library's place beside the program differs, and both fix it
# at build time.
set(tarnivex_application_id "com.tarnivex.client.${TARNIVEX_ENVIRONMENT}")

function(tarnivex_add_desktop_program name client_relative_path)
  # Optional third and fourth arguments name the application id and the
  # host core, for a variant built for another environment than the tree's.
  set(application_id "${tarnivex_application_id}")
  set(host_core tarnivex_host_core)
  if(ARGC GREATER 2)
    set(application_id "${ARGV2}")
  endif()
  if(ARGC GREATER 3)
    set(host_core "${ARGV3}")
  endif()
  add_executable(${name}
    ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/my_application.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/generated_plugin_registrant.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${host_core} tarnivex_engine
    tarnivex_engine_plugins)
  target_compile_definitions(${name} PRIVATE
    TARNIVEX_APPLICATION_ID="${application_id}"
    TARNIVEX_HOST_CLIENT_LIBRARY_RELATIVE_PATH="${client_relative_path}")
  # The engine (and the client) lie in ../lib beside the program, in the
  # build tree as once installed.
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN/../lib")
endfunction()

tarnivex_add_desktop_program(tarnivex-desktop "${TARNIVEX_CLIENT_LIBRARY_RELATIVE_PATH}")

if(TARNIVEX_BUILD_TESTS)
  tarnivex_add_desktop_program(tarnivex-desktop-test "../lib/libtarnivex-test-client.so")
  # The `local` program and client of the end-to-end tests (client/CMakeLists.txt).
  tarnivex_add_desktop_program(tarnivex-desktop-local "../lib/libtarnivex-ui-local.so"
    com.tarnivex.client.local tarnivex_host_core_local)

  # A client that reports what it was given and does what its arguments ask,
  # for the window tests.
  add_library(tarnivex_test_client MODULE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_client/test_client.cpp)
  set_target_properties(tarnivex_test_client PROPERTIES OUTPUT_NAME tarnivex-test-client)
  target_link_libraries(tarnivex_test_client PRIVATE tarnivex_engine)
  add_dependencies(tarnivex-desktop-test tarnivex_test_client)
endif()
