// Files of one recommendation engine's directory: the MANIFEST naming the current generation,
// JSON snapshots "snap.<gen>.rec" and the JSON-lines log "wal.<gen>.log" of baskets counted since.
// Encodes and decodes every record; opening recovers the newest consistent state and removes what
// older generations or a cut-short checkpoint left behind. Used by rec/src/store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/document.h"
#include "base/file.h"
#include "rec/src/model.h"

namespace rec {

struct Snapshot {
    uint64_t bucket_secs = 0;
    Interner interner;
    Store store;
};

struct WalRecord {
    std::string model;
    uint64_t basket_id = 0;
    std::vector<std::string> items;
    uint64_t ts_secs = 0;
};

// The open log of the current generation.
struct Persist {
    std::string dir;
    uint64_t generation = 0;
    base::AppendFile wal;
    uint64_t wal_bytes = 0;
    // The log ended in a torn line: the next append starts on a fresh line.
    bool needs_newline = false;
};

namespace persist {

std::string snapshot_path(const std::string& dir, uint64_t generation);
std::string wal_path(const std::string& dir, uint64_t generation);
std::string manifest_path(const std::string& dir);

struct Opened {
    Persist handle;
    std::optional<Snapshot> snapshot;
    std::vector<WalRecord> records;
};

std::expected<Opened, std::string> open(const std::string& dir);

// Compact JSON forms (a WAL line without its newline).
std::string encode_snapshot(const Snapshot& s);
std::string encode_wal_record(const WalRecord& r);
std::string encode_manifest(uint64_t generation);

// Readers accept each record as an object (any field order, unknown fields skipped) or as an
// array of its field values in order.
std::expected<Snapshot, std::string> decode_snapshot(std::string_view text);
std::expected<WalRecord, std::string> decode_wal_record(std::string_view text);
std::expected<uint64_t, std::string> decode_manifest(std::string_view text);

}  // namespace persist
}  // namespace rec
