// Thread naming, the CPUs the process may use and the panic log line.
#include "base/thread.h"

#include <pthread.h>
#include <sched.h>

#include "base/log.h"

namespace base {

std::string short_thread_name(std::string_view name) {
    constexpr size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    // 7 + 1 + 7 gives exactly kMax, and the two parts cannot overlap because the name has at least
    // 16 bytes here.
    std::string s(name.substr(0, 7));
    s.push_back('~');
    s.append(name.substr(name.size() - 7));
    return s;
}

void set_thread_name(std::string_view name) {
    // pthread_setname_np needs a terminated string and refuses more than 15 bytes instead of
    // cutting them.
    std::string s = short_thread_name(name);
    ::pthread_setname_np(::pthread_self(), s.c_str());
}

size_t usable_cpus() {
    // Initialised once, even under concurrent first calls; later affinity changes go unseen.
    static const size_t n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : size_t{1};
    }();
    return n;
}

void log_panic(std::string_view tag, std::string_view what, std::string_view message) {
    std::string m(what);
    m += " panicked: ";
    m += message;
    log(tag, m);
}

}  // namespace base
