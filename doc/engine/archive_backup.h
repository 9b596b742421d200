// Backup, import and restore of a database: the base backup of a running engine, the unpacking
// of a backup into a new directory, and the restore to a point in time from a backup and the
// point-in-time archive. Built over the archive's file formats (doc/storage/archive.h).
// Callers: the backup/restore commands of the server.
#pragma once

#include <cstdint>
#include <string>

#include "doc/common/engine_error.h"
#include "doc/storage/archive.h"
#include "doc/storage/crypto.h"

namespace tavri {
class Engine;
}

namespace tavri::archive {

struct ExportResult {
    std::string path;  // the output path (as text: bytes of invalid UTF-8 become U+FFFD, as below)
    uint64_t size_bytes = 0;
    uint64_t collections = 0;  // collections the engine holds once every one on disk is loaded
};

struct ImportResult {
    std::string path;  // the target directory
    uint64_t collections = 0;  // collection names the on-disk scan finds in the target
};

struct RestoreResult {
    std::string path;  // the target directory
    uint64_t collections = 0;  // collections the replay handled
    uint64_t target_gsn = 0;
    uint64_t records_applied = 0;
};

// Base backup of a running database: loads every collection, writes their field-index
// snapshots, records the watermark in "base.meta" (when sequence numbers are on) and writes the
// data directory as one gzip tar at `output`. Refused when anything exists at `output`
// (Backup "output path already exists: {p}"). The caller confines `output`.
EngineResult<ExportResult> export_archive(Engine& engine, const std::string& output);
// Unpacks a backup into a new or empty directory (extract_archive), then counts the collections
// found there. The target appears whole or not at all. Never touches a running database.
EngineResult<ImportResult> import_archive(const std::string& backup_file, const std::string& target);
// Unpacks a base backup into a new or empty directory and rewrites its collection logs from the
// backup's logs and the point-in-time archive, up to `point` (replay_to_point), all of it beside
// the target (StagedRestore), which appears whole or not at all. `key` is the at-rest key of the
// database (nullptr when none).
EngineResult<RestoreResult> restore_to_point(const std::string& backup_file, const std::string& archive_dir,
                                             const std::string& target, const RestoreTarget& point,
                                             const SharedKey& key);

}  // namespace tavri::archive
