/*
 * Turns points into one compact byte string and back, keeping whichever of two encodings is
 * smaller. Encoding sorts the points, tries the decimal form, then writes the XOR form: a fixed
 * header and one bit stream holding all timestamp codes before the first value code. The stream
 * stores no offset to the values, so decoding and measuring must both walk the timestamps first.
 * Each reader tests for the decimal marker before it reads the header as XOR. Encoder and decoder
 * carry the same running state (previous delta, previous bits, current window) and must change
 * together.
 */
#include "tsdb/src/gorilla.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tsdb/src/bits.h"
#include "tsdb/src/block_codes.h"
#include "tsdb/src/decimal_block.h"

namespace tsdb::gorilla {

namespace {

using block_codes::get_le;
using block_codes::put_le;

// 4 bytes of count, 8 of first timestamp, 8 of first value bits; the first point therefore costs
// nothing in the bit stream.
constexpr size_t kHeader = 20;

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

uint32_t xor_count(std::string_view bytes) {
    if (bytes.size() < kHeader) return 0;
    uint64_t n = get_le(bytes, 0, 4);
    return static_cast<uint32_t>(std::min(n, block_codes::count_cap(bytes.size() - kHeader)));
}

// Reads the n - 1 timestamp codes of an XOR block after its first timestamp.
void read_xor_timestamps(BitReader& r, uint32_t n, int64_t first_ts, std::vector<int64_t>& out) {
    // Pushed whatever `n` is, so callers return early on a count of 0. The sums below are unsigned
    // because damaged codes may overflow, which wraps here but would be undefined for signed
    // integers.
    out.push_back(first_ts);
    uint64_t ts = static_cast<uint64_t>(first_ts);
    uint64_t delta = 0;
    for (uint32_t i = 1; i < n; ++i) {
        delta += static_cast<uint64_t>(block_codes::read_dod(r));
        ts += delta;
        out.push_back(static_cast<int64_t>(ts));
    }
}

}  // namespace

std::string encode_block(std::vector<TimedValue> points) {
    // Stable, so points sharing a timestamp keep their input order.
    std::stable_sort(points.begin(), points.end(),
                     [](const TimedValue& a, const TimedValue& b) { return a.ts < b.ts; });
    // Must run before `points` is moved into the XOR encoder. On equal sizes the XOR form wins.
    auto decimal = decimal_block::encode(points);
    std::string plain = encode_xor_block(std::move(points));
    if (decimal && decimal->size() < plain.size()) return std::move(*decimal);
    return plain;
}

std::string encode_xor_block(std::vector<TimedValue> points) {
    std::stable_sort(points.begin(), points.end(),
                     [](const TimedValue& a, const TimedValue& b) { return a.ts < b.ts; });
    std::string out;
    out.reserve(kHeader + points.size() * 2);
    put_le(out, static_cast<uint32_t>(points.size()), 4);
    put_le(out, static_cast<uint64_t>(points.front().ts), 8);
    put_le(out, bits_of(points.front().value), 8);

    BitWriter w;
    uint64_t prev_ts = static_cast<uint64_t>(points.front().ts);
    uint64_t prev_delta = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        uint64_t ts = static_cast<uint64_t>(points[i].ts);
        uint64_t delta = ts - prev_ts;
        // Timestamps 1000, 1010, 1020, 1035 have deltas 10, 10, 15 and give codes 10, 0, 5.
        block_codes::write_dod(w, static_cast<int64_t>(delta - prev_delta));
        prev_delta = delta;
        prev_ts = ts;
    }
    uint64_t prev = bits_of(points.front().value);
    bool window = false;
    int win_lead = 0;
    int win_trail = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        uint64_t cur = bits_of(points[i].value);
        uint64_t x = cur ^ prev;
        prev = cur;
        // Compares bits, so a repeated NaN counts as equal while 0.0 and -0.0 differ. Zero must
        // leave here: it has no set bit, and the length below would be negative.
        if (x == 0) {
            w.write_bit(false);
            continue;
        }
        w.write_bit(true);
        // Capped at 31 to fit the 5-bit field; any further leading zeros travel in the payload.
        int lead = std::min(std::countl_zero(x), 31);
        int trail = std::countr_zero(x);
        // The old window is reused whenever it covers all set bits, even if it is wider than
        // needed.
        if (window && lead >= win_lead && trail >= win_trail) {
            w.write_bit(false);
            w.write_bits(x >> win_trail, 64 - win_lead - win_trail);
        } else {
            w.write_bit(true);
            // From 1 to 64, hence stored less one in 6 bits. Going from 1.0 to 2.0, x is
            // 0x7FF0000000000000: lead 1, trail 52, len 11, so 24 bits in all. Going back to 1.0
            // reuses the window and takes 13.
            int len = 64 - lead - trail;
            w.write_bits(static_cast<uint64_t>(lead), 5);
            w.write_bits(static_cast<uint64_t>(len - 1), 6);
            w.write_bits(x >> trail, len);
            window = true;
            win_lead = lead;
            win_trail = trail;
        }
    }
    w.finish_into(out);
    return out;
}

