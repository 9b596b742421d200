#include "doc/engine/ttl.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crc32.h"
#include "base/file.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_index_maint.h"
#include "doc/engine/engine_write_support.h"
#include "doc/storage/gsn.h"
#include "doc/index/index_value.h"
#include "doc/index/paged_field_index.h"
#include "doc/storage/read_snapshot.h"

namespace tavri {
namespace ttl {

namespace {

constexpr size_t kChunk = 4096;

std::optional<uint64_t> ttl_seconds(const base::Document& v) {
    if (!v.is_number()) return std::nullopt;
    if (auto u = v.as_u64()) return *u;
    auto f = v.as_f64();
    if (!f || !std::isfinite(*f)) return std::nullopt;
    if (*f <= 0) return 0;
    if (*f >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(*f);
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }

// Removes the ids (the three index locks are held for writing by the caller). Write-once-locked
// documents are kept and returned in `kept`. Every removal is logged first.
uint64_t remove_ids(BtreeStorage& store, const std::vector<uint64_t>& ids, std::vector<uint64_t>* kept) {
    uint64_t now_us = wall_clock_micros();
    WormLocks* worm = store.worm_locks();
    std::vector<std::pair<uint64_t, base::Document>> victims;
    for (uint64_t id : ids) {
        if (!store.contains(id)) continue;
        auto payload = store.get_payload(id);
        if (!payload) continue;
        auto doc = doc_codec::decode(*payload);
        if (!doc) continue;
        if (worm && worm->is_locked(id, now_us)) {
            if (kept) kept->push_back(id);
            continue;
        }
        victims.emplace_back(id, std::move(*doc));
    }
    if (victims.empty()) return 0;
    std::vector<DocWalEntry> entries;
    entries.reserve(victims.size());
    for (auto& [id, doc] : victims) {
        DocWalEntry e;
        e.kind = DocWalEntry::Kind::Delete;
        e.doc_id = id;
        entries.push_back(std::move(e));
    }
    // Without a durable delete a restart would bring the documents back.
    if (!store.log_entries(entries)) return 0;
    for (auto& [id, doc] : victims) {
        store.remove_document(id);
        store.doc_bytes_cache().remove(id);
        store.doc_cache().remove(id);
        engine_index::replace_in_indexes(store, id, &doc, nullptr);
        engine_write::replace_in_vectors_and_composites(store, id, &doc, nullptr);
    }
    store.set_changed(true);
    return victims.size();
}

}  // namespace

uint64_t wall_clock_millis() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t expire_scheduled(BtreeStorage& store) {
    // A replica removes only what its leader decided (replica_pass).
    if (expiry_decider()) return 0;
    uint64_t now = wall_clock_millis();
    std::map<uint64_t, std::vector<uint64_t>> due;
    {
        std::lock_guard lock(store.expiry_mutex());
        auto& sched = store.expiry_map();
        if (sched.empty()) return 0;
        // Taken out at the copy, so an id added under a due key meanwhile is not dropped.
        auto end = sched.upper_bound(now);
        due.insert(std::make_move_iterator(sched.begin()), std::make_move_iterator(end));
        sched.erase(sched.begin(), end);
    }
    if (due.empty()) return 0;
    std::vector<uint64_t> ids;
    for (auto& [k, list] : due) ids.insert(ids.end(), list.begin(), list.end());
    std::vector<uint64_t> kept;
    uint64_t removed = 0;
    {
        // A writer like any other: an index build (exclusive) must not miss the removals.
        std::shared_lock gate(store.write_gate());
        IndexSets& ix = store.indexes();
        IndexWriteLocks locks(ix);
        removed = remove_ids(store, ids, &kept);
    }
    // Locked documents come due again when their lock ends.
    if (!kept.empty()) {
        WormLocks* worm = store.worm_locks();
        std::lock_guard lock(store.expiry_mutex());
        for (uint64_t id : kept) {
            uint64_t until = worm ? worm->locked_until(id).value_or(0) : 0;
            uint64_t key = until == UINT64_MAX ? UINT64_MAX : std::max(now + 1, until / 1000 + 1);
            store.expiry_map()[key].push_back(id);
        }
    }
    return removed;
}

namespace {

// The documents whose TTL-indexed date is at or before now minus the index's age, with the
// index that found them.
std::vector<DueDocument> ttl_indexed_due(BtreeStorage& store, uint64_t now) {
    IndexSets& ix = store.indexes();
    std::vector<DueDocument> due;
    // The TTL list is guarded by its own lock (index creation and drop write it under it);
    // the field-index lock is taken inside it only to read each entry's index.
    std::shared_lock tl(btree_collection::admin_locks(store).ttl);
    if (ix.ttl.empty()) return due;
    for (const auto& [field, secs] : ix.ttl) {
        uint64_t span = sat_mul(secs, 1000);
        uint64_t cutoff = (span > now || now == 0) ? 0 : now - span;
        std::shared_lock fl(ix.field_lock);
        auto it = ix.field.find(field);
        if (it == ix.field.end() || it->second.staging()) continue;
        auto hits = it->second.range_ids(KeyBound::included(IndexValue::date_time(INT64_MIN)),
                                         KeyBound::included(IndexValue::date_time(static_cast<int64_t>(
                                             std::min<uint64_t>(cutoff, static_cast<uint64_t>(INT64_MAX))))));
        for (uint64_t id : hits) due.push_back({id, field, secs});
    }
    return due;
}

std::mutex& decider_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ExpiryDecider>& decider_slot() {
    static std::shared_ptr<ExpiryDecider> d;
    return d;
}

}  // namespace

uint64_t expire_ttl_indexed(BtreeStorage& store) {
    // Also the pass of a new TTL index: on a replica only the leader's entries remove documents.
    if (expiry_decider()) return 0;
    IndexSets& ix = store.indexes();
    std::vector<uint64_t> ids;
    for (auto& d : ttl_indexed_due(store, wall_clock_millis())) ids.push_back(d.id);
    uint64_t removed = 0;
    for (size_t i = 0; i < ids.size(); i += kChunk) {
        std::vector<uint64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kChunk)));
        std::shared_lock gate(store.write_gate());
        IndexWriteLocks locks(ix);
        removed += remove_ids(store, chunk, nullptr);
    }
    if (removed) store.set_changed(true);
    return removed;
}

