#include "tsdb/src/decimal_block.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace tsdb {
namespace {

using gorilla::TimedValue;

std::vector<TimedValue> at_10s(const std::vector<double>& values) {
    std::vector<TimedValue> pts;
    for (size_t i = 0; i < values.size(); ++i)
        pts.push_back({1700000000000 + static_cast<int64_t>(i) * 10000, values[i]});
    return pts;
}

std::vector<double> walk_2dp(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> v;
    double x = 100;
    for (size_t i = 0; i < n; ++i) {
        x = std::round((x + std::normal_distribution<double>(0, 1)(rng)) * 100) / 100;
        v.push_back(x);
    }
    return v;
}

// Decodes `block` and compares with `pts` (sorted stably by timestamp) bit for bit.
void expect_points(std::string_view block, std::vector<TimedValue> pts, const std::string& what) {
    std::stable_sort(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.ts < b.ts; });
    auto d = gorilla::decode_block(block);
    ASSERT_EQ(d.ts.size(), pts.size()) << what;
    ASSERT_EQ(d.values.size(), pts.size()) << what;
    EXPECT_EQ(gorilla::decoded_count(block), pts.size()) << what;
    for (size_t i = 0; i < pts.size(); ++i) {
        ASSERT_EQ(d.ts[i], pts[i].ts) << what << " point " << i;
        ASSERT_EQ(std::bit_cast<uint64_t>(d.values[i]), std::bit_cast<uint64_t>(pts[i].value))
            << what << " point " << i << ": " << pts[i].value << " came back as " << d.values[i];
    }
}

// Every value comes back bit-identical through whatever form the block takes; values without an
// exact scaled form (or whose scaled form is not smaller) keep the XOR form for the whole block.
TEST(DecimalBlock, NastyValuesComeBackBitIdentical) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double two53 = 9007199254740992.0;
    struct Case {
        const char* name;
        std::vector<double> values;
        bool exact;  // a scaled form exists
    } cases[] = {
        {"NaN among decimals", {1.25, nan, 1.5}, false},
        {"NaN payload", {std::bit_cast<double>(0x7ff8000000000abcULL), 2.0}, false},
        {"-0.0", {0.5, -0.0, 0.25}, false},
        {"+0.0 only", {0.0, 0.0, 0.0}, true},
        {"+inf", {1.0, inf}, false},
        {"-inf", {-inf, 1.0}, false},
        {"1e308", {1e308, 1.0}, false},
        {"max double", {1.7976931348623157e308}, false},
        {"denormal", {5e-324, 0.0}, false},
        {"1e-300", {1e-300}, false},
        {"0.1+0.2", {0.1 + 0.2, 0.3}, false},
        {"0.1 and 0.3", {0.1, 0.3, 0.2}, true},
        {"0.07 (x100 is not an integer in binary)", {0.07, 0.7, 7.0}, true},
        {"mixed integers and decimals", {3, 2.5, -3.75, 100, 0.001, -42}, true},
        {"15 decimals", {0.123456789012345, 1.0}, true},
        {"16 decimals", {0.1234567890123456}, false},
        {"2^53 - 1 and its negation", {two53 - 1, -(two53 - 1), two53 - 1}, true},
        {"2^53 alternating sign (widest residuals)", {two53, -two53, two53, -two53}, true},
        {"above 2^53", {two53 + 2}, false},
        {"integer mantissa widened to scale 2", {9.0e13, 0.01}, true},
        {"widening past 2^53", {9.0e15, 0.5}, false},
        {"outlier jump (escape code)", {0.01, 0.02, 8.5e13, 0.03, 0.04}, true},
        {"single point", {12.34}, true},
    };
    for (const auto& c : cases) {
        auto pts = at_10s(c.values);
        auto scaled = decimal_block::encode(pts);
        EXPECT_EQ(scaled.has_value(), c.exact) << c.name;
        if (scaled) expect_points(*scaled, pts, std::string(c.name) + " (scaled form)");
        expect_points(gorilla::encode_block(pts), pts, c.name);
    }
}

