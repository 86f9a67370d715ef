# Every test runs under tarnivex-test-guard (tests/support/test_guard.cpp):
# a time limit, a temporary folder of its own under <tree>/tmp, private
# /run folders for network namespaces and WireGuard sockets, and everything
# it started ended when it ends. CTest's own TIMEOUT sits a little above the
# guard's limit, as a backstop only: the guard's limit ends the test first,
# with what it started, and says so.
#
# A test that needs longer than the default names its limit (LIMIT).

set(TARNIVEX_TEST_LIMIT 240)
set(TARNIVEX_TEST_SCRATCH "${CMAKE_BINARY_DIR}/tmp")
set(TARNIVEX_TEST_GUARD "${CMAKE_BINARY_DIR}/bin/tarnivex-test-guard")

function(tarnivex_guard_command out limit)
  set(${out} "${TARNIVEX_TEST_GUARD};--limit=${limit};--scratch=${TARNIVEX_TEST_SCRATCH}"
      PARENT_SCOPE)
endfunction()

# Makes `target`'s tests (its add_test(COMMAND target) and its discovered
# GoogleTest cases) run under the guard with `limit` seconds.
function(tarnivex_guard_program target limit)
  tarnivex_guard_command(guard ${limit})
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${guard}")
  add_dependencies(${target} tarnivex-test-guard)
endfunction()

# gtest_discover_tests(target ...) under the guard: [LIMIT seconds] first,
# then gtest_discover_tests' own arguments. Every discovered test gets the
# guard's limit and CTest's TIMEOUT above it.
function(tarnivex_discover_tests target)
  set(limit ${TARNIVEX_TEST_LIMIT})
  set(args ${ARGN})
  list(FIND args LIMIT at)
  if(at GREATER -1)
    math(EXPR value_at "${at} + 1")
    list(GET args ${value_at} limit)
    list(REMOVE_AT args ${value_at} ${at})
  endif()
  tarnivex_guard_program(${target} ${limit})
  math(EXPR backstop "${limit} + 60")
  list(FIND args PROPERTIES at)
  if(at GREATER -1)
    math(EXPR after "${at} + 1")
    list(INSERT args ${after} TIMEOUT ${backstop})
  else()
    list(APPEND args PROPERTIES TIMEOUT ${backstop})
  endif()
  gtest_discover_tests(${target} ${args})
endfunction()

# add_test(NAME name COMMAND ...) for a command that is not a target of this
# tree (a script), under the guard with `limit` seconds.
function(tarnivex_add_guarded_test name limit)
  tarnivex_guard_command(guard ${limit})
  add_test(NAME ${name} COMMAND ${guard} ${ARGN})
  math(EXPR backstop "${limit} + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${backstop})
endfunction()

# TIMEOUT above the guard's limit for tests added with add_test(COMMAND
# target) of a target made with tarnivex_guard_program.
function(tarnivex_guarded_test_timeout limit)
  math(EXPR backstop "${limit} + 60")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${backstop})
endfunction()
