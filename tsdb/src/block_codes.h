// Pieces shared by the two numeric block forms (tsdb/src/gorilla and tsdb/src/decimal_block):
// little-endian header fields, zigzag, and the delta-of-delta timestamp codes (0, 10+7, 110+9,
// 1110+12 bits of zigzag(dod), 1111 + 64 bits of dod) with their lenient reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tsdb/src/bits.h"

namespace tsdb::block_codes {

inline uint64_t zigzag(int64_t d) { return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63); }
inline int64_t unzigzag(uint64_t m) { return static_cast<int64_t>((m >> 1) ^ (~(m & 1) + 1)); }

void put_le(std::string& out, uint64_t v, int width);
// `width` bytes at `at`; the caller has checked that they are there.
uint64_t get_le(std::string_view in, size_t at, int width);

// Writes the shortest timestamp code whose range holds `dod`.
void write_dod(BitWriter& w, int64_t dod);
// Reads one timestamp code; a code the stream ends inside counts as dod 0.
int64_t read_dod(BitReader& r);

// A field of `n` bits read completely, or 0 when the stream ended inside it.
uint64_t read_field(BitReader& r, int n);

// The largest point count a block whose stream holds `stream_bytes` bytes is trusted with: every
// point after the first costs at least one bit, and a forged count cannot make the output huge.
uint64_t count_cap(uint64_t stream_bytes);

}  // namespace tsdb::block_codes
