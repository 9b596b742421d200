// The periodic whole-keyspace snapshot "_tavmem.snap" (compact JSON: "s", "h", "l", "t", "z",
// "x") and its start-up loader. Written atomically (0600, file and directory flushed) by the
// snapshot thread; a file that cannot be parsed is set aside as ".corrupt". Values that are not
// UTF-8 are written base64 under side members ("vb", "mb", "zb") so that they survive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/src/tavmem/keyspace.h"

namespace tavri::tavmem {

std::string serialize_snapshot(Keyspace& ks);
// Lays the snapshot over the keyspace; false when the text is not one JSON value. With
// `skip_present`, keys the keyspace already holds (loaded from the mirror) are left as they are.
bool load_snapshot(Keyspace& ks, std::string_view text, bool skip_present = false);
// Reads the snapshot file at `path` and lays it over the keyspace as load_snapshot does: nothing
// when there is no file to read, false when it is not UTF-8 JSON (to be set aside).
std::optional<bool> load_snapshot_file(Keyspace& ks, const std::string& path, bool skip_present = false);
// Writes one snapshot to `path`; false on any failure (the previous file stays).
bool write_snapshot(Keyspace& ks, const std::string& path);
[[noreturn]] void snapshot_thread(std::string path, std::shared_ptr<Keyspace> ks, uint64_t period_secs);
std::string snapshot_path(const std::string& data_dir);

}  // namespace tavri::tavmem
