#include "server/src/s3/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace tavri::s3 {
namespace {

// The catalogue's check values (the CRC of "123456789") and the base64 forms S3 writes.
TEST(Checksums, CheckValuesAndPieces) {
    EXPECT_EQ(crc32c(0, "123456789"), 0xE3069283u);
    EXPECT_EQ(crc64nvme(0, "123456789"), 0xAE8B14860A799888ull);
    EXPECT_EQ(crc32c(0, ""), 0u);
    // Fed in pieces of every length (both the 8-byte and the byte paths), the same value.
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += static_cast<char>(i * 7);
    for (size_t cut : {1, 3, 8, 9, 500}) {
        EXPECT_EQ(crc32c(crc32c(0, long_text.substr(0, cut)), long_text.substr(cut)), crc32c(0, long_text)) << cut;
        EXPECT_EQ(crc64nvme(crc64nvme(0, long_text.substr(0, cut)), long_text.substr(cut)), crc64nvme(0, long_text));
    }
    struct Case {
        ChecksumAlgorithm a;
        const char* base64;
    } cases[] = {
        {ChecksumAlgorithm::Crc32, "y/Q5Jg=="},            // 0xCBF43926
        {ChecksumAlgorithm::Crc32c, "4waSgw=="},           // 0xE3069283
        {ChecksumAlgorithm::Crc64Nvme, "rosUhgp5mIg="},    // 0xAE8B14860A799888
        {ChecksumAlgorithm::Sha1, "98O8HYCOBHMq32eZZczDTKeuNEE="},
        {ChecksumAlgorithm::Sha256, "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="},
    };
    for (const auto& c : cases) {
        Checksum sum(c.a);
        sum.update("1234");
        sum.update("56789");
        EXPECT_EQ(sum.finish(), c.base64) << checksum_name(c.a);
        EXPECT_EQ(checksum_algorithm(std::string(checksum_name(c.a))), c.a);
    }
    EXPECT_EQ(checksum_header(ChecksumAlgorithm::Crc64Nvme), "x-amz-checksum-crc64nvme");
    EXPECT_EQ(checksum_algorithm("crc32c"), ChecksumAlgorithm::Crc32c);
    EXPECT_FALSE(checksum_algorithm("md5"));
}

TEST(Checksums, WhatARequestAsks) {
    auto ask = [](std::unordered_map<std::string, std::string> headers) {
        http::Request r;
        r.headers = std::move(headers);
        return requested_checksum(r, "k");
    };
    EXPECT_FALSE(*ask({}));
    auto header = ask({{"x-amz-checksum-sha256", "abc"}, {"x-amz-sdk-checksum-algorithm", "SHA256"}});
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->value, "abc");
    auto trailer = ask({{"x-amz-trailer", "x-amz-checksum-crc32c"}, {"x-amz-sdk-checksum-algorithm", "CRC32C"}});
    ASSERT_TRUE(trailer && *trailer);
    EXPECT_TRUE((*trailer)->in_trailer);
    EXPECT_EQ((*trailer)->algorithm, ChecksumAlgorithm::Crc32c);
    auto computed = ask({{"x-amz-sdk-checksum-algorithm", "crc64nvme"}});
    ASSERT_TRUE(computed && *computed);
    EXPECT_FALSE((*computed)->value);
    for (auto bad : std::vector<std::unordered_map<std::string, std::string>>{
             {{"x-amz-sdk-checksum-algorithm", "MD5"}},
             {{"x-amz-checksum-crc32", "a"}, {"x-amz-checksum-sha1", "b"}},
             {{"x-amz-checksum-crc32", "a"}, {"x-amz-sdk-checksum-algorithm", "SHA1"}},
             {{"x-amz-trailer", "x-amz-meta-x"}}}) {
        auto r = ask(bad);
        ASSERT_FALSE(r) << bad.begin()->first;
        EXPECT_EQ(r.error().status, 400);
    }
    ChecksumRequest want{ChecksumAlgorithm::Crc32, std::string("y/Q5Jg=="), false};
    EXPECT_FALSE(checksum_mismatch(want, "y/Q5Jg==", nullptr, "k"));
    auto wrong = checksum_mismatch(want, "AAAAAA==", nullptr, "k");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    EXPECT_NE(wrong->body.find("<Code>BadDigest</Code>"), std::string::npos);
    ChecksumRequest trailing{ChecksumAlgorithm::Crc32, std::nullopt, true};
    EXPECT_TRUE(checksum_mismatch(trailing, "y/Q5Jg==", nullptr, "k"));  // the trailer never came
    const std::string sent = "y/Q5Jg==";
    EXPECT_FALSE(checksum_mismatch(trailing, "y/Q5Jg==", &sent, "k"));
}

// A multipart object's checksum: a full-object CRC combined from the parts' CRCs equals the CRC
// of the joined bytes, whatever the part sizes (empty parts included); a composite one is the
// checksum of the parts' raw checksums, then "-<parts>".
TEST(Checksums, MultipartChecksums) {
    std::string bytes;
    for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 131) ^ (i >> 7));
    auto sum_of = [](ChecksumAlgorithm a, std::string_view b) {
        Checksum c(a);
        c.update(b);
        return c.finish();
    };
    const std::vector<std::vector<size_t>> splits = {{0}, {1}, {65536, 0}, {7, 100000, 1}, {299999}};
    for (auto a : {ChecksumAlgorithm::Crc32, ChecksumAlgorithm::Crc32c, ChecksumAlgorithm::Crc64Nvme}) {
        for (const auto& cuts : splits) {
            std::vector<PartChecksum> parts;
            size_t at = 0;
            for (size_t cut : cuts) {
                parts.push_back({sum_of(a, std::string_view(bytes).substr(at, cut)), cut});
                at += cut;
            }
            parts.push_back({sum_of(a, std::string_view(bytes).substr(at)), bytes.size() - at});
            EXPECT_EQ(multipart_checksum(a, ChecksumType::FullObject, parts), sum_of(a, bytes))
                << checksum_name(a) << " " << cuts.size();
        }
    }
    // No parts: the checksum of nothing.
    EXPECT_EQ(multipart_checksum(ChecksumAlgorithm::Crc32, ChecksumType::FullObject, {}), "AAAAAA==");

    // Composite: the checksum of the parts' raw checksums, then the number of parts.
    for (auto alg : {ChecksumAlgorithm::Crc32, ChecksumAlgorithm::Sha256}) {
        const std::string one = sum_of(alg, "part one"), two = sum_of(alg, "two");
        const std::string raw = base::base64_decode(one).value() + base::base64_decode(two).value();
        EXPECT_EQ(multipart_checksum(alg, ChecksumType::Composite, {{one, 8}, {two, 3}}), sum_of(alg, raw) + "-2");
    }
    // The pairs S3 refuses, and a value that is not a checksum of the algorithm.
    EXPECT_FALSE(multipart_checksum(ChecksumAlgorithm::Sha1, ChecksumType::FullObject, {}));
    EXPECT_FALSE(multipart_checksum(ChecksumAlgorithm::Crc64Nvme, ChecksumType::Composite, {}));
    EXPECT_FALSE(multipart_checksum(ChecksumAlgorithm::Crc32, ChecksumType::FullObject, {{"AAAAAAAA", 3}}));
    EXPECT_TRUE(supports_type(ChecksumAlgorithm::Crc32c, ChecksumType::Composite));
    EXPECT_EQ(default_checksum_type(ChecksumAlgorithm::Crc64Nvme), ChecksumType::FullObject);
}

}  // namespace
}  // namespace tavri::s3
