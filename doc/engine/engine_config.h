// Settings of the document engine read from TAVRI_ variables, and the file-name rules the
// engine's open and registry share. Pure functions; read at each call unless said otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavri {

// Settings read at open (each at every call).
namespace engine_config {
// TAVRI_TX_MAX_IDLE_SECS (trimmed; default 300) in milliseconds, saturating; 0 = no limit.
uint64_t tx_max_idle_secs();
// TAVRI_SNAPSHOT_MAX_SECS (trimmed; default 300; 0 becomes 1).
uint64_t snapshot_max_secs();
// TAVRI_PITR: "1", or "true"/"on" in any case.
bool pitr_enabled();
// TAVRI_WAL_CHECKPOINT_BYTES, read once per process (default 64 MiB; 0 = never by size).
uint64_t wal_checkpoint_bytes();
// TAVRI_ARCHIVE_INTERVAL (default 10, 0 gives 10) and TAVRI_ARCHIVE_RETENTION_HOURS (default 0).
uint64_t archive_interval_secs();
uint64_t archive_retention_hours();
// TAVRI_WAL_SEGMENT_BYTES (not trimmed; unset, invalid or 0 gives 16 MiB).
uint64_t wal_segment_bytes();
// TAVRI_ALLOW_LEGACY_DAT is exactly "1".
bool allow_legacy_dat();
}  // namespace engine_config

// Stems of non-empty "*.dat" files of `dir` without a matching ".btree", in listing order.
// Nothing to report when the directory's own metadata cannot be read. A listing failure is an
// error text.
std::vector<std::string> legacy_dat_offenders(const std::filesystem::path& dir, std::string* error);
// Collections of `dir` with pending write-ahead-log data, ascending, distinct.
std::vector<std::string> pending_wal_collections(const std::filesystem::path& dir);
// A collection name that could leave the database directory ("/" or NUL, empty, "." or "..").
bool collection_name_unsafe(std::string_view name);

}  // namespace tavri
