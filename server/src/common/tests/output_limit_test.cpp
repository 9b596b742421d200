/*
 * Drives OutputLimit with invented time points, so a minute's wait passes at once. One test runs
 * tables of steps, each table on one limit that keeps its state from step to step; the other reads
 * the soft deadline between calls.
 */
#include "server/src/common/output_limit.h"

#include <gtest/gtest.h>

namespace tavri::server {
namespace {

using namespace std::chrono_literals;
using Clock = OutputLimit::Clock;

// Steps of (seconds since the start, pending bytes, within the limit afterwards), on a limit of
// hard 100, soft 10 for 60 s.
struct Step {
    int at;
    size_t pending;
    bool within;
};

void run(const char* what, std::initializer_list<Step> steps) {
    OutputLimit limit(100, 10, 60s);
    const Clock::time_point t0{};
    for (const Step& s : steps)
        EXPECT_EQ(limit.within(s.pending, t0 + std::chrono::seconds(s.at)), s.within)
            << what << ": " << s.pending << " bytes at " << s.at << " s";
}

TEST(OutputLimit, HardAndSoftBounds) {
    run("the hard bound holds at once", {{0, 100, true}, {0, 101, false}});
    run("at the soft bound the clock does not start", {{0, 10, true}, {120, 10, true}});
    // The 60 s count from the first step above 10: 59 s is within, 60 s is not.
    run("above the soft bound for the whole time",
        {{0, 11, true}, {30, 50, true}, {59, 11, true}, {60, 11, false}});
    // The clock stops at 50 s and starts anew at 51, so 110 is 59 s in and 111 is 60.
    run("falling back to the soft bound restarts the clock",
        {{0, 50, true}, {50, 10, true}, {51, 50, true}, {110, 50, true}, {111, 50, false}});
    run("an empty buffer is always within", {{0, 0, true}, {1000, 0, true}});
}

TEST(OutputLimit, SoftDeadlineFollowsTheFirstStepAbove) {
    OutputLimit limit(100, 10, 60s);
    const Clock::time_point t0{};
    EXPECT_FALSE(limit.soft_deadline());
    limit.within(20, t0 + 5s);
    limit.within(30, t0 + 9s);
    EXPECT_EQ(limit.soft_deadline(), t0 + 65s);
    limit.within(3, t0 + 10s);
    EXPECT_FALSE(limit.soft_deadline());
}

}  // namespace
}  // namespace tavri::server
