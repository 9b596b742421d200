/*
 * Stores a block of doubles as integers over one shared power of ten, and declines with nullopt
 * when a value has no exact form of that kind. Encoding finds the scale, turns values into
 * mantissas, picks the cheapest way to code their differences, then writes a fixed header followed
 * by timestamp codes and value codes. Decoding reads the two parts in the same order, because the
 * value codes start at whatever bit the timestamps end on. Damaged header fields are clamped and
 * missing codes read as zero, so a readable header always yields its capped number of points.
 */
#include "tsdb/src/decimal_block.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tsdb/src/bits.h"
#include "tsdb/src/block_codes.h"

namespace tsdb::decimal_block {

namespace {

using block_codes::get_le;
using block_codes::put_le;

constexpr uint8_t kForm = 1;
// The largest scale the encoder tries, which is also the last index of kPow10Int.
constexpr int kMaxScale = 15;
// The number of leading ones at which a value code changes to a raw 64-bit number.
constexpr int kEscape = 32;
// Powers of ten a double holds exactly; a damaged scale byte is clamped into the table.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int64_t kPow10Int[] = {1,
                                 10,
                                 100,
                                 1000,
                                 10000,
                                 100000,
                                 1000000,
                                 10000000,
                                 100000000,
                                 1000000000,
                                 10000000000,
                                 100000000000,
                                 1000000000000,
                                 10000000000000,
                                 100000000000000,
                                 1000000000000000};
// Integers up to 2^53 convert to a double exactly.
constexpr int64_t kExact = int64_t{1} << 53;

// The encoder tests its mantissas with this same division, so the decoder gets back the very
// double that was checked. The scale must be an index into kPow10.
double scaled_value(int64_t m, int scale) { return static_cast<double>(m) / kPow10[scale]; }

// Unlike ==, this tells +0.0 from -0.0.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

struct Scaled {
    int scale = 0;
    int64_t m = 0;
};

// The smallest scale at which `v` is m / 10^scale exactly. -0.0 has no such form (0 / p is +0.0).
std::optional<Scaled> smallest_scale(double v) {
    if (!std::isfinite(v) || (v == 0 && std::signbit(v))) return std::nullopt;
    for (int s = 0; s <= kMaxScale; ++s) {
        // For 2.5, scale 0 gives mantissa 2, which does not divide back to 2.5. Scale 1 gives 25,
        // and 25 / 10 matches.
        double x = v * kPow10[s];
        // Larger scales only make x bigger, so there is no point in going on. An x that overflowed
        // to infinity also ends here.
        if (!(std::fabs(x) <= static_cast<double>(kExact))) return std::nullopt;
        auto m = static_cast<int64_t>(std::nearbyint(x));
        if (same_bits(scaled_value(m, s), v)) return Scaled{s, m};
    }
    return std::nullopt;
}

// Bits the Rice codes of `zs` take with parameter k.
uint64_t rice_cost(const std::vector<uint64_t>& zs, int k) {
    uint64_t bits = 0;
    for (uint64_t z : zs) {
        uint64_t q = z >> k;
        // Has to agree with write_rice, since the parameter is chosen by this count. For z = 14
        // and k = 2, q is 3 and the code takes 3 + 1 + 2 = 6 bits.
        bits += q < kEscape ? q + 1 + static_cast<uint64_t>(k) : kEscape + 64;
    }
    return bits;
}

void write_rice(BitWriter& w, uint64_t z, int k) {
    uint64_t q = z >> k;
    // A large quotient is replaced by 32 ones and the whole of z, with no closing zero, so no code
    // is longer than 96 bits.
    if (q >= kEscape) {
        w.write_bits((uint64_t{1} << kEscape) - 1, kEscape);
        w.write_bits(z, 64);
        return;
    }
    // z = 14 with k = 2 is written as 111, then 0, then the low bits 10.
    w.write_bits((uint64_t{1} << q) - 1, static_cast<int>(q));
    w.write_bit(false);
    if (k > 0) w.write_bits(z & ((uint64_t{1} << k) - 1), k);
}

// A code the stream ends inside counts as 0.
uint64_t read_rice(BitReader& r, int k) {
    int q = 0;
    bool bit = true;
    while (q < kEscape) {
        if (!r.read_bit(bit)) return 0;
        if (!bit) break;
        ++q;
    }
    // After 32 ones the reader must not look for a zero, because the raw number follows at once.
    if (q == kEscape) return block_codes::read_field(r, 64);
    bool complete = true;
    uint64_t low = r.read_bits(k, complete);
    return complete ? (static_cast<uint64_t>(q) << k) | low : 0;
}

// Residuals of the mantissas for a value order (1: deltas, 2: deltas of deltas), zigzagged, in
// wrapping arithmetic.
std::vector<uint64_t> residuals(const std::vector<int64_t>& ms, int order) {
    std::vector<uint64_t> zs;
    zs.reserve(ms.size());
    // Starting at zero makes the first order-2 residual the full first delta. Mantissas 10, 13, 16
    // give 3, 3 in order 1 and 3, 0 in order 2, before zigzag.
    uint64_t prev_delta = 0;
    for (size_t i = 1; i < ms.size(); ++i) {
        uint64_t delta = static_cast<uint64_t>(ms[i]) - static_cast<uint64_t>(ms[i - 1]);
        uint64_t r = order == 1 ? delta : delta - prev_delta;
        prev_delta = delta;
        zs.push_back(block_codes::zigzag(static_cast<int64_t>(r)));
    }
    return zs;
}

// The header after read_header has limited its fields, so scale can index kPow10 and k can be used
// as a shift count.
struct Header {
    uint32_t n = 0;
    int64_t first_ts = 0;
    uint8_t ts_mode = 0;
    int scale = 0;
    int order = 1;
    int k = 0;
    int64_t first_m = 0;
};

std::optional<Header> read_header(std::string_view bytes) {
    if (bytes.size() < kHeader || !has_marker(bytes) || static_cast<uint8_t>(bytes[4]) != kForm)
        return std::nullopt;
    Header h;
    uint64_t n = get_le(bytes, 5, 4);
    // The decoder reserves memory for n points, so the count is capped by the stream size before
    // use.
    h.n = static_cast<uint32_t>(std::min(n, block_codes::count_cap(bytes.size() - kHeader)));
    h.first_ts = static_cast<int64_t>(get_le(bytes, 9, 8));
    h.ts_mode = static_cast<uint8_t>(bytes[17]);
    h.scale =
        std::min(static_cast<int>(static_cast<uint8_t>(bytes[18])), static_cast<int>(std::size(kPow10)) - 1);
    // A byte other than 2 is read as order 1.
    h.order = static_cast<uint8_t>(bytes[19]) == 2 ? 2 : 1;
    // A shift of a 64-bit number by 64 or more would be undefined.
    h.k = std::min(static_cast<int>(static_cast<uint8_t>(bytes[20])), 63);
    h.first_m = static_cast<int64_t>(get_le(bytes, 21, 8));
    return h;
}

// Reads the timestamps of a header into `out`; the reader stands after them.
void read_timestamps(BitReader& r, const Header& h, std::vector<int64_t>& out) {
    out.push_back(h.first_ts);
    uint64_t ts = static_cast<uint64_t>(h.first_ts);
    uint64_t delta = 0;
    bool regular = h.ts_mode == 1;
    // In regular mode one code holds the step for the whole block. A single point has no step, and
    // no code is read for it.
    if (regular && h.n > 1) delta = static_cast<uint64_t>(block_codes::read_dod(r));
    for (uint32_t i = 1; i < h.n; ++i) {
        if (!regular) delta += static_cast<uint64_t>(block_codes::read_dod(r));
        // Unsigned sums wrap, so extreme or damaged timestamps cause no signed overflow.
        ts += delta;
        out.push_back(static_cast<int64_t>(ts));
    }
}

}  // namespace

