# Sanitizer builds. TARNIVEX_SANITIZE names the runtimes for every target of
# the tree: "address,undefined" (ASan with LeakSanitizer, plus UBSan) or
# "thread" (TSan). The two cannot share a process, so each gets its own tree
# (make test-asan, make test-tsan).

set(TARNIVEX_SANITIZE "" CACHE STRING
  "Sanitizers for every target: empty, \"address,undefined\" or \"thread\"")
set_property(CACHE TARNIVEX_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

if(TARNIVEX_SANITIZE)
  if(NOT TARNIVEX_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR
      "TARNIVEX_SANITIZE=${TARNIVEX_SANITIZE}: use \"address,undefined\" or \"thread\"")
  endif()
  # Directory-wide, so every target added later (other libraries' suites
  # too) is built and linked with the runtime. Reports need frame pointers
  # for whole stacks; -O1 keeps the runs quick without folding away the
  # lines a report names. These come after the build type's flags and win.
  add_compile_options(-fsanitize=${TARNIVEX_SANITIZE} -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=${TARNIVEX_SANITIZE})
  # g++ 12's "maybe uninitialized" reports in these trees are false, so the
  # warning is off here. At -O1 it cannot see that a std::optional read sits
  # behind its own check (process.cpp's deadline, in the TSan tree), and
  # ASan's use-after-scope poisoning of each stack temporary hides the stores
  # that guard libstdc++'s own std::variant and std::regex internals (some
  # eighty reports, every one inside a libstdc++ header). The plain Debug
  # trees never run that analysis (-O0); the optimised trees keep it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if(TARNIVEX_SANITIZE MATCHES "undefined")
    # Undefined behaviour ends the process like the other reports, so a test
    # cannot pass over it.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# gtest_discover_tests(PROPERTIES ...) hands each property value through as
# separate words, so a value that is a list (two LABELS, ENVIRONMENT with
# several variables) cannot go that way. This sets `property` to the list
# ARGN on every test named in the discovery's TEST_LIST variable, from a
# script ctest runs right after the discovered tests are added. Call it after
# the gtest_discover_tests call that fills `test_list`.
function(tarnivex_set_discovered_tests_property test_list property)
  list(JOIN ARGN ";" value)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${test_list}-${property}.cmake")
  file(WRITE "${script}"
    "if(DEFINED ${test_list} AND NOT \"\${${test_list}}\" STREQUAL \"\")\n"
    "  set_tests_properties(\${${test_list}} PROPERTIES ${property} [==[${value}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Points the sanitizer runtimes of the discovered tests (TEST_LIST variable
# names in ARGN) at the suppression files in `folder` (tsan.supp, lsan.supp,
# ubsan.supp; each optional). Service binaries a test starts inherit the
# test's environment, so they get the same options. SLOW_UNWIND before the
# lists makes ASan record allocations with the slow unwinder, for programs
# whose suppressed leaks lie in system libraries built without frame
# pointers (the fast unwinder stops at their first frame, so a suppression
# never sees what called them). Does nothing in a build without sanitizers.
function(tarnivex_sanitizer_environment folder)
  if(NOT TARNIVEX_SANITIZE)
    return()
  endif()
  set(test_lists ${ARGN})
  set(unwind "")
  if(test_lists AND "${ARGV1}" STREQUAL "SLOW_UNWIND")
    list(REMOVE_AT test_lists 0)
    set(unwind ":fast_unwind_on_malloc=0")
  endif()
  # A runtime refuses to start on a missing suppressions file, so only the
  # files there are named; a file added later reconfigures the tree.
  file(GLOB present CONFIGURE_DEPENDS "${folder}/*.supp")
  set(env "")
  macro(suppressions_of file out)
    set(${out} "")
    if("${folder}/${file}" IN_LIST present)
      set(${out} ":suppressions=${folder}/${file}")
    endif()
  endmacro()
  if(TARNIVEX_SANITIZE MATCHES "thread")
    suppressions_of(tsan.supp tsan)
    # halt_on_error: the first race fails the test where it happened.
    list(APPEND env
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4${tsan}")
  endif()
  if(TARNIVEX_SANITIZE MATCHES "address")
    suppressions_of(lsan.supp lsan)
    # ASan's own suppressions file refuses "leak:" lines, so the leak file
    # is named in LSAN_OPTIONS only. Stack use after return catches a
    # detached call thread that outlives what it refers to.
    list(APPEND env
      "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1${unwind}"
      "LSAN_OPTIONS=print_suppressions=0${lsan}")
  endif()
  if(TARNIVEX_SANITIZE MATCHES "undefined")
    suppressions_of(ubsan.supp ubsan)
    list(APPEND env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1${ubsan}")
  endif()
  foreach(test_list IN LISTS test_lists)
    tarnivex_set_discovered_tests_property(${test_list} ENVIRONMENT ${env})
  endforeach()
endfunction()
