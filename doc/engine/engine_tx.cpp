// Document transactions: begin, the buffered operations with their read sets, find-for-update,
// rollback, hand-over of the writes, idle expiry.
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_io.h"
#include "doc/engine/engine_tx_seq.h"

namespace tavri {

namespace {

// The "_id" of a found document when it is an unsigned 64-bit decimal literal.
std::optional<uint64_t> numeric_id(const base::Document& doc) {
    // Signs other than a leading plus, fractions and exponents give no id, because everything
    // after the optional plus must be a digit. Leading zeros are accepted, so 007 reads as 7.
    if (!doc.is_object()) return std::nullopt;
    const base::Document* id = doc.get("_id");
    if (!id || !id->is_number()) return std::nullopt;
    std::string_view t = id->number_text();
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n = 1844674407370955161 a next digit of 5
        // still fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and
        // the id is rejected.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Documents without a numeric id leave no entry in the read set. The version comes from the store
// at this call, not from the document that was passed in.
std::vector<TransactionRead> reads_of(const std::string& collection, BtreeStorage& store,
                                      const std::vector<base::Document>& docs) {
    std::vector<TransactionRead> reads;
    for (const auto& d : docs)
        if (auto id = numeric_id(d)) reads.push_back({collection, *id, store.document_version(*id)});
    return reads;
}

}  // namespace

const std::string& transaction_write_collection(const TransactionWrite& w) {
    // The explicit return type matters: with plain deduction the lambda would return a copy and
    // the caller would get a dangling reference. The result points into `w` and lives only as long
    // as the alternative it holds.
    return std::visit([](const auto& x) -> const std::string& { return x.collection; }, w);
}

uint64_t Engine::take_tx_id() {
    uint64_t id = next_tx_id_.fetch_add(1);
    // The lease is extended before the id leaves this function, so no transaction runs under an id
    // beyond the durable end. Without a lease object the counter alone decides.
    if (tx_id_lease_) {
        if (auto r = tx_id_lease_->cover(id); !r) {
            // Without a durable lease the id could repeat after a restart: refuse to go on
            // handing out ids rather than risk reviving an old uncommitted entry.
            std::fprintf(stderr, "[verbose] transaction id lease failed: %s\n", r.error().c_str());
            std::abort();
        }
    }
    return id;
}

// The caller holds the entry's mutex, since record_in_transaction changes last_used under it. A
// limit of 0 turns expiry off.
bool Engine::idle_expired(const Transaction& tx) const {
    if (tx_max_idle_ms_ == 0) return false;
    auto now = std::chrono::steady_clock::now();
    // Keeps the elapsed time positive, as a negative count cast to unsigned would look like a huge
    // idle time.
    if (now <= tx.last_used) return false;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - tx.last_used).count();
    // Compare in nanoseconds without overflow for huge limits.
    if (tx_max_idle_ms_ > static_cast<uint64_t>(INT64_MAX / 1000000)) return false;
    // Reaching the limit exactly already counts as expired: a limit of 30000 ms expires at
    // 30000000000 ns.
    return static_cast<uint64_t>(elapsed) >= tx_max_idle_ms_ * 1000000ULL;
}

// Tells an id rolled back for idleness from one that is unknown or already finished. Expired ids
// that have dropped out of the bounded set are reported as not found. It may be called with the
// table lock held, so code holding this mutex must not take the table lock.
EngineError Engine::tx_not_open_error(uint64_t tx_id) {
    std::lock_guard lock(expired_tx_ids_.mutex);
    if (expired_tx_ids_.ids.contains(tx_id)) return EngineError::transaction_expired(tx_id);
    return EngineError::transaction_not_found(tx_id);
}

void Engine::record_expired_transaction(uint64_t tx_id) {
    std::lock_guard lock(expired_tx_ids_.mutex);
    // Inserting first and trimming from the low end keeps the highest ids. With 1 to 1024 stored,
    // adding 1025 drops 1; an id lower than all of a full set is itself dropped at once.
    expired_tx_ids_.ids.insert(tx_id);
    while (expired_tx_ids_.ids.size() > ExpiredTransactionIds::kCapacity)
        expired_tx_ids_.ids.erase(expired_tx_ids_.ids.begin());
}

// Only a snapshot of table membership: a transaction past its idle limit still counts as open
// until something expires it.
bool Engine::transaction_open(uint64_t tx_id) {
    std::shared_lock lock(transactions_.lock);
    return transactions_.map.contains(tx_id);
}

uint64_t Engine::begin_transaction() {
    // Sweeping here frees the document locks of abandoned transactions whenever a new one starts.
    sweep_idle_transactions();
    // Taken before the table lock, so a lease file write does not hold up other transactions. The
    // entry is also filled in before it is published, which is why its mutex is not needed here.
    uint64_t id = take_tx_id();
    auto entry = std::make_shared<TransactionTable::Entry>();
    entry->tx.id = id;
    entry->tx.last_used = std::chrono::steady_clock::now();
    std::unique_lock lock(transactions_.lock);
    transactions_.map.emplace(id, std::move(entry));
    return id;
}

std::expected<void, EngineError> Engine::record_in_transaction(uint64_t tx_id, const std::string& collection,
                                                               const std::vector<TransactionRead>& reads,
                                                               std::optional<TransactionWrite> write) {
    {
        // The shared lock stays held through the append. Removal needs the exclusive lock, so the
        // entry cannot leave the table while it is being changed, and operations on different
        // transactions still run side by side.
        std::shared_lock table(transactions_.lock);
        auto it = transactions_.map.find(tx_id);
        if (it == transactions_.map.end()) {
            table.unlock();
            return std::unexpected(tx_not_open_error(tx_id));
        }
        std::unique_lock txl(it->second->mutex);
        Transaction& tx = it->second->tx;
        // Idleness is judged before last_used is refreshed; the other order would revive a
        // transaction that has run out.
        if (!idle_expired(tx)) {
            tx.last_used = std::chrono::steady_clock::now();
            tx.collections.insert(collection);
            // Reads are appended without removing duplicates, so a document found twice has two
            // entries, each with the version seen at that time. Writes keep the order in which
            // they were recorded.
            tx.reads.insert(tx.reads.end(), reads.begin(), reads.end());
            if (write) tx.writes.push_back(std::move(*write));
            return {};
        }
    }
    // Runs after the block has released its locks, because expire_transaction takes the table lock
    // exclusively and would deadlock against this thread's own shared lock.
    expire_transaction(tx_id);
    return std::unexpected(EngineError::transaction_expired(tx_id));
}

std::expected<void, EngineError> Engine::set_transaction_clock(uint64_t tx_id, uint64_t now_micros) {
    std::shared_lock table(transactions_.lock);
    auto it = transactions_.map.find(tx_id);
    if (it == transactions_.map.end()) return std::unexpected(tx_not_open_error(tx_id));
    std::lock_guard txl(it->second->mutex);
    // A later call replaces the earlier reading. Setting the clock does not count as use:
    // last_used stays as it was.
    it->second->tx.clock_micros = now_micros;
    return {};
}

std::expected<uint64_t, EngineError> Engine::tx_insert(uint64_t tx_id, std::string_view name, base::Document doc) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    // The id is fixed now so that the caller learns it before commit. Nothing here hands it back
    // if recording fails or the transaction is rolled back.
    uint64_t id = (*store)->take_next_id();
    std::string coll(name);
    auto r = record_in_transaction(tx_id, coll, {}, TransactionWrite(TransactionInsert{coll, id, std::move(doc)}));
    if (!r) return std::unexpected(r.error());
    return id;
}

