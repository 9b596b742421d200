#include "tsdb/src/gorilla.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "tsdb/src/bits.h"

namespace tsdb::gorilla {
namespace {

std::string hex(std::string_view s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

void expect_round_trip(const std::vector<TimedValue>& pts) {
    auto block = encode_block(pts);
    auto sorted = pts;
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.ts < b.ts; });
    auto d = decode_block(block);
    ASSERT_EQ(d.ts.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(d.ts[i], sorted[i].ts) << i;
        EXPECT_EQ(std::bit_cast<uint64_t>(d.values[i]), std::bit_cast<uint64_t>(sorted[i].value)) << i;
    }
}

TEST(Gorilla, WorkedExampleBytes) {
    auto b = encode_xor_block({{1000, 1.0}, {2000, 2.0}, {3000, 2.0}});
    EXPECT_EQ(hex(b), "03000000e803000000000000000000000000f03fe7d0612bff80");
    // Three points are smaller in this form than in the scaled one, so it is the one chosen.
    EXPECT_EQ(encode_block({{1000, 1.0}, {2000, 2.0}, {3000, 2.0}}), b);
}

// Bytes the XOR encoder wrote before blocks had a second form: they must keep reading exactly,
// and the same points, encoded now, come back the same through the form chosen today.
TEST(Gorilla, BlocksWrittenBeforeReadExactly) {
    const std::string written =
        "060000000068e5cf8b0100000000000000505940f00000000000027108342e0ceb3fae147ae14f1bb48b22c8b22be0fffee4fa"
        "e147ae147effb90000000000009ffa3ae147ae147b00";
    std::string bytes;
    for (size_t i = 0; i < written.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(written.substr(i, 2), nullptr, 16)));
    std::vector<TimedValue> pts = {{1700000000000, 101.25}, {1700000010000, 101.37}, {1700000020003, 100.98},
                                   {1700000030000, -0.5},   {1700000040000, 100.0},  {1700000050000, 0.07}};
    EXPECT_EQ(hex(encode_xor_block(pts)), written);
    for (const auto& block : {bytes, encode_block(pts)}) {
        auto d = decode_block(block);
        ASSERT_EQ(d.ts.size(), pts.size());
        for (size_t i = 0; i < pts.size(); ++i) {
            EXPECT_EQ(d.ts[i], pts[i].ts) << i;
            EXPECT_EQ(std::bit_cast<uint64_t>(d.values[i]), std::bit_cast<uint64_t>(pts[i].value)) << i;
        }
    }
}

TEST(Gorilla, OnePointIsHeaderOnly) {
    auto b = encode_xor_block({{-5, 3.25}});
    EXPECT_EQ(b.size(), 20u);
    auto d = decode_block(b);
    ASSERT_EQ(d.ts.size(), 1u);
    EXPECT_EQ(d.ts[0], -5);
    EXPECT_EQ(d.values[0], 3.25);
}

// Each dod takes the shortest code whose range holds it: the stream length tells which.
TEST(Gorilla, DeltaOfDeltaCodeWidths) {
    struct Case {
        int64_t dod;
        size_t ts_bits;
    } cases[] = {{0, 1}, {-64, 9}, {63, 9}, {64, 12}, {-65, 12}, {255, 12}, {-256, 12},
                 {256, 16}, {-257, 16}, {2047, 16}, {-2048, 16}, {2048, 68}, {-2049, 68}};
    for (const auto& c : cases) {
        // Points 0, 0, dod: first delta 0 (dod 0, one bit), second delta = dod.
        std::vector<TimedValue> pts{{1000, 1.0}, {1000, 1.0}, {1000 + c.dod, 1.0}};
        if (c.dod < 0) {
            // Keep the points sorted: start high and step down by zero, then by dod.
            pts = {{0, 1.0}, {0, 1.0}, {c.dod, 1.0}};
        }
        auto b = encode_xor_block(pts);
        // Timestamp codes (1 + ts_bits) then two value bits (both repeats).
        size_t bits = 1 + c.ts_bits + 2;
        if (c.dod >= 0) {
            EXPECT_EQ(b.size(), 20 + (bits + 7) / 8) << c.dod;
        }
        expect_round_trip(pts);
    }
}

