#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_update.h"

namespace {

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// Applies the pipeline; the document as JSON, or "ERR:" + the full message.
std::string apply(std::string_view doc, std::string_view pipeline) {
    base::Document d = J(doc);
    auto r = tavri::pipeline::apply_update_pipeline(d, J(pipeline));
    if (!r) return "ERR:" + r.error().message();
    return d.to_json();
}

}  // namespace

TEST(UpdatePipeline, StagesTable) {
    const struct { const char* doc; const char* pipeline; const char* want; } cases[] = {
        {R"({"_id":1,"a":2})", "[]", R"({"_id":1,"a":2})"},
        {R"({"_id":1,"a":[1,2]})", R"([{"$set":{"a.b":5}}])", R"({"_id":1,"a":{"b":5}})"},
        {R"({"_id":1})", R"([{"$set":{"x":1,"y":"$x"}}])", R"({"_id":1,"x":1,"y":null})"},
        {R"({"_id":1,"a":{"b":1}})", R"([{"$addFields":{"a.c":"$a.b","a.0":2}}])", R"({"_id":1,"a":{"b":1,"c":1,"0":2}})"},
        {R"({"_id":1,"a":2})", R"([{"$unset":"_id"}])", R"({"a":2,"_id":1})"},
        {R"({"_id":1,"a":2})", R"([{"$set":{"_id":9}}])", R"({"_id":1,"a":2})"},
        {R"({"_id":1,"a":1,"b":2,"c":3})", R"([{"$unset":"b"}])", R"({"_id":1,"a":1,"c":3})"},
        {R"({"_id":1,"b":2,"a":1,"c":3})", R"([{"$unset":["b"]}])", R"({"_id":1,"c":3,"a":1})"},
        {R"({"_id":1,"a":[{"b":1}],"s":5})", R"([{"$unset":["a.b","s.x","m.n"]}])", R"({"_id":1,"a":[{"b":1}],"s":5})"},
        {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{}}])", R"({"_id":1,"a":1,"b":2})"},
        {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"a":0}}])", R"({"_id":1,"b":2})"},
        {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"a":1}}])", R"({"_id":1,"a":1})"},
        {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"a":1.0}}])", R"({"_id":1,"b":2})"},
        {R"({"_id":1,"a":1,"b":2})", R"([{"$project":{"_id":0,"a":1}}])", R"({"a":1,"_id":1})"},
        {R"({"_id":1,"a":{"b":1}})", R"([{"$project":{"a.b":1}}])", R"({"_id":1})"},
        {R"({"_id":1,"a":3})", R"([{"$project":{"a":1,"d":{"$add":["$a",1]},"s":"lit"}}])", R"({"_id":1,"a":3,"d":4,"s":"lit"})"},
        {R"({"_id":1,"a":{"x":1}})", R"([{"$replaceRoot":{"newRoot":"$a"}}])", R"({"x":1,"_id":1})"},
        {R"({"_id":1,"a":{"x":1}})", R"([{"$replaceWith":"$a"}])", R"({"x":1,"_id":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply(c.doc, c.pipeline), c.want) << c.pipeline;
}

TEST(UpdatePipeline, RefusalsAreExactAndLeaveEarlierStages) {
    const struct { const char* pipeline; const char* want; } cases[] = {
        {R"({"$set":{}})", "pipeline update must be an array"},
        {R"([{"$set":{},"$unset":"a"}])", "each update pipeline stage must be a single-key object"},
        {R"([5])", "each update pipeline stage must be a single-key object"},
        {R"([{"$match":{}}])", "stage $match is not allowed in an update pipeline"},
        {R"([{"$Set":{}}])", "stage $Set is not allowed in an update pipeline"},
        {R"([{"$set":5}])", "$set requires an object"},
        {R"([{"$addFields":[]}])", "$addFields requires an object"},
        {R"([{"$unset":["a",1]}])", "$unset paths must be strings"},
        {R"([{"$unset":1}])", "$unset requires a string or array of strings"},
        {R"([{"$project":1}])", "$project requires an object"},
        {R"([{"$replaceRoot":"$a"}])", "$replaceRoot requires newRoot"},
        {R"([{"$replaceRoot":{"newRoot":"$n"}}])", "$replaceRoot newRoot must evaluate to a document"},
        {R"([{"$set":{"x":{"$add":1}}}])", "$add requires an array"},
    };
    for (const auto& c : cases) {
        std::string got = apply(R"({"_id":1,"a":1,"n":5})", c.pipeline);
        std::string prefix = std::string(c.want) == "$add requires an array" ? "ERR:invalid pipeline: " : "ERR:invalid query: ";
        EXPECT_EQ(got, prefix + c.want) << c.pipeline;
    }
    // A failing stage leaves what the earlier stages did; the unset list is validated first.
    base::Document d = J(R"({"_id":1,"a":1,"b":2})");
    auto r = tavri::pipeline::apply_update_pipeline(d, J(R"([{"$set":{"c":3}},{"$unset":["a",7]}])"));
    ASSERT_FALSE(r);
    EXPECT_EQ(d.to_json(), R"({"_id":1,"a":1,"b":2,"c":3})");
}

TEST(UpdatePipeline, ArrayPadBound) {
    using tavri::pipeline::pad_array_for_index;
    base::Array a;
    ASSERT_TRUE(pad_array_for_index(a, 1499999, "p"));
    EXPECT_EQ(a.size(), 1500000u);
    base::Array empty;
    auto r = pad_array_for_index(empty, 1500000, "x.y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot write 'x.y': index 1500000 would pad the array past 1500000 elements");
    EXPECT_TRUE(empty.empty());
    base::Array five(5);
    ASSERT_TRUE(pad_array_for_index(five, 1500004, "p"));
    EXPECT_EQ(five.size(), 1500005u);
    ASSERT_TRUE(pad_array_for_index(five, 3, "p"));
    EXPECT_EQ(five.size(), 1500005u);
}