void set_expiry_decider(std::shared_ptr<ExpiryDecider> decider) {
    std::lock_guard lock(decider_mutex());
    decider_slot() = std::move(decider);
}

std::shared_ptr<ExpiryDecider> expiry_decider() {
    std::lock_guard lock(decider_mutex());
    return decider_slot();
}

std::vector<DueDocument> due_scheduled(BtreeStorage& store, uint64_t now_ms, bool collect) {
    std::vector<DueDocument> out;
    WormLocks* worm = store.worm_locks();
    const uint64_t now_us = sat_mul(now_ms, 1000);
    std::unique_lock lock(store.expiry_mutex());
    auto& sched = store.expiry_map();
    std::vector<std::pair<uint64_t, uint64_t>> later;  // (key, id) of locked documents
    for (auto it = sched.begin(); it != sched.end() && it->first <= now_ms;) {
        std::vector<uint64_t> waiting;
        for (uint64_t id : it->second) {
            if (!store.contains(id)) continue;
            if (worm && worm->is_locked(id, now_us)) {
                uint64_t until = worm->locked_until(id).value_or(0);
                later.emplace_back(until == UINT64_MAX ? UINT64_MAX : std::max(now_ms + 1, until / 1000 + 1), id);
                continue;
            }
            waiting.push_back(id);
            if (collect) out.push_back({id, {}, 0});
        }
        if (waiting.empty()) {
            it = sched.erase(it);
        } else {
            it->second = std::move(waiting);
            ++it;
        }
    }
    for (auto& [key, id] : later) sched[key].push_back(id);
    lock.unlock();
    // A document whose "_ttl" was removed since its insert no longer expires: it leaves the
    // schedule (read outside the schedule's lock, which inserts take).
    std::unordered_set<uint64_t> unscheduled;
    std::erase_if(out, [&](const DueDocument& d) {
        auto doc = store.get_document(d.id);
        const base::Document* ttl = doc && doc->is_object() ? doc->get("_ttl") : nullptr;
        if (ttl && ttl->is_number()) return false;
        unscheduled.insert(d.id);
        return true;
    });
    if (unscheduled.empty()) return out;
    lock.lock();
    for (auto it = sched.begin(); it != sched.end() && it->first <= now_ms;) {
        std::erase_if(it->second, [&](uint64_t id) { return unscheduled.contains(id); });
        it = it->second.empty() ? sched.erase(it) : std::next(it);
    }
    return out;
}

void replica_pass(Engine& engine, ExpiryDecider& decider, uint64_t now_ms) {
    // Outside every lock here: the decider's deletes commit on this node too.
    const bool deciding = decider.deciding();
    for (auto& [name, store] : engine.loaded_collections()) {
        auto due = due_scheduled(*store, now_ms, deciding);
        if (!deciding) continue;
        auto indexed = due_ttl_indexed(*store, now_ms);
        due.insert(due.end(), indexed.begin(), indexed.end());
        std::stable_sort(due.begin(), due.end(), [](const DueDocument& a, const DueDocument& b) { return a.id < b.id; });
        auto same = [](const DueDocument& a, const DueDocument& b) { return a.id == b.id; };
        due.erase(std::unique(due.begin(), due.end(), same), due.end());
        if (!due.empty()) decider.expire(engine, name, now_ms, std::move(due));
    }
}

