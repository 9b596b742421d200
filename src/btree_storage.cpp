// BtreeStorage: id maps, document operations, reads and the log entry point.
#include "src/btree_storage.h"

#include <algorithm>
#include <queue>

#include "base/log.h"
#include "base/settings.h"
#include "src/btree_storage_indexes.h"
#include "src/doc_codec.h"

namespace tavri {

// Keeps one collection's documents by id, either as payloads in memory or as locations of records
// in a file, split over kMapShards shards picked by id % kMapShards. Writes go through
// append_document and remove_document, which also keep count_, live_bytes_ and the prior versions
// for open snapshots up to date. Reads go from the decoded-document cache to the shard map and, in
// disk mode, on to the record file. Disk paths take maintenance_ shared before a shard mutex. Disk
// writes that could not be applied are remembered by id until a later operation on that id
// succeeds.
BtreeStorage::BtreeStorage()
    : locations_(new LocShard[kMapShards]), payloads_(new PayloadShard[kMapShards]), indexes_(new IndexSets()) {}

BtreeStorage::~BtreeStorage() = default;

// Memory mode sends document operations to payloads_, so they return before record_file_ is
// touched. Each call attaches fresh cache handles, which keeps equal ids in two stores apart.
std::shared_ptr<BtreeStorage> BtreeStorage::new_empty(std::string name) {
    auto s = std::shared_ptr<BtreeStorage>(new BtreeStorage());
    s->mode_ = Mode::Memory;
    s->name_ = std::move(name);
    s->options_ = StorageOptions{false, true, true, 4194304, 0.5};
    s->doc_cache_ = DocCache::attach();
    s->doc_bytes_cache_ = DocBytesCache::attach();
    return s;
}

// The first non-null registry stays; later calls change nothing.
void BtreeStorage::set_snapshot_versions(std::shared_ptr<SnapshotVersions> reg) {
    if (!snapshot_versions_) snapshot_versions_ = std::move(reg);
}

// Only ever raises the counter: with next_id_ at 10, a call with 7 does nothing and a call with 20
// stores 20. A failed exchange reloads cur, so a higher value set by another thread ends the loop
// instead of being overwritten.
void BtreeStorage::raise_next_id(uint64_t at_least) {
    uint64_t cur = next_id_.load();
    while (cur < at_least && !next_id_.compare_exchange_weak(cur, at_least)) {
    }
}

// Remembers ids whose last disk write failed. The flag mirrors whether the set is non-empty, so a
// successful write normally skips the mutex. If 4 and 9 failed, a good write to 4 removes only 4
// and the flag stays set until 9 succeeds too.
void BtreeStorage::mark_unapplied(uint64_t id, bool failed) {
    if (!failed && !unapplied_writes_.load()) return;
    std::lock_guard g(unapplied_mutex_);
    if (failed)
        unapplied_ids_.insert(id);
    else
        unapplied_ids_.erase(id);
    unapplied_writes_.store(!unapplied_ids_.empty());
}

// An empty prior means the id had no document before this write. Nothing is recorded while no
// snapshot is pinned.
void BtreeStorage::record_prior(uint64_t id, std::optional<std::string_view> prior) const {
    if (snapshot_versions_ && snapshot_versions_->open_pins() != 0)
        snapshot_versions_->record_prior_version(name_, id, prior);
}

// Memory mode returns the replaced payload, or an empty optional for a new id. Disk mode returns
// an empty optional on every success, even when it replaced a record, so callers cannot use it
// there to tell an insert from an update.
EngineResult<std::optional<std::string>> BtreeStorage::append_document(uint64_t id, std::string payload,
                                                                       TxWriteContext* ctx) {
    // Set before the outcome is known, so a failed append also leaves the store marked as changed.
    changed_.store(true);
    if (mode_ == Mode::Memory) {
        PayloadShard& s = payloads_[id % kMapShards];
        std::optional<std::string> prev;
        uint64_t new_len = payload.size();
        {
            std::unique_lock g(s.mutex);
            auto [it, inserted] = s.map.try_emplace(id);
            if (!inserted) prev = std::move(it->second);
            it->second = std::move(payload);
            if (inserted) count_.fetch_add(1);
        }
        record_prior(id, prev ? std::optional<std::string_view>(*prev) : std::nullopt);
        if (prev) live_bytes_.fetch_sub(prev->size());
        live_bytes_.fetch_add(new_len);
        return prev;
    }
    // Held to the end, so an exclusive holder of maintenance_ cannot get in between the append and
    // the map update that publishes its location.
    std::shared_lock m(maintenance_);
    LocShard& s = locations_[id % kMapShards];
    std::optional<std::string> prior;
    // Decided once, because the old payload has to be read before the map moves to the new
    // location; the later record_prior call relies on the same answer.
    bool want_prior = snapshot_versions_ && snapshot_versions_->open_pins() != 0;
    if (want_prior) {
        std::optional<uint64_t> loc;
        {
            std::shared_lock g(s.mutex);
            auto it = s.map.find(id);
            if (it != s.map.end()) loc = it->second;
        }
        if (loc)
            if (auto p = record_file_->read(*loc)) prior = std::move(*p);
    }
    // Placeholder only, since the result type needs an initial value; each branch below overwrites
    // it.
    EngineResult<uint64_t> loc = fail(EngineError::not_an_object());
    if (!ctx) {
        loc = record_file_->append_document(payload);
    } else {
        // Encoding happens before the append lock is taken, so other appenders wait only for the
        // write itself.
        auto stored = storage::encode_payload(record_file_->compress(), record_file_->key().get(), payload);
        if (!stored) {
            loc = fail(stored.error());
        } else {
            std::lock_guard g(record_file_->append_lock());
            loc = record_file_->append_record(*stored, kRecordTxLive);
        }
    }
    if (!loc) {
        // The write is in the log but not in the store: keep the log until an open replays it.
        base::logf("[btree-disk] ", "{} append failed: {} \u2014 WAL replay will reconcile", name_, loc.error().message());
        // The map has not been touched yet, so reads keep returning the earlier version of the
        // document, if there was one.
        mark_unapplied(id, true);
        return fail(loc.error());
    }
    std::optional<uint64_t> old;
    {
        // The location is published only after its record was appended, so a reader never finds an
        // id pointing at an unwritten record.
        std::unique_lock g(s.mutex);
        auto [it, inserted] = s.map.try_emplace(id, *loc);
        if (!inserted) {
            old = it->second;
            it->second = *loc;
        } else {
            count_.fetch_add(1);
        }
    }
    if (want_prior) record_prior(id, prior ? std::optional<std::string_view>(*prior) : std::nullopt);
    if (old) {
        if (ctx) {
            // Inside a transaction the old record is not marked dead here. It is handed to the
            // caller through superseded, as the new one is through written.
            ctx->superseded.push_back(*old);
        } else {
            (void)record_file_->mark_dead(*old);
        }
        live_bytes_.fetch_sub(location_len(*old));
    }
    if (ctx) ctx->written.push_back(*loc);
    live_bytes_.fetch_add(location_len(*loc));
    mark_unapplied(id, false);
    return std::optional<std::string>();
}

// Only memory mode returns the removed payload. Disk mode returns nullopt whether or not the id
// was there.
std::optional<std::string> BtreeStorage::remove_document(uint64_t id, TxWriteContext* ctx) {
    if (mode_ == Mode::Memory) {
        PayloadShard& s = payloads_[id % kMapShards];
        std::optional<std::string> prev;
        {
            std::unique_lock g(s.mutex);
            auto it = s.map.find(id);
            if (it == s.map.end()) return std::nullopt;
            prev = std::move(it->second);
            s.map.erase(it);
            count_.fetch_sub(1);
        }
        changed_.store(true);
        record_prior(id, std::optional<std::string_view>(*prev));
        live_bytes_.fetch_sub(prev->size());
        return prev;
    }
    std::shared_lock m(maintenance_);
    LocShard& s = locations_[id % kMapShards];
    uint64_t loc;
    {
        std::unique_lock g(s.mutex);
        auto it = s.map.find(id);
        if (it == s.map.end()) {
            // An absent id already is the wanted result, so an earlier failure for it is cleared.
            // The shard lock is released first so that unapplied_mutex_ is not taken under it.
            g.unlock();
            mark_unapplied(id, false);
            return std::nullopt;
        }
        loc = it->second;
        s.map.erase(it);
        count_.fetch_sub(1);
    }
    changed_.store(true);
    if (snapshot_versions_ && snapshot_versions_->open_pins() != 0) {
        // Read before the record is marked dead below, while maintenance_ is still held.
        auto p = record_file_->read(loc);
        record_prior(id, p ? std::optional<std::string_view>(*p) : std::nullopt);
    }
    if (ctx) {
        ctx->superseded.push_back(loc);
    } else if (auto r = record_file_->mark_dead(loc); !r) {
        // A live record of a deleted document would come back at the next open once the log
        // is gone: keep the log (saves refuse) so that the replay deletes it again.
        base::logf("[btree-disk] ", "{} tombstone failed: {} \u2014 keeping the log for replay", name_,
                   r.error().message());
        mark_unapplied(id, true);
    } else {
        mark_unapplied(id, false);
    }
    live_bytes_.fetch_sub(location_len(loc));
    return std::nullopt;
}

// Keeps three outcomes apart: an error when the record cannot be read, an empty optional when the
// id is absent, and otherwise a copy of the payload. get_payload folds the first two into nullopt.
EngineResult<std::optional<std::string>> BtreeStorage::read_payload(uint64_t id) const {
    if (mode_ == Mode::Memory) {
        const PayloadShard& s = payloads_[id % kMapShards];
        std::shared_lock g(s.mutex);
        auto it = s.map.find(id);
        if (it == s.map.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    std::shared_lock m(maintenance_);
    const LocShard& s = locations_[id % kMapShards];
    uint64_t loc;
    {
        std::shared_lock g(s.mutex);
        auto it = s.map.find(id);
        if (it == s.map.end()) return std::optional<std::string>();
        // Copying the location out lets the file read run without blocking writers of this shard;
        // maintenance_ stays held across it.
        loc = it->second;
    }
    auto p = record_file_->read(loc);
    if (!p) return fail(p.error());
    return std::optional<std::string>(std::move(*p));
}

std::optional<std::string> BtreeStorage::get_payload(uint64_t id) const {
    auto r = read_payload(id);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Looks at the map only, so it can be true for an id whose record get_payload fails to read.
bool BtreeStorage::contains(uint64_t id) const {
    if (mode_ == Mode::Memory) {
        const PayloadShard& s = payloads_[id % kMapShards];
        std::shared_lock g(s.mutex);
        return s.map.contains(id);
    }
    const LocShard& s = locations_[id % kMapShards];
    std::shared_lock g(s.mutex);
    return s.map.contains(id);
}

SharedDocument BtreeStorage::cached_document(uint64_t id) const {
    SharedDocument hit = doc_cache_.get(id);
    (hit ? cache_hits_ : cache_misses_).fetch_add(1, std::memory_order_relaxed);
    return hit;
}

// Null means absent, unreadable or not decodable. Only successful decodes enter the cache, so the
// other cases are tried again on the next call.
SharedDocument BtreeStorage::get_document(uint64_t id) const {
    if (auto hit = cached_document(id)) return hit;
    std::optional<EngineResult<base::Document>> d;
    if (mode_ == Mode::Memory) {
        // Decoded in place under the shard's shared lock: no copy of the payload.
        const PayloadShard& s = payloads_[id % kMapShards];
        std::shared_lock g(s.mutex);
        auto it = s.map.find(id);
        if (it == s.map.end()) return nullptr;
        d = doc_codec::decode(it->second);
    } else {
        auto p = get_payload(id);
        if (!p) return nullptr;
        d = doc_codec::decode(*p);
    }
    if (!*d) return nullptr;
    auto shared = std::make_shared<const base::Document>(std::move(**d));
    doc_cache_.insert_decoded(id, shared);
    return shared;
}

std::optional<base::Document> BtreeStorage::get_document_cloned(uint64_t id) const {
    auto d = get_document(id);
    if (!d) return std::nullopt;
    return *d;
}

// Returns 0 for a missing or undecodable document and for a _version that is absent, not a number
// or not parsed as u64. A cache miss decodes privately and does not fill the cache. Either d or
// decoded owns what doc points to, so both must outlive it.
uint64_t BtreeStorage::document_version(uint64_t id) const {
    SharedDocument d = cached_document(id);
    std::optional<base::Document> decoded;
    const base::Document* doc = d.get();
    if (!doc) {
        auto p = get_payload(id);
        if (!p) return 0;
        auto r = doc_codec::decode(*p);
        if (!r) return 0;
        decoded = std::move(*r);
        doc = &*decoded;
    }
    const base::Document* v = doc->get("_version");
    if (!v || !v->is_number()) return 0;
    return base::parse_u64(v->number_text()).value_or(0);
}

uint64_t BtreeStorage::live_count() const { return count_.load(); }

template <typename F>
static void for_each_id_shards(size_t shards, F&& f) {
    for (size_t i = 0; i < shards; ++i) f(i);
}

// Shards are locked one after another, so the list is not a single moment's view when writers are
// active. The sort is needed because neighbouring ids live in different shards.
std::vector<uint64_t> BtreeStorage::all_ids() const {
    std::vector<uint64_t> ids;
    ids.reserve(count_.load());
    for (size_t i = 0; i < kMapShards; ++i) {
        if (mode_ == Mode::Memory) {
            std::shared_lock g(payloads_[i].mutex);
            for (auto& [id, _] : payloads_[i].map) ids.push_back(id);
        } else {
            std::shared_lock g(locations_[i].mutex);
            for (auto& [id, _] : locations_[i].map) ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Returns the n smallest ids above lower and up to and including upper, ascending, plus the
// largest id seen in the whole store. With ids 5, 9, 3, 7, n = 2 and no bounds, the heap goes {5},
// {5, 9}, {3, 5}, then rejects 7, giving 3, 5 and a maximum of 9.
std::pair<std::vector<uint64_t>, uint64_t> BtreeStorage::id_page(std::optional<uint64_t> lower,
                                                                 std::optional<uint64_t> upper, size_t n) const {
    std::priority_queue<uint64_t> heap;  // max-heap of the n smallest
    uint64_t max_seen = 0;
    auto visit = [&](uint64_t id) {
        // Counted before the bounds are tested, so ids outside the page still raise the maximum.
        if (id > max_seen) max_seen = id;
        if (lower && id <= *lower) return;
        if (upper && id > *upper) return;
        // Without this, n = 0 would reach heap.top() on an empty heap.
        if (n == 0) return;
        if (heap.size() < n) {
            heap.push(id);
        } else if (id < heap.top()) {
            heap.pop();
            heap.push(id);
        }
    };
    for (size_t i = 0; i < kMapShards; ++i) {
        if (mode_ == Mode::Memory) {
            std::shared_lock g(payloads_[i].mutex);
            for (auto& [id, _] : payloads_[i].map) visit(id);
        } else {
            std::shared_lock g(locations_[i].mutex);
            for (auto& [id, _] : locations_[i].map) visit(id);
        }
    }
    std::vector<uint64_t> out(heap.size());
    // The heap gives its largest id first, so filling from the back leaves the page ascending.
    for (size_t i = out.size(); i-- > 0;) {
        out[i] = heap.top();
        heap.pop();
    }
    return {std::move(out), max_seen};
}

// Visits ids in ascending order with no lock held during step. Ids removed since the listing, or
// unreadable, are skipped; the first error from step ends the walk and is returned.
EngineResult<void> BtreeStorage::for_each_document(
    const std::function<EngineResult<void>(uint64_t, std::string_view)>& step) const {
    for (uint64_t id : all_ids()) {
        auto p = get_payload(id);
        if (!p) continue;
        if (auto r = step(id, *p); !r) return r;
    }
    return {};
}

// Walks down from the highest id to the first whose payload can be read; 0 when there is none.
uint64_t BtreeStorage::max_document_id() const {
    auto ids = all_ids();
    for (size_t i = ids.size(); i-- > 0;)
        if (get_payload(ids[i])) return ids[i];
    return 0;
}

// A store without a log reports success. lazy_sync_ is read on each call, so a change applies from
// the next append.
EngineResult<void> BtreeStorage::log_entries(const std::vector<DocWalEntry>& entries) {
    if (!wal_) return {};
    return wal_->append(entries, !lazy_sync_.load());
}

void BtreeStorage::flush_index_files() {
    if (mode_ == Mode::Memory) return;
    btree_storage::flush_indexes(*this);
}

bool BtreeStorage::should_compact() const {
    if (!options_.auto_compact || mode_ != Mode::DiskFirst) return false;
    uint64_t len;
    {
        std::shared_lock m(maintenance_);
        len = record_file_->logical_length();
    }
    // The zero test also protects the division below when compact_min_bytes is 0.
    if (len == 0 || len < options_.compact_min_bytes) return false;
    // Share of the file not held by live records: 3,000,000 live bytes in a length of 8,000,000
    // give 0.625, which reaches a compact_dead_ratio of 0.5.
    double dead = 1.0 - static_cast<double>(live_bytes_.load()) / static_cast<double>(len);
    return dead >= options_.compact_dead_ratio;
}

}  // namespace tavri
