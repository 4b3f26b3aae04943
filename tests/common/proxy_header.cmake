# The balancer's PROXY header (v1 text, v2 binary) the unit port reads first.
ravik_add_test(NAME proxy_header_test PROGRAM common_tests LABEL unit SOURCES proxy_header_test.cpp LIBS common)
