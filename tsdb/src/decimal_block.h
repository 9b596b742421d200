// The scaled-decimal form of a numeric block: values that are decimals with few digits (prices,
// readings with two decimals, integers) are stored as integers m with one scale s for the block,
// value = m / 10^s, their differences (or differences of differences) Rice-coded. It is chosen
// by gorilla::encode_block only where every value comes back bit-identical and the block is
// smaller than the XOR form; tsdb/src/gorilla dispatches to it on decode.
//
// Layout (integers little-endian):
//   0  u32 0           a marker: an XOR-form block never has a point count of 0
//   4  u8  1           the form (1: scaled decimal)
//   5  u32 n           point count
//   9  i64             first timestamp
//   17 u8              timestamp mode: 0 n-1 delta-of-delta codes; 1 regular, one code holding
//                      the delta every point repeats
//   18 u8  s           scale, 0..15
//   19 u8              value order: 1 deltas of m, 2 deltas of deltas (the first delta against 0)
//   20 u8  k           Rice parameter
//   21 i64             first m
//   29 bit stream: the timestamp codes, then n-1 value codes: q = z >> k ones, a 0, then the low
//      k bits of z, where z = zigzag(residual); when q >= 32, 32 ones then z in 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsdb/src/gorilla.h"

namespace tsdb::decimal_block {

inline constexpr size_t kHeader = 29;

// The block of `sorted` (non-empty, ascending timestamps), or nothing when some value has no
// exact form m / 10^s under one scale s for the block (NaN, infinities, -0.0, more digits than
// 15 decimals or 2^53 allow).
std::optional<std::string> encode(const std::vector<gorilla::TimedValue>& sorted);

// True when `bytes` starts with the marker of a form other than XOR (whatever the form byte).
bool has_marker(std::string_view bytes);

// The point count a decode yields: 0 for an unknown form or an incomplete header, the header's
// count capped by what the stream could hold.
uint32_t decoded_count(std::string_view bytes);

// Decodes leniently, like the XOR form: never reads past `bytes`; a code the stream ends inside
// counts as 0, so a truncated block repeats its last timestamp delta (and its last value, or for
// order 2 its last value delta).
gorilla::Decoded decode(std::string_view bytes);

// Where the bytes of a block go: header bytes, timestamp bits, value bits.
gorilla::BlockParts parts(std::string_view bytes);

}  // namespace tsdb::decimal_block