// Four zero bytes are the marker, and the size test also makes sure that the form byte behind them
// can be read.
bool has_marker(std::string_view bytes) { return bytes.size() >= 5 && get_le(bytes, 0, 4) == 0; }

std::optional<std::string> encode(const std::vector<gorilla::TimedValue>& sorted) {
    if (sorted.empty()) return std::nullopt;
    // One scale for the block: the largest any value needs; smaller-scale mantissas are widened
    // exactly, and m / 10^scale is then the same correctly rounded double.
    std::vector<Scaled> each;
    each.reserve(sorted.size());
    int scale = 0;
    for (const auto& p : sorted) {
        auto s = smallest_scale(p.value);
        if (!s) return std::nullopt;
        scale = std::max(scale, s->scale);
        each.push_back(*s);
    }
    std::vector<int64_t> ms;
    ms.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        // For 2.5 and 3 the block scale is 1. The mantissa 25 keeps its value with f = 1, and 3
        // becomes 30 with f = 10.
        int64_t f = kPow10Int[scale - each[i].scale];
        int64_t m = each[i].m;
        // Dividing the limit instead of multiplying m tests the range before the product could
        // overflow.
        if (m > kExact / f || m < -kExact / f) return std::nullopt;
        m *= f;
        if (!same_bits(scaled_value(m, scale), sorted[i].value)) return std::nullopt;
        ms.push_back(m);
    }

    // Two points are always regular, since there is no second step to differ. Steps are compared
    // as unsigned differences, which wrap without undefined behaviour.
    bool regular = sorted.size() > 1;
    for (size_t i = 2; i < sorted.size() && regular; ++i)
        regular = static_cast<uint64_t>(sorted[i].ts) - static_cast<uint64_t>(sorted[i - 1].ts) ==
                  static_cast<uint64_t>(sorted[1].ts) - static_cast<uint64_t>(sorted[0].ts);

    int best_order = 1;
    int best_k = 0;
    uint64_t best_bits = UINT64_MAX;
    std::vector<uint64_t> best_zs;
    for (int order = 1; order <= 2; ++order) {
        auto zs = residuals(ms, order);
        // The best Rice parameter lies near log2 of the mean residual; a few around it are tried.
        long double sum = 0;
        for (uint64_t z : zs) sum += static_cast<long double>(z);
        double mean = zs.empty() ? 0 : static_cast<double>(sum / static_cast<long double>(zs.size()));
        // A mean below 1 would give a negative or infinite logarithm, so the centre is set to 0.
        int centre = mean < 1 ? 0 : static_cast<int>(std::log2(mean));
        for (int k = std::max(0, centre - 3); k <= std::min(63, centre + 3); ++k) {
            uint64_t bits = rice_cost(zs, k);
            // The strict comparison keeps the earlier choice on a tie, so order 1 and the smaller
            // k win.
            if (bits < best_bits) {
                best_bits = bits;
                best_order = order;
                best_k = k;
            }
        }
        // The residuals are kept only if this order holds the best cost so far, so best_zs always
        // matches best_order. A single value has no residuals and costs 0 bits with order 1 and k
        // = 0.
        if (best_order == order) best_zs = std::move(zs);
    }

    std::string out;
    // From here on the fields must follow the offsets read_header uses: marker 0, form 4, count 5,
    // first timestamp 9, mode 17, scale 18, order 19, k 20 and first mantissa 21.
    put_le(out, 0, 4);
    out.push_back(static_cast<char>(kForm));
    put_le(out, static_cast<uint32_t>(sorted.size()), 4);
    put_le(out, static_cast<uint64_t>(sorted.front().ts), 8);
    out.push_back(regular ? 1 : 0);
    out.push_back(static_cast<char>(scale));
    out.push_back(static_cast<char>(best_order));
    out.push_back(static_cast<char>(best_k));
    put_le(out, static_cast<uint64_t>(ms.front()), 8);

    BitWriter w;
    if (regular) {
        block_codes::write_dod(w, static_cast<int64_t>(static_cast<uint64_t>(sorted[1].ts) -
                                                       static_cast<uint64_t>(sorted[0].ts)));
    } else {
        // Timestamps 10, 20, 35 have steps 10 and 15, so the codes written are 10 and 5.
        uint64_t prev_delta = 0;
        for (size_t i = 1; i < sorted.size(); ++i) {
            uint64_t delta = static_cast<uint64_t>(sorted[i].ts) - static_cast<uint64_t>(sorted[i - 1].ts);
            block_codes::write_dod(w, static_cast<int64_t>(delta - prev_delta));
            prev_delta = delta;
        }
    }
    // The first mantissa is already in the header, so there is one code less than there are
    // points.
    for (uint64_t z : best_zs) write_rice(w, z, best_k);
    w.finish_into(out);
    return out;
}

