/*
 * Holds reads through indexes to the answers of a plain scan, and pins the rules for index
 * definitions, their metadata file and the names of index files. The randomized part takes a store
 * through inserts, updates, deletes, a save and a reopen; at three points check_queries draws
 * filters from the running generator and compares find and count with scan_ids, which tests the
 * documents one by one. The save and the index flushes have to come before the store is released,
 * because the reopened store starts from what they left in the directory.
 */
#include "doc/tests/support/fixtures.h"
#include "doc/collection/btree_collection_indexes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_collection_explain.h"
#include "doc/storage/btree_storage.h"
#include "doc/collection/btree_storage_batch.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/index/index.h"
#include "doc/index/index_persist.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

using test::J;
using test::TempDir;
using test::open_store;

namespace {




// A set, so results are compared by which documents came back and the order chosen by a plan does
// not matter.
std::set<uint64_t> ids_of(const std::vector<bc::DocumentPtr>& docs) {
    std::set<uint64_t> out;
    for (const auto& d : docs) out.insert(*d->get("_id")->as_u64());
    return out;
}

std::set<uint64_t> scan_ids(const BtreeStorage& store, const Filter& f) {
    std::set<uint64_t> out;
    for (uint64_t id : store.all_ids()) {
        auto d = store.get_document(id);
        // An id without a readable document is skipped, not treated as a match.
        if (d && f.matches(*d)) out.insert(id);
    }
    return out;
}

TEST(IndexCreationTest, FieldUniqueTtlAndDefinitions) {
    TempDir dir;
    auto store = open_store(dir.path, false);
    ASSERT_TRUE(store);
    // The documents are chosen for the index calls below: the second and third share u = "y", the
    // first and third share a = 1, and none has "missing".
    for (const char* d : {R"({"a":1,"u":"x"})", R"({"a":2,"u":"y"})", R"({"a":1,"u":"y","t":"2000-01-01"})", R"({"b":1})"})
        ASSERT_TRUE(bc::insert_one(*store, J(d)).has_value());

    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
    // end at "a" and be an ordinary field name.
    auto nul = bc::create_index(*store, std::string("a\0b", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message(), "invalid query: index field names may not contain NUL");
    EXPECT_FALSE(bc::ensure_ttl_index(*store, std::string("t\0", 2), 5).has_value());

    ASSERT_TRUE(bc::create_index(*store, "a").has_value());
    auto dup = bc::create_unique_index(*store, "u");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "unique constraint violated: field 'u' value already exists");
    // Two documents without the field do not conflict.
    ASSERT_TRUE(bc::create_unique_index(*store, "missing").has_value());
    // An existing plain index stays plain.
    ASSERT_TRUE(bc::create_unique_index(*store, "a").has_value());

    // The first expiry wins: the repeat with 10 succeeds but changes nothing, and the description
    // below still shows 3600 seconds under the one name "t_ttl".
    ASSERT_TRUE(bc::ensure_ttl_index(*store, "t", 3600).has_value());
    ASSERT_TRUE(bc::ensure_ttl_index(*store, "t", 10).has_value());

    auto list = bc::describe_indexes(*store);
    std::map<std::string, IndexInfo> by_name;
    for (auto& i : list) by_name[i.name] = i;
    // The refused unique index must leave no definition behind, or it would be listed here and
    // written to the metadata file.
    EXPECT_EQ(by_name.count("u"), 0u);
    EXPECT_EQ(by_name["a"].index_type, "field");
    EXPECT_EQ(by_name["missing"].index_type, "unique");
    EXPECT_TRUE(by_name["missing"].unique);
    ASSERT_EQ(by_name.count("t_ttl"), 1u);
    EXPECT_EQ(*by_name["t_ttl"].expire_after_seconds, 3600u);

    std::string idx = dir.path + "/c.idx";
    auto loaded = IndexMetadata::load(idx);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->size(), list.size());
    // Masking with perms::all drops the file type bits, so the comparison demands read and write
    // for the owner and nothing for group or others.
    EXPECT_EQ(std::filesystem::status(idx).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Concurrent registrations of one TTL field add one entry.
TEST(IndexCreationTest, ConcurrentTtlRegistration) {
    TempDir dir;
    auto store = open_store(dir.path, false);
    ASSERT_TRUE(store);
    std::vector<std::thread> threads;
    // Each thread asks for a different expiry, 60 to 67, and each must succeed, whichever of them
    // adds the entry.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { EXPECT_TRUE(bc::ensure_ttl_index(*store, "ts", 60 + i).has_value()); });
    for (auto& t : threads) t.join();
    size_t entries = 0;
    // The comparison adds 1 for a TTL entry and 0 for other kinds.
    for (const auto& info : bc::describe_indexes(*store)) entries += info.index_type == "ttl";
    EXPECT_EQ(entries, 1u);
}

TEST(IndexMetadataTest, LoadRules) {
    TempDir dir;
    std::string p = dir.path + "/x.idx";
    // A file that does not exist loads as an empty list, while the zero-length file in the first
    // case below is an error.
    EXPECT_TRUE(IndexMetadata::load(p)->empty());
    struct Case {
        const char* text;
        bool ok;
        size_t entries;
    };
    // The version must be present, but 7 is accepted as well as 1. Unknown keys such as "x" and
    // "y" are passed over, whereas an entry without "unique" and "dimension", a negative dimension
    // or text after the closing brace makes the whole file unreadable.
    const Case cases[] = {
        {"", false, 0},
        {R"({"version":7,"indexes":[]})", true, 0},
        {R"({"indexes":[]})", false, 0},
        {R"({"version":1,"indexes":[{"name":"a","index_type":"field","fields":["a"]}]})", false, 0},
        {R"({"version":1,"indexes":[{"name":"a","index_type":"vector","fields":["a"],"unique":false,"dimension":null,"x":1}],"y":2})",
         true, 1},
        {R"({"version":1,"indexes":[{"name":"a","index_type":"vector","fields":["a"],"unique":false,"dimension":-1}]})",
         false, 0},
        {R"({"version":1,"indexes":[]} x)", false, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(base::write_file(p, c.text).has_value());
        auto r = IndexMetadata::load(p);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            EXPECT_EQ(r->size(), c.entries);
        } else {
            // rfind starting at position 0 is a prefix test; the detail after the prefix may vary.
            EXPECT_EQ(r.error().message().rfind("invalid query: corrupt .idx file: ", 0), 0u) << r.error().message();
        }
    }
}

TEST(IndexFileNamesTest, StayInsideTheDirectory) {
    // The literal "a\x01" "b" is split because a hex escape takes as many hex digits as follow:
    // joined, it would be the single byte 0x1b.
    for (const char* field : {"../../etc/x", "a/b", "..", "a\x01" "b", "%2F"}) {
        std::string p = index_persist::index_file_path("/db", "c", field, ".mfidx");
        EXPECT_EQ(std::filesystem::path(p).parent_path(), "/db") << p;
        EXPECT_EQ(p.find('\x01'), std::string::npos);
    }
    // If only the slash were escaped, both fields would share one file; the percent sign has to be
    // escaped too.
    EXPECT_NE(index_persist::index_file_path("/db", "c", "a/b", ".x"), index_persist::index_file_path("/db", "c", "a%2Fb", ".x"));
    // The index name may coincide for two different field lists, so it cannot serve as a file
    // name; the file stem has to keep the lists apart.
    EXPECT_EQ(composite_index_name({"a_b", "c"}), composite_index_name({"a", "b_c"}));
    EXPECT_NE(composite_file_stem({"a_b", "c"}), composite_file_stem({"a", "b_c"}));
}

// Random documents and filters through the collection's own write and find paths, with and
// without indexes, in both storage modes, across a reopen.
base::Document random_doc(std::mt19937_64& rng) {
    // The values sit close together on purpose: 1 and 1.0, 0 and -0.0, one day written with and
    // without a time, and an integer too large for a double to hold exactly. An index key that
    // treats such a pair differently from the filter shows up as a mismatch.
    static const char* kVals[] = {"1",   "1.0", "-0.0", "0",    "2",     "\"a\"", "\"b\"",  "null", "true",
                                  "[1]", "{\"d\":1}", "\"2024-03-01\"", "\"2024-03-01T00:00:00Z\"", "9007199254740993",
                                  "3.5", "-2"};
    std::string text = "{";
    bool first = true;
    for (const char* f : {"a", "b", "c"}) {
        // Each field is left out one time in five, so documents with missing fields occur, down to
        // an empty object.
        if (rng() % 5 == 0) continue;
        if (!first) text += ",";
        first = false;
        text += std::string("\"") + f + "\":" + kVals[rng() % std::size(kVals)];
    }
    text += "}";
    return J(text);
}

std::string random_filter(std::mt19937_64& rng) {
    static const char* kVals[] = {"1", "1.0", "0", "-0.0", "\"a\"", "null", "true", "[1]", "\"2024-03-01\"", "2", "3"};
    // The empty operator stands for plain equality, giving {"a":1} where "$gt" gives
    // {"a":{"$gt":1}}.
    static const char* kOps[] = {"", "$gt", "$gte", "$lt", "$lte", "$ne", "$in"};
    auto one = [&]() {
        std::string f = std::string("\"") + "abc"[rng() % 3] + "\"";
        const char* op = kOps[rng() % std::size(kOps)];
        std::string v = kVals[rng() % std::size(kVals)];
        if (std::string(op).empty()) return "{" + f + ":" + v + "}";
        if (std::string(op) == "$in") v = "[" + v + "," + kVals[rng() % std::size(kVals)] + "]";
        return "{" + f + ":{\"" + op + "\":" + v + "}}";
    };
    // Values 2 and 3 both fall to the default, so half of the filters are a single condition and a
    // quarter each are "$and" and "$or".
    switch (rng() % 4) {
    case 0: return "{\"$and\":[" + one() + "," + one() + "]}";
    case 1: return "{\"$or\":[" + one() + "," + one() + "]}";
    default: return one();
    }
}

void check_queries(BtreeStorage& store, std::mt19937_64& rng, const std::string& label) {
    for (int q = 0; q < 80; ++q) {
        std::string text = random_filter(rng);
        auto f = Filter::compile(J(text));
        ASSERT_TRUE(f.has_value());
        // Taken anew for each filter, so the check holds at any point of the store's life without
        // a model of its contents.
        auto want = scan_ids(store, *f);
        auto got = bc::find(store, J(text), {});
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(ids_of(*got), want) << label << " " << text;
        auto n = bc::count_matching(store, J(text));
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, want.size()) << label << " count " << text;
    }
}

TEST(IndexedFindDifferentialTest, AcrossWritesAndReopen) {
    for (bool disk_first : {false, true}) {
        for (bool indexed : {false, true}) {
            TempDir dir;
            // Seeded inside both loops, so the four combinations insert the same 200 documents and
            // a mismatch can be laid to the mode or the index.
            std::mt19937_64 rng(7);
            auto store = open_store(dir.path, disk_first);
            ASSERT_TRUE(store);
            std::string label = std::string(disk_first ? "disk" : "mem") + (indexed ? "+idx" : "");
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(bc::insert_one(*store, random_doc(rng)).has_value());
            if (indexed) {
                ASSERT_TRUE(bc::create_index(*store, "a").has_value());
                ASSERT_TRUE(bc::create_index(*store, "b").has_value());
            }
            for (int i = 0; i < 60; ++i) {
                // Ids run from 1 to 200 and may repeat, so a document can be updated more than
                // once and move between index keys.
                std::string f = "{\"_id\":" + std::to_string(1 + rng() % 200) + "}";
                std::string u = "{\"$set\":{\"" + std::string(1, "abc"[rng() % 3]) + "\":" +
                                std::to_string(static_cast<int>(rng() % 4)) + "}}";
                ASSERT_TRUE(bc::update_many(*store, J(f), J(u), false, false, nullptr, false).has_value());
            }
            auto del = bc::delete_by_query(*store, J(R"({"a":{"$lte":0}})"), std::nullopt, true);
            ASSERT_TRUE(del.has_value());
            EXPECT_EQ(del->deleted_ids.size(), del->deleted_documents.size());
            auto one = bc::delete_by_query(*store, J(R"({"b":"a"})"), 1, false);
            ASSERT_TRUE(one.has_value());
            EXPECT_LE(one->deleted_ids.size(), 1u);
            check_queries(*store, rng, label);

            // Reopen after a clean save: indexes come back from their files or are rebuilt.
            ASSERT_TRUE(store->save_btree_snapshot(false).has_value());
            // Index files are written while the store is still open, after the snapshot of the
            // documents they refer to.
            store->flush_index_files();
            store->persist_index_snapshots();
            // The handle must go before the directory is opened again, or two stores would work on
            // the same files.
            store.reset();
            store = open_store(dir.path, disk_first);
            ASSERT_TRUE(store);
            if (indexed) {
                // The shared lock guards the read of the index table and ends with this block,
                // before the queries start.
                std::shared_lock l(store->indexes().field_lock);
                EXPECT_EQ(store->indexes().field.count("a"), 1u) << label;
            }
            check_queries(*store, rng, label + " reopened");
            // Writes after the reopen show that the restored indexes are kept up to date, not just
            // readable.
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(bc::insert_one(*store, random_doc(rng)).has_value());
            check_queries(*store, rng, label + " reopened+writes");
        }
    }
}



}  // namespace
