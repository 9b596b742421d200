// Thread naming and the panic log line.
#include "base/thread.h"

#include <pthread.h>

#include "base/log.h"

namespace base {

std::string short_thread_name(std::string_view name) {
    constexpr size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    std::string s(name.substr(0, 7));
    s.push_back('~');
    s.append(name.substr(name.size() - 7));
    return s;
}

void set_thread_name(std::string_view name) {
    std::string s = short_thread_name(name);
    ::pthread_setname_np(::pthread_self(), s.c_str());
}

void log_panic(std::string_view tag, std::string_view what, std::string_view message) {
    std::string m(what);
    m += " panicked: ";
    m += message;
    log(tag, m);
}

}  // namespace base
