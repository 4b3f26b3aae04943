# ravik_add_test(NAME <name> LABEL unit|integration|e2e [TIMEOUT s] [COST s]
#                [PROGRAM <program>] [FILTER <gtest filter>] [CASES_APART]
#                SOURCES ... LIBS ...)
# Registers the test files as a ctest test under the label.
#
# COST: about how many seconds the test takes. ctest starts the costliest
# first; on a fresh build, before ctest has timed anything, this is all it
# knows, and a long test started last would end the run late.
#
# Without PROGRAM the files become a GoogleTest program of their own, named
# <name>. With PROGRAM (made beforehand by ravik_add_test_program) they join
# that program, and the ctest test runs the program's cases of these files:
# their test suites, read from the files, unless FILTER names them. Several
# files that spend most of their compile time on the same heavy headers are
# thus compiled as one, and still fail under names of their own.
#
# CASES_APART registers each test case as a ctest test of its own (named
# <name>.<Suite>.<Case>, listed when ctest runs), so that the cases of a long
# program run side by side.
include(GoogleTest)

function(ravik_add_test_program name)
  add_executable(${name})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _ravik_check_program_covered [[${name}]])")
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RAVIK_BINARY_DIR="${CMAKE_BINARY_DIR}" RAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The test's own files at -O1: a quarter less compile time, and the code
  # under test (the libraries) is still built as it ships.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  # A program's test files compiled as one: they include the same heavy
  # headers and instantiate the same templates (GoogleTest, Asio, JSON), so
  # one file costs about a third of their sum. Each file's file-local names
  # stay in a namespace of its own where they would meet another file's.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# The filter of the test suites defined in the files: "Suite.*" for TEST and
# TEST_F, "Prefix/Suite.*" for each instantiation of a TEST_P suite.
function(_ravik_suite_filter program out)
  set(suites)
  set(name "[ \t\n]*([A-Za-z0-9_]+)[ \t\n]*,")
  foreach(src ${ARGN})
    file(READ ${src} text)
    string(REGEX MATCHALL "\n(TEST|TEST_F|TYPED_TEST)\\(${name}" plain "${text}")
    foreach(m IN LISTS plain)
      string(REGEX REPLACE "^\n[A-Z_]+\\(${name}$" "\\1" suite "${m}")
      list(APPEND suites ${suite})
    endforeach()
    string(REGEX MATCHALL "\nINSTANTIATE_TEST_SUITE_P\\(${name}${name}" instances "${text}")
    foreach(m IN LISTS instances)
      string(REGEX REPLACE "^\nINSTANTIATE_TEST_SUITE_P\\(${name}${name}$" "\\1/\\2" suite "${m}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "${program}: no test suite found in ${ARGN}")
  endif()
  # A suite claimed by two ctest tests of one program would run twice.
  get_target_property(claimed ${program} RAVIK_TEST_SUITES)
  foreach(suite IN LISTS suites)
    if(claimed AND suite IN_LIST claimed)
      message(FATAL_ERROR "${program}: test suite ${suite} is in two of its ctest tests")
    endif()
  endforeach()
  set_property(TARGET ${program} APPEND PROPERTY RAVIK_TEST_SUITES ${suites})
  list(TRANSFORM suites APPEND ".*")
  list(JOIN suites ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# Once every file has joined: a test that fails when the program has a case
# that none of its ctest tests runs (a suite the reading above missed).
function(_ravik_check_program_covered program)
  get_target_property(filters ${program} RAVIK_TEST_FILTERS)
  if(NOT filters)
    return()  # a program of one ctest test runs all its cases
  endif()
  list(JOIN filters ":" all)
  add_test(NAME ${program}_every_case_registered COMMAND ${program} --gtest_list_tests "--gtest_filter=-${all}")
  # A listed suite is a line ending in a dot ("Suite.").
  set_tests_properties(${program}_every_case_registered PROPERTIES LABELS unit
                       FAIL_REGULAR_EXPRESSION "[A-Za-z0-9_]\\.\n")
endfunction()

function(ravik_add_test)
  cmake_parse_arguments(T "CASES_APART" "NAME;LABEL;TIMEOUT;COST;PROGRAM;FILTER" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  set(args)
  if(T_PROGRAM)
    list(TRANSFORM T_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
    if(NOT T_FILTER)
      _ravik_suite_filter(${T_PROGRAM} T_FILTER ${T_SOURCES})
    endif()
    set(args --gtest_filter=${T_FILTER})
    set_property(TARGET ${T_PROGRAM} APPEND PROPERTY RAVIK_TEST_FILTERS ${T_FILTER})
  else()
    set(T_PROGRAM ${T_NAME})
    ravik_add_test_program(${T_PROGRAM})
  endif()
  target_sources(${T_PROGRAM} PRIVATE ${T_SOURCES})
  target_link_libraries(${T_PROGRAM} PRIVATE ${T_LIBS})
  if(T_CASES_APART)
    if(T_FILTER)
      set(args TEST_FILTER ${T_FILTER})
    endif()
    gtest_discover_tests(${T_PROGRAM} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}." ${args}
                         PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_PROGRAM} ${args})
    set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  endif()
endfunction()
