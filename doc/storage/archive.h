// Point-in-time archive: closed log segments copied into "{archive}/segments/{seg}.seg" with a
// 56-byte trailer, "manifest.json" rebuilt from the trailers, pruning by retention, the archiver
// thread body; and the backup file (gzip tar of a data directory) with its safe extraction.
// Paths that come from requests are confined to a backup root with confine_path.
// Callers: the engine's archiver thread and shutdown, the backup/restore commands
// (doc/engine/archive_backup.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/storage/crypto.h"
#include "doc/common/engine_error.h"
#include "doc/common/engine_stop.h"

namespace tavri::archive {

struct ManifestEntry {
    std::string segment;   // "orders.wal.17.seg"
    std::string original;  // "orders.wal.17"
    uint64_t start_gsn = 0;
    uint64_t end_gsn = 0;
    uint64_t start_wall_clock = 0;
    uint64_t end_wall_clock = 0;
    uint64_t record_count = 0;
    uint64_t wal_byte_len = 0;
    uint32_t content_crc = 0;
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    uint32_t format_version = 1;
    std::vector<ManifestEntry> segments;
};

struct PassCounts {
    uint64_t archived = 0;
    uint64_t already_archived = 0;
    uint64_t empty_removed = 0;
};

inline constexpr size_t kTrailerLen = 56;

// TAVRI_ARCHIVE_DIR when set and not empty, else "{data_dir}/_archive".
std::string archive_dir(const std::string& data_dir);
// TAVRI_ARCHIVE_INTERVAL seconds (0 or invalid: 10) and TAVRI_ARCHIVE_RETENTION_HOURS (invalid: 0).
std::chrono::seconds interval_from_env();
uint64_t retention_hours_from_env();

// (is "{x}.wal.{n}", n).
std::pair<bool, uint64_t> parse_wal_segment_name(std::string_view file_name);
// "orders.wal.17" -> "orders".
std::optional<std::string> segment_collection(std::string_view file_name);

// Copies every closed, not yet archived segment of the data directory into the archive, removes
// empty segments other than number 0, and rebuilds the manifest when something changed.
EngineResult<PassCounts> run_archive_pass(const std::string& data_dir, const std::string& archive_dir,
                                          const SharedKey& key);
// One archiver cycle: a pass, then the prune by retention; failures go to standard error.
void run_pass_and_prune(const std::string& reason, const std::string& data_dir, const std::string& archive_dir,
                        const SharedKey& key, uint64_t retention_hours);
// The archiver thread body: a cycle every interval until stopped, then a "final" cycle.
void run_archiver_loop(StopReceiver stop, std::string data_dir, std::string archive_dir, SharedKey key,
                       std::chrono::seconds interval, uint64_t retention_hours);

// The trailer of a ".seg" copy; nothing when the file is not a copy (name, size, magic).
EngineResult<std::optional<ManifestEntry>> read_segment_trailer(const std::string& path);
// Rebuilds "manifest.json" from the trailers in `segments_dir`.
EngineResult<void> write_manifest(const std::string& archive_dir, const std::string& segments_dir);
// The manifest; empty when missing or unreadable, Io when it does not parse.
EngineResult<Manifest> read_manifest(const std::string& archive_dir);
std::string manifest_json(const Manifest& m);

// ---- Backup file ----

// Writes every regular file under `data_dir` (names ending ".tmp" skipped) into a new gzip tar
// at `output` (refused when something exists there), names stored as their bytes. The file
// appears under `output` only when complete; a failure leaves nothing. Returns the file size.
EngineResult<uint64_t> write_backup_file(const std::string& data_dir, const std::string& output);
// A restore being built: the backup unpacked into a fresh folder "<target>.restore-XXXXXX" beside
// the target, moved to the target's name by place() once whole and flushed. Until then the target
// is untouched (absent, or an empty directory); a restore that fails or is dropped leaves nothing
// (its folder goes, and so do parent directories it created), and one cut short by a kill leaves
// only the folder, which start-up removes (clear_unfinished).
class StagedRestore {
public:
    // Checks the backup ("archive not found: {p}") and the target, which must be absent or an
    // empty directory ("target directory is not empty: {p}"), then unpacks the whole backup into
    // the folder. Only regular files are written, each flushed; entries with absolute paths or
    // ".." components are refused; nothing is written outside the folder.
    static EngineResult<StagedRestore> unpack(const std::string& backup_file, const std::string& target);
    StagedRestore(StagedRestore&& o) noexcept;
    StagedRestore& operator=(StagedRestore&&) = delete;
    ~StagedRestore();

    // The folder, for a caller that finishes the restore inside it before place().
    const std::string& dir() const { return dir_; }
    // Flushes the folder's directories and renames it to the target (an empty target directory
    // is replaced; one that is no longer empty is refused as above), then flushes the parent.
    EngineResult<void> place();

private:
    StagedRestore() = default;
    std::string target_;
    std::string parent_;
    std::string dir_;  // empty once placed
    std::optional<std::string> created_;  // the outermost parent this restore created
    bool target_existed_ = false;
};

// Unpacks a backup into a new or empty directory: StagedRestore::unpack, then place().
EngineResult<void> extract_archive(const std::string& backup_file, const std::string& target);

// "base.meta": the backup's watermark.
struct BaseMeta {
    uint32_t format_version = 1;
    uint64_t base_gsn = 0;
    uint64_t base_wall_clock = 0;
};
// Writes "base.meta" in `data_dir` atomically.
EngineResult<void> write_base_meta(const std::string& data_dir, const BaseMeta& meta);
// Reads "base.meta"; nothing when it cannot be read, Io when it does not parse.
EngineResult<std::optional<BaseMeta>> read_base_meta(const std::string& data_dir);

// The point a restore replays to.
struct RestoreTarget {
    enum class Kind : uint8_t { AtWallClock, AtGsn, Latest };
    Kind kind = Kind::Latest;
    uint64_t value = 0;
};

struct ReplayResult {
    uint64_t target_gsn = 0;
    uint64_t records_applied = 0;
    uint64_t skipped = 0;
    uint64_t collections = 0;
};

// Rewrites every collection log in `target` from the logs there and the archive's copies,
// keeping what lies at or before the point (whole transactions only); removes derived state.
EngineResult<ReplayResult> replay_to_point(const std::string& target, const std::string& archive_dir,
                                           const RestoreTarget& point, const SharedKey& key);

// Resolves a request-supplied path under `root`: a relative path is taken under root; an absolute
// path must already lie under root; ".." components, symlinked escapes and a NUL anywhere in the
// name are refused (Backup), and so is a last component that is_unfinished_name.
EngineResult<std::string> confine_path(const std::string& root, const std::string& requested);

// True for the names a backup or restore works under until it is whole: "<name>.tmp-XXXXXX" (an
// archive being written) and "<name>.restore-XXXXXX" (a folder being unpacked).
bool is_unfinished_name(std::string_view name);
// Removes every such file and folder below `root` (links are not followed): what a backup or
// restore that was killed left behind. Called at start-up, before any backup can run. The count.
uint64_t clear_unfinished(const std::string& root);

}  // namespace tavri::archive
