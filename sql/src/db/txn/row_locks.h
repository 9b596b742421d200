// RowLocks: the row-lock table of one SQL database, shared by all its connections.
//
// UPDATE, DELETE and SELECT ... FOR UPDATE claim the rows they selected with acquire before
// touching them; a row owned by another transaction makes the caller wait up to the lock
// timeout. A transaction's locks are dropped all at once by release_all when it commits, rolls
// back, expires or when an auto-commit statement ends. A transaction inserting a key value that no
// committed row holds also claims that value here (claim_key) until it ends, so that a second
// transaction inserting the same value waits for the first to commit or roll back instead of
// failing at its own COMMIT. There is no deadlock detection: a wait cycle ends when a waiter's
// deadline passes. The lock mutex is its own; callers never hold the
// catalog mutex while they call in here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/src/exec/cancel.h"
#include "sql/src/value/error.h"

namespace sql {

class RowLocks {
  public:
    using Key = std::pair<std::string, uint64_t>;  // (table name as the caller spells it, row id)

    // Makes `owner` own every listed row of `table` (ids ascending, no repeats), waiting for
    // rows owned by others until one deadline of now + `timeout` for the whole call. Fails with
    // LockTimeout naming the row that stayed locked; rows taken earlier in the call stay owned.
    SqlResult<void> acquire(std::string_view table, std::span<const uint64_t> rows, uint64_t owner,
                            std::chrono::nanoseconds timeout);

    // Makes `owner` the claimant of one value (`key`, as render_key shows it) of the key set
    // `key_set` (unique_key_sets order) of `table`, waiting for another claimant to release it up
    // to `timeout`; LockTimeout naming the value when it does not. Claims never collide with row
    // locks and are released with them by release_all.
    SqlResult<void> claim_key(std::string_view table, size_t key_set, std::string_view key, uint64_t owner,
                              std::chrono::nanoseconds timeout);

    // Drops every lock of `transaction` and wakes the waiters of those rows.
    void release_all(uint64_t transaction);

    // The locks of `transaction` in the order they were taken.
    std::vector<Key> held_by(uint64_t transaction);
    // The owner of one row, 0 when it is free.
    uint64_t owner_of(std::string_view table, uint64_t row);
    // How many acquire calls are waiting for a row at this moment (tests wait on it).
    size_t waiting();

  private:
    using Clock = std::chrono::steady_clock;
    // Waits until `key` is free or owned by `owner`, then makes `owner` own it; false when the
    // deadline (none: no limit) passed first. Called with `lock` held on mu_.
    bool take(std::unique_lock<std::mutex>& lock, Key key, uint64_t owner, const std::optional<Clock::time_point>& deadline);
    static std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout);

    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            return std::hash<std::string_view>{}(k.first) ^ (std::hash<uint64_t>{}(k.second) * 0x9e3779b97f4a7c15ull);
        }
    };
    // A waiter sleeps on the condition variable of its row's stripe and a release wakes only the
    // stripes of the rows it dropped, so a COMMIT under many clients does not wake every waiter
    // of every row to find its own row still taken.
    static constexpr size_t kStripes = 64;
    std::condition_variable& stripe_of(const Key& k) { return released_[KeyHash{}(k) % kStripes]; }

    std::mutex mu_;
    std::unordered_map<Key, uint64_t, KeyHash> owners_;
    std::unordered_map<uint64_t, std::vector<Key>> by_transaction_;
    size_t waiting_ = 0;
    std::condition_variable released_[kStripes];
};

}  // namespace sql
