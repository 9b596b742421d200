/*
 * Keeps three settings per thread: the cancel token, the lock wait and the describing flag. Each
 * is installed by a scope object that remembers the previous value and puts it back in its
 * destructor, so scopes must end in reverse order, on the thread that made them. poll_cancel
 * counts down in the header and calls look() at zero, which asks the installed token's check().
 */
#include "sql/src/exec/cancel.h"

namespace sql {

namespace {

thread_local const CancelToken* t_token = nullptr;

}  // namespace

CancelToken::CancelToken(std::optional<Clock::time_point> deadline) : has_deadline_(deadline.has_value()) {
    if (!deadline) return;
    deadline_.store(deadline->time_since_epoch().count(), std::memory_order_relaxed);
    started_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void CancelToken::restart() const noexcept {
    if (!has_deadline_) return;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep elapsed = now - started_.load(std::memory_order_relaxed);
    // With a start of 100 and a deadline of 130, a restart at 112 adds 12: the deadline becomes
    // 142, again 30 after now.
    deadline_.fetch_add(elapsed, std::memory_order_relaxed);
    started_.store(now, std::memory_order_relaxed);
}

std::optional<SqlError> CancelToken::check() const {
    if (requested_.load(std::memory_order_relaxed))
        return SqlError::make(SqlErrorKind::Canceled, "canceling statement due to user request");
    if (has_deadline_ && Clock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed))
        return SqlError::make(SqlErrorKind::Canceled, "canceling statement due to statement timeout");
    return std::nullopt;
}

CancelScope::CancelScope(const CancelToken* token) : outer_(t_token) {
    t_token = token;
    // The first poll of the call looks at once.
    cancel_detail::countdown = 1;
}

CancelScope::~CancelScope() { t_token = outer_; }

const CancelToken* current_cancel_token() { return t_token; }

void restart_statement_clock() noexcept {
    if (t_token != nullptr) t_token->restart();
}

namespace cancel_detail {

SqlResult<void> look() {
    // Refilled before any return, the error path included: countdown is unsigned and 0 by now, so
    // the next poll's decrement would otherwise wrap to about four billion steps.
    countdown = kCancelPollSteps;
    if (t_token == nullptr) return {};
    if (auto e = t_token->check()) return std::unexpected(std::move(*e));
    return {};
}

}  // namespace cancel_detail

namespace {

thread_local std::optional<std::chrono::nanoseconds> t_lock_wait;

}  // namespace

LockWaitScope::LockWaitScope(std::optional<std::chrono::nanoseconds> wait) : previous_(t_lock_wait) {
    t_lock_wait = wait;
}

LockWaitScope::~LockWaitScope() { t_lock_wait = previous_; }

std::optional<std::chrono::nanoseconds> LockWaitScope::current() { return t_lock_wait; }

namespace {

thread_local bool t_describing = false;

}  // namespace

DescribeScope::DescribeScope() : previous_(t_describing) { t_describing = true; }

DescribeScope::~DescribeScope() { t_describing = previous_; }

bool DescribeScope::active() { return t_describing; }

}  // namespace sql
