#include "common/address_ranges.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using common::Address16;
using common::AddressRanges;

// The address as a dual-stack listener would hold it: IPv4 mapped.
Address16 at(const std::string& text) {
  Address16 a{};
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return common::mappedV4(v4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

bool inRange(const std::string& range, const std::string& address) {
  auto r = common::parseAddressRange(range);
  EXPECT_TRUE(r) << range << ": " << r.error().text();
  return r && r->contains(at(address));
}

TEST(AddressRanges, MatchesAtEachEdgeOfTheRangeAndOnePast) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  const Case cases[] = {
      // A /24: its first and last address, one below and one above.
      {"192.0.2.0/24", "192.0.2.0", true},
      {"192.0.2.0/24", "192.0.2.255", true},
      {"192.0.2.0/24", "192.0.1.255", false},
      {"192.0.2.0/24", "192.0.3.0", false},
      // A length that cuts inside a byte (/21: 10.8.0.0 - 10.8.7.255).
      {"10.8.0.0/21", "10.8.7.255", true},
      {"10.8.0.0/21", "10.8.8.0", false},
      {"10.8.0.0/21", "10.7.255.255", false},
      // The lengths at the ends: /32 is one host, /0 every IPv4 address.
      {"198.51.100.7/32", "198.51.100.7", true},
      {"198.51.100.7/32", "198.51.100.8", false},
      {"198.51.100.7", "198.51.100.7", true},
      {"198.51.100.7", "198.51.100.6", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // IPv4 ranges hold IPv4 peers only
      // Host bits after the length are cleared, as the range says.
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.1.2.3/8", "11.0.0.0", false},
      // IPv6: a /32, a /127 (one bit inside the last byte), /128, /0.
      {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::1/128", "::1", true},
      {"::1", "::2", false},
      {"::/0", "2001:db8::1", true},
      // An IPv4 range written in its mapped form is the same range.
      {"::ffff:192.0.2.0/120", "192.0.2.200", true},
      {"::ffff:192.0.2.0/120", "192.0.3.1", false},
      // An IPv4 range does not hold the IPv6 address with the same low bits.
      {"192.0.2.0/24", "::c000:201", false},
      // Spaces around an entry (a comma-separated text) are dropped.
      {" 127.0.0.2 ", "127.0.0.2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(inRange(c.range, c.address), c.in) << c.range << " ? " << c.address;
}

TEST(AddressRanges, RefusesWhatIsNotAnAddressOrRange) {
  const char* bad[] = {"",           "  ",          "intranet",      "10.0.0.0/33",   "10.0.0.0/-1",
                       "10.0.0.0/",  "10.0.0.0/8/8", "10.0.0.0/ 8",  "10.0.0.0/+8",   "10.0.0.0/0008",
                       "10.0.0",     "10.0.0.256",  "010.0.0.1",     "::/129",        "2001:db8::/1x",
                       "fe80::1%eth0", "2001:db8:::1", "[::1]",      "10.0.0.1:80",   "1.2.3.4\n"};
  for (const char* text : bad) {
    auto r = common::parseAddressRange(text);
    EXPECT_FALSE(r) << '"' << text << "\" was taken";
    if (!r) {
      EXPECT_NE(r.error().text().find("is not an address or a CIDR range"), std::string::npos);
    }
  }
}

TEST(AddressRanges, AListHoldsWhatAnyEntryHoldsAndNamesTheEntryThatFails) {
  auto list = AddressRanges::parse({"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->contains(at("10.9.9.9")));
  EXPECT_TRUE(list->contains(at("2001:db8::5")));
  EXPECT_TRUE(list->contains(at("192.0.2.7")));
  EXPECT_FALSE(list->contains(at("192.0.2.8")));
  EXPECT_FALSE(list->contains(at("::1")));
  // An empty list holds nothing (what "empty: all" means is the caller's).
  EXPECT_FALSE(AddressRanges().contains(at("10.0.0.1")));

  auto bad = AddressRanges::parse({"10.0.0.0/8", "10.0.0.0/99", "also bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "\"10.0.0.0/99\" is not an address or a CIDR range (address/length)");
}

}  // namespace
