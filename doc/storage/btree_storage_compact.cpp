// BtreeStorage compaction: the record file rewritten without its dead records while the store
// goes on being written.
//
// The live records are copied to "{name}.bdat.compact" in rounds that hold no lock of the store:
// each round walks the location map and copies the records whose location changed since the
// previous round (all of them in the first). A record's location names it for good (the file is
// append-only), so an id whose location is still the one copied needs nothing more. Once a round
// finds little changed, the last one runs with writers held off (write gate and maintenance lock
// exclusive): it copies what changed since into the new file's buffer, makes the new file the
// store's and points every id at its copy. Writers wait for that last round only: no flush and
// no rename runs under it. The new file is then flushed (once, whole) and renamed over "{name}.bdat",
// under the save lock: until that rename is on the device, every save does it first, so no log
// is cut meanwhile.
//
// Across a kill: before the rename, "{name}.bdat" is the old file, whole up to the last cut of
// the log, which holds every write since (to either file); the next open removes the copy.
// After it, the new file is whole and flushed up to the same point, and an open finds each
// record by walking it (every record carries its "_id").
#include <cstdio>

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/log.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_idmap.h"

namespace tavri {

namespace {

// A live record and its copy: the id, its location in the old file and in the new one.
struct Copied {
    uint64_t id;
    uint64_t from;
    uint64_t to;
};

// The rounds outside the exclusive section end once one after the first copies at most this many
// records (or a 64th of the live ones), or after kMaxRounds (a store rewritten faster than it is
// copied): the last round copies the rest.
constexpr size_t kQuietRound = 1024;
constexpr int kMaxRounds = 6;

// Records are gathered and appended this many at a time.
constexpr size_t kGroup = 4096;
// The rounds outside the exclusive section write their copies out once this many bytes gathered:
// the new file's two buffers (the one filled, the one written) stay this small, in the cache and
// in pages touched once per compaction.
constexpr uint64_t kWriteStep = 1u << 20;

}  // namespace

void BtreeStorage::set_compact_hook_for_test(std::function<EngineResult<void>(std::string_view)> hook) {
    compact_hook_ = std::move(hook);
}

EngineResult<std::pair<uint64_t, uint64_t>> BtreeStorage::compact() {
    if (inflight_commits_.load() != 0) return std::pair<uint64_t, uint64_t>{0, 0};
    if (mode_ == Mode::Memory) {
        // Conditional: a commit may reach the store after the check above, and an undecided one
        // must not be saved. Skipped for now then, as when it was in flight before.
        auto r = save_btree_snapshot(true);
        if (!r) return fail(r.error());
        if (!*r) return std::pair<uint64_t, uint64_t>{0, 0};
        return std::pair<uint64_t, uint64_t>{live_bytes_.load(), live_bytes_.load()};
    }
    // One compaction at a time: only a compaction replaces the record file, so while this one
    // runs the file it copies from stays the store's.
    std::lock_guard one(compact_mutex_);
    {
        // A file left in use under the copy's name by an earlier compaction goes in place first:
        // the copy's name is about to be reused.
        std::lock_guard g(snapshot_mutex_);
        if (auto r = finish_compaction_rename(); !r) return fail(r.error());
    }
    std::shared_ptr<RecordFile> old;
    {
        std::shared_lock m(maintenance_);
        old = record_file_;
    }
    const std::string tmp = (dir_ / (name_ + ".bdat.compact")).string();
    const std::string final_path = (dir_ / (name_ + ".bdat")).string();
    (void)base::remove_file(tmp);
    auto opened = RecordFile::open(tmp, key_, options_.compress);
    if (!opened) return fail(opened.error());
    std::shared_ptr<RecordFile> nf = std::move(*opened);
    // A copy that cannot be finished (a full device, say) gives its space back at once.
    auto give_up = [&]() {
        nf->retire();
        nf.reset();
        (void)base::remove_file(tmp);
    };
    auto step = [&](std::string_view name) -> EngineResult<void> {
        if (compact_hook_) return compact_hook_(name);
        return {};
    };

    // Walks the map and copies every record not copied yet; `copied` becomes the map's entries
    // as walked (ascending by id), each with its copy. A copy whose id was deleted or rewritten
    // since is marked dead in the new file: left live, an open's walk of that file would bring
    // a deleted document back. The number of records copied. With `write_as_it_goes`, the copies
    // go to the file every few MiB, so the new file's buffer stays small and its pages warm, and
    // the device takes the copy a step at a time (each write-out hands its bytes to writeback).
    std::vector<Copied> copied, next;  // both kept from round to round: no regrowth per round
    std::vector<size_t> todo;  // places in `next` still to copy
    std::vector<uint64_t> stale;  // copies no longer any id's record
    std::vector<uint64_t> from_locs, to_locs;
    std::string scratch;  // one group's records, reused
    auto round = [&](bool write_as_it_goes) -> EngineResult<size_t> {
        next.clear();
        todo.clear();
        stale.clear();
        next.reserve(std::max<size_t>(count_.load(), copied.size()));
        size_t j = 0;
        locations_->scan_from(0, [&](uint64_t id, uint64_t loc) {
            for (; j < copied.size() && copied[j].id < id; ++j) stale.push_back(copied[j].to);
            if (j < copied.size() && copied[j].id == id) {
                if (copied[j].from == loc) {
                    next.push_back(copied[j++]);
                    return true;
                }
                stale.push_back(copied[j++].to);
            }
            todo.push_back(next.size());
            next.push_back(Copied{id, loc, 0});
            return true;
        });
        for (; j < copied.size(); ++j) stale.push_back(copied[j].to);
        if (!stale.empty()) nf->mark_dead_many(stale);
        uint64_t unwritten = 0;
        for (size_t from = 0; from < todo.size(); from += kGroup) {
            const size_t to = std::min(todo.size(), from + kGroup);
            from_locs.clear();
            to_locs.clear();
            for (size_t k = from; k < to; ++k) from_locs.push_back(next[todo[k]].from);
            if (auto r = nf->append_copies(*old, from_locs, to_locs, scratch); !r) return fail(r.error());
            for (size_t k = from; k < to; ++k) next[todo[k]].to = to_locs[k - from];
            unwritten += scratch.size();
            if (write_as_it_goes && unwritten >= kWriteStep) {
                if (auto r = nf->write_out(); !r) return fail(r.error());
                unwritten = 0;
            }
        }
        copied.swap(next);
        return todo.size();
    };

    // The first round copies every live record, written to the file as it goes; the rounds that
    // catch up follow. The new file needs no flush before the swap: "{name}.bdat" stays the old
    // file until the new one is flushed whole (once) and renamed (finish_compaction_rename), and
    // the writeback started by each write-out leaves that flush little to wait for.
    const auto began = std::chrono::steady_clock::now();
    int rounds = 0;
    for (int r = 0; r < kMaxRounds; ++r) {
        ++rounds;
        auto n = round(true);
        if (n && r == 0) {
            if (auto f = nf->write_out(); !f) n = fail(f.error());
        }
        if (!n) {
            give_up();
            return fail(n.error());
        }
        if (r > 0 && *n <= std::max<size_t>(kQuietRound, copied.size() / 64)) break;
    }
    // The last round appends to an empty buffer: none of its appends writes the buffer out.
    if (auto r = nf->write_out(); !r) {
        give_up();
        return fail(r.error());
    }
    if (auto r = step("copied"); !r) {
        give_up();
        return fail(r.error());
    }

    uint64_t before = 0, after = 0;
    std::chrono::steady_clock::duration held{};
    {
        // A writer may hold the locations of records it superseded, to mark them dead together
        // once its other records are appended (the batch append does, under the write gate and
        // between its appends). In the new file those locations point at other records: the swap
        // waits for the gate, as a checkpoint does.
        std::unique_lock gate(write_gate_);
        std::unique_lock m(maintenance_);
        const auto start = std::chrono::steady_clock::now();
        if (inflight_commits_.load() != 0) {
            give_up();
            return std::pair<uint64_t, uint64_t>{0, 0};
        }
        before = old->logical_length();
        if (auto n = round(false); !n) {
            give_up();
            return fail(n.error());
        }
        // From here the store writes to the new file; "{name}.bdat" stays the old one until the
        // rename below, and no save cuts a log before it is done (finish_compaction_rename).
        rename_due_.store(true);
        old->retire();
        nf->take_spare_buffer(*old);
        record_file_ = nf;
        uint64_t sum = 0;
        for (const Copied& c : copied) {
            locations_->exchange(c.id, c.to);
            sum += location_len(c.to);
        }
        live_bytes_.store(sum);
        after = nf->logical_length();
        held = std::chrono::steady_clock::now() - start;
    }
    base::logf("[btree] ", "{}: compacted {} -> {} bytes in {} rounds; writers held off {} us; took {} ms", name_,
               before, after, rounds + 1, std::chrono::duration_cast<std::chrono::microseconds>(held).count(),
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    std::lock_guard g(snapshot_mutex_);
    auto renamed = finish_compaction_rename();
    // The store's appends go on in the old file's spare buffer, taken at the swap (the rename's
    // sync made it the append buffer). Once nothing else holds the old file, its append buffer
    // becomes the new file's spare: the store's next interval of appends goes on in touched
    // pages of that size too, where fresh room would be faulted in and zeroed, page by page.
    if (old.use_count() == 1) nf->take_buffered_room(*old);
    if (!renamed) {
        base::logf("[btree] ", "{}: compacted file not in place yet ({}); the next save retries", name_,
                   renamed.error().message());
        return fail(renamed.error());
    }
    return std::pair<uint64_t, uint64_t>{before, after};
}

EngineResult<void> BtreeStorage::finish_compaction_rename() {
    if (rename_due_.load()) {
        std::shared_ptr<RecordFile> rf;
        {
            std::shared_lock m(maintenance_);
            rf = record_file_;
        }
        // Only a compaction replaces the file, and it waits for this lock before another could.
        if (auto r = rf->sync(); !r) return fail(r.error());
        if (compact_hook_)
            if (auto r = compact_hook_("synced"); !r) return r;
        if (auto r = rf->rename_over((dir_ / (name_ + ".bdat")).string()); !r) return fail(r.error());
        dir_sync_due_.store(true);
        rename_due_.store(false);
    }
    if (dir_sync_due_.load()) {
        if (compact_hook_)
            if (auto r = compact_hook_("renamed"); !r) return r;
        if (auto r = base::sync_dir(dir_.string()); !r) return fail(EngineError::io(r.error()));
        dir_sync_due_.store(false);
    }
    return {};
}

}  // namespace tavri
