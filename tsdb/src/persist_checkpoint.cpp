// Checkpoint: plan under the store's write lock, write the block file without a lock, commit
// under the lock (rotate the log, save the watermarks, replace the MANIFEST, remove superseded
// files, mark what the block file holds).
#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "tsdb/src/persist.h"

namespace tsdb::persist {

namespace {

constexpr size_t kBlockBuffer = 1 << 20;
constexpr size_t kLogBuffer = 64 << 10;

std::string checkpoint_path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Writes a whole side file (watermarks, MANIFEST.tmp) and flushes it to the device.
base::IoResult<void> write_synced(const std::string& path, std::string_view text) {
    auto w = FileWriter::open(path, FileWriter::Mode::Truncate, 8192, FaultOp::SideWrite);
    if (!w) return std::unexpected(w.error());
    w->write(text);
    if (auto r = w->flush(); !r) return r;
    return w->sync();
}

std::string watermarks_json(const std::map<std::string, int64_t>& wm) {
    base::Object o;
    for (const auto& [k, v] : wm) o.push_back_unchecked(k, base::Document::integer(v));
    return base::to_json(base::Document(std::move(o)));
}

}  // namespace

// The three numbers pick out the files that hold the store: manifest_text(3, 4096, 2) gives
// {"generation":3,"blocks_len":4096,"wal_seq":2}, which stands for the first 4096 bytes of
// blocks.3.tsb plus wal.3.2.log and rollup_wm.3.2.json.
std::string manifest_text(uint64_t generation, uint64_t blocks_len, uint64_t wal_seq) {
    return "{\"generation\":" + std::to_string(generation) + ",\"blocks_len\":" + std::to_string(blocks_len) +
           ",\"wal_seq\":" + std::to_string(wal_seq) + "}";
}

// Returns nullopt when the store has no log or another checkpoint is running. Otherwise it sets
// checkpoint_in_progress, which commit_checkpoint clears, so a returned plan has to reach
// commit_checkpoint even when writing the block file failed. A plan without series is still
// returned, and its commit still rotates the log.
std::optional<CheckpointPlan> plan_checkpoint(Store& store) {
    if (!store.log || store.checkpoint_in_progress) return std::nullopt;
    CheckpointPlan plan;
    plan.full_rewrite = store.full_rewrite;
    // Buffers of at least half a block are sealed into the block file; shorter ones are logged
    // again at commit. With block_points 1000 a buffer of 500 is sealed and one of 499 is not. The
    // floor of 1 keeps empty buffers from being sealed when block_points is 0 or 1.
    uint64_t half = std::max<uint64_t>(1, store.block_points / 2);
    for (auto& [key, s] : store.numeric) {
        if (s.buffer.size() >= half) store.seal(s);
        CheckpointPlan::NumericEntry e;
        for (const auto& b : s.blocks) {
            if (!plan.full_rewrite && b.persisted) continue;
            e.blocks.push_back(b);
            // The highest id marks how far the plan reaches in this series. At commit, blocks up
            // to it count as written and those above it as sealed later, so ids must rise within a
            // series.
            e.max_block_id = std::max(e.max_block_id, b.id);
        }
        if (e.blocks.empty()) continue;
        e.key = key;
        e.kind = s.kind;
        plan.numeric.push_back(std::move(e));
    }
    for (const auto& [key, s] : store.strings) {
        // With persisted 10 and 12 points, the entry copies points 10 and 11 and sets
        // count_at_plan to 12. The clamp keeps the start inside the vector.
        size_t from = plan.full_rewrite ? 0 : std::min(s.persisted, s.points.size());
        if (from >= s.points.size()) continue;
        CheckpointPlan::StringEntry e;
        e.key = key;
        e.points.assign(s.points.begin() + static_cast<ptrdiff_t>(from), s.points.end());
        e.count_at_plan = s.points.size();
        plan.strings.push_back(std::move(e));
    }
    plan.append = !plan.full_rewrite;
    // A full rewrite goes to the next generation's file, leaving the one the current MANIFEST
    // names untouched until the new one is published.
    plan.generation = store.log->generation + (plan.full_rewrite ? 1 : 0);
    plan.blocks_len = store.log->blocks_len;
    plan.dir = store.log->dir;
    plan.epoch = store.epoch;
    store.checkpoint_in_progress = true;
    return plan;
}

// Reads the plan and never the Store, which is what lets it run without the lock. The result is
// the file's whole length, which commit_checkpoint publishes as blocks_len: with 4096 committed
// bytes and 300 new ones it returns 4396.
base::IoResult<uint64_t> write_block_file(const CheckpointPlan& plan) {
    std::string path = checkpoint_path(plan.dir, blocks_name(plan.generation));
    auto w = FileWriter::open(path, plan.append ? FileWriter::Mode::Keep : FileWriter::Mode::Truncate, kBlockBuffer,
                              FaultOp::BlockWrite);
    if (!w) return std::unexpected(w.error());
    uint64_t base_len = 0;
    if (plan.append) {
        // Bytes a failed earlier checkpoint left beyond the committed length go.
        if (auto r = w->truncate(plan.blocks_len); !r) return std::unexpected(r.error());
        base_len = plan.blocks_len;
    }
    std::string rec;
    for (const auto& e : plan.numeric) {
        for (const auto& b : e.blocks) {
            rec.clear();
            encode_block_record(rec, e.key, e.kind, b);
            w->write(rec);
        }
    }
    for (const auto& e : plan.strings) {
        rec.clear();
        encode_string_series_record(rec, e.key, e.points, 0, e.points.size());
        w->write(rec);
    }
    if (auto r = w->flush(); !r) return std::unexpected(r.error());
    if (auto r = w->sync(); !r) return std::unexpected(r.error());
    uint64_t total = w->length();
    return plan.append ? total : total - base_len;
}

// The rename is the moment a checkpoint takes effect: before it, MANIFEST still names the old
// files. The temporary file is synced first so that the name does not come to refer to text that
// has not reached the device.
base::IoResult<void> write_manifest(const std::string& dir, uint64_t generation, uint64_t blocks_len,
                                    uint64_t wal_seq) {
    std::string tmp = checkpoint_path(dir, "MANIFEST.tmp");
    if (auto r = write_synced(tmp, manifest_text(generation, blocks_len, wal_seq)); !r) return r;
    std::error_code ec;
    std::filesystem::rename(tmp, checkpoint_path(dir, "MANIFEST"), ec);
    if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
    [[maybe_unused]] auto synced = base::sync_dir(dir);
    return {};
}

// Commit calls this after switching log.generation and log.wal_seq, because files of the current
// pair are kept. Moving from (3,1) to (3,2) removes wal.3.1.log and rollup_wm.3.1.json but keeps
// blocks.3.tsb; moving from (3,2) to (4,0) removes blocks.3.tsb too, unless pinned.
void remove_superseded(Store& store, uint64_t old_generation, uint64_t old_seq) {
    if (!store.log) return;
    auto& log = *store.log;
    bool live = old_generation == log.generation && old_seq == log.wal_seq;
    if (!live && !log.pinned.contains({old_generation, old_seq})) {
        std::error_code ec;
        std::filesystem::remove(checkpoint_path(log.dir, log_name(old_generation, old_seq)), ec);
        std::filesystem::remove(checkpoint_path(log.dir, watermark_name(old_generation, old_seq)), ec);
    }
    if (old_generation != log.generation) {
        // The logs of one generation share its block file, so a pin on any sequence of that
        // generation keeps it.
        bool pinned = std::any_of(log.pinned.begin(), log.pinned.end(),
                                  [&](const auto& p) { return p.first.first == old_generation; });
        if (!pinned) {
            std::error_code ec;
            std::filesystem::remove(checkpoint_path(log.dir, blocks_name(old_generation)), ec);
        }
    }
}

// Order matters: new log, watermarks, MANIFEST, and only then the fields and persisted marks in
// memory. An error before MANIFEST is replaced leaves those marks unset, so the next plan picks up
// the same data again.
base::IoResult<void> commit_checkpoint(Store& store, const CheckpointPlan& plan, base::IoResult<uint64_t> written) {
    // Groups logged but not yet flushed are not in memory, which the new log is written from:
    // they are settled first (flushed and applied, or refused), and none can follow under the lock.
    store.settle_log();
    store.checkpoint_in_progress = false;
    if (!written) return std::unexpected(written.error());
    if (plan.epoch != store.epoch) {
        // Data was removed while the block file was written: redo the whole state into a new
        // generation, still under the lock.
        store.full_rewrite = true;
        // The flag was cleared above, or this call would refuse. The new plan carries the current
        // epoch, so the nested commit does not come back here while the lock is held.
        auto again = plan_checkpoint(store);
        if (!again) return {};
        auto w = write_block_file(*again);
        return commit_checkpoint(store, *again, std::move(w));
    }
    auto& log = *store.log;
    uint64_t new_gen = plan.generation;
    // (3,1) becomes (3,2) after an append and (4,0) after a full rewrite, so the new log does not
    // share a name with the one in use.
    uint64_t new_seq = new_gen == log.generation ? log.wal_seq + 1 : 0;
    std::string new_log = checkpoint_path(log.dir, log_name(new_gen, new_seq));

    // The old writer's bytes are covered by the new log, which re-logs everything in memory that
    // the block file does not hold; its flush error does not matter here.
    [[maybe_unused]] auto old_flush = log.writer.flush();

    // Keyed by the address of the store's own key, so the entries hold only while store.numeric is
    // left unchanged.
    std::map<const SeriesKey*, uint64_t> max_ids;
    {
        std::map<SeriesKey, uint64_t> by_key;
        for (const auto& e : plan.numeric) by_key[e.key] = e.max_block_id;
        for (const auto& [key, s] : store.numeric)
            if (auto it = by_key.find(key); it != by_key.end()) max_ids[&key] = it->second;
    }
    std::map<SeriesKey, size_t> string_counts;
    for (const auto& e : plan.strings) string_counts[e.key] = e.count_at_plan;

    auto rot = FileWriter::open(new_log, FileWriter::Mode::Truncate, kBlockBuffer, FaultOp::LogWrite);
    if (!rot) return std::unexpected(rot.error());
    std::string rec;
    for (const auto& [key, s] : store.numeric) {
        uint64_t max_id = 0;
        if (auto it = max_ids.find(&key); it != max_ids.end()) max_id = it->second;
        for (const auto& b : s.blocks) {
            // With a planned maximum of 5, block 6 was sealed after the plan and is in no block
            // file yet. The log holds single points, so such a block is decoded and logged point
            // by point.
            if (b.persisted || b.id <= max_id) continue;
            auto d = gorilla::decode_block(*b.data);
            size_t n = std::min(d.ts.size(), d.values.size());
            for (size_t i = 0; i < n; ++i) {
                rec.clear();
                encode_numeric_record(rec, key, s.kind, d.ts[i], d.values[i]);
                rot->write(rec);
            }
        }
        for (const auto& p : s.buffer) {
            rec.clear();
            encode_numeric_record(rec, key, s.kind, p.ts, p.value);
            rot->write(rec);
        }
    }
    for (const auto& [key, s] : store.strings) {
        // For planned series count_at_plan replaces persisted: with 12 planned and 15 now, points
        // 12 to 14 are logged.
        size_t from = s.persisted;
        if (auto it = string_counts.find(key); it != string_counts.end()) from = it->second;
        for (size_t i = std::min(from, s.points.size()); i < s.points.size(); ++i) {
            rec.clear();
            encode_string_record(rec, key, s.points[i].first, s.points[i].second);
            rot->write(rec);
        }
    }
    if (auto r = rot->flush(); !r) return std::unexpected(r.error());
    if (auto r = rot->sync(); !r) return std::unexpected(r.error());
    uint64_t relogged = rot->length();
    rot->close();

    if (auto r = write_synced(checkpoint_path(log.dir, watermark_name(new_gen, new_seq)), watermarks_json(store.watermarks)); !r)
        return r;
    if (auto r = write_manifest(log.dir, new_gen, *written, new_seq); !r) return r;

    // Published: switch the store to the new log. Should reopening fail, the store keeps no writer
    // it could lose records through; the failure is reported and the next checkpoint retries.
    auto writer = FileWriter::open(new_log, FileWriter::Mode::Append, kLogBuffer, FaultOp::LogWrite);
    uint64_t old_gen = log.generation;
    uint64_t old_seq = log.wal_seq;
    log.generation = new_gen;
    log.wal_seq = new_seq;
    log.blocks_len = *written;
    log.bytes_since_checkpoint = 0;
    log.log_bytes = relogged;
    log.last_sync = std::chrono::steady_clock::now();
    remove_superseded(store, old_gen, old_seq);
    // Marked only now that MANIFEST covers them; marking sooner would make a later plan skip data
    // no published file holds. Blocks sealed since the plan stay unmarked, as only the new log has
    // them.
    for (const auto& e : plan.numeric) {
        auto it = store.numeric.find(e.key);
        if (it == store.numeric.end()) continue;
        for (auto& b : it->second.blocks)
            if (b.id <= e.max_block_id) b.persisted = true;
    }
    for (const auto& e : plan.strings) {
        auto it = store.strings.find(e.key);
        if (it == store.strings.end()) continue;
        it->second.persisted = std::min(it->second.points.size(), e.count_at_plan);
    }
    if (plan.full_rewrite) store.full_rewrite = false;
    if (!writer) {
        log.close_writer();
        return std::unexpected(writer.error());
    }
    log.use_writer(std::move(*writer));
    return {};
}

}  // namespace tsdb::persist
