// The shared login throttle: its schedule, turns spread over simultaneous attempts, refusal
// without waiting, guesses held per host and account (ports ignored), and the host's ceiling over
// all its accounts.
#include <gtest/gtest.h>

#include "server/src/auth/login_throttle.h"

namespace tavri::server::auth {
namespace {

using std::chrono::milliseconds;

TEST(LoginThrottle, ScheduleDoublesToItsCap) {
    std::vector<long> got;
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 100u, UINT32_MAX}) got.push_back(LoginThrottle::hold_after(n).count());
    EXPECT_EQ(got, (std::vector<long>{0, 0, 200, 400, 800, 1600, 3200, 3200, 3200, 3200}));
}

TEST(LoginThrottle, HeldOffAccountIsRefusedOrSpreadAndOthersAreNot) {
    LoginThrottle t;
    EXPECT_TRUE(t.take_turn("10.0.0.1:1", "ann", milliseconds(0)).admitted) << "an unknown host may try at once";
    EXPECT_EQ(t.failed("10.0.0.1:1", "ann").count(), 0);
    EXPECT_TRUE(t.take_turn("10.0.0.1:2", "ann", milliseconds(0)).admitted) << "one failure holds nothing off";
    EXPECT_EQ(t.failed("10.0.0.1:3", "ann").count(), 200);
    // Another port of the same host is the same host; another address, or another account of
    // the same host, is not held off.
    auto refused = t.take_turn("10.0.0.1:4", "ann", milliseconds(0));
    EXPECT_FALSE(refused.admitted);
    EXPECT_GT(refused.wait.count(), 0);
    EXPECT_LE(refused.wait.count(), 200);
    EXPECT_TRUE(t.take_turn("10.0.0.2:4", "ann", milliseconds(0)).admitted);
    EXPECT_TRUE(t.take_turn("[::1]:4", "ann", milliseconds(0)).admitted);
    EXPECT_TRUE(t.take_turn("10.0.0.1:4", "bob", milliseconds(0)).admitted);
    t.succeeded("10.0.0.1:4", "bob");
    // Waiting roads: simultaneous attempts get turns one hold-off apart, past the limit refused.
    std::vector<long> waits;
    for (int i = 0; i < 4; ++i) {
        auto turn = t.take_turn("10.0.0.1:9", "ann", milliseconds(700));
        waits.push_back(turn.admitted ? turn.wait.count() : -1);
    }
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_GT(waits[0], 0);
    EXPECT_GE(waits[1] - waits[0], 199);
    EXPECT_GE(waits[2] - waits[1], 199);
    EXPECT_EQ(waits[3], -1) << "a turn further than the caller may wait is refused";
    // A success clears the account at once.
    t.succeeded("10.0.0.1:5", "ann");
    EXPECT_TRUE(t.take_turn("10.0.0.1:6", "ann", milliseconds(0)).admitted);
}

TEST(LoginThrottle, HostCeilingStopsASprayOverManyNames) {
    LoginThrottle t;
    // One failure per name never holds a name off, but the host runs out of examined attempts.
    uint32_t examined = 0;
    for (int i = 0; i < 200; ++i) {
        std::string name = "user" + std::to_string(i);
        if (!t.take_turn("10.0.0.7:1", name, milliseconds(0)).admitted) break;
        ++examined;
        t.failed("10.0.0.7:1", name);
    }
    EXPECT_GE(examined, LoginThrottle::kHostBurst);
    EXPECT_LE(examined, LoginThrottle::kHostBurst + 2) << "a spray is held to the host's ceiling";
    auto next = t.take_turn("10.0.0.7:2", "someone", milliseconds(0));
    EXPECT_FALSE(next.admitted);
    EXPECT_LE(next.wait.count(), LoginThrottle::kHostInterval.count());
    // Waiting roads are spread one interval apart; other hosts are untouched.
    auto a = t.take_turn("10.0.0.7:3", "x", milliseconds(5000));
    auto b = t.take_turn("10.0.0.7:4", "y", milliseconds(5000));
    ASSERT_TRUE(a.admitted && b.admitted);
    EXPECT_GE(b.wait.count() - a.wait.count(), LoginThrottle::kHostInterval.count() - 1);
    EXPECT_TRUE(t.take_turn("10.0.0.8:1", "x", milliseconds(0)).admitted);
}

TEST(LoginThrottle, OneAccountsRetriesLeaveTheHostsOtherLoginsAlone) {
    LoginThrottle t;
    // A program retrying a wrong password as fast as the throttle lets it, for a while: its
    // account is held off, and the host keeps attempts for the others.
    auto start = LoginThrottle::Clock::now();
    for (int i = 0; i < 7; ++i) {
        auto turn = t.take_turn("10.0.0.9:1", "old", milliseconds(5000));
        ASSERT_TRUE(turn.admitted);
        t.failed("10.0.0.9:1", "old");
    }
    EXPECT_LT(LoginThrottle::Clock::now() - start, std::chrono::seconds(1)) << "turns are handed out, not waited";
    EXPECT_FALSE(t.take_turn("10.0.0.9:2", "old", milliseconds(0)).admitted);
    EXPECT_TRUE(t.take_turn("10.0.0.9:2", "other", milliseconds(0)).admitted);
    t.succeeded("10.0.0.9:2", "other");
}

}  // namespace
}  // namespace tavri::server::auth
