// Point-in-time archive: closed log segments copied into "{archive}/segments" with a trailer,
// "manifest.json", and the backup (gzip tar of the data directory), import and restore to a
// point. Paths that come from requests are confined to the archive directory.
// Callers: the engine's archiver thread and shutdown, the backup/restore commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/crypto.h"
#include "src/engine_error.h"

namespace tavri::archive {

// TAVRI_ARCHIVE_DIR when set and not empty, else "{data_dir}/_archive".
std::string archive_dir(const std::string& data_dir);

// (is "{x}.wal.{n}", n).
std::pair<bool, uint64_t> parse_wal_segment_name(std::string_view file_name);
// "orders.wal.17" -> "orders".
std::optional<std::string> segment_collection(std::string_view file_name);

// Resolves a request-supplied path under `root`: relative paths are taken under root; absolute
// paths and ".." components that leave root are refused with Backup.
EngineResult<std::string> confine_path(const std::string& root, const std::string& requested);

}  // namespace tavri::archive
