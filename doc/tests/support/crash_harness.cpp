/*
 * Runs one kill round at a time: the parent forks a child that writes newline-ended lines to a
 * pipe, collects those lines, and signals the child once a randomly drawn count, runtime and delay
 * have passed. Control stays in one poll loop until the pipe reports end of file, so lines written
 * just before death are still collected. The wait status is then checked against the signal that
 * was sent. Parent and child share nothing but the pipe; the stop flag belongs to the process
 * whose handler sets it.
 */
#include "doc/tests/support/crash_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavri::test::crash {

namespace {

constexpr int kAckFd = 3;
// A signal handler may interrupt any statement, so the flag has the type that C guarantees can be
// written from one.
volatile sig_atomic_t g_stop = 0;

void on_term(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

int rounds(int fallback) {
    if (const char* v = std::getenv("TAVRI_CRASH_ROUNDS")) {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        // The whole value must be a positive number: "50" gives 50, while "50x", "0" and an empty
        // value give the fallback.
        if (end != v && *end == '\0' && n > 0) return static_cast<int>(n);
    }
    return fallback;
}

void ack(std::string_view line) {
    std::string buf(line);
    buf.push_back('\n');
    size_t off = 0;
    while (off < buf.size()) {
        // A write may be cut short or interrupted by SIGTERM, so the loop resumes at the first
        // unsent byte and the parent sees no torn or repeated text.
        ssize_t w = ::write(kAckFd, buf.data() + off, buf.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) std::_Exit(91);  // the parent is gone
        off += static_cast<size_t>(w);
    }
}

void install_stop_handler() {
    // The zeroed flags leave SA_RESTART off: a blocking call can return EINTR on SIGTERM, giving
    // the child a chance to check the flag.
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() { return g_stop != 0; }

void exec_self(const std::string& gtest_filter, const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The child's own test report would only clutter the parent's; its errors stay on stderr.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        // If stdout was closed, open may itself have returned that descriptor, and closing it
        // would undo the redirection.
        if (null != STDOUT_FILENO) ::close(null);
    }
    std::string filter = "--gtest_filter=" + gtest_filter;
    const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    // Reached only when the exec failed; run_round then reports a child that ended by itself with
    // exit status 127.
    std::_Exit(127);
}

Round run_round(std::mt19937_64& rng, const KillPlan& plan, const std::function<void()>& child) {
    Round out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.failure = std::string("pipe: ") + std::strerror(errno);
        return out;
    }
    // Both ends are included: with 1 and 200 the draw is 1 + (0..199). max_acks must not be below
    // min_acks.
    const uint64_t target = plan.min_acks + rng() % (plan.max_acks - plan.min_acks + 1);
    auto span = [&](auto lo, auto hi) { return lo + decltype(lo)(rng() % static_cast<uint64_t>((hi - lo).count() + 1)); };
    // An upper bound below the lower one is raised to it, so setting only min_runtime_lo to 500 ms
    // gives exactly 500 ms.
    const auto min_runtime = span(plan.min_runtime_lo, std::max(plan.min_runtime_lo, plan.min_runtime_hi));
    const auto extra = span(std::chrono::microseconds(0), plan.max_extra_delay);

    pid_t pid = ::fork();
    if (pid < 0) {
        out.failure = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return out;
    }
    if (pid == 0) {
        // fd 3 becomes the write end, without close-on-exec so that a re-executed child keeps it.
        if (fds[1] != kAckFd) {
            ::dup2(fds[1], kAckFd);
            ::close(fds[1]);
        }
        // If the read end was descriptor 3, dup2 has already replaced it, and closing 3 here would
        // close the acknowledgement pipe.
        if (fds[0] != kAckFd) ::close(fds[0]);
        ::fcntl(kAckFd, F_SETFD, 0);
        install_stop_handler();
        child();
        // _Exit skips the exit handlers and static destructors inherited from the parent's test
        // process.
        std::_Exit(0);
    }
    ::close(fds[1]);
    // The parent's write end had to be closed first, as read reports end of file only when no
    // writer is left.
    const int rd = fds[0];

    std::string partial;
    uint64_t counted = 0;
    bool signalled = false, eof = false;
    std::optional<Clock::time_point> first_line, kill_at;
    auto last_progress = Clock::now();
    // A read can end inside a line: "a\nb" yields "a" and keeps "b" for the next read. A tail
    // without a newline at end of file is dropped, so a half-sent acknowledgement never counts.
    auto take = [&](const char* p, size_t n) {
        partial.append(p, n);
        size_t pos;
        while ((pos = partial.find('\n')) != std::string::npos) {
            out.lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
            if (!first_line) first_line = Clock::now();
            if (!plan.counts || plan.counts(out.lines.back())) ++counted;
        }
    };
    while (!eof) {
        auto now = Clock::now();
        // The kill time is fixed once. With a target of 5 and a minimum of 300 ms, a fifth line at
        // 120 ms still waits until 300 ms after the first line, and then the extra delay starts.
        if (!signalled && !kill_at && counted >= target && first_line && now - *first_line >= min_runtime)
            kill_at = now + extra;
        if (!signalled && kill_at && now >= *kill_at) {
            ::kill(pid, plan.signal);
            signalled = true;
            last_progress = now;  // a clean stop may take a while, but it must end
        }
        if (now - last_progress > plan.stall_timeout) {
            ::kill(pid, SIGKILL);
            out.failure = "the child made no progress for " + std::to_string(plan.stall_timeout.count()) + " s (" +
                          std::to_string(out.lines.size()) + " lines so far" +
                          (signalled ? ", after the stop signal" : "") + ")";
            break;
        }
        // The cap keeps the runtime and stall checks going while the child is silent.
        int wait_ms = 50;
        if (kill_at && !signalled)
            wait_ms = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - now).count()));
        pollfd p{rd, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno != EINTR) {
            out.failure = std::string("poll: ") + std::strerror(errno);
            ::kill(pid, SIGKILL);
            break;
        }
        // A hang-up also makes poll return a positive count; the read then returns 0 and ends the
        // loop.
        if (r > 0) {
            char buf[8192];
            ssize_t n = ::read(rd, buf, sizeof buf);
            if (n > 0) {
                take(buf, static_cast<size_t>(n));
                last_progress = Clock::now();
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                eof = true;
            }
        }
    }
    ::close(rd);
    // Every path after the fork reaps the child here; the failure paths sent SIGKILL first, so
    // this wait ends.
    while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
    }
    if (!out.failure.empty()) return out;
    // Exiting before the signal fails the round even with status 0, since nothing was interrupted.
    if (!signalled) {
        out.failure = "the child ended by itself (" + describe_status(out.status) + ") after " +
                      std::to_string(out.lines.size()) + " lines";
    } else if (plan.signal == SIGKILL && !(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGKILL)) {
        out.failure = "the child was not killed by SIGKILL (" + describe_status(out.status) + ")";
    } else if (plan.signal == SIGTERM && !(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0)) {
        out.failure = "the child did not stop cleanly on SIGTERM (" + describe_status(out.status) + ")";
    }
    return out;
}

}  // namespace tavri::test::crash
