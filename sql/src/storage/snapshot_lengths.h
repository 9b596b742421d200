// The byte length of every table snapshot of a generation, kept beside them in
// snapshot_lengths.json ({"version":1,"tables":{"T":bytes,...}}).
//
// A table that only gained rows since its snapshot is checkpointed by appending the new records
// to that snapshot's file, which the new generation takes by hard link: the old generation's
// file grows too, before MANIFEST names the new one. Its readers stop at the length recorded
// here, so what a checkpoint that never became live appended (whole or torn) is never read. A
// generation without the file (written before it existed) has snapshots that end where their
// files end, and none of them is appended to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sql/src/value/error.h"

namespace sql::snapshot_lengths {

using Lengths = std::map<std::string, uint64_t>;

inline constexpr const char* kFileName = "snapshot_lengths.json";

// Writes the file into `dir` atomically (temporary file, device flush, rename, directory flush).
SqlResult<void> save(const std::string& dir, const Lengths& lengths);
// The lengths of `dir`, or nothing when it has no such file.
SqlResult<std::optional<Lengths>> load(const std::string& dir);
// The entry for `table`: nothing when there is no file or no entry.
std::optional<uint64_t> of(const std::optional<Lengths>& lengths, const std::string& table);

}  // namespace sql::snapshot_lengths
