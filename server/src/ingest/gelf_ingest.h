// GELF 1.1 ingestion over UDP: receiver threads join chunked messages and turn each message into
// a document; writer threads stamp `_ts`, give new top-level field names an index and write
// batches into one collection of the default database. Started once by server start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/document.h"
#include "server/src/access/ingest_target.h"

namespace tavri {
class Engine;
}

namespace tavri::gelf_ingest {

// Field names that already have an index or were tried; shared by the writers.
struct KnownFields {
    std::mutex mu;
    std::unordered_set<std::string> names;
    size_t created = 0;  // indexes made by the auto-index step
};

// Auto-indexes are made only for plain names of at most 64 bytes, and at most this many in the
// collection, counting those made before a restart: every distinct name a sender invents would
// otherwise cost an index, again at every start.
inline constexpr size_t kMaxAutoIndexes = 256;
bool indexable_name(std::string_view name);

// A whole message's JSON text as a document; nothing for malformed JSON, a value that is not an
// object, or an object without "short_message".
std::optional<base::Document> parse_message(std::string_view bytes);

// A whole message as JSON text: zlib and gzip payloads (the usual GELF senders compress by
// default) are inflated, up to kMaxInflated bytes; anything else is returned unchanged. Nothing
// for a compressed payload that is damaged or inflates past the cap.
inline constexpr size_t kMaxInflated = 16u << 20;
bool looks_compressed(std::string_view bytes);
std::optional<std::string> inflate_message(std::string_view bytes);

// The known set at start: the six start-up fields, then every field the collection already
// has an index on, counted against the cap.
void seed_known_fields(KnownFields& known, const server::access::IngestTarget& target);

// Joins chunked messages; one per receiver thread. Holds at most kMaxChunkBytes of payload.
class ChunkTable {
public:
    static constexpr size_t kMaxChunkBytes = 32u << 20;
    // The complete message when this datagram finishes one (or is not a chunk at all).
    std::optional<std::string> add(std::string_view datagram, std::chrono::steady_clock::time_point now);
    // Drops sets older than 5 seconds.
    void sweep(std::chrono::steady_clock::time_point now);
    bool empty() const { return sets_.empty(); }
    size_t bytes() const { return bytes_; }

private:
    struct ChunkSet {
        std::vector<std::optional<std::string>> parts;
        std::chrono::steady_clock::time_point first_seen;
        uint8_t received = 0;
        uint8_t total = 0;
        size_t bytes = 0;
    };
    std::unordered_map<uint64_t, ChunkSet> sets_;
    size_t bytes_ = 0;
};

// Stamps every object of the batch that has no `_ts`.
void stamp(std::vector<base::Document>& batch, const std::string& ts);
void auto_index(const std::vector<base::Document>& batch, const server::access::IngestTarget& target,
                KnownFields& known);

// Reads TAVRI_GELF_PORT and TAVRI_GELF_COLLECTION and binds the receivers' sockets before it
// returns; the listening address, collection and bound port (0 when the bind failed, logged) when
// the listener was started (for the start-up's confirmation line and the ready file), nothing
// when off.
struct Started {
    std::string address;
    std::string collection;
    uint16_t port = 0;
};
std::optional<Started> start(std::shared_ptr<Engine> engine);

}  // namespace tavri::gelf_ingest
