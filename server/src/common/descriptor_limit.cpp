#include "server/src/common/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace tavri::server {

namespace {

std::atomic<uint64_t> g_soft_limit{0};

uint64_t current_soft_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

// The kernel's ceiling for one process (fs.nr_open), for a hard limit of "unlimited".
uint64_t kernel_ceiling() {
    uint64_t n = 1048576;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1 && v > 0) n = v;
        std::fclose(f);
    }
    return n;
}

}  // namespace

uint64_t raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = rl.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kernel_ceiling()) : rl.rlim_max;
        if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
            rlimit raised{want, rl.rlim_max};
            (void)::setrlimit(RLIMIT_NOFILE, &raised);
        }
    }
    uint64_t soft = current_soft_limit();
    g_soft_limit.store(soft, std::memory_order_relaxed);
    return soft;
}

bool in_descriptor_reserve(int fd) {
    uint64_t limit = g_soft_limit.load(std::memory_order_relaxed);
    if (limit == 0) limit = current_soft_limit();
    // A tenth of the limit, at least 64, stays for everything but new idle connections.
    uint64_t reserve = std::max<uint64_t>(64, limit / 10);
    return fd >= 0 && limit > reserve && static_cast<uint64_t>(fd) >= limit - reserve;
}

}  // namespace tavri::server
