// The cancellation of a running statement. A front end makes one CancelToken (a request flag and
// an optional deadline) per statement it hands the engine and installs it on its thread with a
// CancelScope for that call; the executor's loops call poll_cancel once per row or step, and
// every kCancelPollSteps calls the thread's token is looked at. Once it has tripped, every look
// answers the Canceled error, so the statement ends at its next poll whichever road it takes.
// Another thread (a cancel request of the client) trips a token with cancel(). The parallel
// table scan installs its caller's token on the workers for each run. Threads without a token
// (other front ends) pay one counter step per poll.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "sql/src/value/error.h"

namespace sql {

class CancelToken {
  public:
    using Clock = std::chrono::steady_clock;
    CancelToken() = default;
    explicit CancelToken(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Safe from any thread; the statement stops at its next look.
    void cancel() noexcept { requested_.store(true, std::memory_order_relaxed); }
    // The error the statement ends with: "canceling statement due to user request" once
    // cancel() was called, else "canceling statement due to statement timeout" once the
    // deadline has passed; nothing while it may go on.
    std::optional<SqlError> check() const;

  private:
    std::atomic<bool> requested_{false};
    std::optional<Clock::time_point> deadline_;
};

// Installs `token` as this thread's for the scope (nullptr: none); the previous one is put back
// at the end, so a nested call keeps its caller's.
class CancelScope {
  public:
    explicit CancelScope(const CancelToken* token);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    const CancelToken* outer_;
};

// This thread's token, for a parallel loop to install on its workers (CancelScope) for its pieces.
const CancelToken* current_cancel_token();

// Polls between two looks at the token.
inline constexpr uint32_t kCancelPollSteps = 1024;

namespace cancel_detail {
inline thread_local uint32_t countdown = kCancelPollSteps;
SqlResult<void> look();
}  // namespace cancel_detail

// One row or step of a loop: the Canceled error once this thread's token has tripped (seen at
// most kCancelPollSteps polls late), else nothing.
inline SqlResult<void> poll_cancel() {
    if (--cancel_detail::countdown != 0) [[likely]]
        return {};
    return cancel_detail::look();
}

}  // namespace sql
