// The growing waits, summaries and bounds of the login throttle, on a
// clock the test moves.
#include "api/login_throttle.h"

#include <gtest/gtest.h>

namespace vcjuke {
namespace {

using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
protected:
    LoginThrottle::Clock::time_point now{std::chrono::hours(1000)};
    LoginThrottle::Limits limits = [] {
        LoginThrottle::Limits l;
        l.freeFailuresPerAccountAndAddress = 3;
        l.freeFailuresPerAddress = 10;
        l.firstDelay = seconds(2);
        l.maxDelay = seconds(10);
        l.forgetAfter = seconds(100);
        return l;
    }();
    LoginThrottle throttle{limits, [this] { return now; }};
};

TEST_F(LoginThrottleTest, WaitsDoubleBeyondTheFreeFailuresUpToTheCeiling) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(throttle.Check("10.0.0.1", "bot", "alice"));
        auto report = throttle.Failed("10.0.0.1", "bot", "alice");
        EXPECT_TRUE(report.logAttempt);
        EXPECT_FALSE(report.summary);
    }
    const int expectedWaits[] = {2, 4, 8, 10, 10};
    for (int wait : expectedWaits) {
        EXPECT_FALSE(throttle.Check("10.0.0.1", "bot", "alice"));
        auto report = throttle.Failed("10.0.0.1", "bot", "alice");
        EXPECT_FALSE(report.logAttempt);
        ASSERT_TRUE(report.summary);
        EXPECT_EQ(throttle.Check("10.0.0.1", "bot", "alice"), seconds(wait));
        now += seconds(wait) - std::chrono::milliseconds(1);
        EXPECT_EQ(throttle.Check("10.0.0.1", "bot", "alice"), seconds(1));
        now += std::chrono::milliseconds(1);
    }
    EXPECT_FALSE(throttle.Check("10.0.0.1", "bot", "bob"));
}

// Whoever guesses an account slows down only themselves: the owner, from an
// address without failures of its own, is never made to wait, however long
// the guessing goes on and whichever addresses it comes from.
TEST_F(LoginThrottleTest, FailuresFromOtherAddressesNeverDelayTheAccount) {
    for (int i = 0; i < 50; ++i) {
        const std::string stranger = "10.0.0." + std::to_string(1 + i % 5);
        throttle.Failed(stranger, "bot", "admin");
        EXPECT_FALSE(throttle.Check("10.9.9.9", "bot", "admin")) << i;
        now += seconds(1);
    }
    EXPECT_TRUE(throttle.Check("10.0.0.1", "bot", "admin"));
    EXPECT_TRUE(throttle.Failed("10.9.9.9", "bot", "admin").logAttempt);

    // Nor does a stranger's success clear what another address counted.
    throttle.Succeeded("10.9.9.9", "bot", "admin");
    EXPECT_TRUE(throttle.Check("10.0.0.1", "bot", "admin"));
}

TEST_F(LoginThrottleTest, SummaryCountsWhatWasNotLoggedOneByOne) {
    for (int i = 0; i < 4; ++i) throttle.Failed("10.0.0.1", "bot", "alice");
    for (int i = 0; i < 5; ++i) throttle.Check("10.0.0.1", "bot", "alice");
    now += seconds(2);
    auto report = throttle.Failed("10.0.0.1", "bot", "alice");
    EXPECT_EQ(report.summary,
              "Too many failed logins for account bot/alice from 10.0.0.1: 1 failed and 5 refused "
              "attempts since the last report; next attempt in 4 s");
}

TEST_F(LoginThrottleTest, SuccessAndQuietTimeClearTheCounts) {
    for (int i = 0; i < 4; ++i) throttle.Failed("10.0.0.1", "bot", "alice");
    now += seconds(2);
    throttle.Succeeded("10.0.0.1", "bot", "alice");
    EXPECT_FALSE(throttle.Check("10.0.0.1", "bot", "alice"));
    EXPECT_TRUE(throttle.Failed("10.0.0.1", "bot", "alice").logAttempt);

    // The address keeps its count across accounts, successes in between
    // included, until it has been quiet.
    for (int i = 0; i < 6; ++i) throttle.Failed("10.0.0.1", "bot", "user" + std::to_string(i));
    throttle.Succeeded("10.0.0.1", "bot", "alice");
    EXPECT_TRUE(throttle.Check("10.0.0.1", "bot", "carol"));
    EXPECT_FALSE(throttle.Check("10.0.0.2", "bot", "carol"));
    now += seconds(200);
    EXPECT_FALSE(throttle.Check("10.0.0.1", "bot", "carol"));
    EXPECT_TRUE(throttle.Failed("10.0.0.1", "bot", "carol").logAttempt);
}

TEST_F(LoginThrottleTest, TheTableStaysBounded) {
    limits.maxKeys = 50;
    throttle.Reset(limits, [this] { return now; });
    for (int i = 0; i < 1000; ++i) {
        now += std::chrono::milliseconds(1);
        throttle.Failed("10.0.0." + std::to_string(i), "bot", "u" + std::to_string(i));
    }
    // The newest keys are kept: this account is still counted.
    for (int i = 0; i < 3; ++i) throttle.Failed("10.0.0.999", "bot", "u999");
    EXPECT_TRUE(throttle.Check("10.0.0.999", "bot", "u999"));
}

