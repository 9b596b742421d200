/*
 * Counts baskets into the models and keeps those counts durable. A basket first passes admit,
 * which decides on refusal, and then count, which changes the counters; track_and_log places the
 * log append between the two. checkpoint prunes old rows and moves the directory to its next
 * generation, and open rebuilds the state from a snapshot plus replayed log records.
 */
#include "rec/src/store.h"

#include <algorithm>
#include <cstdio>

namespace rec {

Model* RecEngine::admit(std::string_view model, uint64_t basket_id, const std::vector<std::string>& items,
                        uint32_t e, std::vector<uint32_t>& ids) {
    std::vector<std::string_view> names(items.begin(), items.end());
    // Sorting brings duplicates together for unique, so b, a, b becomes a, b. The size limit then
    // applies to distinct items, and count never pairs an item with itself.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // The model entry is made before the tests below, so even a refused basket leaves its model in
    // the store.
    Model& m = store_.model_entry(model, e);
    if (names.empty()) return nullptr;
    if (names.size() > max_basket_) {
        ++m.baskets_skipped;
        return nullptr;
    }
    ids.clear();
    ids.reserve(names.size());
    for (auto n : names) ids.push_back(interner_.intern(n));
    // Must precede the window test and the lookup, which rely on seen_epoch being at least `e`.
    // With seen_epoch 20, a basket of epoch 13 is 7 behind and still checked, while one of epoch
    // 12 is 8 behind and refused.
    m.rotate_seen(e);
    // A basket from before the seen window can no longer be told apart from one already counted.
    if (e < m.seen_epoch && m.seen_epoch - e >= kBuckets) return nullptr;
    if (m.was_seen(basket_id)) return nullptr;
    return &m;
}

// Needs a model just returned by admit for the same `e`: that keeps seen_epoch - e within 0 to 7,
// the valid indexes of `seen`.
void RecEngine::count(Model& m, uint64_t basket_id, const std::vector<uint32_t>& ids, uint32_t e) {
    m.seen[e < m.seen_epoch ? m.seen_epoch - e : 0].insert(basket_id);
    ++m.baskets_total;
    m.baskets.bump(e, m.saturated);
    // try_emplace leaves an existing row alone; a new one starts at `e` with zero counts, and bump
    // then adds this basket.
    for (uint32_t id : ids) m.item_counts.try_emplace(id, Row::at(e)).first->second.bump(e, m.saturated);
    // Visits each pair once and stores it under both items, so partners can be looked up from
    // either side. Three items give 3 pairs and 6 bumps; 50 items give 1225 pairs and 2450 bumps.
    for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t j = i + 1; j < ids.size(); ++j) {
            uint32_t a = ids[i], b = ids[j];
            m.pair_counts[a].try_emplace(b, Row::at(e)).first->second.bump(e, m.saturated);
            m.pair_counts[b].try_emplace(a, Row::at(e)).first->second.bump(e, m.saturated);
        }
    }
}

// Never writes to the log, which lets open replay records without appending them again.
bool RecEngine::track(std::string_view model, uint64_t basket_id, const std::vector<std::string>& items,
                      uint64_t ts_secs) {
    uint32_t e = epoch_of(ts_secs, bucket_secs_);
    std::vector<uint32_t> ids;
    Model* m = admit(model, basket_id, items, e, ids);
    if (m == nullptr) return false;
    count(*m, basket_id, ids, e);
    return true;
}

std::expected<bool, std::string> RecEngine::track_and_log(std::string_view model, uint64_t basket_id,
                                                          const std::vector<std::string>& items, uint64_t ts_secs) {
    if (!persist_) return track(model, basket_id, items, ts_secs);
    uint32_t e = epoch_of(ts_secs, bucket_secs_);
    std::vector<uint32_t> ids;
    Model* m = admit(model, basket_id, items, e, ids);
    if (m == nullptr) return false;

    std::string line;
    // Ends the torn line first. Otherwise this record would be joined to it and the combined line
    // would fail to parse at the next opening.
    if (persist_->needs_newline) line.push_back('\n');
    line += persist::encode_wal_record(WalRecord{std::string(model), basket_id, items, ts_secs});
    line.push_back('\n');
    // A failed append leaves the file at its old length, so the log never holds a basket that
    // was not counted, nor the counters one the log lacks.
    if (auto r = persist_->wal.append(line); !r) {
        std::string err = r.error().text();
        std::fprintf(stderr, "[rec] WAL append failed: %s\n", err.c_str());
        return std::unexpected("WAL append failed: " + err);
    }
    persist_->needs_newline = false;
    persist_->wal_bytes += line.size();
    count(*m, basket_id, ids, e);

    // A threshold of 0 turns this off. The basket is already logged and counted, so a failed
    // checkpoint is reported on stderr and the result stays true.
    if (checkpoint_bytes_ != 0 && persist_->wal_bytes >= checkpoint_bytes_) {
        if (auto c = checkpoint(ts_secs); !c)
            std::fprintf(stderr, "[rec] auto-checkpoint failed: %s\n", c.error().c_str());
    }
    return true;
}

