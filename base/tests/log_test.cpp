/*
 * Tests the log functions from both ends. One test swaps in a sink that copies lines into a shared
 * vector and compares that vector with the expected text; the other points the process's stderr at
 * a temporary file, logs from eight threads and reads the file back. CaptureLog empties the vector
 * before it installs the sink, and takes the sink out again when the test's scope ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"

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

TEST(Log, VerboseSwitchAndFormat) {
    CaptureLog cap;
    base::set_verbose(false);
    base::log_verbose("hidden");
    base::logf("[wal] ", "replayed {} entries", 3);
    base::set_verbose(true);
    base::log_verbose("shown");
    base::log_verbosef("n={}", 5);
    base::set_verbose(false);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"[wal] replayed 3 entries\n", "[verbose] shown\n",
                                                 "[verbose] n=5\n"}));
}

// Long lines from many threads reach stderr whole: each line is one write.
TEST(Log, ConcurrentLinesNeverInterleave) {
    char tmpl[] = "/tmp/tavri-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The duplicate keeps the real stderr reachable, since the next dup2 replaces descriptor 2; it
    // goes back once the threads have been joined.
    int saved = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            std::string body(2000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) base::log("[test] ", body);
        });
    for (auto& th : threads) th.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    auto text = base::read_file(tmpl);
    std::filesystem::remove(tmpl);
    ASSERT_TRUE(text);
    std::istringstream in(*text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // Seven bytes of tag and 2000 of body; getline has dropped the newline.
        ASSERT_EQ(line.size(), 2007u);
        ASSERT_EQ(line.substr(0, 7), "[test] ");
        EXPECT_EQ(line.find_first_not_of(line[7], 7), std::string::npos);
    }
    // Eight threads with 50 lines each.
    EXPECT_EQ(lines, 400);
}

}  // namespace