// The table makes room by the order of last failure: a key that keeps
// failing stays counted while many newer keys come and go.
TEST_F(LoginThrottleTest, TheKeysThatFailedLongestAgoMakeRoom) {
    limits.maxKeys = 50;
    throttle.Reset(limits, [this] { return now; });
    for (int i = 0; i < 1000; ++i) {
        now += std::chrono::milliseconds(1);
        if (i % 10 == 0) throttle.Failed("10.0.9.9", "bot", "alice");
        throttle.Failed("10.0.0." + std::to_string(i % 250), "bot", "u" + std::to_string(i));
    }
    EXPECT_TRUE(throttle.Check("10.0.9.9", "bot", "alice"));
    // Keys quiet for the forgetting period are forgotten.
    const std::size_t full = throttle.StoredBytes();
    now += limits.forgetAfter;
    for (int i = 0; i < 4; ++i) throttle.Failed("10.0.8.8", "bot", "bob");
    EXPECT_TRUE(throttle.Check("10.0.8.8", "bot", "bob"));
    EXPECT_LT(throttle.StoredBytes(), full);
}

// One host commonly holds a whole IPv6 /64 and may send from any address in
// it: the addresses of one /64 share one budget, while other /64s, and
// IPv4 addresses, keep their own.
TEST_F(LoginThrottleTest, AnIpv6Slash64CountsAsOneAddress) {
    struct Case {
        const char* what;
        std::string sources[2];  // failures alternate between the two
        bool shared;
    } cases[] = {
        {"one /64", {"2001:db8:0:1::", "2001:db8:0:1:ffff::"}, true},
        {"two /64s", {"2001:db8:0:1::", "2001:db8:0:2::"}, false},
        {"neighbouring /64s", {"2001:db8:0:1:ffff::", "2001:db8:0:2::"}, false},
        {"IPv4 addresses", {"10.1.1.", "10.1.2."}, false},
    };
    limits.freeFailuresPerAddress = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        throttle.Reset(limits, [this] { return now; });
        // 30 addresses, each failing once for an account of its own: 15 from
        // each side is within the free failures of one address, 30 is not.
        auto address = [&](int i) { return c.sources[i % 2] + std::to_string(10 + i); };
        for (int i = 0; i < 30; ++i) throttle.Failed(address(i), "bot", "u" + std::to_string(i));
        EXPECT_EQ(throttle.Check(c.sources[0] + "99", "bot", "alice").has_value(), c.shared);
        EXPECT_EQ(throttle.Check(c.sources[1] + "99", "bot", "alice").has_value(), c.shared);
        EXPECT_FALSE(throttle.Check("2001:db8:0:3::1", "bot", "alice"));
    }

    // The account too is counted per /64, and the summary names the /64.
    throttle.Reset(limits, [this] { return now; });
    for (int i = 0; i < 3; ++i) throttle.Failed("2001:db8::a:" + std::to_string(i), "bot", "bob");
    const auto report = throttle.Failed("2001:db8::b:1", "bot", "bob");
    ASSERT_TRUE(report.summary);
    EXPECT_TRUE(report.summary->starts_with(
        "Too many failed logins for account bot/bob from 2001:db8::/64: 1 failed"))
        << *report.summary;
    EXPECT_TRUE(throttle.Check("2001:db8::ffff:ffff:ffff:ffff", "bot", "bob"));
}

TEST(SourceOf, IPv4AloneAndIPv6ByItsSlash64) {
    const struct {
        const char* address;
        const char* source;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"fe80::1%eth0", "fe80::1%eth0"},  // no literal the parser takes
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SourceOf(c.address), c.source) << c.address;
}

// A login body may carry a name of many kilobytes, and each failure keeps
// its keys for the quiet period: however long the names, a key takes the
// same few bytes, and long names are still told apart.
TEST_F(LoginThrottleTest, KeysTakeTheSameFewBytesWhateverTheNamesLength) {
    const std::string longName(60000, 'x');
    for (int i = 0; i < 2100; ++i) {
        throttle.Failed("10.0.1." + std::to_string(i % 100), "bot", std::to_string(i) + longName);
    }
    // 2,200 keys; names kept whole would take 126 MB.
    EXPECT_LT(throttle.StoredBytes(), 256u * 1024);

    for (int i = 0; i < 4; ++i) throttle.Failed("10.0.2.1", "bot", longName);
    EXPECT_TRUE(throttle.Check("10.0.2.1", "bot", longName));
    EXPECT_FALSE(throttle.Check("10.0.2.1", "bot", longName + "y"));
    EXPECT_FALSE(throttle.Check("10.0.2.2", "bot", longName));
}

// The route's limits: a table full of keys, from failures with names as
// long as a stored name may be, takes a few MiB.
TEST(LoginThrottleSize, AFullTableTakesAFewMiB) {
    LoginThrottle::Clock::time_point now{std::chrono::hours(1000)};
    LoginThrottle throttle({}, [&] { return now; });
    const std::size_t addresses = 200;
    const std::string longestName(256, 'n');  // 64 characters of 4 bytes
    // One key per address and one per account: exactly full.
    for (std::size_t i = 0; i + addresses < LoginLimits{}.maxKeys; ++i) {
        throttle.Failed("10.0.0." + std::to_string(i % addresses), "bot",
                        std::to_string(i) + longestName);
    }
    const std::size_t bytes = throttle.StoredBytes();
    ::testing::Test::RecordProperty("storedBytes", std::to_string(bytes));
    EXPECT_LT(bytes, 8u << 20);
}

TEST(AddressWithoutPort, StripsThePort) {
    EXPECT_EQ(AddressWithoutPort("127.0.0.1:8087"), "127.0.0.1");
    EXPECT_EQ(AddressWithoutPort("[::1]:8087"), "::1");
    EXPECT_EQ(AddressWithoutPort("::1"), "::1");
    EXPECT_EQ(AddressWithoutPort(""), "");
}

}  // namespace
}  // namespace vcjuke
