/*
 * Hashes elements to a register and a rank, keeps the highest rank per register, and turns the
 * registers into a cardinality estimate. Text enters through decode, histogram_of_value or
 * add_elements, which check it first and report malformed input instead of repairing it. A count
 * goes from text to histogram to estimate, while an add edits dense text in place or decodes,
 * updates and re-encodes sparse text. There is no shared state; both text forms must agree on
 * register order and on the rank range 0 to 51.
 */
#include "server/src/tavmem/hll.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavri::hll {

namespace {

// Must stay the exact inverse of digit(): position n here is the character digit() maps to n.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

bool has_header(std::string_view t) { return t.size() >= 5 && t.substr(0, 4) == "HYLL" && (t[4] == 'd' || t[4] == 's'); }

// Accepts one spelling per register set: indexes strictly ascend and rank 0 is refused.
// histogram_of_value needs this to count entries as distinct non-zero registers, and add_elements
// needs the order for its binary search. A bare header gives an empty list, which is a valid empty
// sketch.
std::optional<std::vector<std::pair<uint16_t, uint8_t>>> decode_sparse(std::string_view t) {
    std::string_view body = t.substr(5);
    if (body.size() % 4 != 0) return std::nullopt;
    std::vector<std::pair<uint16_t, uint8_t>> out;
    out.reserve(body.size() / 4);
    int last = -1;
    for (size_t i = 0; i < body.size(); i += 4) {
        int d0 = digit(body[i]), d1 = digit(body[i + 1]), d2 = digit(body[i + 2]);
        char rc = body[i + 3];
        if (d0 < 0 || d1 < 0 || d2 < 0) return std::nullopt;
        // These letters are digits 1 to 51, the ranks a set register can hold.
        if (!((rc >= 'B' && rc <= 'Z') || (rc >= 'a' && rc <= 'z'))) return std::nullopt;
        // Three digits reach 18 bits, so the range check below is needed: "D__" gives 3*4096 +
        // 63*64 + 63 = 16383, the last register, while "EAA" gives 16384 and is refused.
        int index = (d0 << 12) | (d1 << 6) | d2;
        if (index >= static_cast<int>(kRegisters) || index <= last) return std::nullopt;
        last = index;
        out.emplace_back(static_cast<uint16_t>(index), static_cast<uint8_t>(digit(rc)));
    }
    return out;
}

bool dense_valid(std::string_view t) {
    if (t.size() != kDenseSize) return false;
    // '0' to 'c' are 52 consecutive character codes, one for each rank 0 to 51.
    for (size_t i = 5; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > 'c') return false;
    return true;
}

// Sums a series until adding a term no longer changes the double, so precision ends the loop and
// no tolerance is needed. sigma stops the same way.
double tau(double x) {
    if (x == 0 || x == 1) return 0;
    double y = 1, t = 1 - x;
    for (;;) {
        x = std::sqrt(x);
        y /= 2;
        double tn = t - (1 - x) * (1 - x) * y;
        if (tn == t) break;
        t = tn;
    }
    return t / 3;
}

double sigma(double x) {
    if (x == 1) return INFINITY;
    double y = 1, s = x;
    for (;;) {
        x *= x;
        double sn = s + x * y;
        y += y;
        if (sn == s) break;
        s = sn;
    }
    return s;
}

}  // namespace