uint32_t decoded_count(std::string_view bytes) {
    if (decimal_block::has_marker(bytes)) return decimal_block::decoded_count(bytes);
    return xor_count(bytes);
}

Decoded decode_block(std::string_view bytes) {
    if (decimal_block::has_marker(bytes)) return decimal_block::decode(bytes);
    Decoded out;
    uint32_t n = xor_count(bytes);
    if (n == 0) return out;
    out.ts.reserve(n);
    out.values.reserve(n);
    int64_t first_ts = static_cast<int64_t>(get_le(bytes, 4, 8));
    uint64_t first_bits = get_le(bytes, 12, 8);
    BitReader r(bytes.substr(kHeader));
    read_xor_timestamps(r, n, first_ts, out.ts);

    uint64_t prev = first_bits;
    out.values.push_back(std::bit_cast<double>(prev));
    int lead = 0;
    int trail = 0;
    for (uint32_t i = 1; i < n; ++i) {
        bool control = false;
        // A failed read acts like a 0 bit, so the previous value repeats once the stream has
        // ended.
        if (r.read_bit(control) && control) {
            bool fresh = false;
            r.read_bit(fresh);
            if (!fresh) {
                int len = 64 - lead - trail;
                if (len > 0) prev ^= block_codes::read_field(r, len) << trail;
            } else {
                bool complete_lead = true;
                bool complete_len = true;
                uint64_t l = r.read_bits(5, complete_lead);
                uint64_t m = r.read_bits(6, complete_len);
                if (complete_lead && complete_len) {
                    int len = static_cast<int>(m) + 1;
                    int t = 64 - len - static_cast<int>(l);
                    // Damaged input can claim lead 31 with length 64, making `t` -31. Such a code
                    // leaves the value and the window as they were, avoiding a negative shift.
                    if (t >= 0) {
                        lead = static_cast<int>(l);
                        trail = t;
                        uint64_t payload = block_codes::read_field(r, len);
                        prev ^= (len == 64 ? payload : payload << trail);
                    }
                }
            }
        }
        // Runs on every pass, whatever the code held, so `values` ends up as long as `ts`.
        out.values.push_back(std::bit_cast<double>(prev));
    }
    return out;
}

BlockParts block_parts(std::string_view bytes) {
    if (decimal_block::has_marker(bytes)) return decimal_block::parts(bytes);
    BlockParts p;
    uint32_t n = xor_count(bytes);
    if (n == 0) return p;
    p.header_bytes = kHeader;
    BitReader r(bytes.substr(kHeader));
    std::vector<int64_t> ts;
    // Only the reader's final position matters, so 0 serves as the first timestamp.
    read_xor_timestamps(r, n, 0, ts);
    p.timestamp_bits = r.position();
    p.value_bits = static_cast<uint64_t>(bytes.size() - kHeader) * 8 - p.timestamp_bits;
    return p;
}

}  // namespace tsdb::gorilla
