#include "server/src/s3/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace tavri::s3 {
namespace {

// The example of the SigV4 streaming documentation: 65 KiB of 'a' in chunks of 64 KiB and 1 KiB,
// signed with the documentation's key, time and scope, and the signatures it gives.
auth::StreamSigning example_signing() {
    auth::StreamSigning s;
    s.scope = "20130524/us-east-1/s3/aws4_request";
    s.date_time = "20130524T000000Z";
    s.key = auth::signing_key("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", s.scope);
    s.seed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
    return s;
}

std::string example_body(std::string last_signature = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9") {
    return "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
           std::string(65536, 'a') +
           "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
           std::string(1024, 'a') + "\r\n0;chunk-signature=" + last_signature + "\r\n\r\n";
}

// Fed whole and one byte at a time, the body decodes to its data.
TEST(ChunkedBody, SignedChainOfTheDocumentation) {
    const std::string body = example_body();
    for (size_t step : {body.size(), size_t{1}, size_t{7}}) {
        ChunkedBody d(example_signing(), false, nullptr, 66560);
        for (size_t i = 0; i < body.size(); i += step) d.write(std::string_view(body).substr(i, step));
        auto refused = d.finish("k");
        EXPECT_FALSE(refused) << step << ": " << refused->body;
        EXPECT_EQ(d.decoded(), std::string(66560, 'a'));
    }
}

TEST(ChunkedBody, FaultsAreRefused) {
    std::string flipped = example_body();
    flipped[65536 + 100] = 'b';  // a data byte changed: its chunk's signature no longer holds
    struct Case {
        std::string body;
        std::optional<uint64_t> length;
        int status;
        const char* code;
    } cases[] = {
        {flipped, std::nullopt, 403, "SignatureDoesNotMatch"},
        {example_body(std::string(64, '0')), std::nullopt, 403, "SignatureDoesNotMatch"},
        {example_body().substr(0, 66000), std::nullopt, 400, "IncompleteBody"},
        {example_body(), 5, 400, "IncompleteBody"},
        {"zz;chunk-signature=00\r\n", std::nullopt, 400, "IncompleteBody"},
        {"3\r\nabc\r\n0\r\n\r\n", std::nullopt, 403, "SignatureDoesNotMatch"},  // unsigned chunks in a signed stream
    };
    for (const auto& c : cases) {
        ChunkedBody d(example_signing(), false, nullptr, c.length);
        d.write(c.body);
        auto refused = d.finish("k");
        ASSERT_TRUE(refused) << c.code << " " << c.body.substr(0, 30);
        EXPECT_EQ(refused->status, c.status) << c.code;
        EXPECT_NE(refused->body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << refused->body;
    }
}

// Unsigned chunks with a trailer (STREAMING-UNSIGNED-PAYLOAD-TRAILER), and a signed trailer
// checked against the last chunk's signature.
TEST(ChunkedBody, Trailers) {
    ChunkedBody plain(std::nullopt, false, nullptr, 5);
    plain.write("3\r\nabc\r\n2\r\nde\r\n0\r\nx-amz-checksum-crc32:NSRBwg==\r\n\r\n");
    EXPECT_FALSE(plain.finish("k"));
    EXPECT_EQ(plain.decoded(), "abcde");
    ASSERT_TRUE(plain.trailer("x-amz-checksum-crc32"));
    EXPECT_EQ(*plain.trailer("x-amz-checksum-crc32"), "NSRBwg==");

    auto s = example_signing();
    std::string body = example_body();
    body.resize(body.size() - 2);  // the trailer follows the final chunk's line
    const std::string trailer = "x-amz-checksum-crc32:sOO8/Q==\n";
    const std::string last = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9";
    for (bool good : {true, false}) {
        ChunkedBody d(s, true, nullptr, std::nullopt);
        std::string sig = good ? auth::trailer_signature(s, last, trailer) : std::string(64, 'f');
        d.write(body + "x-amz-checksum-crc32:sOO8/Q==\r\nx-amz-trailer-signature:" + sig + "\r\n\r\n");
        auto refused = d.finish("k");
        EXPECT_EQ(refused.has_value(), !good);
        if (good) EXPECT_EQ(*d.trailer("x-amz-checksum-crc32"), "sOO8/Q==");
    }
}

}  // namespace
}  // namespace tavri::s3
