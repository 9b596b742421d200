// The Prefer header of /rest/v1: which preferences are read and which refused, the counted
// Content-Range and its 206/416 statuses, the bodiless write answers and the Location of an insert.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_prefer.h"
#include "server/src/rest/postgrest_sql_render.h"

namespace tavri::server::postgrest {
namespace {

// An absent header gives nullopt, so an expectation against std::nullopt proves that the header
// was not sent at all, which an empty string could not tell apart from a header sent empty.
std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

TEST(PostgrestPrefer, ParsesKnownPreferencesAndRefusesTheRest) {
    // An empty refusal marks a value that must be accepted. In the refused rows ret and count are
    // only fillers, since the loop below does not read them there.
    struct Case {
        std::string_view value;
        ReturnPref ret;
        bool count;
        std::string_view refusal;  // empty: accepted
    } cases[] = {
        {"", ReturnPref::Unset, false, ""},
        {" , ,", ReturnPref::Unset, false, ""},
        {"return=minimal", ReturnPref::Minimal, false, ""},
        {"return=headers-only", ReturnPref::HeadersOnly, false, ""},
        {"count=exact, RETURN=Representation", ReturnPref::Representation, true, ""},
        {"\tcount=planned ,return=minimal", ReturnPref::Minimal, true, ""},
        {"count=estimated,count=exact", ReturnPref::Unset, true, ""},
        {"return=minimal,return=minimal", ReturnPref::Minimal, false, ""},
        {"handling=strict,count=exact", ReturnPref::Unset, true, ""},
        {"return=minimal,return=representation", ReturnPref::Unset, false,
         "conflicting preferences 'return=minimal' and 'return=representation'"},
        {"resolution=merge-duplicates", ReturnPref::Unset, false, "preference 'resolution=merge-duplicates' is not supported"},
        {"return=minimal, missing=default", ReturnPref::Unset, false, "preference 'missing=default' is not supported"},
        {"tx=rollback", ReturnPref::Unset, false, "preference 'tx=rollback' is not supported"},
        {"max-affected=5", ReturnPref::Unset, false, "preference 'max-affected=5' is not supported"},
        {"handling=lenient", ReturnPref::Unset, false, "preference 'handling=lenient' is not supported"},
        {"return=representationx", ReturnPref::Unset, false, "preference 'return=representationx' is not supported"},
        {"count", ReturnPref::Unset, false, "preference 'count' is not supported"},
        // A substring is not a preference: the whole token must be one.
        {"xreturn=minimal", ReturnPref::Unset, false, "preference 'xreturn=minimal' is not supported"},
    };
    for (const auto& c : cases) {
        // Names and values match in any letter case, blanks and tabs around an item are dropped,
        // and empty items are skipped. The count values exact, planned and estimated all set the
        // same flag, so two different ones may stand together, while two different return values
        // conflict. Repeating the same return value is accepted. handling=strict passes without
        // setting anything.
        auto p = parse_preferences(c.value);
        if (c.refusal.empty()) {
            // An assertion rather than an expectation: the lines after it dereference p, which
            // holds no preferences when parsing failed. The streamed p.error() is evaluated only
            // when the assertion fails, so it is not touched on success.
            ASSERT_TRUE(p.has_value()) << c.value << ": " << p.error().message;
            EXPECT_EQ(p->ret, c.ret) << c.value;
            EXPECT_EQ(p->count, c.count) << c.value;
        } else {
            ASSERT_FALSE(p.has_value()) << c.value;
            EXPECT_EQ(p.error().status, 400);
            // The refusal needs to appear somewhere in the message, so text around it may change.
            // The offending token must still be quoted in full.
            EXPECT_NE(p.error().message.find(c.refusal), std::string::npos) << p.error().message;
        }
    }
    // The request overload finds the header under the lower-case key "prefer". A request without
    // that header yields the defaults, the same as an empty value, and not an error.
    http::Request req;
    EXPECT_EQ(parse_preferences(req)->ret, ReturnPref::Unset);
    req.headers["prefer"] = "return=representation";
    EXPECT_TRUE(parse_preferences(req)->represent());

    // A read has to return its rows, so the preferences that ask for no body are refused with 400.
    // Representation passes, with a count as well. The result is an optional error: false means
    // the read may go on.
    EXPECT_FALSE(read_refusal(Preferences{ReturnPref::Representation, true}));
    EXPECT_EQ(read_refusal(Preferences{ReturnPref::Minimal, false})->status, 400);
    EXPECT_TRUE(read_refusal(Preferences{ReturnPref::HeadersOnly, false}));
}

TEST(PostgrestPrefer, CountedReadsCarryTheTotalAndTheirStatus) {
    // Only the number of rows matters to the status and the range, so plain integers stand in for
    // real rows.
    auto rows = [](size_t n) {
        std::vector<base::Document> v;
        for (size_t i = 0; i < n; ++i) v.push_back(base::Document::integer(static_cast<int64_t>(i)));
        return v;
    };
    struct Case {
        size_t returned;
        uint64_t offset;
        std::optional<uint64_t> total;
        uint16_t status;
        std::string_view range;
    } cases[] = {
        {3, 0, std::nullopt, 200, "0-2/*"}, {0, 0, std::nullopt, 200, "*/*"},  {3, 0, 3, 200, "0-2/3"},
        {3, 0, 10, 206, "0-2/10"},          {3, 7, 10, 206, "7-9/10"},          {0, 0, 0, 200, "*/0"},
        {0, 0, 4, 206, "*/4"},              {0, 4, 4, 206, "*/4"},              {0, 5, 4, 416, "*/4"},
        {0, 1, 0, 416, "*/0"},
    };
    for (const auto& c : cases) {
        // The range runs from the offset to offset + returned - 1: three rows from offset 7 of 10
        // give "7-9/10". With no rows there is no last index, so the first part becomes "*"
        // instead of wrapping below zero.
        auto r = rows_reply(rows(c.returned), c.offset, c.total);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(header(r, "Content-Range"), std::string(c.range));
        if (c.status == 206) EXPECT_EQ(r.reason, "Partial Content");
        if (c.status == 416) {
            EXPECT_EQ(r.reason, "Range Not Satisfiable");
            EXPECT_NE(r.body.find("\"message\":\"requested range not satisfiable"), std::string::npos) << r.body;
        }
    }
    // A streamed answer is counted the same way.
    std::vector<base::Document> many(50000, *base::parse_json(R"({"k":"0123456789012345678901234567890123456789"})"));
    auto big = rows_reply(std::move(many), 0, 60000);
    // The 50000 rows of 48 bytes make about 2.4 MB of JSON, enough for the reply to be streamed.
    // Status and Content-Range must be set on the reply itself, before any of the body is
    // produced.
    EXPECT_TRUE(big.stream);
    EXPECT_EQ(big.status, 206);
    EXPECT_EQ(header(big, "Content-Range"), "0-49999/60000");
}

TEST(PostgrestPrefer, WritesAnswerTheReturnAndCountAsked) {
    // The reply to fall back on has a status and a body that no bodiless answer uses, so the table
    // shows at once whether it was kept or replaced.
    auto fallback = [] {
        http::Response r;
        r.status = 200;
        r.reason = "OK";
        r.body = "[]";
        return r;
    };
    struct Case {
        Preferences prefs;
        bool insert;
        uint64_t affected;
        uint16_t status;
        std::string_view body;
        std::optional<std::string> range;
    } cases[] = {
        {{ReturnPref::Unset, false}, false, 2, 200, "[]", std::nullopt},
        {{ReturnPref::Minimal, false}, true, 2, 201, "", std::nullopt},
        {{ReturnPref::Minimal, false}, false, 2, 204, "", std::nullopt},
        {{ReturnPref::HeadersOnly, true}, false, 3, 204, "", "0-2/3"},
        {{ReturnPref::Minimal, true}, true, 3, 201, "", "*/3"},
        // The count alone is PostgREST's bodiless answer.
        {{ReturnPref::Unset, true}, false, 0, 204, "", "*/0"},
        {{ReturnPref::Unset, true}, true, 2, 201, "", "*/2"},
    };
    for (const auto& c : cases) {
        // The order matters: the first call chooses the whole reply, and the second adds the count
        // header to that reply in place.
        auto r = bodiless_write_reply(c.prefs, c.insert, fallback());
        add_write_count(r, c.prefs, c.insert, c.affected);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header(r, "Content-Range"), c.range);
    }
}

TEST(PostgrestPrefer, LocationNamesTheRowByItsKey) {
    auto row = *base::parse_json(R"({"id":7,"code":"a b&c","n":null})");
    EXPECT_EQ(row_location("t", row, {"id"}), "/t?id=eq.7");
    // Key values are percent-encoded. A raw "&" in "a b&c" would end the value and start another
    // query parameter, so the link would name a different row.
    EXPECT_EQ(row_location("t", row, {"id", "code"}), "/t?id=eq.7&code=eq.a%20b%26c");
    EXPECT_EQ(row_location("t", row, {"n"}), "/t?n=eq.null");
    // A key column missing from the row, or a table without key columns, gives no location. A link
    // lacking part of the key could match several rows.
    EXPECT_EQ(row_location("t", row, {"missing"}), std::nullopt);
    EXPECT_EQ(row_location("t", row, {}), std::nullopt);
}

// The count of a read runs over the read's conditions and parameters, without its order, limit
// or offset, so the total ignores the page.
TEST(PostgrestPrefer, CountStatementKeepsTheConditionsOnly) {
    const postgrest_sql::Columns cols{"a", "b"};
    // The query mixes conditions with order, limit, offset and select, so anything that leaks from
    // the page into the count shows up in the text below.
    auto s = postgrest_sql::select_statement("t", "a=eq.1&or=(b.lt.2,b.gt.9)&order=a.desc&limit=3&offset=4&select=a",
                                             cols, false, 1000);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->count.text, R"(SELECT count(*) FROM "t" WHERE "a" = ? AND ("b" < ? OR "b" > ?))");
    // Parameters must follow the order of the placeholders, reading into the group from left to
    // right: 1 for a, then 2 and 9 for b.
    EXPECT_EQ(base::to_json(base::Document(base::Array(s->count.params))), "[1,2,9]");
    // Limit and offset are written into the statement as numbers, not bound, so both statements
    // carry the same parameters.
    EXPECT_EQ(s->count.params.size(), s->statement.params.size());
    auto bare = postgrest_sql::select_statement("t", std::nullopt, cols, false, 1000);
    EXPECT_EQ(bare->count.text, R"(SELECT count(*) FROM "t")");
}

}  // namespace
}  // namespace tavri::server::postgrest
