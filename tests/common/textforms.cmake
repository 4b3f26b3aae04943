# Go text forms and call contexts.
ravik_add_test(NAME gofmt_test LABEL unit SOURCES gofmt_test.cpp LIBS common)
ravik_add_test(NAME context_test LABEL unit SOURCES context_test.cpp LIBS common Threads::Threads)
