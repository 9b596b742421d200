// Filters on "_id" take their candidates from the id map: every operation answers exactly what a
// test of every document answers, and explain counts only the documents the id map hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_collection_explain.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"
#include "doc/storage/btree_storage.h"
#include "doc/tests/support/fixtures.h"

using namespace tavri;
namespace bc = tavri::btree_collection;
using test::J;
using test::TempDir;

namespace {

// 40 documents, ids 1..40, with 10, 20 and 21 deleted; "a" (indexed) is id % 3, "b" id % 4.
std::shared_ptr<BtreeStorage> filled(const std::string& dir, bool disk_first) {
    auto store = test::open_store(dir, disk_first);
    // Returning the null pointer lets each caller stop at its own ASSERT_TRUE; going on would
    // dereference it in the first insert.
    if (!store) return store;
    // The bodies carry no _id, so the ids the tests rely on come from insertion order: the seventh
    // insert becomes id 7 with a = 1 and b = 3.
    for (int i = 1; i <= 40; ++i)
        EXPECT_TRUE(bc::insert_one(*store, J("{\"a\":" + std::to_string(i % 3) + ",\"b\":" + std::to_string(i % 4) + "}")));
    // Built after the inserts and before the deletes, so creation has to pick up stored documents
    // and the deletes run against a filled index.
    EXPECT_TRUE(bc::create_index(*store, "a").has_value());
    for (const char* gone : {R"({"_id":10})", R"({"_id":20})", R"({"_id":21})"})
        EXPECT_EQ(bc::delete_matching(*store, J(gone))->size(), 1u);
    return store;
}

// Both dereferences are unchecked: the document must hold an _id that reads as an unsigned
// integer, as stored documents here do.
uint64_t id_of(const base::Document& d) { return *d.get("_id")->as_u64(); }

// The ids of every stored document the filter matches, ascending: the answer without any index.
std::vector<uint64_t> every_match(const BtreeStorage& store, const base::Document& filter_doc) {
    auto filter = Filter::compile(filter_doc);
    EXPECT_TRUE(filter.has_value());
    std::vector<uint64_t> out;
    // The result is compared with sorted vectors and searched with binary_search, so it relies on
    // all_ids running in ascending order.
    for (uint64_t id : store.all_ids())
        if (auto doc = store.get_document(id); doc && filter->matches(*doc)) out.push_back(id);
    return out;
}

// Keeps the order of the result, so a caller that wants to compare it with every_match has to sort
// it first.
std::vector<uint64_t> ids_of(const std::vector<bc::DocumentPtr>& docs) {
    std::vector<uint64_t> out;
    for (const auto& d : docs) out.push_back(id_of(*d));
    return out;
}

// These run one after another against the same store, each followed by an update that increments
// "n". No filter here may read "n" or "_version", or an earlier update would change what a later
// filter matches.
const char* const kFilters[] = {
    R"({"_id":5})",
    R"({"_id":5.0})",
    R"({"_id":"5"})",
    R"({"_id":{"$eq":7}})",
    R"({"_id":0})",
    R"({"_id":-3})",
    R"({"_id":10})",
    R"({"_id":999})",
    R"({"_id":null})",
    R"({"_id":true})",
    R"({"_id":[5]})",
    R"({"_id":4.5})",
    R"({"_id":9007199254740993})",
    R"({"_id":{"$in":[3,"3",7,7.0,100,4.5,20]}})",
    R"({"_id":{"$in":[]}})",
    R"({"_id":{"$gt":30}})",
    R"({"_id":{"$gte":30.5}})",
    R"({"_id":{"$lt":3}})",
    R"({"_id":{"$lte":3}})",
    R"({"_id":{"$lt":"a"}})",
    R"({"_id":{"$gt":"a"}})",
    R"({"_id":{"$gt":null}})",
    R"({"_id":{"$lt":-1}})",
    R"({"_id":{"$gt":5,"$lt":12}})",
    R"({"_id":{"$gt":12,"$lt":5}})",
    R"({"_id":{"$gt":-9007199254740993}})",
    R"({"_id":{"$gt":5},"b":1})",
    R"({"_id":4,"a":1})",
    R"({"_id":{"$lte":30},"a":2})",
    R"({"$and":[{"_id":{"$gte":2}},{"_id":{"$lte":19}},{"a":1}]})",
    R"({"$and":[{"_id":{"$in":[1,2,3,4]}},{"$or":[{"b":1},{"b":2}]}]})",
    R"({"$or":[{"_id":2},{"_id":{"$gt":38}}]})",
    R"({"$or":[{"_id":2},{"b":0}]})",
    R"({"$or":[{"_id":2},{"a":0}]})",
    R"({"_id":{"$ne":5}})",
    R"({"_id":{"$nin":[1,2]}})",
    R"({"_id":{"$not":{"$gt":3}}})",
};

// The parameter is passed to the store as disk_first, so each test body runs once in memory mode
// and once in disk-first mode.
class IdRoad : public ::testing::TestWithParam<bool> {};

TEST_P(IdRoad, AnswersEqualATestOfEveryDocument) {
    TempDir dir;
    auto store = filled(dir.path, GetParam());
    ASSERT_TRUE(store);
    bc::FindOptions by_b_desc;
    by_b_desc.sort = std::vector<bc::SortKey>{{"b", true}};
    bc::FindOptions by_a_limited;  // the index-ordered walk
    by_a_limited.sort = std::vector<bc::SortKey>{{"a", false}};
    by_a_limited.limit = 3;
    bc::FindOptions paged;
    paged.skip = 1;
    paged.limit = 2;
    bc::FindOptions first;  // the streamed limit-only road
    first.limit = 1;
    for (const char* text : kFilters) {
        SCOPED_TRACE(text);
        const base::Document f = J(text);
        // Taken afresh for each filter, from document tests alone, before the reads and the update
        // below are compared with it.
        const std::vector<uint64_t> want = every_match(*store, f);

        auto all = bc::find(*store, f, {});
        ASSERT_TRUE(all.has_value());
        std::vector<uint64_t> got = ids_of(*all);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);

        auto sorted = bc::find(*store, f, by_b_desc);
        ASSERT_TRUE(sorted.has_value());
        ASSERT_EQ(sorted->size(), want.size());
        for (size_t i = 1; i < sorted->size(); ++i)
            EXPECT_GE(*(*sorted)[i - 1]->get("b")->as_u64(), *(*sorted)[i]->get("b")->as_u64());

        // Many documents share a value of "a", and which of the tied ones make the first three is
        // left open. The size and the membership in the full answer are therefore compared, not
        // the exact ids.
        auto by_a = bc::find(*store, f, by_a_limited);
        ASSERT_TRUE(by_a.has_value());
        EXPECT_EQ(by_a->size(), std::min<size_t>(3, want.size()));
        for (const auto& d : *by_a) EXPECT_TRUE(std::binary_search(want.begin(), want.end(), id_of(*d)));

        auto page = bc::find(*store, f, paged);
        ASSERT_TRUE(page.has_value());
        // One match is skipped and at most two follow: five matches give 2, two give 1, one gives
        // 0. The test for more than one match also keeps the unsigned subtraction from wrapping
        // when nothing matches.
        EXPECT_EQ(page->size(), want.size() > 1 ? std::min<size_t>(2, want.size() - 1) : 0u);
        for (const auto& d : *page) EXPECT_TRUE(std::binary_search(want.begin(), want.end(), id_of(*d)));

        auto one = bc::find(*store, f, first);
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->size(), want.empty() ? 0u : 1u);
        for (const auto& d : *one) EXPECT_TRUE(std::binary_search(want.begin(), want.end(), id_of(*d)));

