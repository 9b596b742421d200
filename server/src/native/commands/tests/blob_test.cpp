// The object store commands against an in-memory engine: fields, Base64, replies and errors.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/native/commands/dispatch.h"
#include "server/src/native/commands/tests/in_memory_command_test.h"
#include "doc/engine/engine.h"

namespace tavri::server {
namespace {

class HandlerBlob : public InMemoryCommandTest {
protected:
    base::Document run(std::string_view request) {
        auto req = base::parse_json(request);
        EXPECT_TRUE(req) << request;
        auto reply = base::parse_json(handler::handle_command(in, std::move(*req)));
        EXPECT_TRUE(reply);
        return std::move(*reply);
    }
    static std::string error_of(const base::Document& r) {
        const auto* e = r.get("error");
        return e && e->is_string() ? e->as_string() : std::string();
    }
    static base::Document data_of(const base::Document& r) {
        const auto* d = r.get("data");
        EXPECT_TRUE(d) << base::to_json(r);
        return d ? *d : base::Document();
    }
};

TEST_F(HandlerBlob, ObjectRoundTrip) {
    EXPECT_EQ(data_of(run(R"({"cmd":"create_bucket","bucket":"docs"})")).as_string(), "bucket created");
    // "aGVsbG8gdGF2cmk=" is "hello tavri".
    auto put = data_of(run(
        R"({"cmd":"put_object","bucket":"docs","key":"a/1","data":"aGVsbG8gdGF2cmk=","metadata":{"s":"x","n":1}})"));
    EXPECT_EQ(put.get("content_type")->as_string(), "application/octet-stream");
    EXPECT_EQ(base::to_json(*put.get("metadata")), R"({"s":"x"})");
    auto got = data_of(run(R"({"cmd":"get_object","bucket":"docs","key":"a/1"})"));
    EXPECT_EQ(got.get("content")->as_string(), "aGVsbG8gdGF2cmk=");
    EXPECT_EQ(base::to_json(*got.get("metadata")), base::to_json(put));
    EXPECT_EQ(base::to_json(data_of(run(R"({"cmd":"head_object","bucket":"docs","key":"a/1"})"))), base::to_json(put));
    ASSERT_TRUE(run(R"({"cmd":"put_object","bucket":"docs","key":"empty","data":"","content_type":"text/plain"})")
                    .get("data"));
    EXPECT_EQ(data_of(run(R"({"cmd":"get_object","bucket":"docs","key":"empty"})")).get("content")->as_string(), "");
    for (const char* limit : {"-1", "\"2\""}) {
        auto list = data_of(run(std::string(R"({"cmd":"list_objects","bucket":"docs","limit":)") + limit + "}"));
        EXPECT_EQ(list.as_array().size(), 2u) << limit;
    }
    auto one = data_of(run(R"({"cmd":"list_objects","bucket":"docs","prefix":"a/","limit":5})"));
    ASSERT_EQ(one.as_array().size(), 1u);
    auto text = data_of(run(R"({"cmd":"put_object","bucket":"docs","key":"t","data":"d29yZHM=","content_type":"text/plain"})"));
    EXPECT_EQ(data_of(run(R"({"cmd":"extract_text","bucket":"docs","key":"t"})")).get("text")->as_string(), "words");
    EXPECT_EQ(error_of(run(R"({"cmd":"extract_text","bucket":"docs","key":"a/1"})")),
              "could not extract text from this file type");
    EXPECT_EQ(data_of(run(R"({"cmd":"delete_object","bucket":"docs","key":"a/1"})")).as_string(), "object deleted");
    EXPECT_EQ(error_of(run(R"({"cmd":"get_object","bucket":"docs","key":"a/1"})")), "blob not found: docs/a/1");
    EXPECT_EQ(base::to_json(data_of(run(R"({"cmd":"list_buckets"})"))), R"(["docs"])");
    EXPECT_EQ(data_of(run(R"({"cmd":"delete_bucket","bucket":"docs"})")).as_string(), "bucket deleted");
    EXPECT_EQ(error_of(run(R"({"cmd":"delete_bucket","bucket":"docs"})")), "bucket not found: docs");
}

TEST_F(HandlerBlob, RefusalsInFieldOrder) {
    struct {
        const char* request;
        const char* error;
    } cases[] = {
        {R"({"cmd":"put_object","key":"k","data":""})", "missing 'bucket'"},
        {R"({"cmd":"put_object","bucket":"b","data":""})", "missing 'key'"},
        {R"({"cmd":"put_object","bucket":"b","key":"k"})", "missing 'data' (base64)"},
        {R"({"cmd":"list_objects"})", "missing 'bucket'"},
        {R"({"cmd":"create_bucket","bucket":"a b"})", "io error: bucket name must be alphanumeric, hyphens, dots, or underscores"},
        {R"({"cmd":"get_object","bucket":"nob","key":"k"})", "bucket not found: nob"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(run(c.request)), c.error) << c.request;
    auto unpadded = error_of(run(R"({"cmd":"put_object","bucket":"b","key":"k","data":"aGk"})"));
    EXPECT_TRUE(unpadded.starts_with("invalid base64: ")) << unpadded;
}

TEST_F(HandlerBlob, StatusReports) {
    auto st = data_of(run(R"({"cmd":"fts_status"})"));
    EXPECT_EQ(st.get("queue_depth")->as_u64(), 0u);
    ASSERT_FALSE(st.get("workers")->as_array().empty());
    EXPECT_EQ(base::to_json(st.get("workers")->as_array()[0]), R"({"id":0,"current":null})");
    EXPECT_TRUE(st.get("recent")->as_array().empty());
    EXPECT_EQ(base::to_json(data_of(run(R"({"cmd":"bucket_fts_size","bucket":"none"})"))), R"({"bucket":"none","bytes":0})");
}

}  // namespace
}  // namespace tavri::server
