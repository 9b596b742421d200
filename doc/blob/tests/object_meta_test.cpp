/*
 * Pins down the JSON text of an object's metadata, what its reader accepts and refuses, some small
 * value helpers and the bucket-name rules. The first test writes a record, reads it back and
 * compares the two; the others mostly run tables that pair an input with its expected outcome and
 * print that input when a row fails. No store is opened, since the name check is called on the
 * class itself. The one piece of state outside the tests' own variables is an environment
 * variable, which the helper test sets and then removes.
 */
#include "doc/blob/object_meta.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "doc/blob/blob_store.h"

namespace tavri {
namespace {

TEST(ObjectMeta, ViewKeepsMemberOrderAndLeavesOutAbsentOptionals) {
    ObjectMeta m;
    m.key = "a/b";
    m.bucket = "bk";
    m.etag = "d41d8cd98f00b204e9800998ecf8427e";
    m.created_at = "2026-01-02T03:04:05Z";
    m.content_type = "text/plain";
    // Comparing the whole text fixes the member order and the defaults: size 0 and format_version
    // 1 were never set above. Empty metadata is still written as {}, while empty headers and the
    // unset storage fields leave no member at all.
    EXPECT_EQ(m.to_text(),
              "{\"key\":\"a/b\",\"bucket\":\"bk\",\"size\":0,\"content_type\":\"text/plain\",\"etag\":"
              "\"d41d8cd98f00b204e9800998ecf8427e\",\"created_at\":\"2026-01-02T03:04:05Z\",\"metadata\":{},"
              "\"format_version\":1}");
    m.storage_compression = "zstd";
    m.stored_size = 12;
    // The value holds quote characters, so the round trip below also covers escaping in both
    // directions.
    m.metadata["x"] = "\"q\"";
    m.headers["content-encoding"] = "gzip";
    EXPECT_NE(m.to_text().find(",\"metadata\":{\"x\":\"\\\"q\\\"\"},\"headers\":{\"content-encoding\":\"gzip\"},"),
              std::string::npos)
        << m.to_text();
    auto back = ObjectMeta::from_json(m.to_text());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->headers, m.headers);
    EXPECT_EQ(back->storage_compression, "zstd");
    EXPECT_EQ(back->stored_size, 12u);
    EXPECT_EQ(back->metadata.at("x"), "\"q\"");
    // Comparing the two texts covers the members that have no expectation of their own above, such
    // as key, bucket and created_at.
    EXPECT_EQ(back->to_text(), m.to_text());
}

TEST(ObjectMeta, ReaderTable) {
    // The members come without braces so that a row can append more before closing the object.
    // Rows that drop or change one of these members spell out the whole text instead.
    const std::string base = R"("key":"k","bucket":"b","size":3,"content_type":"t","etag":"e","created_at":"c","metadata":{})";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"{" + base + "}", ""},
        {"  {" + base + ",\"storage_compression\":null,\"stored_size\":null,\"other\":[1,{\"key\":2}]}\n", ""},
        {R"({"bucket":"b","size":3})", "missing field `key`"},
        {R"({"key":"k","bucket":"b","content_type":"t","etag":"e","created_at":"c"})", "missing field `size`"},
        {"{" + base + ",\"key\":\"again\"}", "duplicate field `key`"},
        {"{" + base + ",\"format_version\":4294967296}", "format_version"},
        {R"({"key":"k","bucket":"b","size":-1,"content_type":"t","etag":"e","created_at":"c","metadata":{}})", "size"},
        {R"({"key":"k","bucket":"b","size":1,"content_type":"t","etag":"e","created_at":"c","metadata":{"a":1}})",
         "metadata"},
        {"{" + base + ",\"headers\":{\"expires\":5}}", "headers.expires"},
        {"{" + base + ",\"headers\":[]}", "headers"},
        {"{" + base + "} x", "?"},
        {"[1]", "?"},
    };
    for (const auto& c : cases) {
        auto r = ObjectMeta::from_json(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r) << c.text << ": " << r.error();
            continue;
        }
        // An assertion rather than an expectation: a wrongly accepted row must end the test here,
        // because the lines below read error().
        ASSERT_FALSE(r) << c.text;
        // A row marked "?" must be refused, but its wording is left open. The other rows need only
        // contain the given text, so a message may say more around it.
        if (c.error != "?") {
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
        }
    }
    auto legacy = ObjectMeta::from_json("{" + base + "}");
    // The base text has no format_version, so 1 is what the reader fills in. The optional storage
    // fields stay unset rather than becoming zero or an empty string.
    EXPECT_EQ(legacy->format_version, 1u);
    EXPECT_FALSE(legacy->stored_size);
    EXPECT_FALSE(legacy->storage_compression);
    EXPECT_TRUE(legacy->headers.empty());  // records from before stored headers read as none
    // A repeated metadata name keeps the later value.
    auto md = ObjectMeta::from_json(
        R"({"key":"k","bucket":"b","size":1,"content_type":"t","etag":"e","created_at":"c","metadata":{"a":"1","a":"2"}})");
    ASSERT_TRUE(md);
    EXPECT_EQ(md->metadata.at("a"), "2");
}

