# Source addresses and CIDR ranges of the unit port's allow list.
ravik_add_test(NAME address_ranges_test PROGRAM common_tests LABEL unit SOURCES address_ranges_test.cpp LIBS common)
