/*
 * Checks a wait of three times the longest delay noted in the current or previous window, held
 * between the base time and kMaxMs. Times are passed in as plain numbers, so the tests need no
 * clock or sleep.
 */
#include "server/src/raft/patience.h"

#include <gtest/gtest.h>

namespace {

using raft::Patience;

TEST(Patience, GrowsWithTheLongestRecentDelayAndForgetsIt) {
    Patience p(900);
    const uint64_t t0 = 1'000'000;  // the start of a window
    EXPECT_EQ(p.wait_ms(t0), 900u) << "a quiet host waits the base time";
    p.note(t0, 250);
    EXPECT_EQ(p.wait_ms(t0), 900u) << "three short delays still fit the base";
    p.note(t0 + 100, 700);
    p.note(t0 + 200, 400);
    EXPECT_EQ(p.wait_ms(t0 + 200), 2100u) << "the longest delay counts, not the last";
    EXPECT_EQ(p.wait_ms(t0 + Patience::kWindowMs + 5), 2100u) << "remembered through the next window";
    EXPECT_EQ(p.wait_ms(t0 + 2 * Patience::kWindowMs), 900u) << "forgotten two windows on";
    // 3 x 300 is exactly the base of 900, so a leftover 700 would show here.
    p.note(t0 + 2 * Patience::kWindowMs, 300);
    EXPECT_EQ(p.wait_ms(t0 + 2 * Patience::kWindowMs + 1), 900u);
}

TEST(Patience, AnOutageIsNotLoad) {
    Patience p(900);
    p.note(5'000, Patience::kLongestNotedMs + 1);  // a stopped process, a cut link
    EXPECT_EQ(p.wait_ms(5'000), 900u);
    // The limit itself still counts.
    p.note(5'000, Patience::kLongestNotedMs);
    EXPECT_EQ(p.wait_ms(5'000), Patience::kMaxMs);
}

TEST(Patience, AWindowSkippedDropsTheOldOne) {
    Patience p(900);
    p.note(10'000, 1000);
    p.note(35'000, 400);  // two windows later: the 1000 belongs to no window kept
    // 3 x 400 = 1200; a kept 1000 would raise it.
    EXPECT_EQ(p.wait_ms(35'000), 1200u);
}

}  // namespace
