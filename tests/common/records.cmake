# JSON binding and writing, exact decimals.
ravik_add_test(NAME json_bind_test LABEL unit SOURCES json_bind_test.cpp LIBS common)
ravik_add_test(NAME json_write_test LABEL unit SOURCES json_write_test.cpp LIBS common)
ravik_add_test(NAME decimal_test LABEL unit SOURCES decimal_test.cpp LIBS common)
