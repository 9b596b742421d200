/*
 * Writes and reads the integers shared by the block formats: fixed-width little-endian fields and
 * variable-length timestamp codes. Small changes of the timestamp step get short codes, and a code
 * cut off by the end of the stream reads as zero instead of failing.
 */
#include "tsdb/src/block_codes.h"

#include <algorithm>

namespace tsdb::block_codes {

void put_le(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_le(std::string_view in, size_t at, int width) {
    uint64_t v = 0;
    // Going through uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
    // bytes.
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return v;
}

void write_dod(BitWriter& w, int64_t dod) {
    if (dod == 0) {
        w.write_bit(false);
    } else if (dod >= -64 && dod <= 63) {
        w.write_bits(0b10, 2);
        // Zigzag puts the sign in the lowest bit: -64 becomes 127 and 63 becomes 126, so both fit
        // 7 bits.
        w.write_bits(zigzag(dod), 7);
    } else if (dod >= -256 && dod <= 255) {
        w.write_bits(0b110, 3);
        w.write_bits(zigzag(dod), 9);
    } else if (dod >= -2048 && dod <= 2047) {
        w.write_bits(0b1110, 4);
        w.write_bits(zigzag(dod), 12);
    } else {
        w.write_bits(0b1111, 4);
        w.write_bits(static_cast<uint64_t>(dod), 64);
    }
}

uint64_t read_field(BitReader& r, int n) {
    bool complete = true;
    uint64_t v = r.read_bits(n, complete);
    return complete ? v : 0;
}

int64_t read_dod(BitReader& r) {
    // Counts the leading ones, at most four, which select the width. The fourth one has no zero
    // after it.
    int ones = 0;
    bool bit = false;
    while (ones < 4 && r.read_bit(bit) && bit) ++ones;
    switch (ones) {
        case 0:
            return 0;
        case 1:
            return unzigzag(read_field(r, 7));
        case 2:
            return unzigzag(read_field(r, 9));
        case 3:
            return unzigzag(read_field(r, 12));
        default:
            return static_cast<int64_t>(read_field(r, 64));
    }
}

// A stream of 100 bytes still gets the floor and is capped at 65537 points.
uint64_t count_cap(uint64_t stream_bytes) { return 1 + std::max<uint64_t>(stream_bytes * 8, 65536); }

}  // namespace tsdb::block_codes
