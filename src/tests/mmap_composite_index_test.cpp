/*
 * Checks an index whose key joins the values of several fields: how keys are built from documents,
 * scanned by their leading values, changed by updates and written to a file. Scans fix the first
 * fields and order the ids by the remaining ones.
 */
#include "support/fixtures.h"
#include "src/mmap_composite_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "src/index.h"

using namespace tavri;

using test::J;
using test::TempDir;

namespace {



// Collects the ids of a descending scan. The callback stores the id first and then returns false
// once stop_after ids are held, which ends the scan.
std::vector<uint64_t> desc(const MmapCompositeIndex& ix, CompositeKey prefix, size_t stop_after = 100) {
    std::vector<uint64_t> out;
    ix.range_scan(prefix, [&](uint64_t id) {
        out.push_back(id);
        return out.size() < stop_after;
    });
    return out;
}

TEST(CompositeIndexTest, KeysScansAndUpdates) {
    // The dotted name reaches into the nested object, and the absent x still takes its place in
    // the key as null.
    auto key = MmapCompositeIndex::key_for_document({"a", "b.c", "x"}, J(R"({"a":[1],"b":{"c":2}})"));
    ASSERT_EQ(key.size(), 3u);
    EXPECT_EQ(key[0].kind(), IndexValue::Kind::String);  // an array is its JSON text
    EXPECT_EQ(key[1].as_int(), 2);
    EXPECT_TRUE(key[2].is_null());
    // A dotted path does not step into array elements, so this part is null.
    EXPECT_TRUE(MmapCompositeIndex::key_for_document({"a.b"}, J(R"({"a":[{"b":1}]})"))[0].is_null());

    MmapCompositeIndex ix({"a", "b"});
    ix.insert_document(1, J(R"({"a":5,"b":1})"));
    ix.insert_document(2, J(R"({"a":5,"b":3})"));
    ix.insert_document(3, J(R"({"a":5.5,"b":9})"));
    ix.insert_document(4, J(R"({"a":6,"b":0})"));
    // 5.0 compares equal to integer 5 and joins that prefix, while 5.5 and 6 stay outside it.
    ix.insert_document(5, J(R"({"a":5.0,"b":2})"));
    // Under a = 5, b falls 3, 2, 1, which gives ids 2, 5, 1.
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}), (std::vector<uint64_t>{2, 5, 1}));
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}, 1), (std::vector<uint64_t>{2}));
    // An empty prefix yields nothing, not the whole index.
    EXPECT_TRUE(desc(ix, {}).empty());
    std::vector<uint64_t> asc;
    ix.walk_ascending({IndexValue::integer(5)}, [&](uint64_t id) {
        asc.push_back(id);
        return true;
    });
    EXPECT_EQ(asc, (std::vector<uint64_t>{1, 5, 2}));
    // Int 1 to Float 1.0 is no change of key.
    ix.update_document(1, J(R"({"a":5,"b":1})"), J(R"({"a":5,"b":1.0})"));
    EXPECT_EQ(desc(ix, {IndexValue::integer(5), IndexValue::integer(1)}), (std::vector<uint64_t>{1}));
    // The old document says 1 where the previous update said 1.0. Both make the same key, so the
    // entry is found and leaves prefix 5.
    ix.update_document(1, J(R"({"a":5,"b":1})"), J(R"({"a":7,"b":1})"));
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}), (std::vector<uint64_t>{2, 5}));
    ix.unindex_document(2, J(R"({"a":5,"b":3})"));
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}), (std::vector<uint64_t>{5}));
}

TEST(CompositeIndexTest, FileRoundTripAndDamage) {
    TempDir dir;
    std::string path = dir.path + "/c." + composite_file_stem({"a", "b"}) + ".mcidx";
    MmapCompositeIndex ix({"a", "b"}, path);
    ix.insert_document(1, J(R"({"a":"x","b":1})"));
    ix.insert_document(2, J(R"({"a":"x","b":2})"));
    // Document 3 has no b but is indexed all the same and counts among the three live entries.
    ix.insert_document(3, J(R"({"a":"y"})"));
    ASSERT_TRUE(ix.write().has_value());
    auto opened = MmapCompositeIndex::open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)->fields(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(desc(**opened, {IndexValue::string("x")}), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ((*opened)->live_entries().size(), 3u);
    auto bytes = *base::read_file(path);
    // Each cut must make open fail instead of giving a partial index.
    for (size_t cut : {size_t{3}, size_t{12}, bytes.size() - 4}) {
        ASSERT_TRUE(base::write_file(path, bytes.substr(0, cut)).has_value());
        EXPECT_FALSE(MmapCompositeIndex::open(path).has_value()) << cut;
    }
}

}  // namespace
