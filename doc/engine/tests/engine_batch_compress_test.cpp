/*
 * Checks that compressing a batch keeps one output per input, in order, with short or empty
 * payloads unchanged and a long repetitive one compressed.
 */
#include "doc/engine/engine_batch_compress.h"

#include <gtest/gtest.h>

#include <random>

#include "doc/storage/storage.h"

namespace tavri {
namespace {

TEST(BatchCompress, EdgeCasesKeepOrderAndRoundTrip) {
    EXPECT_TRUE(batch_compress_chunk({})->empty());
    std::mt19937 rng(5);
    std::string random16;
    for (int i = 0; i < 16; ++i) random16.push_back(static_cast<char>(rng() & 0xff));
    std::string run(100000, 'x');
    std::vector<std::string> chunk = {"", random16, run, "{\"a\":1}"};
    auto out = batch_compress_chunk(chunk);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ((*out)[0], "");
    EXPECT_EQ((*out)[1], random16);
    // The repeated run must shrink below 100000 / 100 = 1000 bytes, which shows it was really
    // compressed.
    EXPECT_LT((*out)[2].size(), run.size() / 100);
    auto back = storage::decompress_payload((*out)[2]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, run);
    EXPECT_EQ((*out)[3], "{\"a\":1}");
}

}  // namespace
}  // namespace tavri
