#include "sql/src/db/txn/row_locks.h"

#include "base/wait_notice.h"

namespace sql {

std::optional<RowLocks::Clock::time_point> RowLocks::deadline_after(std::chrono::nanoseconds timeout) {
    if (auto wait = LockWaitScope::current()) timeout = *wait;
    // A timeout past the clock's range waits without limit rather than overflowing the time point.
    const Clock::time_point now = Clock::now();
    if (timeout.count() < 0) return now;
    if (timeout < Clock::time_point::max() - now) return now + std::chrono::duration_cast<Clock::duration>(timeout);
    return std::nullopt;
}

bool RowLocks::take(std::unique_lock<std::mutex>& lock, Key key, uint64_t owner,
                    const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        auto it = owners_.find(key);
        if (it == owners_.end()) {
            owners_.emplace(key, owner);
            by_transaction_[owner].push_back(std::move(key));
            return true;
        }
        if (it->second == owner) return true;
        std::condition_variable& released = stripe_of(key);
        base::notice_wait();
        if (deadline) {
            if (Clock::now() >= *deadline) return false;
            ++waiting_;
            released.wait_until(lock, *deadline);
        } else {
            ++waiting_;
            released.wait(lock);
        }
        --waiting_;
    }
}

SqlResult<void> RowLocks::acquire(std::string_view table, std::span<const uint64_t> rows, uint64_t owner,
                                  std::chrono::nanoseconds timeout) {
    // One deadline for the whole call.
    const auto deadline = deadline_after(timeout);
    std::unique_lock lock(mu_);
    for (uint64_t row : rows)
        if (!take(lock, Key{std::string(table), row}, owner, deadline))
            return std::unexpected(SqlError::lock_timeout(row, std::string(table)));
    return {};
}

SqlResult<void> RowLocks::claim_key(std::string_view table, size_t key_set, std::string_view key, uint64_t owner,
                                    std::chrono::nanoseconds timeout) {
    // A NUL starts no table name, so a claim never shares an entry with a row lock.
    std::string name("\0key\0", 5);
    name += table;
    name.push_back('\0');
    name += key;
    const auto deadline = deadline_after(timeout);
    std::unique_lock lock(mu_);
    if (!take(lock, Key{std::move(name), key_set}, owner, deadline))
        return std::unexpected(SqlError::key_lock_timeout(std::string(key), std::string(table)));
    return {};
}

size_t RowLocks::waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
}

void RowLocks::release_all(uint64_t transaction) {
    // Only the stripes of the dropped rows are woken: a waiter checks its row and starts to wait
    // under the mutex, so a wake-up after the rows are erased cannot pass it by.
    bool wake[kStripes] = {};
    bool any = false;
    {
        std::lock_guard lock(mu_);
        auto it = by_transaction_.find(transaction);
        if (it == by_transaction_.end()) return;
        for (const Key& k : it->second) {
            wake[KeyHash{}(k) % kStripes] = true;
            owners_.erase(k);
        }
        any = !it->second.empty();
        by_transaction_.erase(it);
    }
    if (!any) return;
    for (size_t i = 0; i < kStripes; ++i)
        if (wake[i]) released_[i].notify_all();
}

std::vector<RowLocks::Key> RowLocks::held_by(uint64_t transaction) {
    std::lock_guard lock(mu_);
    auto it = by_transaction_.find(transaction);
    return it == by_transaction_.end() ? std::vector<Key>{} : it->second;
}

uint64_t RowLocks::owner_of(std::string_view table, uint64_t row) {
    std::lock_guard lock(mu_);
    auto it = owners_.find(Key{std::string(table), row});
    return it == owners_.end() ? 0 : it->second;
}

}  // namespace sql