TEST(ObjectMeta, Helpers) {
    EXPECT_EQ(blob::md5_etag(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(blob::md5_etag("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Times before 1970 are clamped to the epoch instead of giving a date in 1969.
    EXPECT_EQ(blob::utc_timestamp(-5), "1970-01-01T00:00:00Z");
    // The next two rows test the century rule: 2000 is a leap year and has a 29 February, while
    // 2100 is not, so one second after 4107542399 is 1 March.
    EXPECT_EQ(blob::utc_timestamp(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(blob::utc_timestamp(4107542399), "2100-02-28T23:59:59Z");
    for (const char* t : {"IMAGE/PNG", "video/mp4", "application/pdf", "application/x-7z-compressed",
                          "application/vnd.oasis.opendocument.text"})
        EXPECT_TRUE(blob::is_compressed_content_type(t)) << t;
    // The near misses show that a parameter after application/pdf stops the match, and that
    // "imag/" is not taken for "image/".
    for (const char* t : {"text/plain", "application/pdf; charset=x", "application/json", "imag/png"})
        EXPECT_FALSE(blob::is_compressed_content_type(t)) << t;
    struct {
        const char* value;
        bool on;
    } flags[] = {{"1", true}, {"TRUE", true}, {"On", true}, {"yes", false}, {"0", false}, {" 1", false}, {"", false}};
    // The value is compared whole: case is ignored, as TRUE and On show, but a leading space is
    // not trimmed, so " 1" counts as off.
    for (auto f : flags) {
        ::setenv("TAVRI_TEST_BLOB_FLAG", f.value, 1);
        EXPECT_EQ(blob::env_flag("TAVRI_TEST_BLOB_FLAG"), f.on) << f.value;
    }
    ::unsetenv("TAVRI_TEST_BLOB_FLAG");
    // A variable that is not set reads as off, the same as an empty one.
    EXPECT_FALSE(blob::env_flag("TAVRI_TEST_BLOB_FLAG"));
}

TEST(ObjectMeta, BucketNameRules) {
    struct {
        std::string name;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"a", nullptr},
        {"my-bucket.x", nullptr},
        {"A_1", nullptr},
        {"", "bucket name must be 1-63 characters"},
        {std::string(64, 'a'), "bucket name must be 1-63 characters"},
        {"a..b", "bucket name contains invalid characters"},
        {"a/b", "bucket name contains invalid characters"},
        {"a\\b", "bucket name contains invalid characters"},
        {".", "bucket name must start and end with an alphanumeric character"},
        {"-ab", "bucket name must start and end with an alphanumeric character"},
        {"ab_", "bucket name must start and end with an alphanumeric character"},
        {"a b", "bucket name must be alphanumeric, hyphens, dots, or underscores"},
        {"a\xC3\xA9" "b", "bucket name must be alphanumeric, hyphens, dots, or underscores"},
    };
    // The 64-character name is one past the limit. The row with two bytes above ASCII splits its
    // literal because a hex escape would otherwise swallow the following b as another digit.
    for (const auto& c : cases) {
        auto r = BlobStore::validate_bucket_name(c.name);
        if (!c.message) {
            EXPECT_TRUE(r) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // The full message is compared, prefix included, so rewording a rule breaks this test.
        EXPECT_EQ(r.error().message(), std::string("io error: ") + c.message) << c.name;
    }
}

}  // namespace
}  // namespace tavri
