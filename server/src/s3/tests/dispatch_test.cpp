// The S3 operations through the router over a real engine and blob store: routing, buckets,
// objects, listings, tags, multi-delete, multipart, lifecycle and server-side encryption.
#include "server/src/s3/operations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.h"
#include "http/src/query.h"
#include "server/src/access/rule_store.h"
#include "server/src/access/s3_access.h"
#include "server/src/s3/helpers.h"
#include "doc/blob/blob_store.h"
#include "doc/engine/engine.h"

namespace tavri::s3 {
namespace {

struct Reply {
    http::Response r;
    bool from_file = false;  // the body was sent from the object's data file
    std::string code() const {
        auto c = s3_helpers::extract_elements(r.body, "Code");
        return c.empty() ? "" : c[0];
    }
    std::string message() const {
        auto c = s3_helpers::extract_elements(r.body, "Message");
        return c.empty() ? "" : c[0];
    }
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : r.headers)
            if (n == name) return &v;
        return nullptr;
    }
};

class S3Ops : public ::testing::Test {
protected:
    server::access::Caller caller = server::access::Caller::open(server::access::Door::S3);
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e);
        state.engine = *e;
    }

    // path like "/bkt/k?query"; headers lower-case.
    Reply call(std::string method, std::string target, std::string body = "",
               std::unordered_map<std::string, std::string> headers = {}) {
        http::Request req;
        req.method = std::move(method);
        size_t q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        req.headers = std::move(headers);
        req.body = std::move(body);
        std::vector<std::string> segments = path_segments(req.path);
        Reply out{dispatch(req, segments, http::parse_query(req.query), state, caller)};
        // An object answered from its data file: the bytes the client would read.
        if (out.r.file) {
            EXPECT_TRUE(out.r.body.empty());
            out.r.body.resize(out.r.file->length());
            EXPECT_EQ(::pread(out.r.file->fd(), out.r.body.data(), out.r.body.size(),
                              static_cast<off_t>(out.r.file->offset())),
                      static_cast<ssize_t>(out.r.body.size()));
            out.from_file = true;
            out.r.file.reset();
        }
        return out;
    }

    void put(const std::string& path, const std::string& body, std::unordered_map<std::string, std::string> h = {}) {
        auto r = call("PUT", path, body, std::move(h));
        ASSERT_EQ(r.r.status, 200) << path << " " << r.r.body;
    }

    BlobStore& store() { return *state.engine->blob_store(); }
    S3State state;
};

TEST_F(S3Ops, RoutingTable) {
    ASSERT_EQ(call("PUT", "/bkt").r.status, 200);
    put("/bkt/k", "v");
    struct Case {
        const char* method;
        const char* target;
        uint16_t status;
        std::unordered_map<std::string, std::string> headers = {};
    } cases[] = {
        {"DELETE", "/bkt?delete", 405}, {"POST", "/bkt", 405},        {"POST", "/bkt/k", 405}, {"PATCH", "/bkt", 405},
        {"DELETE", "/", 405},         {"HEAD", "/", 405},          {"POST", "/", 405},    {"PUT", "/", 405},
        {"HEAD", "/bkt", 200},          {"HEAD", "/nope", 404},      {"GET", "/", 200},     {"HEAD", "/bkt//k/", 404},
        {"GET", "/bkt?list-type=2", 200}, {"GET", "/bkt/k?tagging", 200},
        // partNumber without uploadId is a plain put; an unrelated query with a copy source copies.
        {"PUT", "/bkt/p?partNumber=1", 200},
        {"PUT", "/bkt/c?x=1", 200, {{"x-amz-copy-source", "/bkt/k"}}},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, "", c.headers);
        EXPECT_EQ(r.r.status, c.status) << c.method << " " << c.target << " " << r.r.body;
        if (c.status == 405) {
            EXPECT_EQ(r.code(), "MethodNotAllowed");
        }
    }
    EXPECT_EQ(store().get_object("bkt", "p")->first, "");
    EXPECT_EQ(store().get_object("bkt", "c")->first, "v");
}

TEST_F(S3Ops, UnofferedSubresourcesAreRefusedAndTouchNothing) {
    ASSERT_EQ(call("PUT", "/bkt").r.status, 200);
    put("/bkt/k", "v");
    const char* cases[][2] = {
        {"PUT", "/bkt/k?acl"},        {"PUT", "/bkt/k?retention"}, {"PUT", "/bkt/k?legal-hold"}, {"GET", "/bkt/k?acl"},
        {"PUT", "/bkt?versioning"},   {"PUT", "/bkt?location"},  {"PUT", "/bkt?policy"},      {"GET", "/bkt?policy"},
        {"PUT", "/bkt?acl"},          {"PUT", "/bkt?object-lock"}, {"PUT", "/bkt?cors"},        {"PUT", "/bkt?logging"},
        {"GET", "/bkt?versions"},     {"GET", "/bkt?uploads"},     {"GET", "/bkt/k?versioning"},    {"GET", "/bkt/k?uploadId=1"},
        {"DELETE", "/bkt?policy"},    {"PUT", "/bkt/k?uploadId=1"},
    };
    for (const auto& c : cases) {
        auto r = call(c[0], c[1], "<Body/>");
        EXPECT_EQ(r.r.status, 501) << c[0] << " " << c[1];
        EXPECT_EQ(r.code(), "NotImplemented") << c[1];
    }
    EXPECT_EQ(store().get_object("bkt", "k")->first, "v");
    EXPECT_EQ(store().list_buckets(), std::vector<std::string>{"bkt"});
    // Query keys that name no sub-resource (the SDKs' x-id) still reach the operation.
    put("/bkt/k2?x-id=PutObject", "w");
    EXPECT_EQ(store().get_object("bkt", "k2")->first, "w");
}

