// Layer doc/wire: TavWire encodings of stored documents. May call doc/storage, doc/index,
// doc/common and base/.
//
// TavWire bytes of stored documents for the find fast paths of TavWire connections: the value
// encoder, and the per-document encoding served from the process-wide DocBytesCache, the
// decoded-document cache or the stored payload, cheapest first. Called by the engine's find
// fast paths and by the server's TavWire reply builders (server/src/native/tavwire.h delegates here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "doc/storage/doc_bytes_cache.h"
#include "doc/common/engine_error.h"

namespace tavri {
class BtreeStorage;
}

namespace tavri::tavwire {

// Value tags of the encoding.
enum Tag : unsigned char {
    kNull = 0,
    kFalse = 1,
    kTrue = 2,
    kNegInt = 3,
    kUInt = 4,
    kFloat = 5,
    kString = 6,
    kArray = 7,
    kObject = 8,
};

// How a number's literal text is typed by the binary encoders: i64 first (optional sign,
// digits), then u64 (optional '+', digits), then a finite f64, else out of range.
struct NumberKind {
    enum Kind { Signed, Unsigned, Float, OutOfRange } kind = OutOfRange;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
};
NumberKind classify_number(std::string_view text);

// Appends a number typed from its literal text: tag 3 for a negative i64, tag 4 for other
// integers, tag 5 for a finite f64, null otherwise.
void encode_number_text(std::string& out, std::string_view text);

// Appends the encoding of a document value (keys in the value's order); never fails.
void encode_json_value(std::string& out, const base::Document& value);

// The TavWire encoding of document `id` of `store`: the cached bytes, else the encoding of the
// decoded document in DocCache (looked up without changing its recency), else the stored payload
// converted directly (jsonb_tavwire.h); a payload that does not convert is decoded and encoded as
// a value instead. Fresh encodings are put into DocBytesCache.
// Nothing when the document does not exist; an error (Codec, Io) when it exists but cannot be
// read or decoded, so a caller never leaves a stored document out of a reply unnoticed.
EngineResult<std::optional<SharedBytes>> encode_cached_document(const BtreeStorage& store, uint64_t id);

// Process-wide lookups of DocBytesCache through encode_cached_document.
struct BytesCacheCounters {
    uint64_t hits = 0;
    uint64_t misses = 0;
};
BytesCacheCounters bytes_cache_counters();

}  // namespace tavri::tavwire
