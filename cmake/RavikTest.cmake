# ravik_add_test(NAME <name> LABEL unit|integration|e2e [CASES_APART]
#                SOURCES ... LIBS ...)
# One GoogleTest binary per call, registered with ctest under the label.
# CASES_APART registers each test case of the binary as a ctest test of its
# own (named <name>.<Suite>.<Case>, listed when ctest runs), so that the
# cases of a long binary run side by side.
#
# ravik_add_test_program(NAME <name> SOURCES ... LIBS ...) builds such a
# binary without registering it; ravik_register_tests(NAME <ctest name>
# PROGRAM <binary> FILTER <gtest filter> ...) registers a part of it. That
# is how several test files that share heavy headers become one program
# compiled as one file, and still one ctest entry each.
include(GoogleTest)

function(ravik_add_test_program)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    RAVIK_BINARY_DIR="${CMAKE_BINARY_DIR}" RAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The test's own files at -O1: a quarter less compile time, and the code
  # under test (the libraries) is still built as it ships.
  target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  # A program's test files compiled as one: they include the same heavy
  # headers and instantiate the same templates (GoogleTest, Asio, JSON), so
  # one file costs about a third of their sum.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()

function(ravik_register_tests)
  cmake_parse_arguments(T "CASES_APART" "NAME;PROGRAM;FILTER;LABEL;TIMEOUT" "" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_FILTER)
    set(T_FILTER "*")
  endif()
  if(T_CASES_APART)
    gtest_discover_tests(${T_PROGRAM} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}." TEST_FILTER "${T_FILTER}"
                         PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_PROGRAM} --gtest_filter=${T_FILTER})
    set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

function(ravik_add_test)
  cmake_parse_arguments(T "CASES_APART" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  ravik_add_test_program(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  set(apart)
  if(T_CASES_APART)
    set(apart CASES_APART)
  endif()
  ravik_register_tests(NAME ${T_NAME} PROGRAM ${T_NAME} LABEL "${T_LABEL}" TIMEOUT "${T_TIMEOUT}" ${apart})
endfunction()
