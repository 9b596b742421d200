// The pure text and byte routines of the S3 front end: XML, dates, ranges, aws-chunked bodies,
// URL decoding and the encryption headers and layout.
#include "server/src/s3/helpers.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "http/src/query.h"
#include "server/src/s3/encryption.h"
#include "server/src/s3/operations.h"

namespace tavri::s3 {
namespace {

// The body is compared byte for byte, so the two-space indent, the element order and the absence
// of a final newline are all part of the contract. Only the resource holds a character that needs
// escaping: "a&b" has to arrive as "a&amp;b", or the reply would not be well-formed XML.
TEST(S3Helpers, ErrorReplyEscapesAndPicksTheReason) {
    auto r = s3_helpers::error_response(404, "NoSuchKey", "The specified key does not exist", "a&b");
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(r.content_type, "application/xml");
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>NoSuchKey</Code>\n  <Message>The specified key "
              "does not exist</Message>\n  <Resource>a&amp;b</Resource>\n  <RequestId>0</RequestId>\n</Error>");
    // The code, message and resource stay the same from row to row, so the reason phrase has to
    // come from the status number alone.
    for (auto [status, reason] : {std::pair<uint16_t, std::string_view>{500, "Internal Server Error"}, {409, "Conflict"},
                                  {403, "Forbidden"}, {411, "Internal Server Error"}, {416, "Requested Range Not Satisfiable"}})
        EXPECT_EQ(s3_helpers::error_response(status, "C", "m", "").reason, reason) << status;
}

TEST(S3Helpers, EscapeExtractAndUnescape) {
    // All five XML special characters are replaced, and input that already looks escaped is
    // escaped again: "&amp;" becomes "&amp;amp;". Escaping therefore has to happen exactly once
    // per value.
    EXPECT_EQ(s3_helpers::xml_escape("<a href='x'>&amp;</a>"), "&lt;a href=&apos;x&apos;&gt;&amp;amp;&lt;/a&gt;");
    // The third Key is never closed, so it yields no entry, while the two complete elements before
    // it are kept.
    EXPECT_EQ(s3_helpers::extract_elements("<Key>a</Key><Key>b</Key><Key>c", "Key"), (std::vector<std::string>{"a", "b"}));
    // The opening tag is matched as literal text. A space before the bracket is enough to miss it,
    // and so no element is found.
    EXPECT_TRUE(s3_helpers::extract_elements("<Key >a</Key>", "Key").empty());
    // Content runs from the first opening tag to the nearest closing tag. There is no nesting
    // depth, so the inner "<Key>" comes back as plain text.
    EXPECT_EQ(s3_helpers::extract_elements("<Key>x<Key>y</Key>", "Key"), (std::vector<std::string>{"x<Key>y"}));
    // Numeric references work in decimal and hex and are written as UTF-8: 233 gives C3 A9 and
    // 0x20AC gives E2 82 AC. Unknown names, code point zero and a bare ampersand pass through
    // untouched.
    EXPECT_EQ(s3_helpers::xml_unescape("x&amp;y &lt;&gt;&quot;&apos; &#233;&#x20AC; &bogus; &#0; & tail"),
              "x&y <>\"' \xC3\xA9\xE2\x82\xAC &bogus; &#0; & tail");
}

// The stored form carries no weekday, so it must be computed from the date. The leap day of 2024
// and the first of March 2000, a century year that is a leap year, exercise that calculation.
TEST(S3Helpers, HttpDateOfStoredTimestamps) {
    EXPECT_EQ(s3_helpers::http_date("2024-01-02T03:04:05Z"), "Tue, 02 Jan 2024 03:04:05 GMT");
    EXPECT_EQ(s3_helpers::http_date("2024-02-29T23:59:59Z"), "Thu, 29 Feb 2024 23:59:59 GMT");
    EXPECT_EQ(s3_helpers::http_date("2000-03-01T00:00:00Z"), "Wed, 01 Mar 2000 00:00:00 GMT");
    // Input too short to hold a full timestamp is handed back unchanged, whether empty or a bare
    // date.
    EXPECT_EQ(s3_helpers::http_date(""), "");
    EXPECT_EQ(s3_helpers::http_date("2024-01-02"), "2024-01-02");
    // Not a stored form, but it must still format.
    EXPECT_FALSE(s3_helpers::http_date("2024-13-99T00:00:00Z").empty());
    EXPECT_FALSE(s3_helpers::http_date("-999-00-00T00:00:00Z").empty());
}

TEST(S3Helpers, UrlDecoding) {
    EXPECT_EQ(http::url_decode("a+b%20c"), "a b c");
    // Hex digits are accepted in either case, so "%4a" and "%4A" both give J.
    EXPECT_EQ(http::url_decode("%41%4a%4A"), "AJJ");
    EXPECT_EQ(http::url_decode("%zzx"), "x");
    EXPECT_EQ(http::url_decode("100%"), std::string("100\0", 4));
    // Three escapes form a single character, so UTF-8 validity can be judged only after
    // neighbouring bytes are decoded together.
    EXPECT_EQ(http::url_decode("%E2%82%AC"), "\xE2\x82\xAC");
    // The byte FF can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(http::url_decode("%FF"), "\xEF\xBF\xBD");
}

// Both the B (base64) and Q forms decode, with charset and form letter in either case, and an
// underscore in Q means a space. White space between two adjacent encoded words is dropped, giving
// "ab". Decoding is all or nothing: bad base64, another charset or leading plain text leaves the
// value as sent.
TEST(S3Helpers, MetadataValuesAsEncodedWords) {
    struct Case {
        const char* in;
        const char* stored;
    } cases[] = {
        {"=?UTF-8?B?Y2Fmw6k=?=", "caf\xc3\xa9"},
        {"=?utf-8?q?caf=C3=A9_au_lait?=", "caf\xc3\xa9 au lait"},
        {"=?UTF-8?B?YQ==?= =?UTF-8?B?Yg==?=", "ab"},
        {"plain", "plain"},
        {"=?UTF-8?B?not base64?=", "=?UTF-8?B?not base64?="},
        {"=?ISO-8859-1?Q?caf=E9?=", "=?ISO-8859-1?Q?caf=E9?="},
        {"=?UTF-8?B?/w==?=", "=?UTF-8?B?/w==?="},  // not UTF-8 once decoded: kept as sent
        {"x =?UTF-8?B?YQ==?=", "x =?UTF-8?B?YQ==?="},
    };
    for (const auto& c : cases) EXPECT_EQ(s3_helpers::decode_encoded_words(c.in), c.stored) << c.in;
    EXPECT_EQ(s3_helpers::mail_safe("plain text"), "plain text");
    // This is the reverse of the first decoding case above, so the value survives a round trip.
    EXPECT_EQ(s3_helpers::mail_safe("caf\xc3\xa9"), "=?UTF-8?B?Y2Fmw6k=?=");
    // Every character here is ASCII, yet the value is still encoded, because a raw CR LF would end
    // the header line early.
    EXPECT_EQ(s3_helpers::mail_safe("a\r\nb"), "=?UTF-8?B?YQ0KYg==?=");
}

// A result is an inclusive first and last offset. With size 10, "bytes=5-100" is clamped to 5 to
// 9, and the suffix "bytes=-3" starts at 10 - 3 = 7. An empty object has no byte to serve, so even
// "bytes=0-" gives nullopt, as does 18446744073709551616, which is one past the uint64_t maximum.
TEST(S3Object, RangeHeaders) {
    using R = std::optional<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* header;
        uint64_t size;
        R want;
    } cases[] = {
        {"bytes=0-", 10, R({0, 9})},   {"bytes=5-100", 10, R({5, 9})}, {"bytes=10-", 10, std::nullopt},
        {"bytes=7-3", 10, std::nullopt}, {"bytes=-3", 10, R({7, 9})},  {"bytes=-0", 10, std::nullopt},
        {"bytes=-11", 10, std::nullopt}, {"bytes=0-1,4-5", 10, std::nullopt}, {"items=0-1", 10, std::nullopt},
        {"Bytes=0-1", 10, std::nullopt}, {"bytes=0-", 0, std::nullopt}, {"bytes=-", 10, std::nullopt},
        {"bytes=+2-+3", 10, R({2, 3})}, {"bytes= 1-2", 10, std::nullopt}, {"bytes=1", 10, std::nullopt},
        {"bytes=18446744073709551616-", 10, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(s3_object::parse_range(c.header, c.size), c.want) << c.header;
}

TEST(S3Object, AwsChunkedBodies) {
    // Each chunk is a hex length, an extension after the semicolon, CR LF, that many bytes and
    // another CR LF. A length of zero ends the body, and the framing is left out of the result.
    EXPECT_EQ(s3_object::decode_aws_chunked("5;chunk-signature=abc\r\nhello\r\n0;chunk-signature=def\r\n\r\n"), "hello");
    // A second chunk cut short keeps only the first.
    EXPECT_EQ(s3_object::decode_aws_chunked("3;s=1\r\nabc\r\n5;s=2\r\nde"), "abc");
    EXPECT_EQ(s3_object::decode_aws_chunked("zz\r\nabc"), "");
    // Eighteen hex digits need 72 bits, so the length overflows 64 bits and is rejected rather
    // than wrapped to a smaller number.
    EXPECT_EQ(s3_object::decode_aws_chunked("ffffffffffffffffff\r\nabc"), "");
    EXPECT_EQ(s3_object::decode_aws_chunked(""), "");
    // The encoding is looked up as one entry of a comma-separated list, ignoring case.
    EXPECT_TRUE(s3_object::is_aws_chunked({{"content-encoding", "gzip, AWS-CHUNKED"}}));
    // Either header is enough: here the streaming payload hash decides, although the content
    // encoding names only gzip.
    EXPECT_TRUE(s3_object::is_aws_chunked({{"content-encoding", "gzip"},
                                           {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}}));
    EXPECT_FALSE(s3_object::is_aws_chunked({{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}));
    EXPECT_FALSE(s3_object::is_aws_chunked({}));
}

std::string b64(std::string_view raw) { return base::base64_encode(raw); }

TEST(S3Encryption, HeadersSelectTheModeOrARefusal) {
    auto key = crypto::key_from_bytes(std::string(32, 'k'));
    ASSERT_TRUE(key);
    // Both configurations hold the same key and differ in the flag, which decides whether a
    // request without encryption headers is encrypted.
    SseConfig with_default{*key, true}, without_default{*key, false};
    const std::string k32(32, 'c');
    // The digest is taken over the 32 raw key bytes, not over their base64 text.
    const std::string md5 = b64(s3_helpers::md5_raw(k32));
    struct Case {
        std::unordered_map<std::string, std::string> headers;
        // A null pointer stands for a server with no encryption key; customer keys still work
        // then, since they come with the request.
        const SseConfig* sse;
        std::string want;  // mode name or the refusal message
    } cases[] = {
        {{}, nullptr, "none"},
        {{}, &without_default, "none"},
        {{}, &with_default, "s3"},
        {{{"x-amz-server-side-encryption", "AES256"}}, &without_default, "s3"},
        {{{"x-amz-server-side-encryption", "aws:kms"}}, &with_default, "Only AES256 is supported"},
        {{{"x-amz-server-side-encryption", "AES256"}}, nullptr,
         "SSE-S3 requested but no server encryption key configured (set TAVRI_S3_ENCRYPTION_KEY)"},
        {{{"x-amz-server-side-encryption-customer-algorithm", "AES128"}}, nullptr, "Only AES256 is supported for SSE-C"},
        {{{"x-amz-server-side-encryption-customer-algorithm", "AES256"}}, nullptr,
         "x-amz-server-side-encryption-customer-key header is required for SSE-C"},
        {{{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
          {"x-amz-server-side-encryption-customer-key", "!!!"}},
         nullptr, "Invalid base64 in x-amz-server-side-encryption-customer-key"},
        {{{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
          {"x-amz-server-side-encryption-customer-key", b64(std::string(16, 'c'))}},
         nullptr, "SSE-C key must be exactly 32 bytes (256 bits)"},
        {{{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
          {"x-amz-server-side-encryption-customer-key", " " + b64(k32) + " "},
          {"x-amz-server-side-encryption-customer-key-md5", md5}},
         nullptr, "c"},
        {{{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
          {"x-amz-server-side-encryption-customer-key", b64(k32)},
          {"x-amz-server-side-encryption-customer-key-md5", b64(std::string(16, 'x'))}},
         nullptr, "SSE-C key MD5 does not match"},
        // A customer key without the algorithm header is ignored.
        {{{"x-amz-server-side-encryption-customer-key", b64(k32)}}, &with_default, "s3"},
    };
    for (const auto& c : cases) {
        auto m = s3_encryption::parse_sse_headers(c.headers, c.sse);
        std::string got;
        if (!m) {
            EXPECT_EQ(m.error().status, 400);
            // The refusal is a complete XML reply, so its message is pulled out for comparison. If
            // none is found, "?" makes the case fail instead of indexing an empty vector.
            auto msg = s3_helpers::extract_elements(m.error().body, "Message");
            got = msg.empty() ? "?" : msg[0];
        } else {
            got = m->kind == SseMode::Kind::None ? "none" : m->kind == SseMode::Kind::SseS3 ? "s3" : "c";
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(S3Encryption, SealedLayoutAndWrongKeys) {
    auto a = crypto::key_from_bytes(std::string(32, 'a'));
    auto b = crypto::key_from_bytes(std::string(32, 'b'));
    ASSERT_TRUE(a && b);
    auto one = s3_encryption::seal(**a, "plain bytes");
    auto two = s3_encryption::seal(**a, "plain bytes");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->size(), 11 + kSealOverhead);
    EXPECT_NE(*one, *two);  // a fresh nonce each time
    EXPECT_EQ(*s3_encryption::open(**a, *one), "plain bytes");
    // A wrong key must produce an error, not garbage plaintext.
    EXPECT_FALSE(s3_encryption::open(**b, *one));
    EXPECT_EQ(s3_encryption::open(**a, std::string(11, 'x')).error(), "sealed data too short");
    EXPECT_FALSE(s3_encryption::open(**a, std::string(27, 'x')));
    // Cutting real sealed data to 20 bytes has to fail too, and the assertion below must come
    // before error() is read.
    auto failed = s3_encryption::open(**a, one->substr(0, 20));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().starts_with("decryption failed: "));  // the caller adds the prefix once
    EXPECT_EQ(s3_encryption::decrypt_for_mode(*one, SseMode::s3(), nullptr).error(), "no server encryption key");
    // Mode none returns the bytes unchanged and needs no configuration, unlike the server-key mode
    // above, which reports an error when given null.
    EXPECT_EQ(*s3_encryption::encrypt_for_mode("x", SseMode::none(), nullptr), "x");
}

}  // namespace
}  // namespace tavri::s3
