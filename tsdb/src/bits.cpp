#include "tsdb/src/bits.h"

namespace tsdb {

void BitWriter::write_bit(bool bit) {
    current_ = static_cast<uint8_t>((current_ << 1) | (bit ? 1 : 0));
    if (++count_ == 8) {
        bytes_.push_back(static_cast<char>(current_));
        current_ = 0;
        count_ = 0;
    }
}

void BitWriter::write_bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) write_bit(((value >> i) & 1) != 0);
}

void BitWriter::finish_into(std::string& out) {
    if (count_ != 0) {
        bytes_.push_back(static_cast<char>(current_ << (8 - count_)));
        current_ = 0;
        count_ = 0;
    }
    out.append(bytes_);
    bytes_.clear();
}

bool BitReader::read_bit(bool& bit) {
    if (byte_ >= data_.size()) return false;
    bit = ((static_cast<uint8_t>(data_[byte_]) >> (7 - bit_)) & 1) != 0;
    if (++bit_ == 8) {
        bit_ = 0;
        ++byte_;
    }
    return true;
}

uint64_t BitReader::read_bits(int n, bool& complete) {
    // Up to eight bits per step: the rest of the current byte or what is still wanted.
    uint64_t v = 0;
    complete = true;
    while (n > 0) {
        if (byte_ >= data_.size()) {
            complete = false;
            return 0;
        }
        int avail = 8 - bit_;
        int take = n < avail ? n : avail;
        unsigned cur = static_cast<uint8_t>(data_[byte_]);
        uint64_t bits = (cur >> (avail - take)) & ((1u << take) - 1);
        v = (v << take) | bits;
        bit_ += take;
        n -= take;
        if (bit_ == 8) {
            bit_ = 0;
            ++byte_;
        }
    }
    return v;
}

}  // namespace tsdb
