/*
 * Checks dotted-path reads, writes and removals on JSON documents, plus order-insensitive
 * comparison, mostly through tables of input document, path and expected result. Each table row
 * parses a fresh document, so a write or removal in one row cannot affect the next. Results are
 * compared as serialized JSON text, which makes member order and null padding part of what is
 * checked.
 */
#include "doc/common/document_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace tavri::document {
namespace {

// Bad JSON in a row is reported with its text, and the test then continues on a default document
// instead of dereferencing an empty result.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// The marker keeps a missing value (null pointer) distinct from a stored JSON null, which prints
// as null.
std::string show(const base::Document* d) { return d ? base::to_json(*d) : "<none>"; }

TEST(DocumentPath, ReadersTable) {
    struct Case {
        const char* doc;
        const char* path;
        const char* get;     // get_path result
        const char* lookup;  // lookup_path result
    };
    // The two readers differ only at arrays: for a.0.b on {"a":[{"b":1}]}, get_path finds nothing
    // while lookup_path takes 0 as an index and yields 1. An empty segment is an ordinary key, so
    // "." reads the member "" inside the member "". On an object, 0 is a key for both.
    const Case cases[] = {
        {R"({"a":{"b":1}})", "a.b", "1", "1"},
        {R"({"a":{"b":1}})", "a.b.c", "<none>", "<none>"},
        {R"({"a":{"b":1}})", "a.x", "<none>", "<none>"},
        {R"({"a":{"b":1}})", "a..b", "<none>", "<none>"},
        {R"({"a":[{"b":1}]})", "a.0.b", "<none>", "1"},
        {R"({"tags":["x"]})", "tags.0", "<none>", "\"x\""},
        {R"({"a":[{"b":1}]})", "a.+0.b", "<none>", "1"},
        {R"({"a":[{"b":1}]})", "a.00.b", "<none>", "1"},
        {R"({"a":[{"b":1}]})", "a.-1.b", "<none>", "<none>"},
        {R"({"a":[{"b":1}]})", "a.1", "<none>", "<none>"},
        {R"({"a":[1]})", "a.+", "<none>", "<none>"},
        {R"({"a":[1]})", "a.18446744073709551616", "<none>", "<none>"},
        {R"({"a":[1]})", "a. 0", "<none>", "<none>"},
        {R"({"":{"":5}})", ".", "5", "5"},
        {R"({"":7})", "", "7", "7"},
        {R"({"a":{"":3}})", "a.", "3", "3"},
        {R"({"a":{"0":9}})", "a.0", "9", "9"},
        {R"({"a":5})", "a.b", "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        auto doc = J(c.doc);
        EXPECT_EQ(show(get_path(doc, c.path)), c.get) << c.doc << " " << c.path;
        EXPECT_EQ(show(lookup_path(doc, c.path)), c.lookup) << c.doc << " " << c.path;
    }
}

TEST(DocumentPath, ClonedCannotTellNullFromMissing) {
    auto doc = J(R"({"a":null,"b":[1,{"c":2}]})");
    EXPECT_TRUE(get_path_cloned(doc, "a").is_null());
    EXPECT_TRUE(get_path_cloned(doc, "zz").is_null());
    EXPECT_EQ(base::to_json(get_path_cloned(doc, "b.1")), R"({"c":2})");
}

// Leading zeros and a single plus sign are accepted; a value one past UINT64_MAX is refused rather
// than wrapped.
TEST(DocumentPath, IndexSegments) {
    EXPECT_EQ(parse_index_segment("007"), 7u);
    EXPECT_EQ(parse_index_segment("+3"), 3u);
    EXPECT_EQ(parse_index_segment("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-", "-1", "1.0", "1e2", " 1", "++1", "18446744073709551616", "a"})
        EXPECT_FALSE(parse_index_segment(bad).has_value()) << bad;
    // Empty segments are kept, so a path always splits into one more segment than it has dots, and
    // "" gives one.
    EXPECT_EQ(split_path("a..b").size(), 3u);
    EXPECT_EQ(split_path("").size(), 1u);
    EXPECT_EQ(split_path("a.").size(), 2u);
}

TEST(DocumentPath, SetPathTable) {
    struct Case {
        const char* doc;
        const char* path;
        const char* value;
        const char* want;
    };
    // A scalar member in the way is replaced by an object, but a scalar array element is not:
    // a.0.b leaves [5] alone. Writing past an array's end pads with nulls, so index 3 on [1] gives
    // [1,null,null,9].
    const Case cases[] = {
        {"{}", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
        {R"({"a":5})", "a.b", "1", R"({"a":{"b":1}})"},
        {"{}", "a.0", "1", R"({"a":{"0":1}})"},
        {R"({"a":[1]})", "a.3", "9", R"({"a":[1,null,null,9]})"},
        {R"({"a":[1]})", "a.1", "9", R"({"a":[1,9]})"},
        {R"({"a":[1]})", "a.0", "9", R"({"a":[9]})"},
        {R"({"a":[1]})", "a.x", "9", R"({"a":[1]})"},
        {R"({"a":[1]})", "a.-1", "9", R"({"a":[1]})"},
        {R"({"a":[]})", "a.2.b", "1", R"({"a":[null,null,{"b":1}]})"},
        {R"({"a":[5]})", "a.0.b", "1", R"({"a":[5]})"},
        {R"({"a":1,"b":2})", "a", "3", R"({"a":3,"b":2})"},
        {R"({"a":1,"b":2})", "c", "3", R"({"a":1,"b":2,"c":3})"},
        {R"({"a":"s"})", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
        {R"({"a":{"x":1},"z":0})", "a.y", "2", R"({"a":{"x":1,"y":2},"z":0})"},
        {"5", "a", "1", "5"},
        {R"({"a":[[1]]})", "a.0.2", "7", R"({"a":[[1,null,7]]})"},
    };
    for (const auto& c : cases) {
        auto doc = J(c.doc);
        auto r = set_path(doc, c.path, J(c.value));
        // Writes that change nothing, such as a non-index segment on an array or a scalar root,
        // still count as success.
        ASSERT_TRUE(r.has_value()) << c.doc << " " << c.path;
        EXPECT_EQ(base::to_json(doc), c.want) << c.doc << " " << c.path;
    }
}

TEST(DocumentPath, SetPathGrowthLimit) {
    auto doc = J(R"({"a":[]})");
    auto r = set_path(doc, "a.1500000", base::Document(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write 'a.1500000': index 1500000 would pad the array past 1500000 elements");
    EXPECT_EQ(base::to_json(doc), R"({"a":[]})");

    // The refusal also applies on an intermediate segment, and nothing changes.
    auto nested = J(R"({"a":[1],"b":2})");
    auto r2 = set_path(nested, "a.2000001.c", base::Document(1));
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), "cannot write 'a.2000001.c': index 2000001 would pad the array past 1500000 elements");
    EXPECT_EQ(base::to_json(nested), R"({"a":[1],"b":2})");

    // The largest accepted index is 1499999, which makes exactly 1500000 elements.
    auto ok = J(R"({"a":[]})");
    ASSERT_TRUE(set_path(ok, "a.1499999", base::Document(1)).has_value());
    EXPECT_EQ(ok.get("a")->as_array().size(), 1500000u);
}

TEST(DocumentPath, RemovePathTable) {
    struct Case {
        const char* doc;
        const char* path;
        const char* want;
    };
    // Removing an array element leaves null so later indexes stay valid. Removing an object member
    // moves the last one into its place: dropping a from a, b, c leaves c, b.
    const Case cases[] = {
        {R"({"a":[1,2,3]})", "a.1", R"({"a":[1,null,3]})"},
        {R"({"a":1,"b":2,"c":3})", "a", R"({"c":3,"b":2})"},
        {R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})"},
        {R"({"a":1})", "x.y", R"({"a":1})"},
        {R"({"a":[1,2]})", "a.5", R"({"a":[1,2]})"},
        {R"({"a":[1,2]})", "a.x", R"({"a":[1,2]})"},
        {R"({"a":[{"b":1,"c":2}]})", "a.0.b", R"({"a":[{"c":2}]})"},
        {R"({"a":5})", "a.b", R"({"a":5})"},
        {"[1,2]", "0", "[1,2]"},
    };
    for (const auto& c : cases) {
        auto doc = J(c.doc);
        remove_path(doc, c.path);
        EXPECT_EQ(base::to_json(doc), c.want) << c.doc << " " << c.path;
    }
}

// Member order is ignored at every depth, array order counts, and integer 1 differs from float
// 1.0.
TEST(DocumentPath, JsonEqual) {
    EXPECT_TRUE(json_equal(J(R"({"a":1,"b":[1,{"c":2,"d":3}]})"), J(R"({"b":[1,{"d":3,"c":2}],"a":1})")));
    EXPECT_FALSE(json_equal(J("1"), J("1.0")));
    EXPECT_FALSE(json_equal(J("[1,2]"), J("[2,1]")));
    EXPECT_FALSE(json_equal(J(R"({"a":1})"), J(R"({"a":1,"b":2})")));
    EXPECT_FALSE(json_equal(J("null"), J("false")));
}

}  // namespace
}  // namespace tavri::document