TEST(Gorilla, RoundTripsEdgeValues) {
    std::vector<TimedValue> pts = {{5, 0.0},
                                   {5, -0.0},
                                   {6, std::nan("")},
                                   {7, std::bit_cast<double>(0x7ff8000000000abcULL)},
                                   {8, HUGE_VAL},
                                   {9, -HUGE_VAL},
                                   {INT64_MIN / 2, 1e-300},
                                   {INT64_MAX / 2, 1.7976931348623157e308},
                                   {10, 3.0},
                                   {11, 1.0 + std::ldexp(1.0, -40)}};
    expect_round_trip(pts);
}

TEST(Gorilla, OutOfOrderAndDuplicatesComeBackSortedInArrivalOrder) {
    auto d = decode_block(encode_block({{30, 3.0}, {10, 1.0}, {20, 2.0}, {10, 1.5}}));
    EXPECT_EQ(d.ts, (std::vector<int64_t>{10, 10, 20, 30}));
    EXPECT_EQ(d.values, (std::vector<double>{1.0, 1.5, 2.0, 3.0}));
}

TEST(Gorilla, RandomWalkRoundTrips) {
    std::mt19937_64 rng(7);
    std::vector<TimedValue> pts;
    int64_t ts = 1700000000000;
    double v = 100;
    for (int i = 0; i < 5000; ++i) {
        ts += 10000 + static_cast<int64_t>(rng() % 5) - 2;
        v += std::normal_distribution<double>(0, 1)(rng);
        pts.push_back({ts, i % 7 == 0 ? std::round(v) : v});
    }
    expect_round_trip(pts);
}

TEST(Gorilla, TruncatedBlockRepeatsLastDeltaAndValue) {
    auto b = encode_xor_block({{1000, 1.0}, {2000, 2.0}, {3000, 4.0}});
    auto d = decode_block(std::string_view(b).substr(0, 20));
    ASSERT_EQ(d.ts.size(), 3u);
    EXPECT_EQ(d.ts, (std::vector<int64_t>{1000, 1000, 1000}));
    EXPECT_EQ(d.values, (std::vector<double>{1.0, 1.0, 1.0}));
    // Any cut decodes to the header's count without reading past the input.
    for (size_t cut = 0; cut <= b.size(); ++cut) {
        auto part = decode_block(std::string_view(b).substr(0, cut));
        EXPECT_EQ(part.ts.size(), cut < 20 ? 0u : 3u) << cut;
    }
}

TEST(Gorilla, ForgedCountIsCapped) {
    auto b = encode_xor_block({{1, 1.0}});
    b[0] = b[1] = b[2] = b[3] = '\xff';
    auto d = decode_block(b);
    EXPECT_LE(d.ts.size(), 65537u);
    EXPECT_EQ(d.ts.size(), d.values.size());
}

TEST(Gorilla, FirstChangeTakesNewWindowAndLeadIsCapped) {
    // 1.0 XOR 1.0000000000000002 has a single low bit: lead 63 capped at 31.
    double a = 1.0;
    double b = std::nextafter(1.0, 2.0);
    auto block = encode_xor_block({{0, a}, {0, b}});
    // ts: one 0 bit; value: 1, 1, 5 bits lead 31, 6 bits len-1 (64-31-0-1 = 32), 33 payload bits.
    EXPECT_EQ(block.size(), 20 + (1 + 2 + 5 + 6 + 33 + 7) / 8);
    expect_round_trip({{0, a}, {0, b}});
}

TEST(BitReader, ReadsMostSignificantFirstAndStopsAtEnd) {
    BitReader r(std::string_view("\xa0", 1));
    bool bit = false;
    ASSERT_TRUE(r.read_bit(bit));
    EXPECT_TRUE(bit);
    ASSERT_TRUE(r.read_bit(bit));
    EXPECT_FALSE(bit);
    bool complete = true;
    EXPECT_EQ(r.read_bits(6, complete), 0b100000u);
    EXPECT_TRUE(complete);
    EXPECT_FALSE(r.read_bit(bit));
}

}  // namespace
}  // namespace tsdb::gorilla
