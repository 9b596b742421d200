/*
 * Keeps only the longest delay of two adjacent fixed windows, so an old delay ages out as the
 * clock moves on.
 */
#include "server/src/raft/patience.h"

#include <algorithm>

namespace raft {

void Patience::note(uint64_t now_ms, unsigned delay_ms) {
    if (delay_ms > kLongestNotedMs) return;
    uint64_t w = now_ms / kWindowMs;
    if (w != window_) {
        // With 10000 ms windows, a delay noted at 12000 becomes previous_ when one is noted at
        // 25000; a skipped window drops it.
        previous_ = w == window_ + 1 ? current_ : 0;
        current_ = 0;
        window_ = w;
    }
    current_ = std::max(current_, delay_ms);
}

unsigned Patience::longest(uint64_t now_ms) const {
    uint64_t w = now_ms / kWindowMs;
    if (w == window_) return std::max(current_, previous_);
    if (w == window_ + 1) return current_;
    return 0;
}

unsigned Patience::wait_ms(uint64_t now_ms) const {
    uint64_t scaled = uint64_t{kFactor} * longest(now_ms);
    return static_cast<unsigned>(
        std::clamp<uint64_t>(scaled, base_ms_, std::max<unsigned>(base_ms_, kMaxMs)));
}

}  // namespace raft