std::expected<std::vector<base::Document>, EngineError> Engine::tx_find(uint64_t tx_id, std::string_view name,
                                                                        const base::Document& filter) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    // The search is not given the transaction id, so it is not told of writes this transaction has
    // buffered.
    auto found = find_json(name, filter, btree_collection::FindOptions{});
    if (!found) return std::unexpected(found.error());
    std::string coll(name);
    // Versions are read at the moment the read is recorded.
    auto r = record_in_transaction(tx_id, coll, reads_of(coll, **store, *found), std::nullopt);
    if (!r) return std::unexpected(r.error());
    return std::move(*found);
}

// The search only serves the read set; the write itself keeps the query, not the matched ids. All
// matches with numeric ids are recorded even for a single write: a tx_delete_one whose query
// matches five such documents adds five reads and one write. A query without matches still buffers
// its write.
std::expected<void, EngineError> Engine::buffer_filtered_write(uint64_t tx_id, std::string_view name,
                                                               const base::Document& query, TransactionWrite write) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    auto found = find_json(name, query, btree_collection::FindOptions{});
    if (!found) return std::unexpected(found.error());
    std::string coll(name);
    return record_in_transaction(tx_id, coll, reads_of(coll, **store, *found), std::move(write));
}

std::expected<void, EngineError> Engine::tx_update(uint64_t tx_id, std::string_view name, const base::Document& query,
                                                   const base::Document& update) {
    return buffer_filtered_write(tx_id, name, query, TransactionUpdate{std::string(name), query, update, false});
}

std::expected<void, EngineError> Engine::tx_update_one(uint64_t tx_id, std::string_view name,
                                                       const base::Document& query, const base::Document& update) {
    return buffer_filtered_write(tx_id, name, query, TransactionUpdate{std::string(name), query, update, true});
}

std::expected<void, EngineError> Engine::tx_delete(uint64_t tx_id, std::string_view name, const base::Document& query) {
    return buffer_filtered_write(tx_id, name, query, TransactionDelete{std::string(name), query, false});
}

std::expected<void, EngineError> Engine::tx_delete_one(uint64_t tx_id, std::string_view name,
                                                       const base::Document& query) {
    return buffer_filtered_write(tx_id, name, query, TransactionDelete{std::string(name), query, true});
}

