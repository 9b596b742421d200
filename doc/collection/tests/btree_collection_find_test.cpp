#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/document.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/tests/support/fixtures.h"

namespace tavri {
namespace {

namespace bc = btree_collection;
using test::J;

// Enough documents for several chunks of the parallel scans; some deleted, so that chunk bounds
// fall on gaps.
constexpr int kDocs = 20000;

std::vector<uint64_t> ids_of(const std::vector<bc::DocumentPtr>& docs) {
    std::vector<uint64_t> out;
    for (const auto& d : docs) out.push_back(*d->get("_id")->as_u64());
    return out;
}

void fill(BtreeStorage& store) {
    store.set_lazy_sync(true);  // no device flush per insert: the test is about reads
    for (int i = 0; i < kDocs; ++i) {
        base::Object o;
        o.push_back_unchecked("k", base::Document::integer(i % 10));
        o.push_back_unchecked("n", base::Document::integer(i));
        ASSERT_TRUE(bc::insert_one(store, base::Document(std::move(o))));
    }
    // ids are i + 1: remove every document with n % 1000 == 7 (k == 7 among them).
    for (int i = 7; i < kDocs; i += 1000) store.remove_document(static_cast<uint64_t>(i) + 1);
}

// The unindexed plans (ascending scan with a limit, parallel scan, top-k, count, find-one) give
// what a plain reading of every live document gives, in order, in both modes.
TEST(CollectionFindScans, UnindexedPlansSeeEveryLiveDocumentInOrder) {
    for (bool disk_first : {true, false}) {
        SCOPED_TRACE(disk_first ? "disk-first" : "memory");
        test::TempDir dir;
        auto store = test::open_store(dir.path, disk_first);
        ASSERT_TRUE(store);
        fill(*store);

        std::vector<uint64_t> k7;
        for (int i = 0; i < kDocs; ++i)
            if (i % 10 == 7 && i % 1000 != 7) k7.push_back(static_cast<uint64_t>(i) + 1);

        const base::Document filter = J(R"({"k": 7})");
        auto all = bc::find(*store, filter, {});
        ASSERT_TRUE(all);
        EXPECT_EQ(ids_of(*all), k7);

        bc::FindOptions limited;
        limited.limit = 5;
        auto first = bc::find(*store, filter, limited);
        ASSERT_TRUE(first);
        EXPECT_EQ(ids_of(*first), std::vector<uint64_t>(k7.begin(), k7.begin() + 5));

        bc::FindOptions top;
        top.sort = std::vector<bc::SortKey>{{"n", true}};
        top.skip = 1;
        top.limit = 3;
        auto best = bc::find(*store, filter, top);
        ASSERT_TRUE(best);
        EXPECT_EQ(ids_of(*best), (std::vector<uint64_t>{k7.end()[-2], k7.end()[-3], k7.end()[-4]}));

        auto count = bc::count_matching(*store, filter);
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, k7.size());
        auto none = bc::count_matching(*store, J(R"({"k": 11})"));
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, 0u);

        auto one = bc::find_one(*store, J(R"({"n": {"$gte": 19990}})"));
        ASSERT_TRUE(one && *one);
        EXPECT_EQ(*(*one)->get("_id")->as_u64(), 19991u);
        auto gone = bc::find_one(*store, J(R"({"n": 1007})"));
        ASSERT_TRUE(gone);
        EXPECT_FALSE(*gone);
    }
}

// An empty collection answers every unindexed plan with nothing.
TEST(CollectionFindScans, EmptyCollection) {
    auto store = BtreeStorage::new_empty("c");
    const base::Document filter = J(R"({"k": 7})");
    bc::FindOptions top;
    top.sort = std::vector<bc::SortKey>{{"n", false}};
    top.limit = 3;
    for (const bc::FindOptions& o : {bc::FindOptions{}, top}) {
        auto r = bc::find(*store, filter, o);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    EXPECT_EQ(bc::count_matching(*store, filter).value_or(99), 0u);
}

// An indexed filter with a sort orders only the leading skip + limit documents; every page is the
// matching slice of the full order, ties (in both keys) in candidate order, in both directions.
TEST(CollectionFindScans, SortedPagesOfIndexCandidatesAreSlicesOfTheFullOrder) {
    auto store = BtreeStorage::new_empty("c");
    // Documents 1..40 with g alternating 0/1; a repeats every 5, b every 3, some without a.
    for (int i = 0; i < 40; ++i) {
        base::Object o;
        o.push_back_unchecked("g", base::Document::integer(i % 2));
        if (i % 7 != 3) o.push_back_unchecked("a", base::Document::integer(i % 5));
        o.push_back_unchecked("b", base::Document::integer(i % 3));
        ASSERT_TRUE(bc::insert_one(*store, base::Document(std::move(o))));
    }
    ASSERT_TRUE(bc::create_index(*store, "g"));
    const base::Document filter = J(R"({"g": 1})");
    const std::vector<std::vector<bc::SortKey>> orders = {
        {{"a", false}}, {{"a", true}}, {{"a", false}, {"b", true}}, {{"b", true}, {"a", false}}};
    for (const auto& keys : orders) {
        bc::FindOptions whole;
        whole.sort = keys;
        auto all = bc::find(*store, filter, whole);
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 20u);
        std::vector<uint64_t> full = ids_of(*all);
        for (uint64_t skip = 0; skip <= 21; skip += 3)
            for (uint64_t limit : {0, 1, 4, 19, 20, 25}) {
                bc::FindOptions page;
                page.sort = keys;
                page.skip = skip;
                page.limit = limit;
                auto got = bc::find(*store, filter, page);
                ASSERT_TRUE(got);
                size_t from = std::min<size_t>(skip, full.size());
                size_t to = std::min<size_t>(from + limit, full.size());
                EXPECT_EQ(ids_of(*got), std::vector<uint64_t>(full.begin() + from, full.begin() + to))
                    << keys.front().path << " skip " << skip << " limit " << limit;
            }
    }
    // The full order itself: by a ascending, missing first, ties by id.
    bc::FindOptions by_a;
    by_a.sort = std::vector<bc::SortKey>{{"a", false}};
    auto sorted = bc::find(*store, filter, by_a);
    ASSERT_TRUE(sorted);
    std::vector<uint64_t> want;
    for (int missing : {1, 0})
        for (int a = 0; a < 5; ++a)
            for (int i = 1; i < 40; i += 2)
                if ((i % 7 == 3) == (missing == 1) && (missing == 1 ? a == 0 : i % 5 == a)) want.push_back(i + 1);
    EXPECT_EQ(ids_of(*sorted), want);
}

}  // namespace
}  // namespace tavri
