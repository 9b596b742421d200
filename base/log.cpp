// Line logging to stderr: each line is assembled first and written with one write(2).
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace base {

namespace {
std::atomic<bool> g_verbose{false};
std::atomic<void (*)(std::string_view)> g_sink{nullptr};
std::mutex g_write_mu;

void emit(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(tag.size() + message.size() + 1);
    line.append(tag);
    line.append(message);
    line.push_back('\n');
    if (auto sink = g_sink.load(std::memory_order_acquire)) {
        sink(line);
        return;
    }
    // One write(2) per line; the lock also keeps lines whole when a long line to a pipe needs
    // more than one write.
    std::lock_guard lock(g_write_mu);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report a failing stderr
        p += n;
        left -= static_cast<size_t>(n);
    }
}
}  // namespace

void log(std::string_view tag, std::string_view message) { emit(tag, message); }

void set_verbose(bool on) { g_verbose.store(on, std::memory_order_relaxed); }
bool verbose() { return g_verbose.load(std::memory_order_relaxed); }

void log_verbose(std::string_view message) {
    if (verbose()) emit("[verbose] ", message);
}

void set_log_sink(void (*sink)(std::string_view line)) { g_sink.store(sink, std::memory_order_release); }

}  // namespace base
