# Callables kept inside their function object, buffers lent per thread.
ravik_add_test(NAME inline_function_test PROGRAM common_tests LABEL unit SOURCES inline_function_test.cpp LIBS common)
ravik_add_test(NAME thread_lease_test PROGRAM common_tests LABEL unit SOURCES thread_lease_test.cpp LIBS common)
