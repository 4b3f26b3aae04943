# JSON binding and writing, exact decimals.
ravik_add_test(NAME json_bind_test PROGRAM common_tests LABEL unit SOURCES json_bind_test.cpp LIBS common)
ravik_add_test(NAME json_write_test PROGRAM common_tests LABEL unit SOURCES json_write_test.cpp LIBS common)
ravik_add_test(NAME decimal_test PROGRAM common_tests LABEL unit SOURCES decimal_test.cpp LIBS common)
