// The shared login throttle: its schedule, turns spread over simultaneous attempts, refusal
// without waiting, and hosts kept apart by address but not by port.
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

TEST(LoginThrottle, HeldOffHostIsRefusedOrSpreadAndOthersAreNot) {
    LoginThrottle t;
    EXPECT_TRUE(t.take_turn("10.0.0.1:1", milliseconds(0)).admitted) << "an unknown host may try at once";
    EXPECT_EQ(t.failed("10.0.0.1:1").count(), 0);
    EXPECT_TRUE(t.take_turn("10.0.0.1:2", milliseconds(0)).admitted) << "one failure holds nothing off";
    EXPECT_EQ(t.failed("10.0.0.1:3").count(), 200);
    // Another port of the same host is the same host; another address is not.
    auto refused = t.take_turn("10.0.0.1:4", milliseconds(0));
    EXPECT_FALSE(refused.admitted);
    EXPECT_GT(refused.wait.count(), 0);
    EXPECT_LE(refused.wait.count(), 200);
    EXPECT_TRUE(t.take_turn("10.0.0.2:4", milliseconds(0)).admitted);
    EXPECT_TRUE(t.take_turn("[::1]:4", milliseconds(0)).admitted);
    // Waiting roads: simultaneous attempts get turns one hold-off apart, past the limit refused.
    std::vector<long> waits;
    for (int i = 0; i < 4; ++i) {
        auto turn = t.take_turn("10.0.0.1:9", milliseconds(700));
        waits.push_back(turn.admitted ? turn.wait.count() : -1);
    }
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_GT(waits[0], 0);
    EXPECT_GE(waits[1] - waits[0], 199);
    EXPECT_GE(waits[2] - waits[1], 199);
    EXPECT_EQ(waits[3], -1) << "a turn further than the caller may wait is refused";
    // A success clears the host at once.
    t.succeeded("10.0.0.1:5");
    EXPECT_TRUE(t.take_turn("10.0.0.1:6", milliseconds(0)).admitted);
}

}  // namespace
}  // namespace tavri::server::auth
