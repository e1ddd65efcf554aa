// Addresses and CIDR networks of both families, IPv4 held IPv4-mapped.
#include "util/ip_network.h"

#include <gtest/gtest.h>

namespace vcjuke {
namespace {

TEST(IpNetworkTest, MembershipAcrossFamiliesAndPrefixes) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"127.0.0.0/8", "127.255.0.1", true},
             {"127.0.0.0/8", "128.0.0.1", false},
             {"127.0.0.0/8", "::ffff:127.0.0.3", true},  // mapped is the same address
             {"127.0.0.2/32", "127.0.0.2", true},
             {"127.0.0.2/32", "127.0.0.3", false},
             {"127.0.0.2", "127.0.0.2", true},    // a lone address is a /32
             {"10.1.2.3/8", "10.200.0.1", true},  // host bits are cleared
             {"0.0.0.0/0", "203.0.113.9", true},
             {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 /0 holds IPv4 only
             {"fe80::/10", "febf::1", true},
             {"fe80::/10", "fec0::1", false},
             {"::1/128", "::1", true},
             {"::/0", "2001:db8::1", true},
             {"::/0", "10.0.0.1", true},
         }) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        auto network = ParseCidr(c.network);
        auto address = ParseIpAddress(c.address);
        ASSERT_TRUE(network && address);
        EXPECT_EQ(network->Contains(*address), c.inside);
    }
}

TEST(IpNetworkTest, OnlyLiteralAddressesAndValidPrefixesParse) {
    for (const char* text :
         {"", "/8", "localhost", "127.0.0.1/", "127.0.0.1/33", "127.0.0.1/-1", "127.0.0.1/+8",
          "127.0.0.1/8x", "::1/129", "[::1]", "0177.0.0.1", "2130706433", "fe80::1%eth0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseCidr(text));
    }
}

TEST(IpNetworkTest, TextIsTheShortForm) {
    EXPECT_EQ(ParseIpAddress("::ffff:127.0.0.1")->Text(), "127.0.0.1");
    EXPECT_EQ(ParseIpAddress("fe80:0::1")->Text(), "fe80::1");
    EXPECT_TRUE(ParseIpAddress("10.0.0.1")->IsV4());
    EXPECT_FALSE(ParseIpAddress("::1")->IsV4());
}

}  // namespace
}  // namespace vcjuke