TEST_F(S3Ops, KeysAreTheBytesOfThePath) {
    ASSERT_EQ(call("PUT", "/bkt").r.status, 200);
    const char* keys[] = {"x", "x/", "a/b", "a//b", "/lead", "sp%20ace"};
    for (const char* k : keys) put(std::string("/bkt/") + k, k);
    for (const char* k : keys) EXPECT_EQ(call("GET", std::string("/bkt/") + k).r.body, k) << k;
    EXPECT_EQ(store().get_object("bkt", "sp ace")->first, "sp%20ace");
    EXPECT_EQ(store().get_object("bkt", "/lead")->first, "/lead");
    EXPECT_EQ(path_segments("/bkt/"), std::vector<std::string>{"bkt"});
    EXPECT_EQ(path_segments("//b"), std::vector<std::string>{"b"});
    EXPECT_TRUE(path_segments("/").empty());
}

TEST_F(S3Ops, WritesNeedTheBucketAndAMatchingDigest) {
    EXPECT_EQ(call("PUT", "/nob/k", "v").code(), "NoSuchBucket");
    EXPECT_EQ(call("POST", "/nob/k?uploads").code(), "NoSuchBucket");
    EXPECT_TRUE(store().list_buckets().empty());
    for (const char* name : {"..", "-ab", "_backups", "ab_", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        auto r = call("PUT", std::string("/") + name);
        EXPECT_EQ(r.r.status, 400) << name;
        EXPECT_EQ(r.code(), "InvalidBucketName") << name;
    }
    ASSERT_EQ(call("PUT", "/bkt").r.status, 200);
    put("/bkt/k", "old");
    // base64 of md5("new") and of md5("other").
    const std::string good = base::base64_encode(s3_helpers::md5_raw("new"));
    const std::string bad = base::base64_encode(s3_helpers::md5_raw("other"));
    EXPECT_EQ(call("PUT", "/bkt/k", "new", {{"content-md5", bad}}).code(), "BadDigest");
    EXPECT_EQ(call("PUT", "/bkt/k", "new", {{"content-md5", "not base64"}}).code(), "InvalidDigest");
    EXPECT_EQ(store().get_object("bkt", "k")->first, "old");
    put("/bkt/k", "new", {{"content-md5", good}});
    EXPECT_EQ(store().get_object("bkt", "k")->first, "new");
}

TEST_F(S3Ops, Buckets) {
    EXPECT_EQ(call("GET", "/").r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n  "
              "<Owner><ID>tavri</ID><DisplayName>tavri</DisplayName></Owner>\n  <Buckets>\n  </Buckets>\n"
              "</ListAllMyBucketsResult>");
    for (int i = 0; i < 2; ++i) {
        auto r = call("PUT", "/zeta");
        EXPECT_EQ(r.r.status, 200);
        ASSERT_TRUE(r.header("Location"));
        EXPECT_EQ(*r.header("Location"), "/zeta");
    }
    ASSERT_EQ(call("PUT", "/alpha").r.status, 200);
    auto listing = call("GET", "/").r.body;
    EXPECT_LT(listing.find("<Name>alpha</Name>"), listing.find("<Name>zeta</Name>"));
    EXPECT_NE(listing.find("<CreationDate>2026-01-01T00:00:00Z</CreationDate>"), std::string::npos);
    // S3's naming rules, stricter than the store's (which keeps buckets made by other front ends).
    for (const char* name : {"bad_", "Bad_Name", "ab", "192.168.1.1", "a..b", "xn--ab", "abc-s3alias", "Upper"}) {
        auto bad = call("PUT", std::string("/") + name);
        EXPECT_EQ(bad.r.status, 400) << name;
        EXPECT_EQ(bad.code(), "InvalidBucketName") << name;
        EXPECT_TRUE(bad.message().starts_with("The specified bucket is not valid. ")) << bad.message();
    }
    for (const char* name : {"abc", "my.bucket-1", "192.168.1.1a", "1.2.3"}) EXPECT_EQ(call("PUT", std::string("/") + name).r.status, 200) << name;
    // No versioning, one location: the empty answers S3 gives for those.
    EXPECT_NE(call("GET", "/zeta?versioning").r.body.find("<VersioningConfiguration xmlns="), std::string::npos);
    EXPECT_NE(call("GET", "/zeta?location").r.body.find("<LocationConstraint xmlns="), std::string::npos);
    EXPECT_EQ(call("GET", "/nob?location").code(), "NoSuchBucket");
    EXPECT_EQ(call("GET", "/nob?versioning").code(), "NoSuchBucket");
    put("/zeta/k", "x");
    auto full = call("DELETE", "/zeta");
    EXPECT_EQ(full.r.status, 409);
    EXPECT_EQ(full.code(), "BucketNotEmpty");
    EXPECT_EQ(store().get_object("zeta", "k")->first, "x");
    EXPECT_EQ(call("DELETE", "/zeta/k").r.status, 204);
    EXPECT_EQ(call("DELETE", "/zeta").r.status, 204);
    EXPECT_EQ(call("DELETE", "/zeta").code(), "NoSuchBucket");
}

TEST_F(S3Ops, GetHeadConditionsAndRanges) {
    call("PUT", "/bkt");
    put("/bkt/obj", "0123456789", {{"content-type", "text/plain"}, {"x-amz-meta-colour", "red"}});
    auto meta = store().head_object("bkt", "obj");
    ASSERT_TRUE(meta);
    const std::string etag = meta->etag, quoted = "\"" + meta->etag + "\"", lm = s3_helpers::http_date(meta->created_at);

    auto head = call("HEAD", "/bkt/obj");
    EXPECT_EQ(head.r.content_length, 10u);
    EXPECT_TRUE(head.r.body.empty());
    ASSERT_TRUE(head.header("x-amz-meta-colour"));
    EXPECT_EQ(*head.header("ETag"), quoted);
    EXPECT_EQ(*head.header("Last-Modified"), lm);
    EXPECT_FALSE(head.header("x-amz-meta-_sse"));

    struct Case {
        std::unordered_map<std::string, std::string> headers;
        uint16_t status;
        std::string body;
    } cases[] = {
        {{}, 200, "0123456789"},
        {{{"if-none-match", quoted}}, 304, ""},
        {{{"if-none-match", "*"}}, 304, ""},
        {{{"if-none-match", "\"other\""}}, 200, "0123456789"},
        {{{"if-match", "*"}}, 200, "0123456789"},
        {{{"if-match", etag}}, 200, "0123456789"},
        {{{"if-match", "\"other\""}}, 412, ""},
        {{{"if-modified-since", lm}}, 304, ""},
        {{{"if-modified-since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200, "0123456789"},
        {{{"if-unmodified-since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 412, ""},
        {{{"if-unmodified-since", lm}}, 200, "0123456789"},
        // Dates are instants, not texts: a later date in any of HTTP's three forms, and a
        // date that does not parse, which is ignored.
        {{{"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, ""},
        {{{"if-modified-since", "Friday, 01-Jan-60 00:00:00 GMT"}}, 304, ""},
        {{{"if-modified-since", "Fri Jan  1 00:00:00 2100"}}, 304, ""},
        {{{"if-unmodified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200, "0123456789"},
        {{{"if-unmodified-since", "not a date"}}, 200, "0123456789"},
        {{{"if-modified-since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200, "0123456789"},
        // Each date yields to its entity-tag partner.
        {{{"if-match", quoted}, {"if-unmodified-since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200, "0123456789"},
        {{{"if-none-match", "\"other\""}, {"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200, "0123456789"},
        {{{"range", "bytes=2-4"}}, 206, "234"},
        {{{"range", "bytes=-3"}}, 206, "789"},
        {{{"range", "bytes=10-"}}, 416, ""},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/bkt/obj", "", c.headers);
        EXPECT_EQ(r.r.status, c.status) << c.headers.begin()->first;
        if (c.status < 300) {
            EXPECT_EQ(r.r.body, c.body);
            EXPECT_TRUE(r.from_file);
        }
        if (c.status == 304) {
            ASSERT_EQ(r.r.headers.size(), 1u);
            EXPECT_EQ(r.r.headers[0].first, "ETag");
        }
    }
    auto partial = call("GET", "/bkt/obj", "", {{"range", "bytes=5-100"}});
    EXPECT_EQ(partial.r.headers[0], (std::pair<std::string, std::string>{"Content-Range", "bytes 5-9/10"}));
    EXPECT_EQ(partial.r.content_length, 5u);
    EXPECT_EQ(call("GET", "/nob/k").code(), "NoSuchBucket");
    EXPECT_EQ(call("HEAD", "/nob/k").r.status, 404);
    EXPECT_EQ(call("GET", "/bkt/none").code(), "NoSuchKey");
}

std::vector<std::string> texts(const Reply& r, const char* name) { return s3_helpers::extract_elements(r.r.body, name); }

TEST_F(S3Ops, ListingPagesAndPrefixes) {
    call("PUT", "/bkt");
    for (const char* k : {"a", "b", "c"}) put(std::string("/bkt/") + k, k);
    auto p1 = call("GET", "/bkt?list-type=2&max-keys=2");
    EXPECT_EQ(texts(p1, "KeyCount")[0], "2");
    EXPECT_EQ(texts(p1, "IsTruncated")[0], "true");
    EXPECT_EQ(texts(p1, "NextContinuationToken")[0], "b");
    auto p2 = call("GET", "/bkt?list-type=2&max-keys=2&continuation-token=b");
    EXPECT_EQ(texts(p2, "Key"), std::vector<std::string>{"c"});
    EXPECT_EQ(texts(p2, "IsTruncated")[0], "false");
    EXPECT_EQ(texts(p2, "ContinuationToken")[0], "b");
    // A page that holds the rest is complete; so is a page of no keys.
    auto exact = call("GET", "/bkt?max-keys=3");
    EXPECT_EQ(texts(exact, "IsTruncated")[0], "false");
    EXPECT_TRUE(texts(exact, "NextContinuationToken").empty());
    auto zero = call("GET", "/bkt?max-keys=0");
    EXPECT_EQ(texts(zero, "KeyCount")[0], "0");
    EXPECT_EQ(texts(zero, "IsTruncated")[0], "false");
    EXPECT_TRUE(texts(zero, "Key").empty());
    for (const char* q : {"max-keys=abc", "max-keys=-1", "max-keys=", "encoding-type=base64"})
        EXPECT_EQ(call("GET", std::string("/bkt?") + q).code(), "InvalidArgument") << q;
    auto after = call("GET", "/bkt?list-type=2&start-after=a");
    EXPECT_EQ(texts(after, "Key"), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(texts(after, "StartAfter"), std::vector<std::string>{"a"});
    auto v1 = call("GET", "/bkt?marker=a&max-keys=1");
    EXPECT_EQ(texts(v1, "Key"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(texts(v1, "Marker"), std::vector<std::string>{"a"});
    EXPECT_EQ(texts(v1, "NextMarker"), std::vector<std::string>{"b"});
    EXPECT_EQ(call("GET", "/nob").code(), "NoSuchBucket");

    call("PUT", "/dee");
    for (const char* k : {"a/1", "a/2", "b", "c/x", "c/y", "d%26%3C"}) put(std::string("/dee/") + k, "x");
    // The key "a/" cannot be written by path (a key never ends with '/'); write it directly.
    ASSERT_TRUE(store().put_object("dee", "a/", "x", "text/plain", {}));
    // The folder marker "a/" is rolled up into its common prefix, never listed beside it.
    auto folded = call("GET", "/dee?delimiter=/");
    EXPECT_EQ(texts(folded, "Key"), (std::vector<std::string>{"b", "d&amp;&lt;"}));
    EXPECT_EQ(texts(folded, "Prefix"), (std::vector<std::string>{"", "a/", "c/"}));
    // An empty delimiter groups nothing: every key is listed as itself.
    auto empty_delim = call("GET", "/dee?delimiter=&prefix=c/");
    EXPECT_EQ(texts(empty_delim, "Key"), (std::vector<std::string>{"c/x", "c/y"}));
    EXPECT_EQ(texts(empty_delim, "Prefix"), (std::vector<std::string>{"c/"}));
    EXPECT_TRUE(texts(empty_delim, "Delimiter").empty());
    auto encoded = call("GET", "/dee?encoding-type=url&delimiter=/");
    EXPECT_EQ(texts(encoded, "Key"), (std::vector<std::string>{"b", "d%26%3C"}));
    // Under its own prefix the marker is a key like any other.
    EXPECT_EQ(texts(call("GET", "/dee?delimiter=/&prefix=a/"), "Key"), (std::vector<std::string>{"a/", "a/1", "a/2"}));
    EXPECT_EQ(texts(encoded, "EncodingType"), std::vector<std::string>{"url"});

    // Small pages: every common prefix once, every other key once, in order.
    std::vector<std::string> seen;
    std::string token;
    for (int guard = 0; guard < 20; ++guard) {
        auto page = call("GET", "/dee?delimiter=/&max-keys=1" +
                                    (token.empty() ? std::string() : "&continuation-token=" + token));
        for (auto& k : texts(page, "Key")) seen.push_back(k);
        auto prefixes = texts(page, "Prefix");
        seen.insert(seen.end(), prefixes.begin() + 1, prefixes.end());
        auto next = texts(page, "NextContinuationToken");
        if (next.empty()) break;
        token = s3_helpers::xml_unescape(next[0]);
        std::string enc;
        for (unsigned char ch : token) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", ch);
            enc += buf;
        }
        token = enc;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b", "c/", "d&amp;&lt;"}));
}

TEST_F(S3Ops, TagsKeepTheObjectAndItsEtag) {
    call("PUT", "/bkt");
    put("/bkt/k", "body", {{"x-amz-meta-m", "1"}});
    auto before = store().head_object("bkt", "k");
    ASSERT_TRUE(before);
    auto r = call("PUT", "/bkt/k?tagging",
                  "<Tagging><TagSet><Tag><Key>env</Key><Value>prod &amp; test</Value></Tag>"
                  "<Tag><Key>lonely</Key></Tag></TagSet></Tagging>");
    EXPECT_EQ(r.r.status, 200);
    auto after = store().head_object("bkt", "k");
    EXPECT_EQ(after->metadata, (std::map<std::string, std::string>{{"m", "1"}, {"tag-env", "prod & test"}}));
    EXPECT_EQ(after->etag, before->etag);
    EXPECT_EQ(after->created_at, before->created_at);
    auto tags = call("GET", "/bkt/k?tagging");
    EXPECT_EQ(texts(tags, "Key"), std::vector<std::string>{"env"});
    EXPECT_EQ(texts(tags, "Value"), std::vector<std::string>{"prod &amp; test"});
    EXPECT_EQ(*call("GET", "/bkt/k").header("x-amz-meta-tag-env"), "prod & test");
    EXPECT_EQ(call("DELETE", "/bkt/k?tagging").r.status, 204);
    EXPECT_EQ(store().head_object("bkt", "k")->metadata, (std::map<std::string, std::string>{{"m", "1"}}));
    EXPECT_EQ(store().get_object("bkt", "k")->first, "body");
    EXPECT_EQ(call("GET", "/bkt/none?tagging").code(), "NoSuchKey");
    EXPECT_EQ(call("PUT", "/bkt/none?tagging", "<Key>a</Key><Value>b</Value>").code(), "NoSuchKey");
}

TEST_F(S3Ops, MultiDeleteResolvesEntities) {
    call("PUT", "/bkt");
    put("/bkt/a", "1");
    put("/bkt/x%26y", "2");
    auto r = call("POST", "/bkt?delete",
                  "<Delete><Object><Key>a</Key></Object><Object><Key>a</Key></Object><Object><Key>missing</Key>"
                  "</Object><Object><Key>x&amp;y</Key></Object></Delete>");
    EXPECT_EQ(texts(r, "Key"), (std::vector<std::string>{"a", "a", "missing", "x&amp;y"}));
    EXPECT_EQ(texts(r, "Deleted").size(), 4u);
    EXPECT_FALSE(store().head_object("bkt", "x&y"));
    EXPECT_TRUE(texts(call("POST", "/bkt?delete", "nothing"), "Deleted").empty());
    auto missing = call("POST", "/nob?delete", "<Key>k</Key>");
    EXPECT_EQ(missing.r.status, 404);
    EXPECT_EQ(missing.code(), "NoSuchBucket");
}

TEST_F(S3Ops, MultipartUploads) {
    call("PUT", "/bkt");
    auto init = call("POST", "/bkt/big?uploads", "", {{"content-type", "text/x-big"}, {"x-amz-meta-who", "me"}});
    ASSERT_EQ(init.r.status, 200);
    const std::string id = texts(init, "UploadId")[0];
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct Part {
        const char* number;
        uint16_t status;
        const char* message;
    } parts[] = {{"1", 200, ""},  {"2", 200, ""}, {"5", 200, ""}, {"0", 200, ""}, {"10000", 200, ""},
                 {"10001", 400, "Part number exceeds maximum (10000)"}, {"-1", 400, "Invalid partNumber"},
                 {"1.0", 400, "Invalid partNumber"}, {"", 400, "Invalid partNumber"}};
    for (const auto& p : parts) {
        auto r = call("PUT", "/bkt/big?partNumber=" + std::string(p.number) + "&uploadId=" + id, std::string("part") + p.number);
        EXPECT_EQ(r.r.status, p.status) << p.number;
        if (p.status != 200) {
            EXPECT_EQ(r.message(), p.message);
        }
    }
    EXPECT_EQ(call("PUT", "/bkt/big?partNumber=1&uploadId=nope", "x").code(), "NoSuchUpload");
    // A part list that names a part not held, a wrong ETag, or numbers out of order is refused
    // and leaves the upload usable.
    const std::string e1 = s3_helpers::md5_hex("part1"), e2 = s3_helpers::md5_hex("part2");
    auto listed = [&](std::vector<std::pair<int, std::string>> ps) {
        std::string body = "<CompleteMultipartUpload>";
        for (auto& [n, e] : ps)
            body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>&quot;" + e + "&quot;</ETag></Part>";
        return body + "</CompleteMultipartUpload>";
    };
    EXPECT_EQ(call("POST", "/bkt/big?uploadId=" + id, listed({{3, e1}})).code(), "InvalidPart");
    EXPECT_EQ(call("POST", "/bkt/big?uploadId=" + id, listed({{1, e2}})).code(), "InvalidPart");
    EXPECT_EQ(call("POST", "/bkt/big?uploadId=" + id, listed({{2, e2}, {1, e1}})).code(), "InvalidPartOrder");
    auto done = call("POST", "/other/path?uploadId=" + id, listed({{1, e1}, {2, e2}}));
    ASSERT_EQ(done.r.status, 200) << done.r.body;
    const std::string want = s3_helpers::md5_hex(s3_helpers::md5_raw("part1") + s3_helpers::md5_raw("part2")) + "-2";
    EXPECT_EQ(texts(done, "ETag")[0], "\"" + want + "\"");
    auto got = store().get_object("bkt", "big");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "part1part2");
    EXPECT_EQ(got->second.content_type, "text/x-big");
    EXPECT_EQ(got->second.metadata.at("who"), "me");
    // A repeated completion answers the same while the object it made stands; not once replaced.
    auto again = call("POST", "/bkt/big?uploadId=" + id, "");
    EXPECT_EQ(again.r.status, 200);
    EXPECT_EQ(texts(again, "ETag")[0], "\"" + want + "\"");
    put("/bkt/big", "other");
    EXPECT_EQ(call("POST", "/bkt/big?uploadId=" + id, "").code(), "NoSuchUpload");
    EXPECT_EQ(state.uploads_bytes, 0u);

    // UploadPartCopy takes a source's bytes, or a range of them, as the part.
    put("/bkt/src", "0123456789");
    auto init5 = call("POST", "/bkt/copied?uploads");
    const std::string id5 = texts(init5, "UploadId")[0];
    auto c1 = call("PUT", "/bkt/copied?partNumber=1&uploadId=" + id5, "", {{"x-amz-copy-source", "/bkt/src"}});
    EXPECT_EQ(texts(c1, "ETag")[0], "\"" + s3_helpers::md5_hex("0123456789") + "\"");
    call("PUT", "/bkt/copied?partNumber=2&uploadId=" + id5, "",
         {{"x-amz-copy-source", "bkt/src"}, {"x-amz-copy-source-range", "bytes=2-4"}});
    for (const char* range : {"bytes=5-10", "bytes=4-2", "bytes=3-", "items=1-2"})
        EXPECT_NE(call("PUT", "/bkt/copied?partNumber=3&uploadId=" + id5, "",
                       {{"x-amz-copy-source", "bkt/src"}, {"x-amz-copy-source-range", range}})
                      .r.status,
                  200)
            << range;
    EXPECT_EQ(call("PUT", "/bkt/copied?partNumber=3&uploadId=" + id5, "", {{"x-amz-copy-source", "bkt/none"}}).code(),
              "NoSuchKey");
    ASSERT_EQ(call("POST", "/bkt/copied?uploadId=" + id5, "").r.status, 200);
    EXPECT_EQ(store().get_object("bkt", "copied")->first, "0123456789234");

    // Without a part list every held part is used, in number order; none gives the empty object.
    auto init2 = call("POST", "/bkt/all?uploads");
    const std::string id2 = texts(init2, "UploadId")[0];
    for (const char* n : {"5", "1", "2"}) call("PUT", "/bkt/all?partNumber=" + std::string(n) + "&uploadId=" + id2, n);
    auto done2 = call("POST", "/bkt/all?uploadId=" + id2, "");
    EXPECT_TRUE(texts(done2, "ETag")[0].ends_with("-3\""));
    EXPECT_EQ(store().get_object("bkt", "all")->first, "125");
    auto init3 = call("POST", "/bkt/none?uploads");
    auto done3 = call("POST", "/bkt/none?uploadId=" + texts(init3, "UploadId")[0], "");
    EXPECT_EQ(texts(done3, "ETag")[0], "\"d41d8cd98f00b204e9800998ecf8427e-0\"");

    auto init4 = call("POST", "/bkt/gone?uploads");
    const std::string id4 = texts(init4, "UploadId")[0];
    call("PUT", "/bkt/gone?partNumber=1&uploadId=" + id4, "abc");
    EXPECT_EQ(call("DELETE", "/bkt/gone?uploadId=" + id4).r.status, 204);
    EXPECT_EQ(call("DELETE", "/bkt/gone?uploadId=" + id4).r.status, 204);
    EXPECT_EQ(state.uploads_bytes, 0u);
    EXPECT_TRUE(state.uploads.empty());
}

TEST_F(S3Ops, JanitorDropsUploadsByMonotonicAge) {
    auto now = std::chrono::steady_clock::now();
    for (auto [id, age] : {std::pair<const char*, int>{"young", 86399}, {"old", 86400}, {"older", 90000}}) {
        MultipartUpload up;
        up.created = now - std::chrono::seconds(age);
        up.total = 3;
        state.uploads_bytes += 3;
        state.uploads.emplace(id, std::move(up));
    }
    MultipartUpload future;
    future.created = now + std::chrono::seconds(10);
    state.uploads.emplace("future", std::move(future));
    EXPECT_EQ(sweep_uploads(state, now), 2u);
    EXPECT_TRUE(state.uploads.contains("young"));
    EXPECT_TRUE(state.uploads.contains("future"));
    EXPECT_EQ(state.uploads_bytes, 3u);
}

TEST_F(S3Ops, ServerSideEncryption) {
    auto key = crypto::key_from_bytes(std::string(32, 's'));
    ASSERT_TRUE(key);
    state.sse = std::make_shared<SseConfig>(SseConfig{*key, false});
    call("PUT", "/bkt");
    auto r = call("PUT", "/bkt/s", "secret text", {{"x-amz-server-side-encryption", "AES256"}});
    ASSERT_EQ(r.r.status, 200);
    EXPECT_EQ(*r.header("x-amz-server-side-encryption"), "AES256");
    EXPECT_EQ(*r.header("ETag"), "\"" + s3_helpers::md5_hex("secret text") + "\"");
    auto stored = store().get_object("bkt", "s");
    EXPECT_EQ(stored->first.size(), 11 + kSealOverhead);
    EXPECT_EQ(stored->first.find("secret"), std::string::npos);
    auto opened = call("GET", "/bkt/s");
    EXPECT_EQ(opened.r.body, "secret text");
    EXPECT_FALSE(opened.from_file);  // deciphered in memory, never sent from the sealed file
    EXPECT_EQ(call("HEAD", "/bkt/s").r.content_length, 11u);
    EXPECT_EQ(texts(call("GET", "/bkt"), "Size")[0], "11");

    const std::string ck(32, 'c');
    std::unordered_map<std::string, std::string> sse_c = {
        {"x-amz-server-side-encryption-customer-algorithm", "AES256"},
        {"x-amz-server-side-encryption-customer-key", base::base64_encode(ck)}};
    auto wrong = sse_c;
    wrong["x-amz-server-side-encryption-customer-key"] = base::base64_encode(std::string(32, 'w'));
    put("/bkt/c", "customer text", sse_c);
    EXPECT_EQ(call("GET", "/bkt/c").code(), "InvalidRequest");
    auto bad = call("GET", "/bkt/c", "", wrong);
    EXPECT_EQ(bad.r.status, 403);
    EXPECT_EQ(bad.code(), "AccessDenied");
    // A copy reads the source's key from the copy-source headers; the plain ones are the target's.
    const std::unordered_map<std::string, std::string> source_c = {
        {"x-amz-copy-source", "/bkt/c"},
        {"x-amz-copy-source-server-side-encryption-customer-algorithm", "AES256"},
        {"x-amz-copy-source-server-side-encryption-customer-key", base::base64_encode(ck)}};
    auto wrong_source = source_c;
    wrong_source["x-amz-copy-source-server-side-encryption-customer-key"] = base::base64_encode(std::string(32, 'w'));
    EXPECT_EQ(call("PUT", "/bkt/c2", "", wrong_source).r.status, 403);
    auto only_target = sse_c;
    only_target["x-amz-copy-source"] = "/bkt/c";
    EXPECT_EQ(call("PUT", "/bkt/c2", "", only_target).code(), "InvalidRequest");
    auto resealed = source_c;
    resealed["x-amz-server-side-encryption-customer-algorithm"] = "AES256";
    resealed["x-amz-server-side-encryption-customer-key"] = base::base64_encode(std::string(32, 'n'));
    put("/bkt/c2", "", resealed);
    auto new_key = sse_c;
    new_key["x-amz-server-side-encryption-customer-key"] = base::base64_encode(std::string(32, 'n'));
    EXPECT_EQ(call("GET", "/bkt/c2", "", new_key).r.body, "customer text");
    EXPECT_EQ(call("GET", "/bkt/c2", "", sse_c).r.status, 403);
    EXPECT_EQ(call("GET", "/bkt/c", "", sse_c).r.body, "customer text");
    auto head = call("HEAD", "/bkt/c");
    EXPECT_EQ(*head.header("x-amz-server-side-encryption-customer-algorithm"), "AES256");
    // A copy of a sealed source needs the source key; without SSE headers on the target the copy
    // is plain.
    EXPECT_EQ(call("PUT", "/bkt/copy", "", {{"x-amz-copy-source", "bkt/c"}}).code(), "InvalidRequest");
    put("/bkt/copy", "", {{"x-amz-copy-source", "/bkt/s"}});
    EXPECT_EQ(store().get_object("bkt", "copy")->first, "secret text");

    // Multipart under SSE-C: the ETag is that of the plain parts, the object sealed.
    auto init = call("POST", "/bkt/mp?uploads", "", sse_c);
    EXPECT_TRUE(init.header("x-amz-server-side-encryption-customer-algorithm"));
    const std::string id = texts(init, "UploadId")[0];
    call("PUT", "/bkt/mp?partNumber=1&uploadId=" + id, "part one");
    auto done = call("POST", "/bkt/mp?uploadId=" + id, "");
    EXPECT_TRUE(done.header("x-amz-server-side-encryption-customer-algorithm"));
    EXPECT_EQ(texts(done, "ETag")[0], "\"" + s3_helpers::md5_hex(s3_helpers::md5_raw("part one")) + "-1\"");
    EXPECT_EQ(call("GET", "/bkt/mp", "", sse_c).r.body, "part one");
    EXPECT_EQ(store().get_object("bkt", "mp")->first.find("part one"), std::string::npos);
}

TEST_F(S3Ops, LifecycleRulesAndTheExpiryPass) {
    EXPECT_EQ(call("GET", "/logs?lifecycle").code(), "NoSuchLifecycleConfiguration");
    EXPECT_EQ(call("DELETE", "/logs?lifecycle").r.status, 204);
    for (const char* body : {"<Days>-1</Days>", "<Days>abc</Days>", "<Days></Days>", "<Rule/>"}) {
        auto r = call("PUT", "/logs?lifecycle", body);
        EXPECT_EQ(r.code(), "MalformedXML") << body;
        EXPECT_EQ(r.message(), "expected &lt;Days&gt;N&lt;/Days&gt;");
    }
    ASSERT_EQ(call("PUT", "/logs?lifecycle", "<Rule><Expiration><Days> 7 </Days></Expiration></Rule>"
                                            "<Rule><Expiration><Days>9</Days></Expiration></Rule>").r.status, 204);
    auto got = call("GET", "/logs?lifecycle");
    EXPECT_EQ(texts(got, "Days")[0], "7");
    EXPECT_EQ(texts(got, "ID")[0], "logs-expiration");
    ASSERT_EQ(call("PUT", "/logs?lifecycle", "<Days>1</Days>").r.status, 204);
    EXPECT_EQ(texts(call("GET", "/logs?lifecycle"), "Days")[0], "1");

    const int64_t now = 1800000000;
    call("PUT", "/logs");
    auto at = [&](const std::string& key, int64_t age) {
        ASSERT_TRUE(store().write_object("logs", key, "x", "text/plain", {}, std::nullopt, blob::utc_timestamp(now - age)));
    };
    at("old", 25 * 3600);
    at("young", 23 * 3600);
    at("exact", 86400);
    // More than one page of expired objects: the pass sees the whole bucket.
    for (int i = 0; i < 1100; ++i) at("bulk" + std::to_string(10000 + i), 30 * 86400);
    ASSERT_TRUE(store().write_object("logs", "odd", "x", "text/plain", {}, std::nullopt, std::string("2020-01-0")));
    EXPECT_EQ(s3_lifecycle::expire_pass(*state.engine, now), 1101u);
    auto left = store().list_objects("logs", std::nullopt, std::nullopt, std::nullopt);
    std::vector<std::string> keys;
    for (auto& o : *left) keys.push_back(o.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"exact", "odd", "young"}));
    ASSERT_EQ(call("PUT", "/logs?lifecycle", "<Days>0</Days>").r.status, 204);
    EXPECT_EQ(s3_lifecycle::expire_pass(*state.engine, now + 1000 * 86400), 0u);

    // A rule's prefix filter is kept and applied; a disabled rule expires nothing.
    at("tmp/a", 30 * 86400);
    at("keep/a", 30 * 86400);
    at("off/a", 30 * 86400);
    ASSERT_EQ(call("PUT", "/logs?lifecycle",
                   "<LifecycleConfiguration><Rule><ID>t</ID><Filter><Prefix>tmp/</Prefix></Filter><Status>Enabled"
                   "</Status><Expiration><Days>1</Days></Expiration></Rule><Rule><Filter><Prefix>off/</Prefix>"
                   "</Filter><Status>Disabled</Status><Expiration><Days>1</Days></Expiration></Rule>"
                   "</LifecycleConfiguration>")
                  .r.status,
              204);
    auto rules = call("GET", "/logs?lifecycle");
    EXPECT_EQ(texts(rules, "Prefix"), (std::vector<std::string>{"tmp/", "off/"}));
    EXPECT_EQ(texts(rules, "Status"), (std::vector<std::string>{"Enabled", "Disabled"}));
    EXPECT_EQ(s3_lifecycle::expire_pass(*state.engine, now), 1u);
    EXPECT_FALSE(store().head_object("logs", "tmp/a"));
    EXPECT_TRUE(store().head_object("logs", "keep/a"));
    EXPECT_TRUE(store().head_object("logs", "off/a"));
    // What cannot be kept is refused, and the stored rules stay.
    for (const char* body :
         {"<Rule><Filter><Tag><Key>a</Key><Value>b</Value></Tag></Filter><Expiration><Days>1</Days></Expiration></Rule>",
          "<Rule><Expiration><Date>2030-01-01T00:00:00Z</Date></Expiration></Rule>",
          "<Rule><Transition><Days>1</Days></Transition></Rule>"})
        EXPECT_EQ(call("PUT", "/logs?lifecycle", body).code(), "NotImplemented") << body;
    EXPECT_EQ(texts(call("GET", "/logs?lifecycle"), "Prefix").size(), 2u);
}

// Every operation has its row of rights, and the access layer decides each one on the buckets
// it touches: the bucket of the path, the upload's for parts and completions, and a copy's
// source. S3's own callers (no keys, or a configured key) act as the administrator, whom bucket
// rules do not bind; a narrower caller is held to the bucket's rules on every operation.
TEST_F(S3Ops, EveryOperationAsksTheAccessLayer) {
    auto rights = operation_rights();
    ASSERT_EQ(rights.size(), static_cast<size_t>(Op::MethodNotAllowed) + 1);
    for (size_t i = 0; i < rights.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(rights[i].op), i) << rights[i].name;
        EXPECT_EQ(rights[i].right.has_value(), rights[i].op != Op::NotImplemented && rights[i].op != Op::MethodNotAllowed);
    }
    using server::access::Caller;
    using server::access::Door;
    ASSERT_EQ(call("PUT", "/open").r.status, 200);
    ASSERT_EQ(call("PUT", "/locked").r.status, 200);
    put("/open/k", "v");
    put("/locked/k", "v");
    ASSERT_TRUE(server::rules::handle_set_rules(
        *state.engine, "locked", R"({"read":"false","create":"false","update":"false","delete":"false"})"));
    const std::string up = texts(call("POST", "/locked/big?uploads"), "UploadId").at(0);

    struct Case {
        const char* method;
        std::string target;
        std::unordered_map<std::string, std::string> headers = {};
    } cases[] = {
        {"GET", "/locked/k"}, {"HEAD", "/locked/k"}, {"GET", "/locked?list-type=2"}, {"PUT", "/locked/n"},
        {"DELETE", "/locked/k"}, {"PUT", "/locked?lifecycle"}, {"DELETE", "/locked"},
        // The copy's source is read, wherever the copy goes.
        {"PUT", "/open/c", {{"x-amz-copy-source", "/locked/k"}}},
        // The upload's bucket decides, whatever bucket the path names.
        {"PUT", "/open/big?partNumber=1&uploadId=" + up},
    };
    const Caller key_holder = server::access::s3_caller(true, false, "AKID");
    // A writer of every bucket without rules.
    const Caller writer = Caller::with_role(Door::S3, "u", server::Role::ReadWrite, "readwrite");
    caller = writer;
    for (const auto& c : cases) {
        auto refused = call(c.method, c.target, "", c.headers);
        EXPECT_EQ(refused.r.status, 403) << c.method << " " << c.target;
        EXPECT_EQ(refused.code(), "AccessDenied") << c.method << " " << c.target;
    }
    EXPECT_EQ(store().get_object("locked", "k")->first, "v");
    EXPECT_FALSE(store().head_object("open", "c"));
    // The key holder is the administrator: the rules do not bind it.
    caller = key_holder;
    EXPECT_EQ(call("GET", "/locked/k").r.body, "v");
    put("/open/c", "", {{"x-amz-copy-source", "/locked/k"}});
    EXPECT_EQ(store().get_object("open", "c")->first, "v");
    caller = writer;
    EXPECT_EQ(call("GET", "/open/c").r.body, "v");
    // Unsigned, on a server whose other doors require logins: nobody, refused everywhere.
    caller = server::access::s3_caller(false, true, "");
    EXPECT_EQ(caller.kind, Caller::Kind::Anonymous);
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.target, "", c.headers).code(), "AccessDenied") << c.target;
    for (const char* target : {"/", "/open", "/open/k"}) EXPECT_EQ(call("GET", target).code(), "AccessDenied") << target;
    EXPECT_EQ(call("PUT", "/open/k", "x").code(), "AccessDenied");
    EXPECT_EQ(store().get_object("open", "k")->first, "v");
    // Unsigned where nobody is checked: the open caller, as every other door has it then.
    EXPECT_EQ(server::access::s3_caller(false, false, "").kind, Caller::Kind::Open);
}

}  // namespace
}  // namespace tavri::s3
