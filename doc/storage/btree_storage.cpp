// BtreeStorage: id maps, document operations, reads and the log entry point.
#include "doc/storage/btree_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/log.h"
#include "base/settings.h"
#include "doc/storage/btree_storage_idmap.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"

namespace tavri {

// Keeps one collection's documents as encoded payloads keyed by id, either wholly in memory
// (payloads_) or in a record file whose record positions are held in locations_. A disk write
// appends the new record, swaps the id's location to it, and only then retires the old record, so
// an id never points at a record not yet appended. Disk paths that touch the record file hold
// maintenance_ shared, so a location and the file it refers to stay matched. Both modes keep
// count_ and live_bytes_ in step with the map, and hand replaced versions to snapshot_versions_
// while a snapshot is pinned. Disk writes that fail after being logged are remembered in
// unapplied_ids_ until a later write of the same id succeeds.
BtreeStorage::BtreeStorage()
    : locations_(new btree_storage::LocationMap()),
      payloads_(new btree_storage::PayloadMap()),
      indexes_(new IndexSets()) {}

BtreeStorage::~BtreeStorage() = default;

// Builds a Memory-mode store: the payload map holds everything, and no record file is opened, so
// any code that uses record_file_ must first rule this mode out.
std::shared_ptr<BtreeStorage> BtreeStorage::new_empty(std::string name) {
    auto s = std::shared_ptr<BtreeStorage>(new BtreeStorage());
    s->mode_ = Mode::Memory;
    s->name_ = std::move(name);
    s->options_ = StorageOptions{false, true, true, 4194304, 0.5};
    s->doc_cache_ = DocCache::attach();
    s->doc_bytes_cache_ = DocBytesCache::attach();
    return s;
}

// The first registry wins and later calls are ignored. The write paths read the pointer without a
// lock, so set it before other threads use the store.
void BtreeStorage::set_snapshot_versions(std::shared_ptr<SnapshotVersions> reg) {
    if (!snapshot_versions_) snapshot_versions_ = std::move(reg);
}

// Raises the counter to at least the given value and never lowers it. A failed exchange reloads
// cur, so the loop tests again: with 5 stored and 9 asked it stores 9, but if another thread got
// to 12 first it stops and leaves 12.
void BtreeStorage::raise_next_id(uint64_t at_least) {
    uint64_t cur = next_id_.load();
    while (cur < at_least && !next_id_.compare_exchange_weak(cur, at_least)) {
    }
}

// Tracks the ids whose last write did not reach the store. The flag mirrors "set not empty" and
// lets successful writes skip the mutex in the normal case. With 7 and 9 failed, a good write of 7
// leaves {9} and the flag on; a good write of 9 turns it off.
void BtreeStorage::mark_unapplied(uint64_t id, bool failed) {
    if (!failed && !unapplied_writes_.load()) return;
    std::lock_guard g(unapplied_mutex_);
    if (failed)
        unapplied_ids_.insert(id);
    else
        unapplied_ids_.erase(id);
    // Updated while the mutex is still held, so two threads cannot leave the flag disagreeing with
    // the set.
    unapplied_writes_.store(!unapplied_ids_.empty());
}

// Costs only a counter check when no snapshot is pinned. An append of a new id passes an empty
// prior.
void BtreeStorage::record_prior(uint64_t id, std::optional<std::string_view> prior) const {
    if (snapshot_versions_ && snapshot_versions_->open_pins() != 0)
        snapshot_versions_->record_prior_version(name_, id, prior);
}

// Stores one document, replacing any earlier version. The replaced payload is returned in Memory
// mode only; a successful disk write returns an empty optional whether or not it replaced
// something. ctx and dead_later matter only on disk, where they decide who retires the old record.
EngineResult<std::optional<std::string>> BtreeStorage::append_document(uint64_t id, std::string payload,
                                                                       TxWriteContext* ctx,
                                                                       std::vector<uint64_t>* dead_later) {
    changed_.store(true);
    if (mode_ == Mode::Memory) {
        uint64_t new_len = payload.size();
        std::optional<std::string> prev = payloads_->put(id, std::move(payload));
        if (!prev) count_.fetch_add(1);
        record_prior(id, prev ? std::optional<std::string_view>(*prev) : std::nullopt);
        if (prev) live_bytes_.fetch_sub(prev->size());
        live_bytes_.fetch_add(new_len);
        return prev;
    }
    // Held across the append and the location swap: a location is an offset into the current
    // record file and would be meaningless if the file were replaced in between.
    std::shared_lock m(maintenance_);
    std::optional<std::string> prior;
    // Decided before the append because the old payload must be read while the map still leads to
    // it; after the exchange the id points at the new record.
    bool want_prior = snapshot_versions_ && snapshot_versions_->open_pins() != 0;
    if (want_prior) {
        std::optional<uint64_t> loc = locations_->find(id);
        if (loc)
            if (auto p = record_file_->read(*loc)) prior = std::move(*p);
    }
    auto append = [&]() -> EngineResult<uint64_t> {
        if (!ctx) return record_file_->append_document(payload);
        // Encoding happens before the append lock is taken, so compressing or encrypting a large
        // payload does not hold up other appends.
        auto stored = storage::encode_payload(record_file_->compress(), record_file_->key().get(), payload);
        if (!stored) return fail(stored.error());
        std::lock_guard g(record_file_->append_lock());
        return record_file_->append_record(*stored, kRecordTxLive);
    };
    EngineResult<uint64_t> loc = append();
    if (!loc) {
        // The write is in the log but not in the store: keep the log until an open replays it.
        base::logf("[btree-disk] ", "{} append failed: {} \u2014 WAL replay will reconcile", name_, loc.error().message());
        mark_unapplied(id, true);
        return fail(loc.error());
    }
    std::optional<uint64_t> old;
    // The exchange publishes the new record and yields the one it replaced, which also tells an
    // insert from an update: count_ grows only when there was no previous location.
    if (uint64_t prev = locations_->exchange(id, *loc); prev != btree_storage::LocationMap::kNone)
        old = prev;
    else
        count_.fetch_add(1);
    if (want_prior) record_prior(id, prior ? std::optional<std::string_view>(*prior) : std::nullopt);
    if (old) {
        // Under a transaction the old record is left untouched and its location handed to ctx;
        // with dead_later the caller retires it; otherwise it is marked dead at once.
        if (ctx) {
            ctx->superseded.push_back(*old);
        } else if (dead_later) {
            dead_later->push_back(*old);
        } else {
            (void)record_file_->mark_dead(*old);
        }
        // The length is taken from the location itself, without reading the file. It is the stored
        // length, after any compression or encryption, whereas Memory mode counts the payload as
        // given.
        live_bytes_.fetch_sub(location_len(*old));
    }
    if (ctx) ctx->written.push_back(*loc);
    live_bytes_.fetch_add(location_len(*loc));
    mark_unapplied(id, false);
    return std::optional<std::string>();
}

// Stores a group in order and reports how many leading documents made it, with the error that
// stopped the rest. On disk, replaced records are not marked dead here: their locations are added
// to dead_later for the caller to retire.
BtreeStorage::GroupStored BtreeStorage::append_documents(std::span<const uint64_t> ids,
                                                         std::span<const std::string_view> payloads,
                                                         std::vector<uint64_t>& dead_later) {
    GroupStored out;
    const size_t n = std::min(ids.size(), payloads.size());
    // Memory mode, or a pinned read snapshot (each write reads the version it replaces first):
    // one document at a time.
    if (mode_ == Mode::Memory || (snapshot_versions_ && snapshot_versions_->open_pins() != 0)) {
        for (; out.stored < n; ++out.stored) {
            auto r = append_document(ids[out.stored], std::string(payloads[out.stored]), nullptr, &dead_later);
            if (!r) {
                out.error = std::move(r.error());
                break;
            }
        }
        return out;
    }
    changed_.store(true);
    std::shared_lock m(maintenance_);
    std::vector<uint64_t> locs;
    auto appended = record_file_->append_documents(payloads.first(n), locs);
    // locs is counted even when the append failed, since the records written before the failure
    // are good and must be published. With 5 documents and 3 locations, the first three are
    // swapped in and the last two are marked unapplied.
    out.stored = locs.size();
    uint64_t added = 0, gone = 0, fresh = 0;
    for (size_t i = 0; i < out.stored; ++i) {
        // An id repeated in the group works because its second exchange returns the location set
        // by its first. For a new id given twice with stored lengths 10 and 20: fresh is 1, added
        // 30, gone 10, leaving 20 live bytes.
        if (uint64_t prev = locations_->exchange(ids[i], locs[i]); prev != btree_storage::LocationMap::kNone) {
            dead_later.push_back(prev);
            gone += location_len(prev);
        } else {
            ++fresh;
        }
        added += location_len(locs[i]);
        mark_unapplied(ids[i], false);
    }
    count_.fetch_add(fresh);
    // Added before subtracting, because gone can include records from this same group and the
    // unsigned counter could otherwise dip below zero for a moment.
    live_bytes_.fetch_add(added);
    live_bytes_.fetch_sub(gone);
    if (!appended) {
        base::logf("[btree-disk] ", "{} append failed: {} \u2014 WAL replay will reconcile", name_,
                   appended.error().message());
        for (size_t i = out.stored; i < n; ++i) mark_unapplied(ids[i], true);
        out.error = std::move(appended.error());
    }
    return out;
}

// Removes one document. Memory mode returns the removed payload, so an empty result means the id
// was absent; disk mode returns empty in both cases, so callers there cannot use the result as an
// existence test.
std::optional<std::string> BtreeStorage::remove_document(uint64_t id, TxWriteContext* ctx) {
    if (mode_ == Mode::Memory) {
        std::optional<std::string> prev = payloads_->erase(id);
        if (!prev) return std::nullopt;
        count_.fetch_sub(1);
        changed_.store(true);
        record_prior(id, std::optional<std::string_view>(*prev));
        live_bytes_.fetch_sub(prev->size());
        return prev;
    }
    std::shared_lock m(maintenance_);
    // The id leaves the map first, so new lookups miss it. The record itself is still intact at
    // loc, which lets the snapshot code below read the old version before it is marked dead.
    const uint64_t loc = locations_->erase(id);
    if (loc == btree_storage::LocationMap::kNone) {
        mark_unapplied(id, false);
        return std::nullopt;
    }
    count_.fetch_sub(1);
    changed_.store(true);
    if (snapshot_versions_ && snapshot_versions_->open_pins() != 0) {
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
    // Subtracted even if marking the record dead failed: live_bytes_ follows the id map, not the
    // marks in the file.
    live_bytes_.fetch_sub(location_len(loc));
    return std::nullopt;
}

// Removes a group and returns the ids that were really present, each once, since a repeated id
// finds nothing the second time. {3, 3, 8} with 8 absent gives {3}. On disk the dead records are
// collected and marked in one call.
std::vector<uint64_t> BtreeStorage::remove_documents(const std::vector<uint64_t>& ids) {
    std::vector<uint64_t> removed;
    removed.reserve(ids.size());
    if (mode_ == Mode::Memory) {
        for (uint64_t id : ids)
            if (remove_document(id)) removed.push_back(id);
        return removed;
    }
    std::shared_lock m(maintenance_);
    const bool want_prior = snapshot_versions_ && snapshot_versions_->open_pins() != 0;
    std::vector<uint64_t> dead;
    dead.reserve(ids.size());
    for (uint64_t id : ids) {
        const uint64_t loc = locations_->erase(id);
        if (loc == btree_storage::LocationMap::kNone) continue;
        if (want_prior) {
            auto p = record_file_->read(loc);
            record_prior(id, p ? std::optional<std::string_view>(*p) : std::nullopt);
        }
        dead.push_back(loc);
        removed.push_back(id);
        live_bytes_.fetch_sub(location_len(loc));
    }
    for (uint64_t id : ids) mark_unapplied(id, false);
    if (removed.empty()) return removed;
    count_.fetch_sub(removed.size());
    changed_.store(true);
    record_file_->mark_dead_many(dead);
    return removed;
}

// Keeps absence and failure apart: an empty optional means no such id, an error means the record
// exists in the map but could not be read.
EngineResult<std::optional<std::string>> BtreeStorage::read_payload(uint64_t id) const {
    if (mode_ == Mode::Memory) {
        std::optional<std::string> out;
        payloads_->with(id, [&](const std::string& p) { out = p; });
        return out;
    }
    // Covers both the lookup and the read, so the location cannot go stale against a replaced file
    // between the two.
    std::shared_lock m(maintenance_);
    std::optional<uint64_t> loc = locations_->find(id);
    if (!loc) return std::optional<std::string>();
    auto p = record_file_->read(*loc);
    if (!p) return fail(p.error());
    return std::optional<std::string>(std::move(*p));
}

// Folds a read error into "not there"; callers that must tell the two apart use read_payload.
std::optional<std::string> BtreeStorage::get_payload(uint64_t id) const {
    auto r = read_payload(id);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Consults only the map, so true does not promise that the record can be read.
bool BtreeStorage::contains(uint64_t id) const {
    if (mode_ == Mode::Memory) return payloads_->contains(id);
    return locations_->contains(id);
}

void BtreeStorage::prefetch(uint64_t id) const {
    if (mode_ == Mode::DiskFirst) locations_->prefetch(id);
}

// Each call counts as one hit or one miss. The counters are statistics that order no other data,
// hence the relaxed increments.
SharedDocument BtreeStorage::cached_document(uint64_t id) const {
    SharedDocument hit = doc_cache_.get(id);
    (hit ? cache_hits_ : cache_misses_).fetch_add(1, std::memory_order_relaxed);
    return hit;
}

// Returns the cached document or decodes the payload and caches the result. Null covers an absent
// id, an unreadable record and a payload that does not decode.
SharedDocument BtreeStorage::get_document(uint64_t id) const {
    if (auto hit = cached_document(id)) return hit;
    // Two layers: the outer optional stays empty when the id is not found, the inner result
    // carries a decoding error.
    std::optional<EngineResult<base::Document>> d;
    if (mode_ == Mode::Memory) {
        // Decoded in place under the shard's shared lock: no copy of the payload.
        payloads_->with(id, [&](const std::string& p) { d = doc_codec::decode(p); });
        if (!d) return nullptr;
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

// Copies the document, because the shared one is const and may be in use by other readers of the
// cache.
std::optional<base::Document> BtreeStorage::get_document_cloned(uint64_t id) const {
    auto d = get_document(id);
    if (!d) return std::nullopt;
    return *d;
}

// Reads "_version" from the cached document, or decodes the payload without adding it to the
// cache. Returns 0 for an absent or undecodable document and for a field that is missing, not a
// number or not accepted by parse_u64, so 0 does not prove that the document exists.
uint64_t BtreeStorage::document_version(uint64_t id) const {
    SharedDocument d = cached_document(id);
    std::optional<base::Document> decoded;
    const base::Document* doc = d.get();
    if (!doc) {
        auto p = get_payload(id);
        if (!p) return 0;
        auto r = doc_codec::decode(*p);
        if (!r) return 0;
        // Moved into the outer variable so that doc, and the field pointer taken from it, stay
        // valid to the end of the function.
        decoded = std::move(*r);
        doc = &*decoded;
    }
    const base::Document* v = doc->get("_version");
    if (!v || !v->is_number()) return 0;
    return base::parse_u64(v->number_text()).value_or(0);
}

uint64_t BtreeStorage::live_count() const { return count_.load(); }

// Walks the ids of whichever map is in use, upward from `from` inclusive; f returns false to stop.
template <typename F>
bool BtreeStorage::scan_ids_from(uint64_t from, F&& f) const {
    if (mode_ == Mode::Memory) return payloads_->scan_ids_from(from, f);
    return locations_->scan_from(from, [&](uint64_t id, uint64_t) { return f(id); });
}

// Visits the live ids in [lo, hi], both ends included. Returns false only when the visitor stopped
// the walk; an empty or inverted range returns true.
bool BtreeStorage::visit_ids(uint64_t lo, uint64_t hi, const std::function<bool(uint64_t)>& visitor) const {
    if (lo > hi) return true;
    // A short interval (an equality, a small $in) is answered by lookups, not by a walk that runs
    // on to the next live id past it.
    if (hi - lo < 64) {
        // The end test comes before the increment, so hi == UINT64_MAX ends the loop instead of
        // wrapping to 0.
        for (uint64_t id = lo;; ++id) {
            if (contains(id) && !visitor(id)) return false;
            if (id == hi) return true;
        }
    }
    // Kept apart from the callback's return value, because the walk also ends on passing hi, which
    // is not a stop by the visitor.
    bool stopped = false;
    scan_ids_from(lo, [&](uint64_t id) {
        if (id > hi) return false;
        if (!visitor(id)) stopped = true;
        return !stopped;
    });
    return !stopped;
}

std::vector<uint64_t> BtreeStorage::all_ids() const {
    std::vector<uint64_t> ids;
    // Only a size hint: concurrent writes can change the number of ids before or during the walk.
    ids.reserve(count_.load());
    scan_ids_from(0, [&](uint64_t id) {
        ids.push_back(id);
        return true;
    });
    return ids;
}

// Returns up to n ids above lower (exclusive) and up to upper (inclusive), plus the highest id in
// the whole map, or 0 if it is empty. With ids 2, 5, 9, 12, lower 2, upper 9 and n 5, the result
// is {5, 9} and 12.
std::pair<std::vector<uint64_t>, uint64_t> BtreeStorage::id_page(std::optional<uint64_t> lower,
                                                                 std::optional<uint64_t> upper, size_t n) const {
    // The maps walk in id order: the page is the first n ids past the lower bound.
    uint64_t max_seen = 0;
    auto top = [&](uint64_t id) {
        max_seen = id;
        return false;
    };
    if (mode_ == Mode::Memory)
        payloads_->scan_ids_down(top);
    else
        locations_->scan_down([&](uint64_t id, uint64_t) { return top(id); });
    std::vector<uint64_t> out;
    // Both cases need the early return: the callback below adds an id before testing the size, so
    // n == 0 would yield one, and UINT64_MAX + 1 would wrap to 0 and restart from the first id.
    if (n == 0 || (lower && *lower == UINT64_MAX)) return {std::move(out), max_seen};
    scan_ids_from(lower ? *lower + 1 : 0, [&](uint64_t id) {
        if (upper && id > *upper) return false;
        out.push_back(id);
        return out.size() < n;
    });
    return {std::move(out), max_seen};
}

// Runs step over every payload the scan can read; only an error from step ends it early.
EngineResult<void> BtreeStorage::for_each_document(
    const std::function<EngineResult<void>(uint64_t, std::string_view)>& step) const {
    return scan_payloads([&](uint64_t id, std::string_view p) -> EngineResult<bool> {
        if (auto r = step(id, p); !r) return fail(r.error());
        return true;
    });
}

namespace {

// One hook for the whole process, shared by all stores. It is constant-initialized, so it already
// reads as null during static initialization; callers must expect null until a writer is set.
constinit std::atomic<BtreeStorage::ExpiryWriter> g_expiry_writer{nullptr};

}  // namespace

void BtreeStorage::set_expiry_writer(ExpiryWriter writer) { g_expiry_writer.store(writer); }
BtreeStorage::ExpiryWriter BtreeStorage::expiry_writer() { return g_expiry_writer.load(std::memory_order_relaxed); }

namespace {
// A zstd or LZ4 frame, which the read path decompresses even when compression is off.
bool framed(std::string_view b) {
    static constexpr char kZstd[4] = {'\x28', '\xB5', '\x2F', '\xFD'};
    static constexpr char kLz4[4] = {'\x04', '\x22', '\x4D', '\x18'};
    // The arrays have no terminating NUL, so the length 4 is passed explicitly.
    return b.size() > 3 && (b.substr(0, 4) == std::string_view(kZstd, 4) || b.substr(0, 4) == std::string_view(kLz4, 4));
}
}  // namespace

// Calls step for each payload with an id in [from, upto], in ascending order. Step returns true to
// go on, false to end the scan successfully, or an error that the scan passes on. The view is good
// only during the call, so step must copy what it keeps.
EngineResult<void> BtreeStorage::scan_payloads(
    const std::function<EngineResult<bool>(uint64_t, std::string_view)>& step, uint64_t from, uint64_t upto) const {
    if (from > upto) return {};
    if (mode_ == Mode::Memory) {
        EngineResult<bool> r = true;
        payloads_->scan_ids_from(from, [&](uint64_t id) {
            if (id > upto) return false;
            // Step runs inside the map's accessor, under the shard's lock, so it must not write to
            // this store. If the id vanished since the walk reached it, step is not called and r
            // keeps its earlier true.
            payloads_->with(id, [&](const std::string& p) { r = step(id, p); });
            return r && *r;
        });
        if (!r) return fail(r.error());
        return {};
    }
    // Locations are taken in batches under the shared maintenance lock, together with a mapping
    // of the record file that holds them; step runs without any lock of the store. A mapping
    // outlives a compaction that replaces the file, so a batch's views stay valid.
    constexpr size_t kBatch = 1024;
    constexpr uint64_t kSmallScanBytes = 16 * 1024;
    std::vector<std::pair<uint64_t, uint64_t>> batch;
    batch.reserve(kBatch);
    // rf keeps the batch's file alive after the lock is released. mapped_rf names the file that
    // map belongs to and is null when there is no usable mapping.
    std::shared_ptr<RecordFile> rf, mapped_rf;
    base::MappedFile map;
    // Without compression or a key, payload bytes can usually be passed straight from the mapping
    // with no copy.
    const bool plain = !options_.compress && !key_;
    // The pages of the batch just read: let go once its steps ran, so that a scan keeps about one
    // batch of the file resident rather than every page it passed (they stay in the page cache,
    // and a view still in use faults its page back from there).
    std::pair<void*, size_t> populated{nullptr, 0};
    auto release_pages = [&] {
        if (populated.first) (void)::madvise(populated.first, populated.second, MADV_DONTNEED);
        populated = {nullptr, 0};
    };
    // Each round sees the map as it stands at that moment, so the scan is not one point in time: a
    // document changed after its batch was taken is still seen at the old location.
    for (;;) {
        batch.clear();
        {
            std::shared_lock m(maintenance_);
            rf = record_file_;
            uint64_t begin = UINT64_MAX, end = 0;
            locations_->scan_from(from, [&](uint64_t id, uint64_t loc) {
                if (id > upto) return false;
                batch.emplace_back(id, loc);
                begin = std::min(begin, location_offset(loc));
                // The span runs past the 5 header bytes and the payload: a record at offset 1000
                // with length 200 ends at 1205.
                end = std::max(end, location_offset(loc) + 5 + location_len(loc));
                return batch.size() < kBatch;
            });
            if (batch.empty()) return {};
            // A few small records (a collection of a handful of documents) are read one by one:
            // mapping the file, and unmapping it after, would cost far more than the reads.
            if (end - begin <= kSmallScanBytes) {
                map = base::MappedFile();
                mapped_rf = nullptr;
            } else {
                // Buffered records go to the file first, so the mapping covers them.
                if (end > rf->written_length()) (void)rf->write_out();
                // The mapping is reused between batches until the file is replaced or a batch
                // reaches beyond its end. If the file is still too short after the write-out, the
                // size check rejects the new mapping and the records are read one by one.
                if (rf != mapped_rf || end > map.size()) {
                    map = base::MappedFile();
                    mapped_rf = nullptr;
                    if (auto mf = base::MappedFile::open(rf->path()); mf && mf->size() >= end) {
                        map = std::move(*mf);
                        mapped_rf = rf;
                    }
                }
                // One call maps the batch's pages instead of a fault per page (ids ascend with the
                // file offset, so the range is mostly the batch's own records). Best effort.
                if (mapped_rf == rf && end - begin <= (64u << 20)) {
                    const uintptr_t page = 4096;
                    const uintptr_t a = reinterpret_cast<uintptr_t>(map.data()) + begin;
                    // madvise needs a page-aligned start, so the range is rounded down and
                    // lengthened to match: begin 10000 starts at offset 8192, with 1808 bytes
                    // added to the length.
                    const uintptr_t lo = a & ~(page - 1);
                    (void)::madvise(reinterpret_cast<void*>(lo), a + (end - begin) - lo, MADV_POPULATE_READ);
                    populated = {reinterpret_cast<void*>(lo), a + (end - begin) - lo};
                }
            }
        }
        const bool mapped = mapped_rf == rf;
        for (auto& [id, loc] : batch) {
            std::string_view view;
            std::string owned;
            if (mapped) {
                view = map.view().substr(location_offset(loc) + 5, location_len(loc));
                // Framed payloads are decoded even in a plain store, because its file can hold
                // compressed records. The decoded bytes live in owned, which must last until step
                // returns.
                if (!plain || framed(view)) {
                    auto d = storage::decode_payload(key_.get(), view);
                    // A record that does not decode is passed over and the scan goes on, as for a
                    // failed read below.
                    if (!d) continue;
                    owned = std::move(*d);
                    view = owned;
                }
            } else {
                auto d = rf->read(loc);
                if (!d) continue;
                owned = std::move(*d);
                view = owned;
            }
            auto r = step(id, view);
            if (!r) return fail(r.error());
            if (!*r) return {};
        }
        // Done before the next round can replace the mapping, so populated never refers to memory
        // that is already unmapped.
        release_pages();
        // A short batch means the walk ran out of ids or passed upto. Testing the last id against
        // upto also keeps the + 1 below from wrapping: with upto 5000 and last id 1500, the next
        // round starts at 1501.
        if (batch.size() < kBatch || batch.back().first >= upto) return {};
        from = batch.back().first + 1;
    }
}

// Returns the highest id, or 0 when there is none. On disk it steps down past records that cannot
// be read, so the result can be lower than the maximum reported by id_page, which trusts the map.
uint64_t BtreeStorage::max_document_id() const {
    uint64_t found = 0;
    if (mode_ == Mode::Memory) {
        payloads_->scan_ids_down([&](uint64_t id) {
            found = id;
            return false;
        });
        return found;
    }
    std::shared_lock m(maintenance_);
    locations_->scan_down([&](uint64_t id, uint64_t loc) {
        if (!record_file_->read(loc)) return true;
        found = id;
        return false;
    });
    return found;
}

// A store without a log reports success. lazy_sync_ is loaded on each call, so a change takes
// effect from the next append.
EngineResult<void> BtreeStorage::log_entries(const std::vector<DocWalEntry>& entries) {
    if (!wal_) return {};
    return wal_->append(entries, !lazy_sync_.load());
}

void BtreeStorage::flush_index_files() {
    if (mode_ == Mode::Memory) return;
    // Stamped before the flush, so calls to flush_index_files_when_due that arrive during a long
    // flush see a recent time and return.
    index_files_written_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    btree_storage::flush_indexes(*this);
}

void BtreeStorage::flush_index_files_when_due() {
    constexpr int64_t kEvery = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = index_files_written_ns_.load();
    // INT64_MIN stands for "not written yet" and is tested first because subtracting it would
    // overflow. A flush 0.4 s ago makes this call return; one 1 s ago lets it through.
    if (last != INT64_MIN && now - last < kEvery) return;
    flush_index_files();
}

// Compares the dead share of the record file with the configured ratio. With a length of
// 10,000,000, live bytes of 4,000,000 and a ratio of 0.5, the dead share is 0.6 and the answer is
// true. It only advises; nothing is compacted here.
bool BtreeStorage::should_compact() const {
    if (!options_.auto_compact || mode_ != Mode::DiskFirst) return false;
    uint64_t len;
    {
        std::shared_lock m(maintenance_);
        len = record_file_->logical_length();
    }
    // The zero test protects the division below even when compact_min_bytes is 0.
    if (len == 0 || len < options_.compact_min_bytes) return false;
    double dead = 1.0 - static_cast<double>(live_bytes_.load()) / static_cast<double>(len);
    return dead >= options_.compact_dead_ratio;
}

}  // namespace tavri
