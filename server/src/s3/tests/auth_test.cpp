#include "server/src/s3/auth.h"

#include <gtest/gtest.h>

#include "http/src/query.h"

namespace tavri::s3 {
namespace {

const S3Credentials kCreds = {{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}};
const int64_t kSigned = 1369353600;  // 2013-05-24T00:00:00Z, the date of the published examples

// The published header-signed example: GET /test.txt with a range.
http::Request header_example() {
    http::Request r;
    r.method = "GET";
    r.path = "/test.txt";
    r.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                 {"range", "bytes=0-9"},
                 {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"authorization",
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                  "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                  "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}};
    return r;
}

// The published presigned example, with its one-day lifetime.
http::Request presigned_example(std::string expires = "86400") {
    http::Request r;
    r.method = "GET";
    r.path = "/test.txt";
    r.query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
              "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=" + expires +
              "&X-Amz-SignedHeaders=host&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
    r.headers = {{"host", "examplebucket.s3.amazonaws.com"}};
    return r;
}

bool check(const http::Request& r, int64_t now, const S3Credentials& creds = kCreds) {
    return auth::authenticate(r, http::parse_query(r.query), creds, now);
}

TEST(S3Auth, HeaderFormAcceptsTheExampleAndRefusesEveryAlteration) {
    EXPECT_TRUE(check(header_example(), kSigned));
    struct Case {
        const char* what;
        std::function<void(http::Request&)> alter;
    } cases[] = {
        {"other secret", [](http::Request&) {}},
        {"changed header", [](http::Request& r) { r.headers["range"] = "bytes=0-10"; }},
        {"upper-case signature", [](http::Request& r) {
             auto& a = r.headers["authorization"];
             a.replace(a.size() - 64, 64, "F0E8BDB87C964420E857BD35B5D6ED310BD44F0170ABA48DD91039C6036BDB41");
         }},
        {"body not matching its digest", [](http::Request& r) { r.body = "x"; }},
        {"streamed body", [](http::Request& r) { r.headers["x-amz-content-sha256"] = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"; }},
        {"no date", [](http::Request& r) { r.headers.erase("x-amz-date"); }},
        {"no authorization", [](http::Request& r) { r.headers.erase("authorization"); }},
        {"unknown key", [](http::Request& r) {
             auto& a = r.headers["authorization"];
             a.replace(a.find("AKIA"), 4, "BKIA");
         }},
    };
    for (const auto& c : cases) {
        auto r = header_example();
        c.alter(r);
        const S3Credentials creds = std::string(c.what) == "other secret"
                                        ? S3Credentials{{"AKIAIOSFODNN7EXAMPLE", "another"}}
                                        : kCreds;
        EXPECT_FALSE(check(r, kSigned, creds)) << c.what;
    }
    // The request date must lie within 15 minutes of the clock.
    EXPECT_TRUE(check(header_example(), kSigned + 14 * 60));
    EXPECT_TRUE(check(header_example(), kSigned - 14 * 60));
    EXPECT_FALSE(check(header_example(), kSigned + 16 * 60));
    EXPECT_FALSE(check(header_example(), kSigned - 16 * 60));
}

TEST(S3Auth, PresignedFormLivesExactlyAsLongAsItSaysAndNeverForEver) {
    EXPECT_TRUE(check(presigned_example(), kSigned + 86400));
    EXPECT_FALSE(check(presigned_example(), kSigned + 86401));
    // Signed for one lifetime, a URL cannot be stretched: the lifetime is part of the signature.
    EXPECT_FALSE(check(presigned_example("86401"), kSigned + 86400));
    // Without a lifetime, beyond seven days or dated ahead of the clock, a URL is refused.
    for (const char* e : {"", "-1", "604801"}) EXPECT_FALSE(check(presigned_example(e), kSigned)) << e;
    EXPECT_FALSE(check(presigned_example(), kSigned - 3600));
    auto no_alg = presigned_example();
    no_alg.query = no_alg.query.substr(no_alg.query.find('&') + 1);
    EXPECT_FALSE(check(no_alg, kSigned));
    // With presigned parameters the Authorization header is never consulted.
    auto both = header_example();
    both.query = presigned_example().query;
    both.query.back() = '0';
    EXPECT_FALSE(check(both, kSigned));
}

TEST(S3Auth, CanonicalPieces) {
    EXPECT_EQ(auth::canonical_query("a=1&&b=2", false), "=&a=1&b=2");
    EXPECT_EQ(auth::canonical_query("b=2&a=3&a=1&X-Amz-Signature=z", true), "a=1&a=3&b=2");
    EXPECT_EQ(auth::amz_time("20130524T000000Z"), kSigned);
    EXPECT_EQ(auth::amz_time("2013052"), std::nullopt);
    EXPECT_EQ(auth::amz_time("2013x524T000000Z"), std::nullopt);
    EXPECT_EQ(auth::hex_encode(std::string("\x00\xff", 2)), "00ff");
}

}  // namespace
}  // namespace tavri::s3
