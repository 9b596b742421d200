// The REST adapter's pure parts: the link URL, the id of a query, listings, matching and the
// id path segment. Requests against a live resource are covered end to end.
#include "server/src/fdw/rest_adapter.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavri::server::fdw {
namespace {

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d) << text;
    return d ? *d : base::Document();
}

TEST(RestUrl, HostPortPathAndIdField) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* path;
        const char* id;
        bool tls;
    };
    const Case cases[] = {
        {"https://h/items", "h", 443, "/items", "id", true},
        {"http://h/items", "h", 80, "/items", "id", false},
        {"https://h:8080/users#x=1&id_field=uid", "h", 8080, "/users", "uid", true},
        {"http://h:+81/a/b?x=%20y#id_field=a&id_field=b", "h", 81, "/a/b?x=%20y", "b", false},
        {"http://h/p#id_field=", "h", 80, "/p", "id", false},
        {"http://[::1]:9/p", "[::1]", 9, "/p", "id", false},
    };
    for (const auto& c : cases) {
        auto a = RestAdapter::create(c.url);
        ASSERT_TRUE(a) << c.url << ": " << a.error();
        EXPECT_EQ(a->host(), c.host) << c.url;
        EXPECT_EQ(a->port(), c.port) << c.url;
        EXPECT_EQ(a->path(), c.path) << c.url;
        EXPECT_EQ(a->id_field(), c.id) << c.url;
        EXPECT_EQ(a->tls(), c.tls) << c.url;
    }
}

TEST(RestUrl, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://h/x", "REST link URL must start with http:// or https:// \xE2\x80\x94 got \"ftp://h/x\""},
        {"https://h", "REST link URL must include a resource path \xE2\x80\x94 got \"https://h\""},
        {"https://h/", "REST link URL must include a resource path \xE2\x80\x94 got \"https://h/\""},
        {"https://h:x/items", "REST link URL port must be a number \xE2\x80\x94 got \"x\""},
        {"https://h:70000/items", "REST link URL port must be a number \xE2\x80\x94 got \"70000\""},
        {"https://:8080/items", "REST link URL host is empty"},
        {"https://u:pw@h/items",
         "REST link URL must not carry user information \xE2\x80\x94 got \"https://u:***@h/items\""},
    };
    for (const auto& [url, err] : cases) {
        auto a = RestAdapter::create(url);
        ASSERT_FALSE(a) << url;
        EXPECT_EQ(a.error(), err) << url;
    }
}

TEST(RestQuery, IdFromQuery) {
    auto a = *RestAdapter::create("http://h/items");
    auto custom = *RestAdapter::create("http://h/items#id_field=uid");
    EXPECT_EQ(*rest_adapter::id_from_query(a, J("{}")), std::nullopt);
    EXPECT_EQ(*rest_adapter::id_from_query(a, J("[1]")), std::nullopt);
    EXPECT_EQ(*rest_adapter::id_from_query(a, J(R"({"id":7})")), "7");
    EXPECT_EQ(*rest_adapter::id_from_query(a, J(R"({"id":"a b"})")), "a b");
    EXPECT_EQ(*rest_adapter::id_from_query(custom, J(R"({"uid":{"x":1}})")), R"({"x":1})");
    EXPECT_EQ(rest_adapter::id_from_query(a, J(R"({"name":"x"})")).error(),
              "REST FDW: query field \"name\" must be the configured id field \"id\" (override via URL fragment "
              "#id_field=<name>)");
    EXPECT_EQ(rest_adapter::id_from_query(a, J(R"({"id":1,"b":2})")).error(),
              "REST FDW supports only single-field equality on the id field \"id\" \xE2\x80\x94 got query with 2 fields");
    EXPECT_EQ(rest_adapter::encode_segment("a b/c~d-_.é"), "a%20b%2Fc~d-_.%C3%A9");
}

TEST(RestQuery, ListingsAndMatching) {
    auto list = [](std::string_view body) { return base::to_json(base::Document(rest_adapter::listing(J(body)))); };
    EXPECT_EQ(list("null"), "[]");
    EXPECT_EQ(list("[1,2]"), "[1,2]");
    EXPECT_EQ(list(R"({"data":{"a":1},"items":[3],"results":[4]})"), "[3]");
    EXPECT_EQ(list(R"({"results":[4]})"), "[4]");
    EXPECT_EQ(list(R"({"data":{"a":1}})"), R"([{"data":{"a":1}}])");
    EXPECT_EQ(list(R"("s")"), R"(["s"])");

    struct Case {
        const char* doc;
        const char* query;
        bool hit;
    };
    const Case cases[] = {
        {"3", "{}", true},
        {"3", R"({"a":1})", false},
        {R"({"a":1})", R"({"a":1.0})", false},
        {R"({"a":{"x":1,"y":[1,"2"]}})", R"({"a":{"y":[1,"2"],"x":1}})", true},
        {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
        {R"({"b":1})", R"({"a":null})", true},
        {R"({"a":5})", R"({"a":{"$gt":1}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rest_adapter::matches(J(c.doc), J(c.query)), c.hit) << c.doc << " " << c.query;

    EXPECT_TRUE(rest_adapter::parse_body("")->is_null());
    auto bad = rest_adapter::parse_body("not json \xff" + std::string(300, 'x'));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("REST response not JSON: ")) << bad.error();
    const std::string marker = " \xE2\x80\x94 body snippet: ";
    std::string tail = bad.error().substr(bad.error().find(marker) + marker.size());
    EXPECT_EQ(tail, "not json \xEF\xBF\xBD" + std::string(190, 'x'));
}

}  // namespace
}  // namespace tavri::server::fdw