// Reads just the header, and returns the same capped count that decode produces, or 0 if the
// header is not accepted.
uint32_t decoded_count(std::string_view bytes) {
    auto h = read_header(bytes);
    return h ? h->n : 0;
}

gorilla::Decoded decode(std::string_view bytes) {
    gorilla::Decoded out;
    auto h = read_header(bytes);
    if (!h || h->n == 0) return out;
    out.ts.reserve(h->n);
    out.values.reserve(h->n);
    BitReader r(bytes.substr(kHeader));
    read_timestamps(r, *h, out.ts);
    // Kept unsigned so that sums over damaged residuals wrap instead of overflowing.
    uint64_t m = static_cast<uint64_t>(h->first_m);
    uint64_t delta = 0;
    out.values.push_back(scaled_value(h->first_m, h->scale));
    for (uint32_t i = 1; i < h->n; ++i) {
        // Once the stream has run out the residuals are 0: order 1 then repeats the last mantissa,
        // and order 2 goes on with the last delta.
        uint64_t res = static_cast<uint64_t>(block_codes::unzigzag(read_rice(r, h->k)));
        // In order 2, residuals 3 and 0 after a first mantissa of 10 give deltas 3 and 3, hence 13
        // and 16.
        delta = h->order == 1 ? res : delta + res;
        m += delta;
        out.values.push_back(scaled_value(static_cast<int64_t>(m), h->scale));
    }
    return out;
}

gorilla::BlockParts parts(std::string_view bytes) {
    gorilla::BlockParts p;
    auto h = read_header(bytes);
    if (!h) return p;
    p.header_bytes = kHeader;
    BitReader r(bytes.substr(kHeader));
    std::vector<int64_t> ts;
    // The header does not store where the value codes begin, so the timestamps have to be decoded
    // to find out.
    read_timestamps(r, *h, ts);
    p.timestamp_bits = r.position();
    // All that is left counts as value bits, including the zero bits that fill the last byte.
    p.value_bits = static_cast<uint64_t>(bytes.size() - kHeader) * 8 - p.timestamp_bits;
    return p;
}

}  // namespace tsdb::decimal_block
