// Numeric block codec: one immutable compressed block of (timestamp, value) points of a numeric
// series. The XOR form: u32 count (never 0), i64 first timestamp, u64 first value bits
// (little-endian), then a bit stream of delta-of-delta timestamp codes followed by XOR value
// codes. A block whose first four bytes are 0 is of another form, named by its fifth byte (the
// scaled-decimal form, tsdb/src/decimal_block). Used by the store when it seals a buffer, by
// queries, rollups, log rotation and the block-file loader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsdb::gorilla {

struct TimedValue {
    int64_t ts = 0;
    double value = 0;
};

// Encodes a non-empty list of points (any order; sorted by timestamp, stably, before encoding):
// the scaled-decimal form when every value has one there and it is smaller, else the XOR form.
std::string encode_block(std::vector<TimedValue> points);

// The XOR form of a non-empty list of points (sorted as above), whatever the values.
std::string encode_xor_block(std::vector<TimedValue> points);

struct Decoded {
    std::vector<int64_t> ts;
    std::vector<double> values;
};

// Decodes a block of either form in ascending timestamp order. Never fails and never reads past
// `bytes`: a truncated stream repeats the last delta and value. An XOR block of fewer than 20
// bytes, or of an unknown form, gives nothing. A count larger than the stream could hold is
// trusted only up to 1 + max(stream bits, 65536) points, so a forged count cannot make the
// output huge.
Decoded decode_block(std::string_view bytes);

// The point count a decode of `bytes` yields (the header count with the cap above).
uint32_t decoded_count(std::string_view bytes);

// Where the bytes of a block go, for measurement.
struct BlockParts {
    uint64_t header_bytes = 0;
    uint64_t timestamp_bits = 0;
    // Value codes and the zero bits that complete the last byte.
    uint64_t value_bits = 0;
};
BlockParts block_parts(std::string_view bytes);

}  // namespace tsdb::gorilla
