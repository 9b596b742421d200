#include "server/src/tavmem/stored_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/document.h"
#include "base/utf8.h"
#include "doc/common/doc_codec.h"
#include "server/src/tavmem/keyspace.h"

namespace tavri::tavmem {
namespace {

// Values whose stored form differs: empty, ASCII across the word-at-a-time read, UTF-8 of two to
// four bytes, bytes that are not UTF-8 in each base64 remainder, and a long one of each kind.
const std::vector<std::string> kValues = {
    "",
    "a",
    "seven c",
    "eight ch",
    "nine char",
    "\xc3\xa9t\xc3\xa9",
    "\xe2\x82\xac\xf0\x9f\x98\x80",
    "\xff",
    "ab\xfe",
    "abcdefg\x80",
    "\xc3",  // a sequence cut short
    std::string(5000, 'x'),
    std::string(5000, '\xfe'),
};

// A member value as a stored document holds it: a string, or {"b64": ...} when not UTF-8.
base::Document stored_value(const std::string& v) {
    if (base::is_valid_utf8(v)) return base::Document(v);
    base::Document d = base::Document::object();
    d.set("b64", base::Document(base::base64_encode(v)));
    return d;
}

size_t encoded(const base::Document& d) {
    auto bytes = doc_codec::encode(d);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? bytes->size() : 0;
}

// What `members` adds to a document that holds `field` as an empty container.
size_t added(std::string_view field, base::Document members) {
    base::Document with = base::Document::object(), without = base::Document::object();
    with.set("_key", base::Document("k"));
    without.set("_key", base::Document("k"));
    bool array = members.is_array();
    with.set(std::string(field), std::move(members));
    without.set(std::string(field), array ? base::Document::array() : base::Document::object());
    return encoded(with) - encoded(without);
}

// The figures are never below what a member takes in the stored layout: a key whose sum is
// within the bound has a document the store takes.
TEST(StoredSize, FiguresBoundTheStoredLayout) {
    for (const auto& v : kValues) {
        SCOPED_TRACE(testing::PrintToString(v.substr(0, 12)));
        base::Document items = base::Document::array();
        for (int i = 0; i < 3; ++i) items.push_back(stored_value(v));
        EXPECT_LE(added("_items", std::move(items)), 3 * stored_item_bytes(v));

        base::Document fields = base::Document::object();
        fields.set("f", stored_value(v));
        fields.set("_side", stored_value(v));
        EXPECT_LE(added("_fields", std::move(fields)), stored_field_bytes("f", v) + stored_field_bytes("_side", v));

        for (double score : {0.0, -1.5, 1e300, double(INFINITY), -double(INFINITY)}) {
            base::Document m = base::Document::object();
            m.set("member", stored_value(v));
            if (std::isfinite(score)) {
                m.set("score", base::Document::floating(score));
            } else {
                m.set("score", base::Document());
                m.set("score_text", base::Document(score > 0 ? "inf" : "-inf"));
            }
            base::Document members = base::Document::array();
            members.push_back(std::move(m));
            EXPECT_LE(added("_members", std::move(members)), stored_scored_bytes(v)) << score;
        }
    }
}

// A sorted set's sum follows new members, re-scored ones (no change) and removed ones, and
// survives copies and moves; what it counts is the members' stored figures.
TEST(StoredSize, SortedSetKeepsItsSumThroughEdits) {
    SortedSet z;
    size_t expect = 0;
    for (const auto& v : kValues) {
        EXPECT_TRUE(z.insert(v, 1));
        expect += stored_scored_bytes(v);
    }
    EXPECT_FALSE(z.insert("a", 7));  // a new score, the same member
    EXPECT_EQ(z.stored_bytes(), expect);
    EXPECT_TRUE(z.erase("\xff"));
    EXPECT_FALSE(z.erase("\xff"));
    expect -= stored_scored_bytes("\xff");
    EXPECT_EQ(z.stored_bytes(), expect);
    SortedSet copy(z);
    EXPECT_EQ(copy.stored_bytes(), expect);
    SortedSet moved(std::move(copy));
    EXPECT_EQ(moved.stored_bytes(), expect);
    copy = SortedSet();
    EXPECT_EQ(copy.stored_bytes(), 0u);
    moved = z;
    EXPECT_EQ(moved.stored_bytes(), expect);
}

// The key's figure is its name and its largest value's sum; a string counts its bytes as
// value_fits does.
TEST(StoredSize, KeyspaceReadsTheKeysSum) {
    Keyspace ks;
    EXPECT_EQ(ks.stored_bytes("none"), 0u);
    ks.strings.of("s").map.insert_or_assign(std::string("s"), StringValue(std::string(100, '\xff')));
    EXPECT_EQ(ks.stored_bytes("s"), 101u);
    List l;
    l.push_back("x");
    l.push_back("\xff\xfe");
    ks.lists.of("list").map.insert_or_assign(std::string("list"), l);
    const size_t list_stored = stored_item_bytes("x") + stored_item_bytes("\xff\xfe");
    EXPECT_EQ(ks.stored_bytes("list"), 4 + list_stored);
    // A key holding values of two kinds has a document for each: the larger must fit.
    ks.strings.of("list").map.insert_or_assign(std::string("list"), StringValue(std::string(3, 'v')));
    EXPECT_EQ(ks.stored_bytes("list"), 4 + list_stored);
    ks.strings.of("list").map.insert_or_assign(std::string("list"), StringValue(std::string(400, 'v')));
    EXPECT_EQ(ks.stored_bytes("list"), 404u);
}

}  // namespace
}  // namespace tavri::tavmem