namespace {

// Rows whose newest slot is 8 or more epochs behind `e` can no longer count.
bool expired(const Row& r, uint32_t e) { return e >= r.epoch && e - r.epoch >= kBuckets; }

// A row of epoch 12 goes at epoch 20, one of epoch 13 stays. Rows newer than `e` are kept, since
// expired compares before its unsigned subtraction. An item left without partners loses its outer
// entry too.
void prune(Model& m, uint32_t e) {
    std::erase_if(m.item_counts, [&](const auto& kv) { return expired(kv.second, e); });
    for (auto it = m.pair_counts.begin(); it != m.pair_counts.end();) {
        std::erase_if(it->second, [&](const auto& kv) { return expired(kv.second, e); });
        it = it->second.empty() ? m.pair_counts.erase(it) : std::next(it);
    }
    m.rotate_seen(e);
}

}  // namespace

// The manifest write is the switch. Until then the old manifest names old files that are
// untouched; after it, the new snapshot and log already exist. Old files are removed last for that
// reason.
std::expected<void, std::string> RecEngine::checkpoint(uint64_t now_secs) {
    uint32_t e = epoch_of(now_secs, bucket_secs_);
    for (auto& [name, m] : store_.models) prune(m, e);
    if (!persist_) return {};

    const std::string& dir = persist_->dir;
    uint64_t old_gen = persist_->generation;
    uint64_t gen = old_gen + 1;
    std::string snap = persist::encode_snapshot(Snapshot{bucket_secs_, interner_, store_});
    if (auto r = base::atomic_write_file(persist::snapshot_path(dir, gen), snap); !r)
        return std::unexpected(r.error().text());
    auto wal = base::AppendFile::open(persist::wal_path(dir, gen));
    if (!wal) return std::unexpected(wal.error().text());
    if (auto r = base::atomic_write_file(persist::manifest_path(dir), persist::encode_manifest(gen)); !r)
        return std::unexpected(r.error().text());
    (void)base::sync_dir(dir);

    // The handle changes only once the new generation is in place, so an earlier error return
    // leaves the engine appending to the old log.
    persist_->generation = gen;
    persist_->wal = std::move(*wal);
    persist_->wal_bytes = 0;
    persist_->needs_newline = false;
    (void)base::remove_file(persist::snapshot_path(dir, old_gen));
    (void)base::remove_file(persist::wal_path(dir, old_gen));
    return {};
}

std::expected<RecEngine, std::string> RecEngine::open(const std::string& dir, uint64_t bucket_secs,
                                                      uint64_t max_basket, uint64_t checkpoint_bytes) {
    auto opened = persist::open(dir);
    if (!opened) return std::unexpected(opened.error());
    RecEngine eng(bucket_secs, max_basket);
    eng.checkpoint_bytes_ = checkpoint_bytes;
    if (opened->snapshot) {
        Snapshot& s = *opened->snapshot;
        // Time 5184000 is epoch 2 with buckets of 2592000 seconds but epoch 60 with 86400, so
        // stored epochs cannot be reused under another length. Log records hold plain seconds and
        // are not tied to one.
        if (s.bucket_secs != bucket_secs)
            return std::unexpected("bucket_secs mismatch: snapshot has " + std::to_string(s.bucket_secs) +
                                   ", config wants " + std::to_string(bucket_secs) + " —" + std::string(30, ' ') +
                                   "periods would be silently re-interpreted");
        eng.interner_ = std::move(s.interner);
        eng.store_ = std::move(s.store);
    }
    // Runs after the snapshot is in place, so its seen ids can refuse repeats. The present
    // max_basket applies to replayed baskets as well.
    for (const auto& r : opened->records) eng.track(r.model, r.basket_id, r.items, r.ts_secs);
    eng.persist_ = std::move(opened->handle);
    return eng;
}

}  // namespace rec
