#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/document_cursor.h"
#include "doc/engine/engine.h"
#include "doc/tests/support/engine_fixture.h"

namespace tavri {
namespace {

using btree_collection::FindOptions;
using testing::EngineTempDir;
using testing::J;

// Every document a cursor gives, as JSON texts, or the error of the first it cannot give.
std::expected<std::vector<std::string>, EngineError> drain(DocumentCursor& c) {
    std::vector<std::string> out;
    for (;;) {
        auto d = c.next();
        if (!d) return std::unexpected(d.error());
        if (!*d) return out;
        out.push_back(base::to_json(**d));
    }
}

std::vector<std::string> texts(const std::vector<btree_collection::DocumentPtr>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(base::to_json(*d));
    return out;
}

// Over a data directory (record files) and in memory: the two stores a row is read back from.
struct CursorFixture : ::testing::TestWithParam<bool> {
    EngineTempDir dir;
    std::shared_ptr<Engine> e;

    void SetUp() override {
        auto opened = GetParam() ? Engine::open_in_memory() : Engine::open(dir.path);
        ASSERT_TRUE(opened);
        e = *opened;
        std::vector<base::Document> docs;
        for (int i = 0; i < 60; ++i)
            docs.push_back(J(R"({"n":)" + std::to_string(i) + R"(,"g":)" + std::to_string(i % 4) + R"(,"s":")" +
                             std::string(static_cast<size_t>(i % 7), 'x') + R"("})"));
        ASSERT_TRUE(e->insert_many("c", std::move(docs)));
        // "n" has an index, "g" and "s" none: filters of both the plans that keep ids and the
        // ones that hold documents.
        ASSERT_TRUE(e->create_index("c", "n"));
    }
    void TearDown() override { e->shutdown(); }

    std::unique_ptr<DocumentCursor> open(const char* filter, const FindOptions& o,
                                         const btree_collection::RowTest* keep = nullptr, bool hold = false) {
        auto c = DocumentCursor::open(*e, "c", J(filter), o, keep, hold);
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return c ? std::move(*c) : nullptr;
    }
};

// keys 1: by "s" descending; 2: by "g", then "s" descending; 3: by the indexed "n".
FindOptions options(std::optional<uint64_t> skip, std::optional<uint64_t> limit, int keys = 0) {
    FindOptions o;
    o.skip = skip;
    o.limit = limit;
    if (keys == 1) o.sort = std::vector<btree_collection::SortKey>{{"s", true}};
    if (keys == 2) o.sort = std::vector<btree_collection::SortKey>{{"g", false}, {"s", true}};
    if (keys == 3) o.sort = std::vector<btree_collection::SortKey>{{"n", true}};
    return o;
}

// The cursor's rows are find's answer, whatever plan the filter and options take.
TEST_P(CursorFixture, GivesWhatFindGives) {
    const char* filters[] = {"{}", R"({"g":2})", R"({"n":{"$gte":10},"g":{"$ne":1}})", R"({"_id":{"$in":[3,9,70]}})",
                             R"({"s":"xx"})"};
    const FindOptions shapes[] = {options({}, {}), options({}, 7),     options(5, 7),     options(55, {}),
                                  options({}, 10, 1), options(3, {}, 1), options(4, 9, 2), options(2, 8, 3),
                                  options({}, 0),     options({}, 0, 2)};
    for (const char* f : filters)
        for (const auto& o : shapes) {
            auto want = e->find("c", J(f), o);
            ASSERT_TRUE(want);
            auto c = open(f, o);
            ASSERT_TRUE(c);
            EXPECT_EQ(c->size(), want->size()) << f;
            auto got = drain(*c);
            ASSERT_TRUE(got) << f;
            EXPECT_EQ(*got, texts(*want)) << f << " skip " << o.skip.value_or(0) << " limit " << o.limit.value_or(0);
        }
}

// A caller's test counts before skip and limit: the same rows as filtering the whole answer.
TEST_P(CursorFixture, TestedRowsCountForSkipAndLimit) {
    btree_collection::RowTest odd{[](const base::Document& d) { return d.get("n")->as_i64().value_or(0) % 2 == 1; }, 4};
    for (const char* f : {"{}", R"({"g":{"$in":[1,3]}})", R"({"_id":{"$gte":20}})"})
        for (int sorted : {0, 1, 2}) {
            // A limited sort orders ties by id as every page of a tested read does.
            auto all = e->find("c", J(f), options({}, 1000, sorted));
            ASSERT_TRUE(all);
            std::vector<std::string> want;
            for (const auto& d : *all)
                if (odd.accepts(*d)) want.push_back(base::to_json(*d));
            want.erase(want.begin(), want.begin() + std::min<size_t>(3, want.size()));
            if (want.size() > 5) want.resize(5);
            for (bool hold : {false, true}) {
                auto c = open(f, options(3, 5, sorted), &odd, hold);
                ASSERT_TRUE(c);
                auto got = drain(*c);
                ASSERT_TRUE(got);
                EXPECT_EQ(*got, want) << f << " keys " << sorted << (hold ? " held" : "");
            }
        }
}

// Once the rest is kept, writes do not reach the answer: updated and deleted rows come back as
// found, and a row inserted after is not in it.
TEST_P(CursorFixture, KeptRowsReadAsFoundThroughWrites) {
    // A scan in id order and a top-k selection, both keeping ids.
    const FindOptions shapes[] = {options({}, {}), options(1, 40, 2)};
    const char* deletes[] = {R"({"n":{"$gte":55}})", R"({"n":{"$gte":45}})"};
    for (int i = 0; i < 2; ++i) {
        auto want = e->find("c", J(R"({"s":{"$ne":"q"}})"), shapes[i]);
        ASSERT_TRUE(want);
        auto c = open(R"({"s":{"$ne":"q"}})", shapes[i]);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->next());  // the first row goes before the rest is kept
        ASSERT_TRUE(c->keep_as_found());
        ASSERT_TRUE(e->update("c", J(R"({"n":{"$lt":30}})"), J(R"({"$inc":{"v":1}})"), true, false, std::nullopt));
        ASSERT_TRUE(e->delete_matching("c", J(deletes[i]), std::nullopt));
        ASSERT_TRUE(e->insert_one("c", J(R"({"n":1000,"g":0,"s":"xxxxxxx"})")));
        auto got = drain(*c);
        ASSERT_TRUE(got) << got.error().message();
        std::vector<std::string> rest = texts(*want);
        rest.erase(rest.begin());
        EXPECT_EQ(*got, rest) << i;
    }
}

// A row changed before the rest was kept cannot be given as found: keep_as_found says so (the
// caller reads again), and a row read without it fails rather than giving another state.
TEST_P(CursorFixture, ChangedBeforeKeepingIsRefused) {
    auto c = open("{}", options({}, {}));
    ASSERT_TRUE(c);
    ASSERT_TRUE(e->update("c", J(R"({"n":40})"), J(R"({"$set":{"g":7}})"), false, false, std::nullopt));
    EXPECT_FALSE(c->keep_as_found());

    auto d = open("{}", options({}, {}));
    ASSERT_TRUE(d);
    ASSERT_TRUE(e->delete_matching("c", J(R"({"n":0})"), std::nullopt));
    auto first = d->next();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), EngineError::Kind::SnapshotExpired);

    // Held rows are the documents themselves: nothing a write does changes them.
    auto h = open("{}", options({}, 3), nullptr, true);
    ASSERT_TRUE(h);
    ASSERT_TRUE(e->delete_matching("c", J("{}"), std::nullopt));
    auto got = drain(*h);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, CursorFixture, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });

}  // namespace
}  // namespace tavri