std::vector<DueDocument> due_ttl_indexed(BtreeStorage& store, uint64_t now_ms) {
    std::vector<DueDocument> out;
    WormLocks* worm = store.worm_locks();
    const uint64_t now_us = sat_mul(now_ms, 1000);
    for (auto& d : ttl_indexed_due(store, now_ms)) {
        if (!store.contains(d.id) || (worm && worm->is_locked(d.id, now_us))) continue;
        out.push_back(std::move(d));
    }
    return out;
}

namespace {

// The schedule file: "TVEX", version u16 LE, then records of id u64, expiry ms u64 and the CRC-32
// of those 16 bytes, all little-endian. A record that is cut or fails its CRC ends the file (a
// crash mid-append); the entries after the last whole record fall back to "now + _ttl".
constexpr std::string_view kScheduleMagic = "TVEX";
constexpr uint16_t kScheduleVersion = 1;
constexpr size_t kScheduleHeader = 6;
constexpr size_t kScheduleRecord = 20;

std::string schedule_path(const BtreeStorage& store) {
    return (store.dir() / (store.name() + ".expiry")).string();
}

void put_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t get_le(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return v;
}

std::string schedule_header() {
    std::string h(kScheduleMagic);
    put_le(h, kScheduleVersion, 2);
    return h;
}

void put_record(std::string& out, uint64_t id, uint64_t at) {
    const size_t start = out.size();
    put_le(out, id, 8);
    put_le(out, at, 8);
    put_le(out, base::crc32(std::string_view(out).substr(start, 16)), 4);
}

// id -> expiry of the file's whole records (a later record of an id wins); empty when the
// file is missing or not ours.
std::unordered_map<uint64_t, uint64_t> read_schedule(const std::string& path) {
    std::unordered_map<uint64_t, uint64_t> out;
    auto bytes = base::read_file(path);
    if (!bytes || bytes->size() < kScheduleHeader || !bytes->starts_with(kScheduleMagic) ||
        get_le(bytes->data() + 4, 2) != kScheduleVersion)
        return out;
    for (size_t at = kScheduleHeader; at + kScheduleRecord <= bytes->size(); at += kScheduleRecord) {
        const char* r = bytes->data() + at;
        if (base::crc32(r, 16) != static_cast<uint32_t>(get_le(r + 16, 4))) break;
        out[get_le(r, 8)] = get_le(r + 8, 8);
    }
    return out;
}

// Replaces the file with exactly these entries.
bool rewrite_schedule(const BtreeStorage& store, const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    std::string body = schedule_header();
    body.reserve(kScheduleHeader + entries.size() * kScheduleRecord);
    for (auto& [id, at] : entries) put_record(body, id, at);
    return base::atomic_write_file(schedule_path(store), body).has_value();
}

}  // namespace

namespace {

// Appends the queued entries to the schedule file, or rewrites it when mostly expired entries
// remain. The store's file mutex keeps every append and rewrite of the file apart.
void write_unsaved(const BtreeStorage& store) {
    if (store.dir().empty()) return;
    std::lock_guard file_lock(store.expiry_file_mutex());
    std::vector<std::pair<uint64_t, uint64_t>> fresh;
    size_t live = 0;
    {
        std::lock_guard lock(store.expiry_mutex());
        fresh.swap(store.unsaved_expiries());
        for (auto& [at, ids] : store.expiry_map()) live += ids.size();
    }
    if (fresh.empty()) return;
    const std::string path = schedule_path(store);
    auto size = base::file_size(path);
    bool ok;
    if (size && *size >= kScheduleHeader && *size / kScheduleRecord > 2 * live + 4096) {
        // Mostly expired entries: write the live schedule instead of growing the file.
        std::vector<std::pair<uint64_t, uint64_t>> all;
        {
            std::lock_guard lock(store.expiry_mutex());
            for (auto& [at, ids] : store.expiry_map())
                for (uint64_t id : ids) all.emplace_back(id, at);
        }
        ok = rewrite_schedule(store, all);
    } else {
        std::string body = size && *size >= kScheduleHeader ? std::string() : schedule_header();
        for (auto& [id, at] : fresh) put_record(body, id, at);
        auto file = base::AppendFile::open(path);
        // A header-less start (new, or cut before its header) is written from offset 0 again.
        if (file && file->size() != 0 && file->size() < kScheduleHeader) ok = file->truncate(0).has_value() &&
            file->append(schedule_header() + body).has_value();
        else ok = file && file->append(body).has_value();
    }
    if (!ok) {
        // Tried again at the next write; until then a restart would start these clocks afresh.
        std::lock_guard lock(store.expiry_mutex());
        auto& q = store.unsaved_expiries();
        q.insert(q.begin(), fresh.begin(), fresh.end());
    }
}

// Every store's new expiries reach its schedule file as they are made, not at the next pass: a
// crash right after an insert keeps its time.
[[maybe_unused]] const bool kWriterInstalled = (BtreeStorage::set_expiry_writer(&write_unsaved), true);

}  // namespace

