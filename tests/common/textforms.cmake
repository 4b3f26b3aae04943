# Go text forms and call contexts.
ravik_add_test(NAME gofmt_test PROGRAM common_tests LABEL unit SOURCES gofmt_test.cpp LIBS common)
ravik_add_test(NAME context_test PROGRAM common_tests LABEL unit SOURCES context_test.cpp LIBS common Threads::Threads)
# Number texts read as Go reads them, ASCII case folding.
ravik_add_test(NAME strconv_test PROGRAM common_tests LABEL unit SOURCES strconv_test.cpp LIBS common)
ravik_add_test(NAME ascii_test PROGRAM common_tests LABEL unit SOURCES ascii_test.cpp LIBS common)
