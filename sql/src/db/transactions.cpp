// Open transactions between calls: checkout, parking, idle expiry, abort, and the release of a
// transaction's row locks that every ending relies on.
#include "sql/src/db/database.h"
#include "sql/src/db/txn/transaction.h"

namespace sql {

namespace {

// Tells whether a parked transaction has idled for at least `limit_ms`. A limit of 0 switches
// expiry off.
bool expired(std::chrono::steady_clock::time_point last_used, uint64_t limit_ms,
             std::chrono::steady_clock::time_point now) {
    if (limit_ms == 0) return false;
    // The sweep reads its clock before taking the latch, so a transaction parked in between can
    // have a `last_used` later than `now`; it counts as idle for zero time instead of a negative
    // one.
    auto elapsed = now > last_used ? now - last_used : std::chrono::steady_clock::duration::zero();
    // Compared in nanoseconds; a limit beyond the clock's range never expires.
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::chrono::steady_clock::duration::max().count() / 1000000);
    if (limit_ms >= kMaxMs) return false;
    // Reaching the limit is enough: with a limit of 5000, exactly 5 s of idling expires the
    // transaction and 4.999 s does not.
    return elapsed >= std::chrono::milliseconds(limit_ms);
}

}  // namespace

CurrentTransaction SqlDatabase::begin_transaction() {
    auto tx = std::make_unique<SqlTransaction>();
    // `fetch_add` answers the value before the increment, so adding 1 keeps ids above 0, the value
    // `owner_of` uses for a free row.
    tx->id = next_transaction_id.fetch_add(1) + 1;
    tx->db = this;
    return tx;
}

void SqlDatabase::roll_back(CurrentTransaction tx) {
    if (!tx) return;
    // The locks go first because the id they are held under is read from the transaction, and
    // destroying it would not release them.
    row_locks.release_all(tx->id);
    tx.reset();
}

void SqlDatabase::record_expired(uint64_t key) {
    std::lock_guard lock(expired_transactions.mu);
    auto& ids = expired_transactions.ids;
    ids.insert(key);
    while (ids.size() > 1024) ids.erase(ids.begin());
}

// Takes the transaction out of the map, so one caller at a time owns it; a second call with the
// same key finds nothing until it is parked again.
SqlResult<CurrentTransaction> SqlDatabase::checkout_transaction(uint64_t key) {
    std::lock_guard lock(open_transactions.mu);
    auto it = open_transactions.map.find(key);
    if (it == open_transactions.map.end()) {
        // Taken while the open-transactions latch is held; code needing both latches must keep
        // this order.
        std::lock_guard expired_lock(expired_transactions.mu);
        if (expired_transactions.ids.contains(key)) return std::unexpected(SqlError::transaction_expired(key));
        return std::unexpected(SqlError::make(
            SqlErrorKind::Unsupported,
            "no such transaction: " + std::to_string(key) + " (rolled back, committed, or busy)"));
    }
    OpenTransaction entry = std::move(it->second);
    open_transactions.map.erase(it);
    open_transactions.parked.store(open_transactions.map.size(), std::memory_order_release);
    // Checked here as well, since the limit may have passed after the last sweep.
    if (expired(entry.last_used, idle_limit_ms, std::chrono::steady_clock::now())) {
        row_locks.release_all(entry.tx->id);
        record_expired(key);
        entry.tx.reset();
        return std::unexpected(SqlError::transaction_expired(key));
    }
    return std::move(entry.tx);
}

uint64_t SqlDatabase::park_transaction(CurrentTransaction tx, std::optional<uint64_t> key) {
    uint64_t k = key ? *key : next_transaction_id.fetch_add(1);
    // Declared outside the latched block so that a displaced transaction is unlocked and destroyed
    // after the latch is dropped.
    OpenTransaction replaced;
    {
        std::lock_guard lock(open_transactions.mu);
        auto& slot = open_transactions.map[k];
        replaced = std::move(slot);
        slot.tx = std::move(tx);
        slot.last_used = std::chrono::steady_clock::now();
        open_transactions.parked.store(open_transactions.map.size(), std::memory_order_release);
    }
    // A transaction that sat under the same key is gone for good: its rows must not stay locked.
    if (replaced.tx) row_locks.release_all(replaced.tx->id);
    return k;
}

void SqlDatabase::sweep_expired_transactions() {
    // The atomic count mirrors the map size, so this check needs no latch when nothing is parked.
    // Every change to the map has to store it again.
    if (idle_limit_ms == 0 || open_transactions.parked.load(std::memory_order_acquire) == 0) return;
    std::vector<std::pair<uint64_t, std::unique_ptr<SqlTransaction>>> gone;
    {
        // Asked before every statement: one clock reading serves the whole walk, taken before
        // the latch so the walk holds it for as short as it can.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(open_transactions.mu);
        if (open_transactions.map.empty()) return;
        for (auto it = open_transactions.map.begin(); it != open_transactions.map.end();) {
            if (expired(it->second.last_used, idle_limit_ms, now)) {
                gone.emplace_back(it->first, std::move(it->second.tx));
                it = open_transactions.map.erase(it);
                open_transactions.parked.store(open_transactions.map.size(), std::memory_order_release);
            } else {
                ++it;
            }
        }
    }
    // Row locks are released outside the latch, so waking their waiters does not hold up checkouts
    // and parking.
    for (auto& [key, tx] : gone) {
        row_locks.release_all(tx->id);
        record_expired(key);
        tx.reset();
    }
}

void SqlDatabase::abort_transaction(uint64_t key) {
    std::lock_guard lock(open_transactions.mu);
    auto it = open_transactions.map.find(key);
    // A transaction that is checked out is not in the map either, so aborting its key does
    // nothing.
    if (it == open_transactions.map.end()) return;
    row_locks.release_all(it->second.tx->id);
    open_transactions.map.erase(it);
    open_transactions.parked.store(open_transactions.map.size(), std::memory_order_release);
}

}  // namespace sql