uint64_t murmurhash64a(std::string_view data, uint64_t seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = seed ^ (data.size() * m);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size(), blocks = n / 8;
    for (size_t b = 0; b < blocks; ++b) {
        uint64_t k;
        std::memcpy(&k, p + b * 8, 8);  // little-endian host
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    size_t rest = n & 7;
    if (rest) {
        const unsigned char* tail = p + blocks * 8;
        // Places the tail's first byte lowest, matching the byte order of the full-block loads.
        for (size_t i = 0; i < rest; ++i) h ^= static_cast<uint64_t>(tail[i]) << (8 * i);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::pair<uint16_t, uint8_t> index_and_rank(std::string_view element) {
    uint64_t h = murmurhash64a(element, 0xadc83b19ULL);
    uint16_t index = static_cast<uint16_t>(h & (kRegisters - 1));
    // The low 14 bits chose the register, leaving 50 for the rank. The guard bit at position 50
    // keeps the value non-zero, as __builtin_ctzll is undefined for 0, and caps the rank at 51.
    uint64_t rest = (h >> 14) | (1ULL << 50);
    return {index, static_cast<uint8_t>(1 + __builtin_ctzll(rest))};
}

// Entries must come in ascending index order with ranks 1 to 51, or decode_sparse will refuse the
// result.
std::string encode_sparse(const std::vector<std::pair<uint16_t, uint8_t>>& entries) {
    std::string out = "HYLLs";
    out.reserve(5 + 4 * entries.size());
    for (auto [i, v] : entries) {
        out += kAlphabet[(i >> 12) & 63];
        out += kAlphabet[(i >> 6) & 63];
        out += kAlphabet[i & 63];
        out += kAlphabet[v & 63];
    }
    return out;
}

std::string encode_dense(const Registers& regs) {
    std::string out = "HYLLd";
    out.reserve(kDenseSize);
    for (uint8_t v : regs) out += static_cast<char>('0' + v);
    return out;
}

std::string encode_best(const Registers& regs) {
    std::vector<std::pair<uint16_t, uint8_t>> entries;
    for (size_t i = 0; i < kRegisters; ++i)
        if (regs[i]) entries.emplace_back(static_cast<uint16_t>(i), regs[i]);
    return entries.size() > kSparseMax ? encode_dense(regs) : encode_sparse(entries);
}

std::optional<Registers> decode(std::string_view t) {
    if (!has_header(t)) return std::nullopt;
    Registers regs{};
    if (t[4] == 'd') {
        if (!dense_valid(t)) return std::nullopt;
        for (size_t i = 0; i < kRegisters; ++i) regs[i] = static_cast<uint8_t>(t[5 + i] - '0');
        return regs;
    }
    auto entries = decode_sparse(t);
    if (!entries) return std::nullopt;
    for (auto [i, v] : *entries) regs[i] = v;
    return regs;
}

Histogram histogram_of(const Registers& regs) {
    Histogram c{};
    // Ranks must be at most 51, since they index the 52 buckets unchecked.
    for (uint8_t v : regs) ++c[v];
    return c;
}

std::optional<Histogram> histogram_of_value(std::string_view t) {
    if (!has_header(t)) return std::nullopt;
    Histogram c{};
    if (t[4] == 'd') {
        if (!dense_valid(t)) return std::nullopt;
        for (size_t i = 5; i < t.size(); ++i) ++c[static_cast<size_t>(t[i] - '0')];
        return c;
    }
    auto entries = decode_sparse(t);
    if (!entries) return std::nullopt;
    for (auto [i, v] : *entries) ++c[v];
    // Sparse text omits zero registers, so their count is what the entries leave over.
    c[0] = static_cast<uint32_t>(kRegisters - entries->size());
    return c;
}

uint64_t estimate(const Histogram& c) {
    const double m = static_cast<double>(kRegisters);
    // c[51] counts registers at the top rank; with none, tau(1) adds 0.
    double z = m * tau((m - c[51]) / m);
    // Halving on every step from 50 down weights bucket k by 2^-k.
    for (int k = 50; k >= 1; --k) z = (z + c[static_cast<size_t>(k)]) * 0.5;
    z += m * sigma(c[0] / m);
    double e = 193635250.58498377 / z;
    // An empty sketch ends here: c[0] is 16384, sigma(1) is infinite, and e becomes 0.
    if (std::isnan(e) || e <= 0) return 0;
    // Converting a double beyond the uint64_t range is undefined, so large and infinite results
    // are clamped first.
    if (e >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(std::round(e));
}

AddOutcome add_elements(std::string& text, const std::vector<std::string_view>& elements) {
    if (!has_header(text)) return AddOutcome::Invalid;
    if (text[4] == 'd') {
        if (text.size() != kDenseSize) return AddOutcome::Invalid;
        std::vector<std::pair<uint16_t, uint8_t>> pairs;
        pairs.reserve(elements.size());
        for (auto e : elements) pairs.push_back(index_and_rank(e));
        // Checks every register to be touched before writing any, so an Invalid result leaves the
        // text unmodified. Only those registers are read, which keeps the cost tied to the number
        // of elements.
        for (auto [i, r] : pairs) {
            char ch = text[5 + i];
            if (ch < '0' || ch > 'c') return AddOutcome::Invalid;
        }
        bool changed = false;
        for (auto [i, r] : pairs) {
            char want = static_cast<char>('0' + r);
            // Characters sort in rank order, so they compare directly without decoding.
            if (text[5 + i] < want) {
                text[5 + i] = want;
                changed = true;
            }
        }
        return changed ? AddOutcome::Changed : AddOutcome::Unchanged;
    }
    auto entries = decode_sparse(text);
    if (!entries) return AddOutcome::Invalid;
    bool changed = false;
    for (auto e : elements) {
        auto [i, r] = index_and_rank(e);
        // Inserting at the lower bound keeps entries sorted and unique, also when elements repeat
        // or share a register.
        auto it = std::lower_bound(entries->begin(), entries->end(), i,
                                   [](const auto& p, uint16_t idx) { return p.first < idx; });
        if (it != entries->end() && it->first == i) {
            if (r > it->second) {
                it->second = r;
                changed = true;
            }
        } else {
            entries->insert(it, {i, r});
            changed = true;
        }
    }
    if (!changed) return AddOutcome::Unchanged;
    // The limit is tested once after all inserts, so the list may pass 750 during the loop. 750
    // entries take 5 + 4*750 = 3005 bytes, against 16389 for dense.
    if (entries->size() > kSparseMax) {
        Registers regs{};
        for (auto [i, v] : *entries) regs[i] = v;
        text = encode_dense(regs);
    } else {
        text = encode_sparse(*entries);
    }
    return AddOutcome::Changed;
}

}  // namespace tavri::hll
