// Gorilla block codec: one immutable compressed block of (timestamp, value) points of a numeric
// series. Layout: u32 count, i64 first timestamp, u64 first value bits (little-endian), then a
// bit stream of delta-of-delta timestamp codes followed by XOR value codes. Used by the store when
// it seals a buffer, by queries, rollups, log rotation and the block-file loader.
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

// Encodes a non-empty list of points (any order; sorted by timestamp, stably, before encoding).
std::string encode_block(std::vector<TimedValue> points);

struct Decoded {
    std::vector<int64_t> ts;
    std::vector<double> values;
};

// Decodes a block in ascending timestamp order. Never fails and never reads past `bytes`: a
// truncated stream repeats the last delta and value. Input of fewer than 20 bytes, or a count of
// 0, gives nothing. A count larger than the stream could hold is trusted only up to
// 1 + max(stream bits, 65536) points, so a forged count cannot make the output huge.
Decoded decode_block(std::string_view bytes);

// The point count a decode of `bytes` yields (the header count with the cap above).
uint32_t decoded_count(std::string_view bytes);

}  // namespace tsdb::gorilla
