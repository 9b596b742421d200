// Durable form of a time-series store: the write-ahead log records (series key, kind, timestamp,
// value), the block file of block and string-series records, the MANIFEST and watermark files,
// the checkpoint (plan under the lock, block-file write without it, commit under it), store open
// and recovery, and the backup archive. Called by the store and by tsdb/src/lib.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "tsdb/src/store.h"

namespace tsdb::persist {

// File names of a store directory.
std::string log_name(uint64_t generation, uint64_t seq);
std::string watermark_name(uint64_t generation, uint64_t seq);
std::string blocks_name(uint64_t generation);

void encode_series_key(std::string& out, const SeriesKey& key);
void encode_numeric_record(std::string& out, const SeriesKey& key, uint8_t kind, int64_t ts, double v);
void encode_string_record(std::string& out, const SeriesKey& key, int64_t ts, const std::string& s);
// A block-file record of one block (flag kind | 0x80, with its summary).
void encode_block_record(std::string& out, const SeriesKey& key, uint8_t kind, const Block& b);
// A block-file record of string points.
void encode_string_series_record(std::string& out, const SeriesKey& key,
                                 const std::vector<std::pair<int64_t, std::string>>& points, size_t from,
                                 size_t to);

struct CheckpointPlan {
    struct NumericEntry {
        SeriesKey key;
        std::vector<Block> blocks;
        uint8_t kind = 0;
        uint64_t max_block_id = 0;
    };
    struct StringEntry {
        SeriesKey key;
        std::vector<std::pair<int64_t, std::string>> points;
        size_t count_at_plan = 0;
    };
    bool append = true;
    uint64_t blocks_len = 0;
    std::string dir;
    std::vector<NumericEntry> numeric;
    std::vector<StringEntry> strings;
    uint64_t generation = 0;
    uint64_t epoch = 0;
    bool full_rewrite = false;
};

std::optional<CheckpointPlan> plan_checkpoint(Store& store);
base::IoResult<uint64_t> write_block_file(const CheckpointPlan& plan);
base::IoResult<void> commit_checkpoint(Store& store, const CheckpointPlan& plan, base::IoResult<uint64_t> written);
base::IoResult<void> write_manifest(const std::string& dir, uint64_t generation, uint64_t blocks_len, uint64_t wal_seq);
void remove_superseded(Store& store, uint64_t old_generation, uint64_t old_seq);

// The MANIFEST text ({"generation":g,"blocks_len":n,"wal_seq":s}).
std::string manifest_text(uint64_t generation, uint64_t blocks_len, uint64_t wal_seq);

// Replays the log into the store's maps; the length of its complete records. A torn tail is cut.
base::IoResult<uint64_t> replay_log(Store& store, const std::string& path);

// Opens (creating when missing) a store directory: MANIFEST, watermarks, block file, log replay,
// stray sweep, the live log opened for appending. The log state's sync mode is Off.
std::expected<Store, std::string> open_store(const std::string& dir);

// Writes the archive of a snapshot to `target` (which must not exist): its size in bytes.
std::expected<uint64_t, std::string> write_backup_archive(const BackupSnapshot& snap, const std::string& target);
// Unpacks an archive into an empty or missing directory: only regular files named like a store's
// files, created exclusively (no symlink followed), 0600.
std::expected<void, std::string> restore_backup(const std::string& archive, const std::string& target);

// Decodes bytes as UTF-8, replacing invalid sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tsdb::persist
