// How long a node waits for a word from its peers before it gives them up, given the delays it has
// seen lately.
//
// On a quiet host a leader's heartbeats arrive every 100 ms, and a leader silent for the base time
// has hung or been cut off. On a loaded host the same leader's words come late, and a node's own
// thread wakes late: a fixed time would then start elections against a leader that is slow, not
// silent. Each node therefore notes the delays its peers show (gaps between a leader's words,
// gaps between a follower's answers, less the time its own thread was held up, which it does not
// count against anyone) and waits kFactor times the longest one
// it noted in the last 10 to 20 s, never less than the base and never more than kMaxMs. A delay
// longer than kLongestNotedMs is an outage (a stopped process, a cut link), not load, and is not
// noted: it must not make the next failover slow.
#pragma once

#include <cstdint>

namespace raft {

class Patience {
  public:
    static constexpr unsigned kFactor = 3;
    static constexpr unsigned kLongestNotedMs = 2000;
    static constexpr unsigned kMaxMs = kFactor * kLongestNotedMs;
    static constexpr uint64_t kWindowMs = 10000;

    explicit Patience(unsigned base_ms) : base_ms_(base_ms) {}

    // A delay of `delay_ms` seen at `now_ms` (a monotonic clock in milliseconds).
    void note(uint64_t now_ms, unsigned delay_ms);
    // The time to wait at `now_ms`.
    unsigned wait_ms(uint64_t now_ms) const;

  private:
    unsigned longest(uint64_t now_ms) const;

    unsigned base_ms_;
    // The longest delay of the current window and of the one before it.
    uint64_t window_ = 0;
    unsigned current_ = 0, previous_ = 0;
};

}  // namespace raft