void save_schedule(BtreeStorage& store) { write_unsaved(store); }

void reschedule_after_open(BtreeStorage& store) {
    uint64_t now = wall_clock_millis();
    const auto saved = store.dir().empty() ? std::unordered_map<uint64_t, uint64_t>{}
                                           : read_schedule(schedule_path(store));
    std::unordered_set<uint64_t> scheduled;
    {
        // Documents inserted since the open are on the schedule already, with their own times.
        std::lock_guard lock(store.expiry_mutex());
        for (auto& [at, ids] : store.expiry_map()) scheduled.insert(ids.begin(), ids.end());
    }
    std::vector<std::pair<uint64_t, uint64_t>> found;  // (expiry, id)
    (void)store.for_each_document([&](uint64_t id, std::string_view payload) -> EngineResult<void> {
        if (scheduled.contains(id)) return {};
        // Cheap test before decoding: the member name must occur in the payload.
        if (payload.find("_ttl") == std::string_view::npos) return {};
        auto doc = doc_codec::decode(payload);
        if (!doc || !doc->is_object()) return {};
        const base::Document* v = doc->get("_ttl");
        if (!v) return {};
        auto secs = ttl_seconds(*v);
        if (!secs) return {};
        // The time given at the insert; a document the file does not know (its entry was not
        // written before a crash) gets its full "_ttl" from now.
        auto it = saved.find(id);
        found.emplace_back(it != saved.end() ? it->second : sat_add(now, sat_mul(*secs, 1000)), id);
        return {};
    });
    if (store.dir().empty()) {
        std::lock_guard lock(store.expiry_mutex());
        for (auto& [key, id] : found) store.expiry_map()[key].push_back(id);
        return;
    }
    // The file is rewritten with the live entries: those found here and those scheduled since
    // the open (already appended, or still queued), which the rewrite takes in too.
    std::lock_guard file_lock(store.expiry_file_mutex());
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    {
        std::lock_guard lock(store.expiry_mutex());
        for (auto& [key, id] : found) store.expiry_map()[key].push_back(id);
        for (auto& [at, ids] : store.expiry_map())
            for (uint64_t id : ids) entries.emplace_back(id, at);
        store.unsaved_expiries().clear();
    }
    if (!entries.empty() || base::file_exists(schedule_path(store))) {
        if (!rewrite_schedule(store, entries)) {
            // Appended again by the next write instead.
            std::lock_guard lock(store.expiry_mutex());
            auto& q = store.unsaved_expiries();
            q.insert(q.begin(), entries.begin(), entries.end());
        }
    }
}

}  // namespace ttl

void Engine::ttl_loop(StopReceiver stop, std::chrono::milliseconds period, std::shared_ptr<Engine> engine) {
    // Stores whose "_ttl" documents were put back on the schedule since this process opened them.
    std::vector<std::weak_ptr<BtreeStorage>> rescheduled;
    auto seen = [&](const SharedStore& s) {
        for (auto& w : rescheduled)
            if (w.lock() == s) return true;
        return false;
    };
    auto save_all = [&] {
        if (engine->in_memory()) return;
        for (auto& [name, store] : engine->loaded_collections()) ttl::save_schedule(*store);
    };
    for (;;) {
        if (stop.wait_for(period)) {
            save_all();
            return;
        }
        // Outside the commit lock: the scan of a large collection must not hold commits up.
        for (auto& [name, store] : engine->loaded_collections()) {
            if (engine->in_memory() || seen(store)) continue;
            ttl::reschedule_after_open(*store);
            std::erase_if(rescheduled, [](const std::weak_ptr<BtreeStorage>& w) { return w.expired(); });
            rescheduled.push_back(store);
        }
        if (auto decider = ttl::expiry_decider()) {
            ttl::replica_pass(*engine, *decider, ttl::wall_clock_millis());
        } else {
            std::shared_lock commit(engine->commit_lock());
            for (auto& [name, store] : engine->loaded_collections()) {
                ttl::expire_scheduled(*store);
                ttl::expire_ttl_indexed(*store);
            }
        }
        save_all();
        if (auto reg = engine->snapshot_versions()) snapshot::expire_read_snapshots(*reg);
        engine->sweep_idle_transactions();
    }
}

}  // namespace tavri
