// Named threads, the CPUs the process may run on, and the guard that keeps a failing thread body
// from ending the process.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace base {

// Linux keeps at most 15 bytes of a thread name. Longer names keep their first 7 and last 7
// bytes joined by '~' ("tavri-compaction-12" -> "tavri-c~tion-12"), so a trailing number survives.
std::string short_thread_name(std::string_view name);

// Sets the calling thread's name (shortened as above).
void set_thread_name(std::string_view name);

// Logs "{tag}{what} panicked: {message}" for a caught exception; used by run_guarded.
void log_panic(std::string_view tag, std::string_view what, std::string_view message);

// Runs fn, catching any exception and logging "{tag}{what} panicked: {message}"; then returns.
// tag is the component tag, e.g. "[pg] " with what "connection handler".
template <typename Fn>
void run_guarded(std::string_view tag, std::string_view what, Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        log_panic(tag, what, e.what());
    } catch (...) {
        log_panic(tag, what, "unknown exception");
    }
}

// As above with the tag already part of `what`: run_guarded("[pg] connection handler", fn).
template <typename Fn>
void run_guarded(std::string_view what, Fn&& fn) noexcept {
    run_guarded(std::string_view(), what, std::forward<Fn>(fn));
}

// The CPUs this process may run on (its affinity mask), read once; 1 when it cannot be read.
size_t usable_cpus();

// Starts a thread with the given name whose body runs fn.
template <typename Fn>
std::thread spawn_named(std::string name, Fn&& fn) {
    return std::thread([name = std::move(name), fn = std::forward<Fn>(fn)]() mutable {
        set_thread_name(name);
        fn();
    });
}

}  // namespace base
