#include "tsdb/src/gorilla.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tsdb/src/bits.h"

namespace tsdb::gorilla {

namespace {

constexpr size_t kHeader = 20;

uint64_t zigzag(int64_t d) {
    return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}

int64_t unzigzag(uint64_t m) { return static_cast<int64_t>((m >> 1) ^ (~(m & 1) + 1)); }

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

void put_le(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_le(std::string_view in, size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return v;
}

void write_timestamp(BitWriter& w, int64_t dod) {
    if (dod == 0) {
        w.write_bit(false);
    } else if (dod >= -64 && dod <= 63) {
        w.write_bits(0b10, 2);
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

// A field read completely, or 0 when the stream ended inside it.
uint64_t read_field(BitReader& r, int n) {
    bool complete = true;
    uint64_t v = r.read_bits(n, complete);
    return complete ? v : 0;
}

}  // namespace

std::string encode_block(std::vector<TimedValue> points) {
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
        write_timestamp(w, static_cast<int64_t>(delta - prev_delta));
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
        if (x == 0) {
            w.write_bit(false);
            continue;
        }
        w.write_bit(true);
        int lead = std::min(std::countl_zero(x), 31);
        int trail = std::countr_zero(x);
        if (window && lead >= win_lead && trail >= win_trail) {
            w.write_bit(false);
            w.write_bits(x >> win_trail, 64 - win_lead - win_trail);
        } else {
            w.write_bit(true);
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
    if (bytes.size() < kHeader) return 0;
    uint64_t n = get_le(bytes, 0, 4);
    uint64_t stream_bits = static_cast<uint64_t>(bytes.size() - kHeader) * 8;
    uint64_t cap = 1 + std::max<uint64_t>(stream_bits, 65536);
    return static_cast<uint32_t>(std::min(n, cap));
}

Decoded decode_block(std::string_view bytes) {
    Decoded out;
    uint32_t n = decoded_count(bytes);
    if (n == 0) return out;
    out.ts.reserve(n);
    out.values.reserve(n);
    int64_t first_ts = static_cast<int64_t>(get_le(bytes, 4, 8));
    uint64_t first_bits = get_le(bytes, 12, 8);
    BitReader r(bytes.substr(kHeader));

    out.ts.push_back(first_ts);
    uint64_t ts = static_cast<uint64_t>(first_ts);
    uint64_t delta = 0;
    for (uint32_t i = 1; i < n; ++i) {
        int ones = 0;
        bool bit = false;
        while (ones < 4 && r.read_bit(bit) && bit) ++ones;
        int64_t dod = 0;
        switch (ones) {
            case 0: break;
            case 1: dod = unzigzag(read_field(r, 7)); break;
            case 2: dod = unzigzag(read_field(r, 9)); break;
            case 3: dod = unzigzag(read_field(r, 12)); break;
            default: dod = static_cast<int64_t>(read_field(r, 64)); break;
        }
        delta += static_cast<uint64_t>(dod);
        ts += delta;
        out.ts.push_back(static_cast<int64_t>(ts));
    }

    uint64_t prev = first_bits;
    out.values.push_back(std::bit_cast<double>(prev));
    int lead = 0;
    int trail = 0;
    for (uint32_t i = 1; i < n; ++i) {
        bool control = false;
        if (r.read_bit(control) && control) {
            bool fresh = false;
            r.read_bit(fresh);
            if (!fresh) {
                int len = 64 - lead - trail;
                if (len > 0) prev ^= read_field(r, len) << trail;
            } else {
                bool complete_lead = true;
                bool complete_len = true;
                uint64_t l = r.read_bits(5, complete_lead);
                uint64_t m = r.read_bits(6, complete_len);
                if (complete_lead && complete_len) {
                    int len = static_cast<int>(m) + 1;
                    int t = 64 - len - static_cast<int>(l);
                    if (t >= 0) {
                        lead = static_cast<int>(l);
                        trail = t;
                        uint64_t payload = read_field(r, len);
                        prev ^= (len == 64 ? payload : payload << trail);
                    }
                }
            }
        }
        out.values.push_back(std::bit_cast<double>(prev));
    }
    return out;
}

}  // namespace tsdb::gorilla
