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
#include <utility>

#include "sql/src/value/error.h"

namespace sql {

class CancelToken {
  public:
    using Clock = std::chrono::steady_clock;
    CancelToken() = default;
    explicit CancelToken(std::optional<Clock::time_point> deadline);
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Safe from any thread; the statement stops at its next look.
    void cancel() noexcept { requested_.store(true, std::memory_order_relaxed); }
    // The error the statement ends with: "canceling statement due to user request" once
    // cancel() was called, else "canceling statement due to statement timeout" once the
    // deadline has passed; nothing while it may go on.
    std::optional<SqlError> check() const;
    // Gives the next statement of a text the whole time-out again: the deadline moves on by the
    // time since the token was made or last restarted. Only the thread running the statements
    // calls it, between two statements (no parallel run reads the deadline then).
    void restart() const noexcept;

  private:
    std::atomic<bool> requested_{false};
    bool has_deadline_ = false;
    mutable std::atomic<Clock::rep> deadline_{0};
    mutable std::atomic<Clock::rep> started_{0};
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

// A text of several statements is timed statement by statement: the engine calls this before
// each statement after the first, restarting this thread's token (if any).
void restart_statement_clock() noexcept;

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

// A comparison for a sort of the statement's rows that polls its cancel token: once the token
// has tripped, `stopped` holds the Canceled error and every comparison answers false, so the sort
// ends soon in some order (never outside its range: the library's loops run while a comparison
// holds) and the caller returns the error instead of the rows. Copies share `stopped`.
template <class Less>
struct PollingLess {
    Less less;
    std::optional<SqlError>* stopped;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        if (*stopped) return false;
        if (auto c = poll_cancel(); !c) {
            *stopped = std::move(c.error());
            return false;
        }
        return less(a, b);
    }
};

template <class Less>
PollingLess<Less> polling_less(Less less, std::optional<SqlError>& stopped) {
    return PollingLess<Less>{std::move(less), &stopped};
}

// A front end's session may bound its own lock waits (PostgreSQL's lock_timeout): while a scope
// is installed on the thread that runs the session's statements, the row-lock table's waits last that
// long instead of the timeout their caller passes (the database's). Scopes nest; the previous
// one is put back at the end.
class LockWaitScope {
  public:
    explicit LockWaitScope(std::optional<std::chrono::nanoseconds> wait);
    ~LockWaitScope();
    LockWaitScope(const LockWaitScope&) = delete;
    LockWaitScope& operator=(const LockWaitScope&) = delete;
    // The wait installed on this thread, if any.
    static std::optional<std::chrono::nanoseconds> current();

  private:
    std::optional<std::chrono::nanoseconds> previous_;
};

// A statement run only to learn its result columns (a front end's Describe: NULL for every
// parameter, no row read): while a scope is installed on the thread, a parameter whose type only
// its value could tell is typed as PostgreSQL infers it from its place ($1 + 1 is an integer,
// round($1) a double). A run with the values types them by the values.
class DescribeScope {
  public:
    DescribeScope();
    ~DescribeScope();
    DescribeScope(const DescribeScope&) = delete;
    DescribeScope& operator=(const DescribeScope&) = delete;
    static bool active();

  private:
    bool previous_;
};

}  // namespace sql