// Values as clients send them: decimal text of 0 to 15 places read by strtod. Each block mixes
// scales, so most values are widened to the block's largest scale, and all have a scaled form.
TEST(DecimalBlock, ParsedDecimalsOfEveryScaleComeBackExactly) {
    std::mt19937_64 rng(21);
    for (int block = 0; block < 40; ++block) {
        std::vector<TimedValue> pts;
        int top = block % 16;
        for (int i = 0; i < 256; ++i) {
            int places = static_cast<int>(rng() % (top + 1));
            // Widened to the top scale, the mantissa still has at most 15 digits.
            int64_t limit = 1;
            for (int d = 0; d < 15 - top + places - (block % 3); ++d) limit *= 10;
            int64_t m = static_cast<int64_t>(rng() % static_cast<uint64_t>(limit)) * (rng() % 2 ? 1 : -1);
            std::string text = std::to_string(m);
            bool negative = m < 0;
            std::string digits = negative ? text.substr(1) : text;
            if (places > 0) {
                if (digits.size() <= static_cast<size_t>(places))
                    digits.insert(0, static_cast<size_t>(places) + 1 - digits.size(), '0');
                digits.insert(digits.size() - static_cast<size_t>(places), ".");
            }
            text = (negative ? "-" : "") + digits;
            pts.push_back({i, std::strtod(text.c_str(), nullptr)});
        }
        expect_points(gorilla::encode_block(pts), pts, "block " + std::to_string(block));
        auto scaled = decimal_block::encode(pts);
        ASSERT_TRUE(scaled) << block;
        expect_points(*scaled, pts, "scaled block " + std::to_string(block));
    }
}

TEST(DecimalBlock, IsChosenOnlyWhenSmaller) {
    // One point: the XOR form's 20 bytes beat the scaled header.
    auto one = gorilla::encode_block(at_10s({12.34}));
    EXPECT_EQ(one.size(), 20u);
    EXPECT_FALSE(decimal_block::has_marker(one));

    auto walk = at_10s(walk_2dp(1024, 5));
    auto chosen = gorilla::encode_block(walk);
    auto xor_form = gorilla::encode_xor_block(walk);
    EXPECT_TRUE(decimal_block::has_marker(chosen));
    EXPECT_LT(chosen.size() * 2, xor_form.size()) << chosen.size() << " vs " << xor_form.size();
    expect_points(chosen, walk, "random walk");

    // One NaN puts the whole block back in the XOR form.
    walk[500].value = std::numeric_limits<double>::quiet_NaN();
    auto with_nan = gorilla::encode_block(walk);
    EXPECT_EQ(with_nan, gorilla::encode_xor_block(walk));
    expect_points(with_nan, walk, "random walk with a NaN");
}

// Shapes the coder must pick the right residuals for: the byte counts show a wrong choice.
TEST(DecimalBlock, CompactShapes) {
    struct Case {
        const char* name;
        std::vector<double> values;
        size_t max_bytes;
    } cases[] = {
        // Identical values at a regular interval: one bit a value, no timestamp bits.
        {"1024 identical values", std::vector<double>(1024, 42.42), decimal_block::kHeader + 9 + 128},
        // A steady ramp: differences of differences are 0 after the first (an escape code).
        {"ramp of 0.25",
         [] {
             std::vector<double> v;
             for (int i = 0; i < 1024; ++i) v.push_back(i * 0.25);
             return v;
         }(),
         decimal_block::kHeader + 9 + 128 + 12},
        // A two-decimal random walk with steps of about 1.00: about 10 bits a value.
        {"random walk", walk_2dp(1024, 9), decimal_block::kHeader + 9 + 1024 * 11 / 8},
    };
    for (const auto& c : cases) {
        auto pts = at_10s(c.values);
        auto b = gorilla::encode_block(pts);
        EXPECT_TRUE(decimal_block::has_marker(b)) << c.name;
        EXPECT_LE(b.size(), c.max_bytes) << c.name;
        expect_points(b, pts, c.name);
    }
}