        auto found = bc::find_one(*store, f);
        ASSERT_TRUE(found.has_value());
        // Two layers: the outer value says the call succeeded, the inner one whether a document
        // matched. No match is a success with an empty inner value.
        EXPECT_EQ(found->has_value(), !want.empty());
        if (*found) EXPECT_TRUE(std::binary_search(want.begin(), want.end(), id_of(**found)));

        auto n = bc::count_matching(*store, f);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, want.size());

        // Adding 1 changes each matching document, so none is left out as unchanged and the
        // written ids must equal the matches exactly.
        auto updated = bc::update_many(*store, f, J(R"({"$inc":{"n":1}})"), false, false, nullptr, false);
        ASSERT_TRUE(updated.has_value());
        std::vector<uint64_t> written = updated->written_ids;
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, want);
    }
}

// Deletes change the store, so each filter runs on a fresh collection.
TEST_P(IdRoad, DeletesTakeExactlyTheMatches) {
    for (const char* text : {R"({"_id":5})", R"({"_id":"5"})", R"({"_id":{"$in":[3,"4",7.0]}})",
                             R"({"_id":{"$gt":35}})", R"({"_id":{"$lt":4},"b":2})"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        auto store = filled(dir.path, GetParam());
        ASSERT_TRUE(store);
        const std::vector<uint64_t> want = every_match(*store, J(text));
        // The limit of 1 makes this call take a single match and leaves the others to
        // delete_matching. For the "$in" filter the matches are 3 and 7, so one goes here and the
        // other below.
        auto limited = bc::delete_by_query(*store, J(text), 1, false);
        ASSERT_TRUE(limited.has_value());
        ASSERT_EQ(limited->deleted_ids.size(), want.empty() ? 0u : 1u);
        auto rest = bc::delete_matching(*store, J(text));
        ASSERT_TRUE(rest.has_value());
        std::vector<uint64_t> gone = limited->deleted_ids;
        // Joined as a vector, not a set: an id reported by both calls would appear twice and break
        // the comparison.
        gone.insert(gone.end(), rest->begin(), rest->end());
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(gone, want);
        EXPECT_TRUE(every_match(*store, J(text)).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, IdRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DiskFirst" : "Memory"; });

TEST(IdRoadExplain, ExaminesOnlyTheIdsTheFilterNames) {
    TempDir dir;
    auto store = filled(dir.path, true);
    ASSERT_TRUE(store);
    struct Case {
        const char* filter;
        // "examined" counts the documents handed over as candidates, "returned" those that passed
        // the filter; the two differ when another field has to be tested too.
        uint64_t examined, returned;
    };
    // The counts follow from the deleted ids 10, 20 and 21. Above 5 there are 35 ids, less 3 gives
    // 32 examined; of 9, 13, 17, 21, 25, 29, 33 and 37 with b = 1, id 21 is gone, which leaves 7.
    // Up to 30, ten ids have a = 2, and without 20 nine remain.
    const Case cases[] = {
        {R"({"_id":5})", 1, 1},
        {R"({"_id":10})", 0, 0},                              // deleted
        {R"({"_id":"5"})", 0, 0},                             // a string is not the integer
        {R"({"_id":{"$in":[1,2,"3",7.0,20]}})", 3, 3},
        {R"({"_id":{"$gt":35}})", 5, 5},
        {R"({"_id":{"$gte":18,"$lt":23}})", 3, 3},            // 18, 19, 22 (20, 21 deleted)
        {R"({"_id":{"$gt":5},"b":1})", 32, 7},                // the bound walked, b tested
        {R"({"_id":{"$lte":30},"a":2})", 9, 9},               // the smaller field index, cut by the bound
        {R"({"$or":[{"_id":2},{"_id":{"$gt":38}}]})", 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto plan = bc::explain(*store, J(c.filter), {});
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->get("strategy")->as_string(), "INDEX_SCAN");
        EXPECT_EQ(*plan->get("returned")->as_u64(), c.returned);
        EXPECT_EQ(*plan->get("examined")->as_u64(), c.examined);
        // 40 inserts less 3 deletes, whatever the filter.
        EXPECT_EQ(*plan->get("collection_docs")->as_u64(), 37u);
        EXPECT_TRUE(plan->get("post_filter")->as_bool());
    }
    auto eq = bc::explain(*store, J(R"({"_id":5})"), {});
    EXPECT_EQ(eq->get("index_used")->to_json(), R"(["_id"])");
    // No bound on "_id": the collection is scanned as before.
    auto ne = bc::explain(*store, J(R"({"_id":{"$ne":5}})"), {});
    EXPECT_EQ(ne->get("strategy")->as_string(), "COLLSCAN");
    EXPECT_EQ(*ne->get("examined")->as_u64(), 37u);
}

// The interval arithmetic at the ends of the id range, where the order of the keys changes.
TEST(IdRoadIntervals, Ends) {
    // The result has three forms: no value when the filter does not confine the id, an empty list
    // when no id can match, and otherwise the closed intervals that can. Mixing up the first two
    // would turn a needed scan into an empty answer.
    auto iv = [](const char* f) { return query::id_intervals(*Filter::compile(J(f))); };
    auto eq = iv(R"({"_id":{"$gte":0}})");
    ASSERT_TRUE(eq);
    ASSERT_EQ(eq->size(), 1u);
    EXPECT_EQ((*eq)[0].lo, 0u);
    EXPECT_EQ((*eq)[0].hi, UINT64_MAX);
    EXPECT_TRUE(iv(R"({"_id":{"$lt":0}})")->empty());
    EXPECT_TRUE(iv(R"({"_id":{"$gt":"x"}})")->empty());
    auto lte = iv(R"({"_id":{"$lte":2.5}})");
    ASSERT_EQ(lte->size(), 1u);
    // A fractional bound is rounded down to the last whole id that satisfies it, so 2.5 ends the
    // interval at 2.
    EXPECT_EQ((*lte)[0].hi, 2u);
    EXPECT_FALSE(iv(R"({"_id":{"$gt":1e300}})"));  // past exact integers: no interval, the other roads
    EXPECT_FALSE(iv(R"({"a":1})"));
    // One branch of the "$or" says nothing about the id, so a matching document may have any id
    // and the union has no bound.
    EXPECT_FALSE(iv(R"({"$or":[{"_id":1},{"a":1}]})"));
}

}  // namespace

// The planner's choice between the id map and a scan, over 10,000 live ids 1..10000.
struct DenseIds final : IdSpace {
    // Clamping both ends to 1..10000 keeps an open bound such as UINT64_MAX from running the loop
    // past the live ids. The false returned on an early stop tells the caller that the visitor
    // ended the walk.
    bool visit_ids(uint64_t lo, uint64_t hi, const std::function<bool(uint64_t)>& visitor) const override {
        for (uint64_t id = std::max<uint64_t>(lo, 1); id <= std::min<uint64_t>(hi, 10000); ++id)
            if (!visitor(id)) return false;
        return true;
    }
    uint64_t live_ids() const override { return 10000; }
    // One past the largest id, the value a counter for the next insert would hold.
    uint64_t id_ceiling() const override { return 10001; }
};

TEST(IdRoadIntervals, WideBoundsScanButStreamLimitedReads) {
    const DenseIds ids;
    FieldIndexTable none;
    GeoIndexMap geo;
    std::shared_mutex geo_lock;
    // The field and geo tables are empty, so a returned set can come from the id space alone. No
    // value means that the planner prefers a scan.
    auto set = [&](const char* f) { return query::candidate_ids(none, geo, geo_lock, *Filter::compile(J(f)), &ids); };
    EXPECT_EQ(set(R"({"_id":{"$gt":9000}})")->size(), 1000u);   // an open bound counts up to the counter
    // Id 99999 lies beyond the live ids and yields no candidate, which leaves id 5.
    EXPECT_EQ(set(R"({"_id":{"$in":[5,99999]}})")->size(), 1u);
    EXPECT_FALSE(set(R"({"_id":{"$gt":5}})"));                   // most of the collection: scanned
    // The branches bring 2 and 9900 ids; the union covers most of the collection, so the narrow
    // branch does not save the plan.
    EXPECT_FALSE(set(R"({"$or":[{"_id":{"$lt":3}},{"_id":{"$gt":100}}]})"));
    // A limited read walks even a wide bound in id order and stops at its limit.
    std::vector<uint64_t> first;
    // The visitor stores the id before it decides, so the third id is kept and the walk ends
    // there, although candidate_ids gives no set for this same filter.
    auto streamed = query::index_candidates(*Filter::compile(J(R"({"_id":{"$gt":5}})")), none, [&](uint64_t id) {
        first.push_back(id);
        return first.size() < 3;
    }, &ids);
    EXPECT_EQ(streamed, 0);
    EXPECT_EQ(first, (std::vector<uint64_t>{6, 7, 8}));
}
