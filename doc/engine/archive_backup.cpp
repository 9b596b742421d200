// Base backup of a running database, import of a backup, and restore to a point in time.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/utf8.h"
#include "doc/engine/archive_backup.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/engine/engine.h"
#include "doc/storage/gsn.h"
#include "doc/storage/storage.h"
#include "doc/storage/wal.h"

namespace tavri::archive {

namespace fs = std::filesystem;

namespace {

// The path as reply text: each byte that does not start a well-formed UTF-8 sequence becomes
// U+FFFD.
std::string path_text(const std::string& p) {
    if (base::is_valid_utf8(p)) return p;
    std::string out;
    size_t i = 0;
    while (i < p.size()) {
        const auto c = static_cast<unsigned char>(p[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len != 0 && i + len <= p.size() && base::is_valid_utf8(std::string_view(p).substr(i, len))) {
            out.append(p, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

EngineResult<ExportResult> export_archive(Engine& engine, const std::string& output) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec))) return fail(EngineError::backup("output path already exists: " + output));
    fs::path out(output);
    if (out.has_parent_path() && !fs::exists(out.parent_path(), ec))
        if (auto r = base::make_dirs(out.parent_path().string()); !r) return fail(EngineError::io(r.error()));

    // Every collection on disk is loaded so that its snapshot and index files are current.
    for (const auto& name : engine.list_collection_names())
        if (auto c = engine.collection(name); !c) return fail(c.error());
    auto loaded = engine.loaded_collections();
    for (auto& [name, store] : loaded) {
        store->persist_index_snapshots();
        store->set_changed(true);
        // Buffered records belong in the copy of the record file.
        if (store->is_disk_first()) {
            std::shared_lock m(store->maintenance_lock());
            if (const auto& rf = store->record_file())
                if (auto w = rf->write_out(); !w) return fail(w.error());
        }
    }
    const uint64_t collections = loaded.size();

    if (auto gsn = engine.gsn_allocator()) {
        const uint64_t base_gsn = gsn->peek_next();
        // Barrier: every append that drew a number below base_gsn has finished its write.
        for (auto& [name, store] : loaded)
            if (DocWal* wal = store->wal()) std::lock_guard barrier(wal->lock());
        BaseMeta meta{1, base_gsn, wall_clock_micros()};
        if (auto w = write_base_meta(engine.data_dir().string(), meta); !w) return fail(w.error());
    }

    // The collection set must not change under the tar writer: holding the open locks of the
    // loaded collections (sorted, so two exports take them in one order) keeps them from being
    // dropped meanwhile.
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<std::mutex>> gates;
    std::vector<std::unique_lock<std::mutex>> held;
    gates.reserve(loaded.size());
    held.reserve(loaded.size());
    for (auto& [name, store] : loaded) {
        gates.push_back(engine.collection_open_lock(name));
        held.emplace_back(*gates.back());
    }
    auto size = write_backup_file(engine.data_dir().string(), output);
    if (!size) return fail(size.error());
    return ExportResult{path_text(output), *size, collections};
}

EngineResult<ImportResult> import_archive(const std::string& backup_file, const std::string& target) {
    if (auto r = extract_archive(backup_file, target); !r) return fail(r.error());
    auto names = btree_collection::list_collection_names({}, fs::path(target));
    return ImportResult{path_text(target), names.size()};
}

EngineResult<RestoreResult> restore_to_point(const std::string& backup_file, const std::string& archive_dir,
                                             const std::string& target, const RestoreTarget& point,
                                             const SharedKey& key) {
    // The logs are rewritten in the unpacked folder, which takes the target's name only once the
    // replay is done: a failed or killed restore never leaves a target that opens half restored.
    auto staged = StagedRestore::unpack(backup_file, target);
    if (!staged) return fail(staged.error());
    auto replay = replay_to_point(staged->dir(), archive_dir, point, key);
    if (!replay) return fail(replay.error());
    if (auto r = staged->place(); !r) return fail(r.error());
    return RestoreResult{path_text(target), replay->collections, replay->target_gsn, replay->records_applied};
}

}  // namespace tavri::archive
