ravik_add_test(NAME json_float_test PROGRAM common_tests LABEL unit SOURCES json_float_test.cpp LIBS common)
