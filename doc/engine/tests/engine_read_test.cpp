/*
 * Encoded query answers and index range reads are checked against what the store itself holds. The
 * fixture opens an engine in a temporary directory, fills collection "c" with four documents and
 * keeps the store at hand, so a test can build the expected bytes by id or replace a payload
 * underneath the indexes. The fast and scan roads answer in two layers: the outer result tells
 * success from error, the inner one tells an answer from a decline. The range test runs on an
 * engine and collection of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"
#include "doc/engine/engine.h"
#include "doc/tests/support/engine_fixture.h"
#include "doc/wire/wire_tavwire.h"

namespace tavri {
namespace {

using testing::EngineTempDir;
using testing::J;

// The tests name documents by ids 1 to 4, which follow the insert order in SetUp, so adding or
// reordering documents there shifts their expectations. Members are destroyed in reverse order, so
// the directory outlives the engine and the store.
struct TavwireFixture : ::testing::Test {
    EngineTempDir dir;
    std::shared_ptr<Engine> e;
    SharedStore store;

    void SetUp() override {
        auto opened = Engine::open(dir.path);
        ASSERT_TRUE(opened);
        e = *opened;
        for (const char* d : {R"({"a":1,"b":2,"n":1})", R"({"a":1,"b":3,"n":2})", R"({"a":1,"b":2,"n":3})",
                              R"({"a":2,"b":2,"n":4})"})
            ASSERT_TRUE(e->insert_one("c", J(d)));
        // Nothing creates "c" explicitly; the first insert does, so its store is fetched only
        // after the loop.
        store = *e->collection("c");
    }
    void TearDown() override { e->shutdown(); }

    std::string encoding(uint64_t id) {
        // Each layer is tested before the next is dereferenced; a missing one records a failure
        // and yields an empty string instead of stopping the whole program.
        auto b = tavwire::encode_cached_document(*store, id);
        EXPECT_TRUE(b && *b && **b);
        return (b && *b && **b) ? ***b : std::string();
    }
    std::vector<std::string> encodings(std::initializer_list<uint64_t> ids) {
        std::vector<std::string> out;
        for (uint64_t id : ids) out.push_back(encoding(id));
        return out;
    }
    // Rewrites a stored document behind the indexes' back (what a lagging index looks like).
    void overwrite(uint64_t id, std::string payload) {
        ASSERT_TRUE(store->append_document(id, std::move(payload)));
        // Either cache may still hold the former document under this id, and a read answered from
        // there would never meet the new payload.
        store->doc_cache().remove(id);
        store->doc_bytes_cache().remove(id);
    }
};

TEST_F(TavwireFixture, OptionsDecline) {
    btree_collection::FindOptions with_limit;
    with_limit.limit = 1;
    btree_collection::FindOptions with_skip;
    with_skip.skip = 1;
    // With this index the filter below could be answered, so the decline comes from the limit or
    // the skip alone.
    ASSERT_TRUE(e->create_composite_index("c", {"a", "b"}));
    for (const auto* opts : {&with_limit, &with_skip}) {
        auto fast = e->find_tavwire_fast("c", J(R"({"a":1,"b":2})"), *opts);
        ASSERT_TRUE(fast);
        EXPECT_FALSE(*fast);
        auto scan = e->find_tavwire_scan("c", J("{}"), *opts);
        ASSERT_TRUE(scan);
        EXPECT_FALSE(*scan);
    }
    // A bad operator is an error in the outer result, not a decline.
    EXPECT_FALSE(e->find_tavwire_fast("c", J(R"({"a":{"$bad":1}})"), {}));
}

TEST_F(TavwireFixture, IndexRoutesAnswerInIdOrderAndDeclineWithoutIndex) {
    auto none = e->find_tavwire_fast("c", J(R"({"a":1})"), {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // no index: the scan or find answers

    ASSERT_TRUE(e->create_composite_index("c", {"a", "b"}));
    // The filter names the fields in the reverse of the index's order and still matches: documents
    // 1 and 3 have a 1 and b 2, while 2 differs in b and 4 in a.
    auto comp = e->find_tavwire_fast("c", J(R"({"b":2,"a":1})"), {});
    ASSERT_TRUE(comp);
    ASSERT_TRUE(*comp);
    EXPECT_EQ(**comp, encodings({1, 3}));

    ASSERT_TRUE(e->create_index("c", "n"));
    auto field = e->find_tavwire_fast("c", J(R"({"n":{"$gte":2}})"), {});
    ASSERT_TRUE(field);
    ASSERT_TRUE(*field);
    EXPECT_EQ(**field, encodings({2, 3, 4}));
}

TEST_F(TavwireFixture, IndexAnswerIsCheckedAgainstTheDocument) {
    ASSERT_TRUE(e->create_composite_index("c", {"a", "b"}));
    auto changed = doc_codec::encode(J(R"({"_id":3,"a":9,"b":9,"n":3,"_version":2})"));
    ASSERT_TRUE(changed);
    // The index still lists document 3 under a 1, b 2, but its payload now says 9 and 9. The
    // lookup therefore meets 1 and 3 and must drop 3 after reading it.
    overwrite(3, std::string(changed->begin(), changed->end()));
    auto comp = e->find_tavwire_fast("c", J(R"({"a":1,"b":2})"), {});
    ASSERT_TRUE(comp);
    ASSERT_TRUE(*comp);
    EXPECT_EQ(**comp, encodings({1}));
}

// What the stored form gives: the stored key order, converted from the decoded payload.
std::string stored_encoding(const BtreeStorage& store, uint64_t id) {
    auto payload = store.get_payload(id);
    EXPECT_TRUE(payload);
    auto doc = doc_codec::decode(payload ? *payload : std::string());
    EXPECT_TRUE(doc);
    std::string out;
    if (doc) tavwire::encode_json_value(out, *doc);
    return out;
}

TEST_F(TavwireFixture, ScanFiltersAndConcatenates) {
    auto scan = e->find_tavwire_scan("c", J(R"({"b":2})"), {});
    ASSERT_TRUE(scan);
    ASSERT_TRUE(*scan);
    EXPECT_EQ((*scan)->count, 3u);
    // The bytes are the matching documents back to back in id order, with nothing between them;
    // the count travels separately.
    EXPECT_EQ((*scan)->bytes, stored_encoding(*store, 1) + stored_encoding(*store, 3) + stored_encoding(*store, 4));
    // A collection that was never created gives an empty answer, neither an error nor a decline.
    auto empty = e->find_tavwire_scan("other", J("{}"), {});
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->count, 0u);
    EXPECT_TRUE((*empty)->bytes.empty());
}

// A document stored as JSON text does not convert directly: both roads still serve it.
TEST_F(TavwireFixture, DocumentThatDoesNotConvertIsStillServed) {
    ASSERT_TRUE(e->create_composite_index("c", {"a", "b"}));
    // The values of a and b stay as they were, so the index entry remains right; n goes from 3 to
    // 30, so the scan below can match only by reading the new text.
    overwrite(3, R"({"_id":3,"a":1,"b":2,"n":30})");
    auto comp = e->find_tavwire_fast("c", J(R"({"a":1,"b":2})"), {});
    ASSERT_TRUE(comp);
    ASSERT_TRUE(*comp);
    ASSERT_EQ((*comp)->size(), 2u);
    EXPECT_EQ((**comp)[1], encoding(3));
    auto scan = e->find_tavwire_scan("c", J(R"({"n":30})"), {});
    ASSERT_TRUE(scan);
    ASSERT_TRUE(*scan);
    EXPECT_EQ((*scan)->count, 1u);
    EXPECT_EQ((*scan)->bytes, stored_encoding(*store, 3));
}

// A range of one index read with the ids: in the index's order (not the ids'), both ends
// included, cut at the limit, a deleted document passed over, the cache left alone, and a field
// without an index refused rather than scanned.
TEST(IndexRange, ReadsTheRangeInKeyOrderWithIds) {
    EngineTempDir dir;
    auto e = *Engine::open(dir.path);
    ASSERT_TRUE(e->create_index("q", "seq"));
    std::vector<uint64_t> ids;
    for (int seq : {5, 3, 9, 4, 7, 3}) {
        auto id = e->insert_one("q", J("{\"seq\":" + std::to_string(seq) + "}"));
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    // This document has no seq and must not show up in any range; it also gives the last check a
    // field that has a matching value but no index.
    ASSERT_TRUE(e->insert_one("q", J(R"({"other":1})")));
    auto seqs = [&](const std::vector<IndexedDocument>& got) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        // A seq that does not read as an unsigned number becomes 0, which no expected pair
        // contains.
        for (const auto& d : got) out.emplace_back(d.doc.get("seq")->as_u64().value_or(0), d.id);
        return out;
    };
    using P = std::vector<std::pair<uint64_t, uint64_t>>;
    auto all = e->read_index_range("q", "seq", base::Document(3), base::Document(7), 100);
    ASSERT_TRUE(all);
    // Seq 3 was inserted twice, so both ids come back, the earlier insert first; 9 lies above the
    // range.
    EXPECT_EQ(seqs(*all), (P{{3, ids[1]}, {3, ids[5]}, {4, ids[3]}, {5, ids[0]}, {7, ids[4]}}));
    auto cut = e->read_index_range("q", "seq", base::Document(4), base::Document(100), 2);
    ASSERT_TRUE(cut);
    // Four documents lie between 4 and 100 (4, 5, 7 and 9); the limit keeps the two lowest keys.
    EXPECT_EQ(seqs(*cut), (P{{4, ids[3]}, {5, ids[0]}}));

    // The document at position 3 holds seq 4, so the range from 4 to 5 is left with seq 5 alone.
    ASSERT_EQ(e->delete_ids("q", {ids[3]}).value_or(0), 1u);
    auto after = e->read_index_range("q", "seq", base::Document(4), base::Document(5), 100);
    ASSERT_TRUE(after);
    EXPECT_EQ(seqs(*after), (P{{5, ids[0]}}));
    // All three reads above returned this document, yet none of them left it in the cache.
    EXPECT_EQ((*e->collection("q"))->doc_cache().get(ids[0]), nullptr);

    auto unindexed = e->read_index_range("q", "other", base::Document(0), base::Document(9), 10);
    ASSERT_FALSE(unindexed);
    EXPECT_EQ(unindexed.error().kind(), EngineError::Kind::IndexNotFound);
    e->shutdown();
}

}  // namespace
}  // namespace tavri
