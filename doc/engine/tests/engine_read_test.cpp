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
        store = *e->collection("c");
    }
    void TearDown() override { e->shutdown(); }

    std::string encoding(uint64_t id) {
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
        store->doc_cache().remove(id);
        store->doc_bytes_cache().remove(id);
    }
};

TEST_F(TavwireFixture, OptionsDecline) {
    btree_collection::FindOptions with_limit;
    with_limit.limit = 1;
    btree_collection::FindOptions with_skip;
    with_skip.skip = 1;
    ASSERT_TRUE(e->create_composite_index("c", {"a", "b"}));
    for (const auto* opts : {&with_limit, &with_skip}) {
        auto fast = e->find_tavwire_fast("c", J(R"({"a":1,"b":2})"), *opts);
        ASSERT_TRUE(fast);
        EXPECT_FALSE(*fast);
        auto scan = e->find_tavwire_scan("c", J("{}"), *opts);
        ASSERT_TRUE(scan);
        EXPECT_FALSE(*scan);
    }
    EXPECT_FALSE(e->find_tavwire_fast("c", J(R"({"a":{"$bad":1}})"), {}));
}

TEST_F(TavwireFixture, IndexRoutesAnswerInIdOrderAndDeclineWithoutIndex) {
    auto none = e->find_tavwire_fast("c", J(R"({"a":1})"), {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // no index: the scan or find answers

    ASSERT_TRUE(e->create_composite_index("c", {"a", "b"}));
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
    EXPECT_EQ((*scan)->bytes, stored_encoding(*store, 1) + stored_encoding(*store, 3) + stored_encoding(*store, 4));
    auto empty = e->find_tavwire_scan("other", J("{}"), {});
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->count, 0u);
    EXPECT_TRUE((*empty)->bytes.empty());
}

// A document stored as JSON text does not convert directly: both roads still serve it.
TEST_F(TavwireFixture, DocumentThatDoesNotConvertIsStillServed) {
    ASSERT_TRUE(e->create_composite_index("c", {"a", "b"}));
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

}  // namespace
}  // namespace tavri
