// Bit-level writer and reader of the Gorilla block stream: most significant bit first, the last
// byte completed with zero bits. Used by the block codecs (tsdb/src/gorilla, tsdb/src/decimal_block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsdb {

class BitWriter {
  public:
    void write_bit(bool bit);
    // Writes the low `n` bits of `value` (n at most 64), bit n-1 first.
    void write_bits(uint64_t value, int n);
    // Completes the last byte with zero bits and appends the stream to `out`.
    void finish_into(std::string& out);

  private:
    std::string bytes_;
    uint8_t current_ = 0;
    int count_ = 0;
};

class BitReader {
  public:
    explicit BitReader(std::string_view data) : data_(data), total_(static_cast<uint64_t>(data.size()) * 8) {}
    // False when the stream is exhausted; `bit` is then left alone.
    bool read_bit(bool& bit);
    // Reads `n` bits (n at most 64). When the stream ends inside them, `complete` is false, the
    // result is 0 and the stream is exhausted.
    uint64_t read_bits(int n, bool& complete);
    // Bits consumed so far.
    uint64_t position() const { return pos_; }

  private:
    // The 57 or more bits from bit position `pos` on, left-aligned (zeros past the end).
    uint64_t window(uint64_t pos) const;

    std::string_view data_;
    uint64_t total_;
    uint64_t pos_ = 0;
};

}  // namespace tsdb
