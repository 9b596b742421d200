// Select lists with aliases and embeds: the parse, its refusals, the shaping of a row, and the
// matching of fetched rows by the JSON text of the join values.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/rest/postgrest_select.h"

namespace tavri::server::postgrest {
namespace {

// Dereferences the parse result unchecked, so it suits only literals known to be valid JSON.
base::Document json(std::string_view text) { return *base::parse_json(text); }

// Wraps the rows in one array so that a single text comparison covers their number, order, keys
// and value types.
std::string rows_json(const std::vector<base::Document>& rows) {
    return base::to_json(base::Document(base::Array(rows.begin(), rows.end())));
}

TEST(PostgrestSelect, ParseItems) {
    // The result has two layers: the outer says whether the text parsed, the inner whether there
    // is anything to shape. An absent list, stars alone and blanks all parse to an empty inner
    // value, so the row can stay as it is.
    for (std::optional<std::string_view> none : {std::optional<std::string_view>(), std::optional<std::string_view>("*"),
                                                  std::optional<std::string_view>("*,*"), std::optional<std::string_view>(" \t")}) {
        auto got = parse_select_embeds(none);
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got) << (none ? *none : "absent");
    }
    // A lone comma is different from blanks: it yields a list, but one that names nothing.
    auto comma = parse_select_embeds(",");
    ASSERT_TRUE(comma && *comma);
    EXPECT_TRUE((*comma)->columns.empty() && (*comma)->embeds.empty() && !(*comma)->star);

    // Commas inside brackets do not split items. The first colon ends the alias, so "a:b:c" is
    // column "b:c" under the name "a". Blanks are trimmed around an item but kept around its
    // colon.
    auto list = parse_select_embeds("o:orders!customer_id(id,total), a:b:c ,*, x : y,:orders(id),orders!(id),items()");
    ASSERT_TRUE(list && *list);
    const SelectList& l = **list;
    EXPECT_TRUE(l.star);
    ASSERT_EQ(l.columns.size(), 2u);
    EXPECT_EQ(l.columns[0], (std::pair<std::string, std::string>{"a", "b:c"}));
    EXPECT_EQ(l.columns[1], (std::pair<std::string, std::string>{"x ", " y"}));
    ASSERT_EQ(l.embeds.size(), 4u);
    EXPECT_EQ(l.embeds[0].alias, "o");
    EXPECT_EQ(l.embeds[0].target, "orders");
    EXPECT_EQ(l.embeds[0].hint, "customer_id");
    EXPECT_EQ(l.embeds[0].select, "id,total");
    EXPECT_EQ(l.embeds[1].alias, "");
    EXPECT_FALSE(l.embeds[1].hint);
    // "orders!(id)" has a hint that is empty, while ":orders(id)" has none. An alias falls back to
    // the target only when there is no colon; a colon with nothing before it leaves the alias
    // empty.
    EXPECT_EQ(l.embeds[2].hint, "");  // present and empty
    EXPECT_EQ(l.embeds[2].alias, "orders");
    EXPECT_EQ(l.embeds[3].select, "");

    auto nested = parse_select_embeds("id,customers(name,orders(id,items(sku)))");
    ASSERT_TRUE(nested && *nested);
    // The inner list is kept as raw text, to be parsed when that level is handled.
    EXPECT_EQ((*nested)->embeds[0].select, "name,orders(id,items(sku))");
}

TEST(PostgrestSelect, ParseRefusals) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"(id)", "embed '(id)' has no target collection"},
        {"x:(id)", "embed 'x:(id)' has no target collection"},
        {"!fk(id)", "embed '!fk(id)' has no target collection"},
        {"orders(id", "embed 'orders(id' must end with ')'"},
        {"a, orders(id)x ", "embed 'orders(id)x' must end with ')'"},
    };
    for (const auto& c : cases) {
        auto got = parse_select_embeds(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().status, 400);
        // The message quotes the item after trimming, not the whole list.
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(PostgrestSelect, ApplyKeepsFirstPositionAndSkipsMissing) {
    // The alias n is given twice: first it takes a, which is 1, then b overwrites it with 2 while
    // it keeps its place after b. The missing zz is left out and not set to null. The embed is
    // read from the row under its alias, so it must be attached before the row is shaped.
    auto list = **parse_select_embeds("b,n:a,orders(*),zz,n:b");
    EXPECT_EQ(base::to_json(apply_select(json(R"({"a":1,"b":2,"orders":[1]})"), list)), R"({"b":2,"n":2,"orders":[1]})");
    EXPECT_EQ(base::to_json(apply_select(json("[1]"), list)), "{}");
    auto star = **parse_select_embeds("*,orders(*)");
    EXPECT_EQ(base::to_json(apply_select(json(R"({"a":1,"orders":[]})"), star)), R"({"a":1,"orders":[]})");
}

TEST(PostgrestSelect, AttachMatchesByJsonText) {
    // The rows cover an integer, a text, a fraction, a null, a missing key and a value that is no
    // object. Only the first three give a join key, and 7, "7" and 7.0 stay apart because their
    // JSON texts differ.
    std::vector<base::Document> rows = {json(R"({"id":1,"c":7})"), json(R"({"id":2,"c":"7"})"), json(R"({"id":3,"c":7.0})"),
                                        json(R"({"id":4,"c":null})"), json(R"({"id":5})"), json("9")};
    EXPECT_EQ(rows_json(postgrest_sql::collect_join_keys(rows, "c")), R"([7,"7",7.0])");

    std::vector<base::Document> fetched = {json(R"({"_id":7,"n":"int"})"), json(R"({"_id":"7","n":"text"})"),
                                           json(R"({"n":"no key"})")};
    // Runs parallel to fetched: the key is looked up in fetched[i] and the value attached is
    // resolved[i]. The key can therefore be missing from the shaped row, but both lists must keep
    // the same order and length.
    std::vector<base::Document> resolved = {json(R"({"n":"int"})"), json(R"({"n":"text"})"), json(R"({"n":"no key"})")};
    auto one = rows;
    // Works on the rows in place, hence the copy. A to-one embed without a match becomes null, and
    // the row that is no object passes through unchanged.
    attach_embed(one, {EmbedDirection::ToOne, "c", "_id"}, "x", fetched, resolved);
    EXPECT_EQ(rows_json(one), R"([{"id":1,"c":7,"x":{"n":"int"}},{"id":2,"c":"7","x":{"n":"text"}},)"
                              R"({"id":3,"c":7.0,"x":null},{"id":4,"c":null,"x":null},{"id":5,"x":null},9])");

    std::vector<base::Document> children = {json(R"({"p":1,"k":"a"})"), json(R"({"p":2,"k":"b"})"), json(R"({"p":1,"k":"c"})")};
    auto many = rows;
    // The alias is also the local join column, so the value 1 has to be read before the embed
    // replaces it. A to-many embed collects its matches in fetched order and gives an empty array
    // when there are none.
    attach_embed(many, {EmbedDirection::ToMany, "id", "p"}, "id", children, children);
    // An alias equal to an existing key keeps its place and takes the embed.
    EXPECT_EQ(base::to_json(many[0]), R"({"id":[{"p":1,"k":"a"},{"p":1,"k":"c"}],"c":7})");
    EXPECT_EQ(base::to_json(many[2]), R"({"id":[],"c":7.0})");
}

}  // namespace
}  // namespace tavri::server::postgrest
