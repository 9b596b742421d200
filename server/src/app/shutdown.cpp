/*
 * Turns a stop signal into an orderly exit. The handler does no more than set an atomic flag,
 * because printing, locking and allocating are not allowed inside a signal handler; a detached
 * thread polls the flag, does the flushing and ends the process itself.
 */
#include "server/src/app/shutdown.h"

#include "doc/automation/scheduler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/thread.h"
#include "server/src/engines/tsdb_stores.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"

namespace tavri::server {

namespace {

std::atomic<bool> g_shutdown_requested{false};

extern "C" void handle_shutdown_signal(int) { g_shutdown_requested.exchange(true); }

// Pads frac with leading zeros to its full width before cutting the trailing ones: (1, 50, 3)
// gives "050", then "1.05". frac must have at most `digits` digits, or the unsigned subtraction
// wraps.
std::string trim_fraction(uint64_t whole, uint64_t frac, int digits) {
    std::string f = std::to_string(frac);
    f = std::string(static_cast<size_t>(digits) - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::to_string(whole) : std::to_string(whole) + "." + f;
}

}  // namespace

void install_signal_handlers() {
    struct sigaction sa{};
    sa.sa_handler = handle_shutdown_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool shutdown_requested() { return g_shutdown_requested.load(); }

std::string format_elapsed(std::chrono::nanoseconds d) {
    // A negative duration is shown as "0ns".
    uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
    if (ns >= 1000000000) return trim_fraction(ns / 1000000000, ns % 1000000000, 9) + "s";
    if (ns >= 1000000) return trim_fraction(ns / 1000000, ns % 1000000, 6) + "ms";
    if (ns >= 1000) return trim_fraction(ns / 1000, ns % 1000, 3) + "µs";
    return std::to_string(ns) + "ns";
}

// listen_fd is read through the pointer when the signal arrives, so the caller may bind after this
// call; the int must outlive the thread. The captured ctx keeps the engines alive.
void start_shutdown_watcher(std::shared_ptr<const ServerContext> ctx, int* listen_fd) {
    std::thread t = base::spawn_named("tavri-shutdown", [ctx, listen_fd] {
        while (!g_shutdown_requested.load()) {
            // Polls every 10 ms; an interrupted sleep resumes with the time that was left.
            timespec req{0, 10000000}, rem{};
            while (nanosleep(&req, &rem) != 0) req = rem;
        }
        std::fputs("tavri-server: shutdown signal received, flushing...\n", stderr);
        // Stop taking new connections before the flush.
        if (listen_fd != nullptr && *listen_fd >= 0) ::shutdown(*listen_fd, SHUT_RDWR);
        auto start = std::chrono::steady_clock::now();
        // No scheduled procedure starts during the flush.
        scheduler::stop();
        // Every open time-series store's log reaches the device, whatever its sync mode.
        tsdb_bridge::sync_all_stores();
        // Every open database is flushed, not only the default one.
        if (ctx->manager) {
            // The default engine is skipped here because it is flushed last, below.
            for (auto& [name, engine] : ctx->manager->open_engines())
                if (engine != ctx->default_engine) engine->shutdown();
        }
        ctx->default_engine->shutdown();
        auto elapsed = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "tavri-server: flush complete in %s, exiting cleanly\n",
                     format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)).c_str());
        std::fflush(stderr);
        // Ends the process without running static destructors, which other threads may still
        // depend on.
        std::_Exit(0);
    });
    t.detach();
}

}  // namespace tavri::server