TEST(DecimalBlock, TimestampsOfEveryShape) {
    struct Case {
        const char* name;
        std::vector<int64_t> ts;
    } cases[] = {
        {"regular", {0, 10, 20, 30, 40}},
        {"two points", {5, 7}},
        {"late sample", {0, 10000, 20003, 30000, 40000}},
        {"out of order", {30, 10, 20, 0, 40}},
        {"duplicates", {10, 10, 10, 20, 20}},
        {"far apart", {INT64_MIN / 2, -1, 0, INT64_MAX / 2, INT64_MAX}},
        {"regular negative", {-40, -30, -20, -10, 0}},
    };
    for (const auto& c : cases) {
        std::vector<TimedValue> pts;
        for (size_t i = 0; i < c.ts.size(); ++i) pts.push_back({c.ts[i], 0.5 * static_cast<double>(i)});
        auto sorted = pts;
        std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.ts < b.ts; });
        auto b = decimal_block::encode(sorted);
        ASSERT_TRUE(b) << c.name;
        expect_points(*b, pts, c.name);
        expect_points(gorilla::encode_block(pts), pts, c.name);
    }
}

// Damaged blocks decode leniently: never past the input, never more than the stream could hold,
// and a cut block keeps its point count.
TEST(DecimalBlock, DamagedBlocksDecodeWithinTheirBytes) {
    auto pts = at_10s(walk_2dp(50, 3));
    pts[7].ts += 3;
    auto b = *decimal_block::encode(pts);
    for (size_t cut = 0; cut <= b.size(); ++cut) {
        std::string part = b.substr(0, cut);  // its own allocation: the sanitizer sees over-reads
        auto d = gorilla::decode_block(part);
        EXPECT_EQ(d.ts.size(), cut < decimal_block::kHeader ? 0u : 50u) << cut;
        EXPECT_EQ(d.ts.size(), d.values.size()) << cut;
        EXPECT_EQ(gorilla::decoded_count(part), d.ts.size()) << cut;
    }

    std::string forged = b;
    forged[5] = forged[6] = forged[7] = forged[8] = '\xff';
    auto d = gorilla::decode_block(forged);
    EXPECT_LE(d.ts.size(), 65537u);
    EXPECT_EQ(d.ts.size(), d.values.size());

    // Out-of-range header bytes (timestamp mode, scale, order, Rice parameter) stay in bounds.
    for (size_t at : {17u, 18u, 19u, 20u}) {
        std::string odd = b;
        odd[at] = '\xff';
        auto o = gorilla::decode_block(odd);
        EXPECT_EQ(o.ts.size(), 50u) << at;
    }

    std::string unknown = b;
    unknown[4] = 2;
    EXPECT_TRUE(gorilla::decode_block(unknown).ts.empty());
    EXPECT_EQ(gorilla::decoded_count(unknown), 0u);
}

// A block stores where its bytes go: header, timestamp codes, value codes.
TEST(DecimalBlock, PartsAddUpToTheBlock) {
    auto pts = at_10s(walk_2dp(1024, 4));
    pts[100].ts += 2;
    for (const auto& b : {gorilla::encode_block(pts), gorilla::encode_xor_block(pts)}) {
        auto p = gorilla::block_parts(b);
        EXPECT_EQ(p.header_bytes * 8 + p.timestamp_bits + p.value_bits, b.size() * 8);
        // 1023 timestamp codes: the first delta, one late sample (dod +2, -4, +2) and 1019 zeros.
        EXPECT_EQ(p.timestamp_bits, 68u + 3 * 9 + 1019) << decimal_block::has_marker(b);
    }
}

}  // namespace
}  // namespace tsdb
