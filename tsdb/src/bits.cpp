/*
 * Packs bits into bytes and reads them back, most significant bit first. The writer gathers bits
 * in one partial byte and moves it to its buffer when full. The reader loads eight bytes around
 * its position and shifts out what it needs.
 */
#include "tsdb/src/bits.h"

#include <algorithm>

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
    // As many bits at a time as the current byte has room for.
    while (n > 0) {
        // With 5 bits pending and n = 10, the first round takes 3 bits and the second takes 7.
        int take = std::min(8 - count_, n);
        auto chunk = static_cast<uint8_t>((value >> (n - take)) & ((1u << take) - 1));
        current_ = static_cast<uint8_t>((current_ << take) | chunk);
        count_ += take;
        n -= take;
        if (count_ == 8) {
            bytes_.push_back(static_cast<char>(current_));
            current_ = 0;
            count_ = 0;
        }
    }
}

void BitWriter::finish_into(std::string& out) {
    if (count_ != 0) {
        // Pending bits sit at the low end, so 3 of them are shifted up by 5 and zeros fill the
        // rest.
        bytes_.push_back(static_cast<char>(current_ << (8 - count_)));
        current_ = 0;
        count_ = 0;
    }
    out.append(bytes_);
    bytes_.clear();
}

uint64_t BitReader::window(uint64_t pos) const {
    size_t byte = static_cast<size_t>(pos >> 3);
    uint64_t w = 0;
    if (byte + 8 <= data_.size()) {
        for (int i = 0; i < 8; ++i) w = (w << 8) | static_cast<uint8_t>(data_[byte + i]);
    } else {
        for (size_t i = 0; i < 8; ++i)
            w = (w << 8) | (byte + i < data_.size() ? static_cast<uint8_t>(data_[byte + i]) : 0u);
    }
    // Dropping the bits before pos costs at most 7 of the 64.
    return w << (pos & 7);
}

bool BitReader::read_bit(bool& bit) {
    if (pos_ >= total_) return false;
    bit = ((static_cast<uint8_t>(data_[pos_ >> 3]) >> (7 - (pos_ & 7))) & 1) != 0;
    ++pos_;
    return true;
}

uint64_t BitReader::read_bits(int n, bool& complete) {
    complete = true;
    // Without this return the shift below would be by 64, which is undefined.
    if (n == 0) return 0;
    if (pos_ + static_cast<uint64_t>(n) > total_) {
        complete = false;
        pos_ = total_;
        return 0;
    }
    uint64_t v;
    if (n <= 56) {
        v = window(pos_) >> (64 - n);
    } else {
        // Two reads: a window holds at least 57 valid bits.
        uint64_t hi = window(pos_) >> 32;
        // For n = 64 both halves are 32 bits. For n = 57 this one supplies the last 25.
        uint64_t lo = window(pos_ + 32) >> (64 - (n - 32));
        v = (hi << (n - 32)) | lo;
    }
    pos_ += static_cast<uint64_t>(n);
    return v;
}

}  // namespace tsdb
