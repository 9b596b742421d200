/*
 * Tests thread names and the guard around thread bodies. Names are checked as strings and then
 * read back from the kernel inside a running thread; the guard is checked through the lines that
 * CaptureLog collects.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void capture(std::string_view line) {
    std::lock_guard lock(g_lines_mu);
    g_lines.emplace_back(line);
}

struct CaptureLog {
    CaptureLog() {
        g_lines.clear();
        base::set_log_sink(capture);
    }
    ~CaptureLog() { base::set_log_sink(nullptr); }
};

TEST(ThreadName, ShortenedPredictably) {
    struct Case {
        const char* name;
        const char* shortened;
    };
    // Fifteen bytes pass unchanged. The sixteen-byte name loses its two middle bytes, "-c", and
    // gains '~', which makes 7 + 1 + 7 = 15.
    for (auto [name, shortened] : std::vector<Case>{{"wal-1", "wal-1"},
                                                    {"fifteen-chars-1", "fifteen-chars-1"},
                                                    {"sixteen-chars-12", "sixteen~hars-12"},
                                                    {"tavri-compaction-12", "tavri-c~tion-12"}}) {
        EXPECT_EQ(base::short_thread_name(name), shortened);
    }
    char got[32] = {};
    auto t = base::spawn_named("tavri-compaction-12",
                               [&] { pthread_getname_np(pthread_self(), got, sizeof got); });
    t.join();
    // The join orders the thread's write to got before this read.
    EXPECT_STREQ(got, "tavri-c~tion-12");
}

TEST(RunGuarded, LogsAndReturns) {
    CaptureLog cap;
    base::run_guarded("[pg] ", "connection handler", [] { throw std::runtime_error("boom"); });
    // An int does not derive from std::exception, so this reaches the catch-all branch.
    base::run_guarded("[ws] worker", [] { throw 42; });
    bool ran = false;
    base::run_guarded("[x] ", "fine", [&] { ran = true; });
    EXPECT_TRUE(ran);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "[pg] connection handler panicked: boom\n");
    EXPECT_EQ(g_lines[1], "[ws] worker panicked: unknown exception\n");
}

}  // namespace