std::expected<std::vector<base::Document>, EngineError> Engine::tx_find_for_update(
    uint64_t tx_id, std::string_view name, const base::Document& filter, std::chrono::milliseconds lock_timeout) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    auto found = find_json(name, filter, btree_collection::FindOptions{});
    if (!found) return std::unexpected(found.error());
    std::vector<uint64_t> ids;
    for (const auto& d : *found)
        if (auto id = numeric_id(d)) ids.push_back(*id);
    // Locks are taken in ascending id order, so two calls that want documents 3 and 7 both start
    // with 3 and cannot each hold what the other waits for. Duplicates are removed so that each id
    // is locked once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string coll(name);
    // A negative timeout becomes 0 instead of wrapping to a huge unsigned value. The timeout
    // applies to each document, not to the whole call.
    uint64_t timeout_ms = lock_timeout.count() < 0 ? 0 : static_cast<uint64_t>(lock_timeout.count());
    for (uint64_t id : ids) {
        if (auto r = doc_locks_.acquire(coll, id, tx_id, timeout_ms); !r) return std::unexpected(r.error());
    }
    // The documents may have changed between the search and the locks, so they are read again.
    // Those gone by now are left out, and the result is in id order, not search order.
    std::vector<base::Document> reread;
    for (uint64_t id : ids)
        if (auto d = (*store)->get_document(id)) reread.push_back(*d);
    auto r = record_in_transaction(tx_id, coll, reads_of(coll, **store, reread), std::nullopt);
    if (!r) {
        // Recording fails when the transaction is no longer open, so the locks just taken would be
        // left to an id missing from the table.
        doc_locks_.release_tx(tx_id);
        return std::unexpected(r.error());
    }
    return reread;
}

std::expected<void, EngineError> Engine::commit_transaction(uint64_t tx_id, CommitDurability durability) {
    auto r = apply_commit(tx_id, durability);
    // Document locks are held until apply_commit returns and are then released on success and
    // failure alike.
    doc_locks_.release_tx(tx_id);
    return r;
}

// Rolls back by dropping the entry, since its writes were only buffered. An unknown id also
// succeeds, so repeating the call is harmless.
std::expected<void, EngineError> Engine::take_transaction(uint64_t tx_id) {
    std::shared_ptr<TransactionTable::Entry> removed;
    {
        std::unique_lock lock(transactions_.lock);
        auto it = transactions_.map.find(tx_id);
        if (it != transactions_.map.end()) {
            // Moved out so that the buffered documents are freed after the exclusive table lock is
            // released.
            removed = std::move(it->second);
            transactions_.map.erase(it);
        }
    }
    removed.reset();
    doc_locks_.release_tx(tx_id);
    return {};
}

// Removing the entry makes the hand-over happen once; a second call for the id gets an error. Only
// the writes are returned, while the read set and clock reading go with the entry.
std::expected<std::vector<TransactionWrite>, EngineError> Engine::take_transaction_writes(uint64_t tx_id) {
    std::shared_ptr<TransactionTable::Entry> removed;
    {
        std::unique_lock lock(transactions_.lock);
        auto it = transactions_.map.find(tx_id);
        if (it != transactions_.map.end()) {
            removed = std::move(it->second);
            transactions_.map.erase(it);
        }
    }
    if (!removed) return std::unexpected(tx_not_open_error(tx_id));
    // Declared after `removed`, so the mutex is unlocked before the entry that contains it can be
    // destroyed.
    std::lock_guard txl(removed->mutex);
    doc_locks_.release_tx(tx_id);
    if (idle_expired(removed->tx)) {
        // Recorded directly, because expire_transaction would no longer find the entry and would
        // return early.
        record_expired_transaction(tx_id);
        return std::unexpected(EngineError::transaction_expired(tx_id));
    }
    return std::move(removed->tx.writes);
}

// Callers must hold neither the table lock nor the entry's mutex. If several threads expire the
// same id, the one that erases the entry does the rest and the others return.
void Engine::expire_transaction(uint64_t tx_id) {
    std::shared_ptr<TransactionTable::Entry> removed;
    {
        std::unique_lock lock(transactions_.lock);
        auto it = transactions_.map.find(tx_id);
        if (it == transactions_.map.end()) return;
        removed = std::move(it->second);
        transactions_.map.erase(it);
    }
    removed.reset();
    doc_locks_.release_tx(tx_id);
    record_expired_transaction(tx_id);
    if (verbose_)
        std::fprintf(stderr, "transaction %llu expired (idle past TAVRI_TX_MAX_IDLE_SECS); rolled back\n",
                     static_cast<unsigned long long>(tx_id));
}

void Engine::sweep_idle_transactions() {
    if (tx_max_idle_ms_ == 0) return;
    std::vector<uint64_t> expired;
    {
        std::shared_lock lock(transactions_.lock);
        for (auto& [id, entry] : transactions_.map) {
            // An entry whose mutex is taken is in use, so the sweep skips it instead of waiting.
            std::unique_lock txl(entry->mutex, std::try_to_lock);
            if (!txl.owns_lock()) continue;
            if (idle_expired(entry->tx)) expired.push_back(id);
        }
    }
    // Expiry needs the exclusive lock, hence the separate pass after the shared one is released.
    // Idleness need not be checked again, since record_in_transaction refuses to refresh a
    // transaction past its limit.
    for (uint64_t id : expired) expire_transaction(id);
}

}  // namespace tavri
