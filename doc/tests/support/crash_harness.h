// The crash-test harness shared by every test that kills a process: a child does durable work and
// acknowledges each step on a pipe; the parent reads the acknowledgements and stops the child with
// SIGKILL (or SIGTERM) at a point chosen by progress: after a random number of acknowledgements,
// once the child has run a random minimum time, plus a random extra delay so that the signal lands
// inside an append, a flush or a commit. Nothing waits a fixed time for the child to get anywhere:
// a busy machine only makes the rounds slower. A round fails with a clear message only when the
// child stops making progress or ends on its own.
//
// Rounds per test: 20, or TAVRI_CRASH_ROUNDS (the long runs: `make crash-long`).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavri::test::crash {

// The number of rounds a crash test runs: TAVRI_CRASH_ROUNDS when set to a positive number.
int rounds(int fallback = 20);

// ---- The child's side ----

// Sends one line to the parent (fd 3). Exits the process when the parent is gone.
void ack(std::string_view line);
// Installs a SIGTERM handler that only records the request (the child then stops cleanly at its
// next check). run_round installs it before the child runs; a re-executed child calls it itself.
void install_stop_handler();
bool stop_requested();
// Re-executes this test binary running only `gtest_filter`, with `env` added to the environment.
// fd 3 (the acknowledgement pipe) stays open across the exec.
[[noreturn]] void exec_self(const std::string& gtest_filter,
                            const std::vector<std::pair<std::string, std::string>>& env);

// ---- The parent's side ----

struct KillPlan {
    // Lines that count towards the kill point (all lines when empty); every line counts as progress.
    std::function<bool(std::string_view)> counts;
    uint64_t min_acks = 1;
    uint64_t max_acks = 200;
    // The child must also have run this long since its first line (random in [min, max]), so that
    // a round outlasts background work such as the engine's sync pass.
    std::chrono::milliseconds min_runtime_lo{0}, min_runtime_hi{0};
    // Random extra delay after the kill point, while the child keeps working.
    std::chrono::microseconds max_extra_delay{5000};
    int signal = SIGKILL;
    // No line for this long means the child is stuck: the round fails.
    std::chrono::seconds stall_timeout{180};
};

struct Round {
    std::vector<std::string> lines;  // every line the child sent, in order, also those after the signal
    int status = 0;                  // waitpid status
    std::string failure;             // empty when the round went as planned
    bool ok() const { return failure.empty(); }
};

// Forks a child whose fd 3 is the write end of the pipe and runs `child` in it (the process ends
// when it returns: status 0), then kills it by `plan`. With SIGKILL the child must die by the
// signal; with SIGTERM it must exit with status 0.
Round run_round(std::mt19937_64& rng, const KillPlan& plan, const std::function<void()>& child);

}  // namespace tavri::test::crash
