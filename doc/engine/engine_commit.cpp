// Transaction commit: version check, staging, one log append per collection, apply, group sync,
// hand-over to the commit log in ticket order, finalisation of the records, change events.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/file.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/storage/gsn.h"
#include "doc/common/document_path.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_index_maint.h"
#include "doc/engine/engine_io.h"
#include "doc/engine/engine_write_support.h"
#include "doc/index/index_value.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"
#include "doc/storage/storage.h"

namespace tavri {

using btree_collection::StagedWrite;

namespace {

struct UniqueKeyLess {
    bool operator()(const std::pair<std::string, IndexValue>& a, const std::pair<std::string, IndexValue>& b) const {
        if (a.first != b.first) return a.first < b.first;
        return IndexValue::cmp(a.second, b.second) < 0;
    }
};

// Unique keys written by one commit to one collection: two writes of the commit may not share a
// key (the stored-document check cannot see them).
class CommitUniqueKeys {
public:
    explicit CommitUniqueKeys(const BtreeStorage& store) {
        std::shared_lock lock(store.indexes().field_lock);
        for (auto& [path, index] : store.indexes().field)
            if (index.unique() && !index.staging()) paths_.push_back(index.field_path());
    }
    EngineResult<void> add(uint64_t id, const base::Document& doc) {
        for (const auto& path : paths_) {
            const base::Document* v = document::get_path(doc, path);
            if (!v) continue;
            auto key = std::make_pair(path, IndexValue::from_json(*v));
            auto [it, inserted] = owners_.emplace(key, id);
            if (!inserted && it->second != id) return std::unexpected(EngineError::unique_violation(path));
        }
        return {};
    }

private:
    std::vector<std::string> paths_;
    std::map<std::pair<std::string, IndexValue>, uint64_t, UniqueKeyLess> owners_;
};

// The first id matching `filter` among the stored documents and the commit's own documents
// (`pending` holds the latest version written by this commit).
EngineResult<std::optional<uint64_t>> first_match_with_pending(BtreeStorage& store, const Filter& filter,
                                                               const btree_collection::PendingMap& pending) {
    std::optional<uint64_t> best;
    for (const auto& [id, doc] : pending)
        if (filter.matches(doc) && (!best || id < *best)) best = id;
    auto stored = engine_write::matching_documents(store, filter, std::nullopt);
    if (!stored) return std::unexpected(stored.error());
    for (auto& [id, doc] : *stored) {
        if (best && id >= *best) break;
        if (pending.contains(id)) continue;  // judged by its pending version above
        best = id;
        break;
    }
    return best;
}

}  // namespace

// Makes the store's log durable up to write sequence `target`. The log shares its flushes: one
// device flush, outside the log's mutex, serves every commit and plain write queued behind it.
std::expected<void, EngineError> Engine::flush_commit_entries(const SharedStore& store, uint64_t target) {
    DocWal* wal = store->wal();
    if (!wal) return {};
    bool led = false;
    auto r = wal->sync_to(target, &led);
    if (led) commit_wal_flushes_.fetch_add(1, std::memory_order_relaxed);
    return r;
}

std::expected<void, EngineError> Engine::apply_commit(uint64_t tx_id, CommitDurability durability) {
    const bool deferred = durability == CommitDurability::Deferred;
    // 1. Take the transaction out.
    std::shared_ptr<TransactionTable::Entry> entry;
    {
        std::unique_lock lock(transactions_.lock);
        auto it = transactions_.map.find(tx_id);
        if (it != transactions_.map.end()) {
            entry = std::move(it->second);
            transactions_.map.erase(it);
        }
    }
    if (!entry) return std::unexpected(tx_not_open_error(tx_id));
    Transaction tx;
    {
        std::lock_guard txl(entry->mutex);
        tx = std::move(entry->tx);
    }
    entry.reset();
    // 2. Idle check.
    if (idle_expired(tx)) {
        record_expired_transaction(tx_id);
        return std::unexpected(EngineError::transaction_expired(tx_id));
    }
    // 3. Resolve the collections in name order.
    std::map<std::string, SharedStore> stores;
    for (const auto& name : tx.collections) {
        auto s = collection(name);
        if (!s) return std::unexpected(s.error());
        stores.emplace(name, *s);
    }

    std::unique_lock commit(commit_lock_);
    // 5. Read-set validation.
    for (const auto& read : tx.reads) {
        auto it = stores.find(read.collection);
        if (it == stores.end()) continue;
        uint64_t v = it->second->document_version(read.doc_id);
        if (v != read.version)
            return std::unexpected(EngineError::transaction_conflict(read.collection, read.doc_id, read.version, v));
    }
    // 6. Stage the writes. Write-once locks are judged at one instant for the whole commit.
    const uint64_t worm_now = tx.clock_micros ? *tx.clock_micros : wall_clock_micros();
    // Inserted "_ttl" documents expire "_ttl" seconds after the commit, as single inserts do after
    // theirs. A transaction given its clock is a replicated write: its apply schedules them from
    // the time the entry carries, alike on every replica.
    const bool schedule_expiries = !tx.clock_micros;
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> expiries;  // name -> (id, at ms)
    std::map<std::string, std::vector<StagedWrite>> staged;
    std::map<std::string, btree_collection::PendingMap> overlay;
    std::map<std::string, CommitUniqueKeys> unique_keys;
    auto keys_of = [&](const std::string& name) -> CommitUniqueKeys& {
        auto it = unique_keys.find(name);
        if (it == unique_keys.end()) it = unique_keys.emplace(name, CommitUniqueKeys(*stores.at(name))).first;
        return it->second;
    };
    for (auto& w : tx.writes) {
        const std::string& name = transaction_write_collection(w);
        BtreeStorage& store = *stores.at(name);
        auto& list = staged[name];
        auto& pending = overlay[name];
        if (auto* ins = std::get_if<TransactionInsert>(&w)) {
            if (!ins->document.is_object()) return std::unexpected(EngineError::not_an_object());
            uint64_t id = ins->doc_id ? *ins->doc_id : store.take_next_id();
            base::Document doc = std::move(ins->document);
            doc.as_object().insert_or_assign("_id", base::Document(id));
            doc.as_object().insert_or_assign("_version", base::Document(1));
            if (auto r = btree_collection::check_unique_locked(store, doc); !r) return std::unexpected(r.error());
            if (auto r = keys_of(name).add(id, doc); !r) return std::unexpected(r.error());
            auto enc = doc_codec::encode(doc);
            if (!enc) return std::unexpected(enc.error());
            StagedWrite sw;
            sw.op = 0;
            sw.doc_id = id;
            sw.tx_id = tx_id;
            sw.wal_payload.assign(enc->begin(), enc->end());
            sw.payload = sw.wal_payload;
            if (schedule_expiries)
                if (auto at = btree_collection::expiry_time_at(doc, worm_now / 1000)) expiries[name].emplace_back(id, *at);
            pending[id] = doc;
            sw.document = std::move(doc);
            list.push_back(std::move(sw));
        } else if (auto* upd = std::get_if<TransactionUpdate>(&w)) {
            base::Document query = upd->query;
            if (upd->single) {
                auto f = Filter::compile(upd->query);
                if (!f) return std::unexpected(f.error());
                auto first = first_match_with_pending(store, *f, pending);
                if (!first) return std::unexpected(first.error());
                if (!*first) continue;
                base::Array both;
                both.push_back(upd->query);
                both.push_back(base::Document(base::Object{{"_id", base::Document(**first)}}));
                query = base::Document(base::Object{{"$and", base::Document(std::move(both))}});
            }
            auto out = btree_collection::update_many_staged(store, query, upd->update, tx_id, pending, worm_now);
            if (!out) return std::unexpected(out.error());
            for (auto& sw : *out) {
                if (!sw.is_delete)
                    if (auto r = keys_of(name).add(sw.doc_id, sw.document); !r) return std::unexpected(r.error());
                list.push_back(std::move(sw));
            }
        } else if (auto* del = std::get_if<TransactionDelete>(&w)) {
            auto f = Filter::compile(del->query);
            if (!f) return std::unexpected(f.error());
            auto docs = engine_write::matching_documents(store, *f, std::nullopt);
            if (!docs) return std::unexpected(docs.error());
            std::set<uint64_t> already;
            for (const auto& sw : list)
                if (sw.is_delete) already.insert(sw.doc_id);
            size_t before = list.size();
            for (auto& [id, doc] : *docs) {
                if (already.contains(id)) continue;
                btree_collection::clone_if_matching(*f, tx_id, id, doc, list);
                if (del->single && list.size() > before) break;
            }
            // A locked document refuses the delete, as a delete outside a transaction does.
            if (WormLocks* worm = store.worm_locks())
                for (size_t i = before; i < list.size(); ++i)
                    if (worm->is_locked(list[i].doc_id, worm_now))
                        return std::unexpected(EngineError::document_worm_locked(
                            name, list[i].doc_id, worm->locked_until(list[i].doc_id).value_or(0), worm_now));
            for (size_t i = before; i < list.size(); ++i) pending.erase(list[i].doc_id);
        }
    }
    for (auto it = staged.begin(); it != staged.end();) it = it->second.empty() ? staged.erase(it) : std::next(it);

    // 7. Hold index builds off, in name order (std::map iterates in byte order).
    std::vector<std::shared_lock<std::shared_mutex>> gates;
    for (auto& [name, list] : staged) gates.emplace_back(stores.at(name)->write_gate());
    // 8. One log append per collection; each log's write sequence after the append is what
    // step 13 must see flushed.
    std::vector<std::pair<SharedStore, uint64_t>> flush_targets;
    for (auto& [name, list] : staged) {
        BtreeStorage& store = *stores.at(name);
        DocWal* wal = store.wal();
        if (!wal) continue;
        std::vector<DocWalEntry> entries;
        entries.reserve(list.size());
        for (const auto& sw : list) {
            DocWalEntry e;
            e.kind = static_cast<DocWalEntry::Kind>(sw.op);
            e.doc_id = sw.doc_id;
            e.tx_id = tx_id;
            e.payload.assign(sw.wal_payload.begin(), sw.wal_payload.end());
            entries.push_back(std::move(e));
        }
        auto seq = wal->append_unsynced(entries);
        if (!seq) return std::unexpected(seq.error());
        flush_targets.emplace_back(stores.at(name), *seq);
    }
    // 9. Change events, built only while somebody watches.
    std::vector<ChangeEvent> events;
    if (change_streams_.active_subscribers() != 0) {
        for (auto& [name, list] : staged) {
            for (const auto& sw : list) {
                ChangeEvent ev;
                ev.operation = sw.is_delete ? ChangeOperation::Delete
                               : sw.previous ? ChangeOperation::Update
                                             : ChangeOperation::Insert;
                ev.collection = name;
                ev.doc_id = sw.doc_id;
                ev.tx_id = tx_id;
                if (sw.is_delete)
                    ev.document = sw.previous;
                else
                    ev.document = sw.document;
                events.push_back(std::move(ev));
            }
        }
    }
    // 10. Apply.
    std::vector<std::pair<SharedStore, TxWriteContext>> applied;
    for (auto& [name, list] : staged) {
        SharedStore store = stores.at(name);
        store->inflight_commits().fetch_add(1);
        store->commit_generation().fetch_add(1);
        IndexSets& ix = store->indexes();
        TxWriteContext ctx;
        {
            IndexWriteLocks locks(ix);
            for (auto& sw : list) {
                const base::Document* prev = sw.previous ? &*sw.previous : nullptr;
                if (sw.is_delete) {
                    store->remove_document(sw.doc_id, &ctx);
                    store->doc_bytes_cache().remove(sw.doc_id);
                    store->doc_cache().remove(sw.doc_id);
                    engine_index::replace_in_indexes(*store, sw.doc_id, prev, nullptr);
                    engine_write::replace_in_vectors_and_composites(*store, sw.doc_id, prev, nullptr);
                } else {
                    std::string payload(sw.payload.begin(), sw.payload.end());
                    (void)store->append_document(sw.doc_id, std::move(payload), &ctx);
                    engine_index::replace_in_indexes(*store, sw.doc_id, prev, &sw.document);
                    engine_write::replace_in_vectors_and_composites(*store, sw.doc_id, prev, &sw.document);
                    store->doc_bytes_cache().remove(sw.doc_id);
                    store->doc_cache().insert(sw.doc_id, std::make_shared<const base::Document>(sw.document));
                }
            }
        }
        for (auto& sw : list) engine_index::replace_in_geo(*store, sw.doc_id, sw.is_delete ? nullptr : &sw.document);
        store->set_changed(true);
        applied.emplace_back(store, std::move(ctx));
    }
    // Once stored, as a single insert schedules. A document the commit inserted and deleted
    // again leaves the schedule at its time (the pass drops ids no longer stored).
    for (auto& [name, list] : expiries)
        for (auto& [id, at] : list) stores.at(name)->schedule_expiry(id, at);
    // 11. Release the build locks, take the hand-over ticket.
    gates.clear();
    for (auto& [name, store] : stores) store->set_changed(true);
    const uint64_t ticket = commit_sequence_.fetch_add(1);
    commit.unlock();
    // 12. Other transactions may lock these documents from here on.
    doc_locks_.release_tx(tx_id);
    // 13. Make the logs durable. Transactional entries are flushed even in lazy-sync mode: the
    // commit log must never name a transaction whose entries could still be lost. Flushes are
    // shared (flush_commit_entries): one device flush serves every commit queued behind it. A
    // deferred commit flushes nothing now: its id reaches the commit log only after its entries
    // reach the device (flush_deferred_commits).
    std::optional<EngineError> sync_error;
    for (auto& [store, target] : flush_targets) {
        if (deferred) break;
        if (auto r = flush_commit_entries(store, target); !r) {
            sync_error = r.error();
            break;
        }
    }
    // 14. Hand over in ticket order.
    std::optional<TxCommitReply> reply;
    std::optional<EngineError> submit_error;
    {
        std::unique_lock turn(commit_turn_mutex_);
        commit_turn_cv_.wait(turn, [&] { return commit_turn_ == ticket; });
        if (deferred) {
            // Queued in ticket order, so deferred commits become durable in the order they were made.
            DeferredCommit d;
            d.tx_id = tx_id;
            d.flush_targets = std::move(flush_targets);
            for (auto& [store, ctx] : applied) {
                d.written.emplace_back(store, std::move(ctx.written));
                d.superseded.emplace_back(store, std::move(ctx.superseded));
            }
            std::lock_guard lock(deferred_mutex_);
            deferred_.push_back(std::move(d));
            deferred_count_.fetch_add(1);
        } else if (deferred_count_.load() != 0) {
            // A flushed commit may build on deferred ones: those become durable first, or a crash
            // could keep this commit and lose what it read.
            if (auto r = flush_deferred_commits(); !r) sync_error = r.error();
        }
        if (!sync_error && !deferred) {
            auto r = commit_log_->submit(tx_id);
            if (r)
                reply = std::move(*r);
            else
                submit_error = r.error();
        }
        commit_turn_ = ticket + 1;
    }
    commit_turn_cv_.notify_all();
    auto fail_after_apply = [&](EngineError e) -> std::expected<void, EngineError> {
        // The changes are visible in memory but not committed: keep every later save from making
        // them durable; the next open decides from the logs and the commit log. The flag is set
        // before the commit stops counting as in flight, so a save waiting for it sees the flag.
        commit_sync_failed_.store(true);
        for (auto& [store, ctx] : applied) store->end_inflight_commit();
        return std::unexpected(std::move(e));
    };
    if (sync_error) return fail_after_apply(std::move(*sync_error));
    if (submit_error) return fail_after_apply(std::move(*submit_error));
    if (deferred) {
        // Still in flight in its stores until it is durable; visible now.
        for (auto& ev : events) publish_changes(std::move(ev));
        return {};
    }
    auto answer = reply->wait();
    if (!answer) return fail_after_apply(engine_io::io_error_other("tx commit-log writer thread is gone"));
    if (!*answer) return fail_after_apply(answer->error());
    // 15. Committed: finalise the records, then publish.
    for (auto& [store, ctx] : applied) {
        if (store->is_disk_first() && store->record_file()) {
            std::shared_lock maint(store->maintenance_lock());
            for (uint64_t loc : ctx.written) (void)store->record_file()->set_kind(loc, 0);
            for (uint64_t loc : ctx.superseded) (void)store->record_file()->mark_dead(loc);
        }
        store->end_inflight_commit();
    }
    for (auto& ev : events) publish_changes(std::move(ev));
    return {};
}

std::expected<void, EngineError> Engine::flush_deferred_commits() {
    // The commits queued so far; those queued meanwhile wait for the next flush, and their
    // committers do not wait for this one's device flushes.
    std::lock_guard flushing(deferred_flush_mutex_);
    std::vector<DeferredCommit> batch;
    {
        std::lock_guard lock(deferred_mutex_);
        batch = std::move(deferred_);
        deferred_.clear();
    }
    if (batch.empty()) return {};
    std::optional<EngineError> error;
    // Each log once, up to the furthest position any of the commits wrote.
    std::map<BtreeStorage*, std::pair<SharedStore, uint64_t>> targets;
    for (auto& d : batch)
        for (auto& [store, seq] : d.flush_targets) {
            auto& t = targets[store.get()];
            t.first = store;
            t.second = std::max(t.second, seq);
        }
    for (auto& [raw, t] : targets)
        if (auto r = flush_commit_entries(t.first, t.second); !r) {
            error = r.error();
            break;
        }
    // Every id is handed over before the first answer is awaited: the committer writes them in
    // as few rewrites as its batch allows.
    std::vector<TxCommitReply> replies;
    if (!error) {
        for (auto& d : batch) {
            auto r = commit_log_->submit(d.tx_id);
            if (!r) {
                error = r.error();
                break;
            }
            replies.push_back(std::move(*r));
        }
    }
    for (auto& reply : replies) {
        auto answer = reply.wait();
        if (!error && !answer) error = engine_io::io_error_other("tx commit-log writer thread is gone");
        else if (!error && !*answer) error = answer->error();
    }
    if (error) commit_sync_failed_.store(true);  // see fail_after_apply
    for (auto& d : batch) {
        if (!error)
            for (auto& [store, locs] : d.written)
                if (store->is_disk_first() && store->record_file()) {
                    std::shared_lock maint(store->maintenance_lock());
                    for (uint64_t loc : locs) (void)store->record_file()->set_kind(loc, 0);
                }
        if (!error)
            for (auto& [store, locs] : d.superseded)
                if (store->is_disk_first() && store->record_file()) {
                    std::shared_lock maint(store->maintenance_lock());
                    for (uint64_t loc : locs) (void)store->record_file()->mark_dead(loc);
                }
        for (auto& [store, locs] : d.written) store->end_inflight_commit();
    }
    deferred_count_.fetch_sub(batch.size());
    if (error) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace tavri
