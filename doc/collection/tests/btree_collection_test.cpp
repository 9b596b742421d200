// Collection operations over real stores in a temporary directory: insert, find, count, update,
// upsert and the staged update, with reopen after each kind of write.
#include "doc/collection/btree_collection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/index/query.h"
#include "doc/tests/support/crash_harness.h"

namespace tavri::btree_collection {
namespace {

// A parse error is reported with its text and an empty document is returned, so the test goes on
// to show its other failures.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// Members sorted by key, as every read of a stored document gives them.
base::Document canonical(const base::Document& d) {
    // Arrays keep their order, since it is part of the value; their elements are still visited
    // because they may hold objects. For example [{"b":1,"a":2}] becomes [{"a":2,"b":1}].
    if (d.is_array()) {
        base::Array out;
        for (const auto& e : d.as_array()) out.push_back(canonical(e));
        return base::Document(std::move(out));
    }
    if (!d.is_object()) return d;
    std::vector<std::pair<std::string, base::Document>> members;
    for (const auto& [k, v] : d.as_object()) members.emplace_back(k, canonical(v));
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    base::Object out;
    for (auto& [k, v] : members) out.push_back_unchecked(k, std::move(v));
    return base::Document(std::move(out));
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/tavri-coll-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code does not report failure by throwing, which a destructor
        // must not let escape.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Parameterised over the two store modes.
class Collection : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { open(); }

    void open() {
        StorageOptions opts;
        opts.disk_first = GetParam();
        auto s = BtreeStorage::open("items", dir_.path(), nullptr, nullptr, opts, {});
        // A fatal assertion leaves this function but not its caller, so after a failed open store_
        // keeps its earlier value, which reopen has set to null.
        ASSERT_TRUE(s.has_value()) << s.error().message();
        store_ = *s;
    }
    void reopen() {
        // Released first so that the new store reads the directory after the old handle has let go
        // of it.
        store_.reset();
        open();
    }

    uint64_t insert(std::string_view json) {
        auto id = insert_one(*store_, J(json));
        EXPECT_TRUE(id.has_value()) << json << ": " << (id ? "" : id.error().message());
        // The tests count ids from 1, so the 0 given after a failure cannot pass for an inserted
        // document.
        return id ? *id : 0;
    }

    // Every document as compact JSON, ascending by id; `exact` keeps the member order.
    std::string all(bool exact = false) {
        auto docs = find(*store_, J("{}"), FindOptions{});
        EXPECT_TRUE(docs.has_value());
        std::string out;
        // Each document ends in a newline, which makes the result one comparable string; sorting
        // members by default leaves differences in order out of the comparison.
        for (const auto& d : *docs) out += base::to_json(exact ? *d : canonical(*d)) + "\n";
        return out;
    }

    // The order of the result is kept, so the comma-separated string pins both the documents and
    // their sequence.
    std::string ids_of(const std::vector<DocumentPtr>& docs) {
        std::string out;
        for (const auto& d : docs) {
            if (!out.empty()) out += ",";
            out += std::string(d->get("_id")->number_text());
        }
        return out;
    }

    std::string find_ids(std::string_view filter, const FindOptions& opts) {
        auto docs = find(*store_, J(filter), opts);
        EXPECT_TRUE(docs.has_value()) << filter << ": " << (docs ? "" : docs.error().message());
        return docs ? ids_of(*docs) : "<error>";
    }

    UpdateOutcome update(std::string_view filter, std::string_view upd, bool one = false, bool upsert = false) {
        // The last argument asks for the new documents, which several tests read from the outcome.
        // A refused update fails the test and yields an empty outcome.
        auto r = update_many(*store_, J(filter), J(upd), one, upsert, nullptr, true);
        EXPECT_TRUE(r.has_value()) << upd << ": " << (r ? "" : r.error().message());
        return r ? *r : UpdateOutcome{};
    }

    // Members are destroyed in reverse order, so the store closes before its directory is removed;
    // swapping these two would delete the files under an open store.
    TempDir dir_;
    std::shared_ptr<BtreeStorage> store_;
};

TEST_P(Collection, InsertAssignsSystemFieldsAndSurvivesReopen) {
    for (const char* bad : {"5", R"("x")", "true", "[1]", "null"}) {
        auto r = insert_one(*store_, J(bad));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "document must be a JSON object");
    }
    EXPECT_EQ(insert(R"({"name":"x"})"), 1u);
    // The _id and _version supplied by the caller are replaced: the document gets the next id, 2,
    // and version 1, not 99 and 7.
    EXPECT_EQ(insert(R"({"_id":99,"name":"y","_version":7})"), 2u);
    // Members come back in stored order (sorted by key), from the cache as from disk.
    EXPECT_EQ(all(true), "{\"_id\":1,\"_version\":1,\"name\":\"x\"}\n{\"_id\":2,\"_version\":1,\"name\":\"y\"}\n");
    const std::string before = all(true);
    reopen();
    EXPECT_EQ(all(true), before);
    // The id counter has to continue after the reopen; starting over would hand out an id already
    // in use.
    EXPECT_EQ(insert(R"({"name":"z"})"), 3u);
}

TEST_P(Collection, UniqueIndexRefusesDuplicatesAndSkipsTheId) {
    ASSERT_TRUE(create_unique_index(*store_, "email").has_value());
    EXPECT_EQ(insert(R"({"email":"a"})"), 1u);
    auto dup = insert_one(*store_, J(R"({"email":"a"})"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "unique constraint violated: field 'email' value already exists");
    // The refused duplicate had already taken id 2, and a taken id is not given back, so this
    // insert gets 3.
    EXPECT_EQ(insert(R"({"other":1})"), 3u);
    EXPECT_EQ(insert(R"({"other":2})"), 4u);  // documents without the field never collide
    struct Case {
        const char* first;
        const char* second;
        bool collide;
    };
    // An explicit null is a value and collides with another null, unlike a missing field. Numbers
    // collide by value, 1 with 1.0. An array is one key as a whole: equal arrays collide, but
    // ["c","d"] and its element "c" do not.
    const Case cases[] = {
        {R"({"email":null})", R"({"email":null})", true},
        {R"({"email":1})", R"({"email":1.0})", true},
        {R"({"email":["a","b"]})", R"({"email":["a","b"]})", true},
        {R"({"email":["c","d"]})", R"({"email":"c"})", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(insert_one(*store_, J(c.first)).has_value()) << c.first;
        auto r = insert_one(*store_, J(c.second));
        EXPECT_EQ(!r.has_value(), c.collide) << c.first << " vs " << c.second;
    }
    // The stored array ["a","b"] does not count as equal to "a", so the first document is the
    // single match.
    EXPECT_EQ(count_matching(*store_, J(R"({"email":"a"})")).value(), 1u);
    reopen();
    EXPECT_FALSE(insert_one(*store_, J(R"({"email":"a"})")).has_value());
}

TEST_P(Collection, TtlRegistersExpiry) {
    auto now_ms = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    struct Case {
        const char* doc;
        std::optional<uint64_t> offset_ms;  // expiry minus insert time; none: nothing registered
    };
    // Whole seconds count: 1.9 is cut to 1 and gives 1000 ms, and -5 is raised to 0, which expires
    // at once. A string, a nested "_ttl" and a number beyond the range of a double register
    // nothing.
    const Case cases[] = {
        {R"({"_ttl":60})", 60000}, {R"({"_ttl":1.9})", 1000}, {R"({"_ttl":-5})", 0},
        {R"({"_ttl":"60"})", std::nullopt}, {R"({"x":{"_ttl":60}})", std::nullopt},
        {R"({"_ttl":1e400})", std::nullopt},
    };
    for (const auto& c : cases) {
        {
            // The block releases the mutex before the insert, which registers its entry in this
            // same map. Clearing per case lets the size below speak for one document.
            std::lock_guard lk(store_->expiry_mutex());
            store_->expiry_map().clear();
        }
        // The clock is read on both sides of the insert, so the expiry must fall between the two
        // readings plus the offset, however long the insert takes.
        const uint64_t before = now_ms();
        const uint64_t id = insert(c.doc);
        const uint64_t after = now_ms();
        std::lock_guard lk(store_->expiry_mutex());
        auto& m = store_->expiry_map();
        if (!c.offset_ms) {
            EXPECT_TRUE(m.empty()) << c.doc;
            continue;
        }
        ASSERT_EQ(m.size(), 1u) << c.doc;
        EXPECT_GE(m.begin()->first, before + *c.offset_ms) << c.doc;
        EXPECT_LE(m.begin()->first, after + *c.offset_ms) << c.doc;
        // The map goes from expiry time to the ids due then, so one key can carry several
        // documents; here it carries one.
        EXPECT_EQ(m.begin()->second, std::vector<uint64_t>{id});
    }
}

TEST_P(Collection, FindOneAndCount) {
    // Documents 3 and 6 get k = 1, the others 0, and the ages run from 10 to 70.
    for (int i = 1; i <= 7; ++i) insert(R"({"k":)" + std::to_string(i % 3 == 0 ? 1 : 0) + R"(,"age":)" + std::to_string(i * 10) + "}");
    auto first = find_one(*store_, J(R"({"k":1})"));
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(base::to_json(*(*first)->get("_id")), "3");
    EXPECT_FALSE(find_one(*store_, J(R"({"k":5})"))->has_value());
    EXPECT_EQ(count_matching(*store_, J("{}")).value(), 7u);

    // Created after the first reads, so the counts below may use the index while those above could
    // not.
    ASSERT_TRUE(create_index(*store_, "age").has_value());
    struct Case {
        const char* filter;
        uint64_t want;
    };
    // Above 30 lie 40, 50, 60 and 70, so 4. Bounds that exclude each other, such as 50 or more and
    // below 50, give 0 and no error. Ages from 20 with k = 1 are 30 and 60, so 2.
    const Case cases[] = {
        {R"({"age":{"$gt":30}})", 4},          {R"({"age":{"$gt":30,"$lte":20}})", 0},
        {R"({"age":{"$gte":50,"$lt":50}})", 0}, {R"({"age":{"$eq":50,"$gt":50}})", 0},
        {R"({"age":{"$eq":50,"$gte":50}})", 1}, {R"({"age":{"$in":[10,20,99]}})", 2},
        {R"({"age":{"$ne":10}})", 6},          {R"({"age":{"$gte":20},"k":1})", 2},
    };
    for (const auto& c : cases) {
        auto n = count_matching(*store_, J(c.filter));
        ASSERT_TRUE(n.has_value()) << c.filter;
        EXPECT_EQ(*n, c.want) << c.filter;
    }
    auto bad = count_matching(*store_, J(R"({"age":{"$bogus":1}})"));
    auto bad_find = find_one(*store_, J(R"({"age":{"$bogus":1}})"));
    ASSERT_FALSE(bad.has_value());
    ASSERT_FALSE(bad_find.has_value());
    // Both calls must refuse the unknown operator in the same words, so a caller sees one error
    // whichever it uses.
    EXPECT_EQ(bad.error().message(), bad_find.error().message());
}

TEST_P(Collection, FindPlansAndOrders) {
    // By id the values of "a" are 3, 1.5, missing, 2, 2.5 and 2. Ids 4 and 6 tie at 2, and the
    // order of that pair tells the plans apart below.
    const char* docs[] = {R"({"a":3,"g":"x"})", R"({"a":1.5})", R"({"g":"y"})", R"({"a":2,"g":"x"})",
                          R"({"a":2.5,"g":"x"})", R"({"a":2})"};
    for (const char* d : docs) insert(d);
    FindOptions opts;
    EXPECT_EQ(find_ids("{}", opts), "1,2,3,4,5,6");
    opts.skip = 2;
    opts.limit = 3;
    EXPECT_EQ(find_ids("{}", opts), "3,4,5");
    opts = {};
    // A limit of 0 is a real limit and returns nothing; leaving the limit unset is what returns
    // everything.
    opts.limit = 0;
    EXPECT_EQ(find_ids("{}", opts), "");
    EXPECT_EQ(find_ids(R"({"g":"x"})", opts), "");
    opts = {};
    opts.skip = 10;
    EXPECT_EQ(find_ids(R"({"g":"x"})", opts), "");

    // Sort: missing sorts first ascending, last descending; 2 between 1.5 and 2.5; stable ties.
    opts = {};
    opts.sort = std::vector<SortKey>{{"a", false}};
    // The "$or" matches all six documents yet is not the empty filter, so it is tested against
    // each one. The keys in this order are missing, 1.5, 2, 2, 2.5, 3.
    EXPECT_EQ(find_ids(R"({"$or":[{"g":"x"},{"g":"y"},{"a":{"$gte":0}}]})", opts), "3,2,4,6,5,1");
    opts.sort = std::vector<SortKey>{{"a", true}};
    EXPECT_EQ(find_ids(R"({"$or":[{"g":"x"},{"g":"y"},{"a":{"$gte":0}}]})", opts), "1,5,4,6,2,3");
    // Top-k of a full scan: ties broken by id, larger first when descending.
    opts.limit = 3;
    EXPECT_EQ(find_ids(R"({"$or":[{"g":"x"},{"g":"y"},{"a":{"$gte":0}}]})", opts), "1,5,6");
    // An empty list of sort keys behaves like no sort, so the limit takes the lowest ids.
    opts.sort = std::vector<SortKey>{};
    EXPECT_EQ(find_ids(R"({"$or":[{"g":"x"},{"g":"y"},{"a":{"$gte":0}}]})", opts), "1,2,3");

    // The same answers through an index walk.
    ASSERT_TRUE(create_index(*store_, "a").has_value());
    opts = {};
    opts.sort = std::vector<SortKey>{{"a", false}};
    EXPECT_EQ(find_ids("{}", opts), "3,2,4,6,5,1");
    opts.sort = std::vector<SortKey>{{"a", true}};
    opts.limit = 3;
    // The tie at 2 goes to id 6, the same choice the limited descending scan made above, so
    // creating an index does not change the answer.
    EXPECT_EQ(find_ids("{}", opts), "1,5,6");
    opts.skip = 1;
    // With g = "x" the descending order is 1, 5, 4. Skip counts matching documents, not index
    // entries, so dropping one leaves 5 and 4 even under the limit of 3.
    EXPECT_EQ(find_ids(R"({"g":"x"})", opts), "5,4");
    opts = {};
    opts.limit = 2;
    // The size is that of the joined string: two one-digit ids and a comma make 3 characters,
    // whichever two documents the visit meets first.
    EXPECT_EQ(find_ids(R"({"a":{"$gte":2}})", opts).size(), 3u);  // two ids from the index visit
    // Null equality does not match a missing field on any plan.
    EXPECT_EQ(find_ids(R"({"a":null})", FindOptions{}), "");
}

// A cache hit answers exactly like a read of the stored payload: member order and number text.
TEST_P(Collection, CacheHitAndMissGiveTheSameText) {
    // The stored text is normalized: -0 becomes 0 while -0.0 keeps its sign, 1e0 becomes 1.0, 2E1
    // becomes 20.0, 1e999 overflows a double and becomes null, and the integer one past the 64-bit
    // range is kept as a double.
    const char* kDoc = R"({"z":-0,"b":1e0,"a":[1.50,{"y":2E1,"x":-0.0}],"m":1e999,"big":18446744073709551616})";
    const char* kStored = R"({"_id":1,"_version":1,"a":[1.5,{"x":-0.0,"y":20.0}],"b":1.0,"big":1.8446744073709552e+19,"m":null,"z":0})";
    ASSERT_EQ(insert(kDoc), 1u);
    auto text = [&] {
        auto d = store_->get_document(1);
        return d ? base::to_json(*d) : std::string("absent");
    };
    EXPECT_EQ(text(), kStored);  // decoded from the stored payload, which fills the cache
    // Read after the first lookup, so the next call has to add exactly one hit.
    uint64_t hits = store_->cache_hits();
    EXPECT_EQ(text(), kStored);  // from the cache
    EXPECT_EQ(store_->cache_hits(), hits + 1);
    reopen();
    EXPECT_EQ(text(), kStored);  // decoded from disk
    // The new store counts from zero, so the single read since the reopen is the one miss.
    EXPECT_EQ(store_->cache_misses(), 1u);

    auto up = update(R"({"_id":1})", R"({"$set":{"q":5e-1,"c":-0}})", true);
    ASSERT_EQ(up.new_documents.size(), 1u);
    const std::string after = base::to_json(*up.new_documents[0]);
    // The document handed back by the update must print like a later read, or a caller would see
    // different text before and after the cache lets go of it.
    EXPECT_EQ(after, text());
    reopen();
    EXPECT_EQ(text(), after);
    // The trailing comma ends the number, so "0" cannot match the start of a longer one such as
    // 0.5.
    EXPECT_NE(after.find(R"("c":0,)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("q":0.5,)"), std::string::npos) << after;
}

// Every read road that consults the document cache counts a hit or a miss: scans included.
// Written documents enter the cache when they are read, not as they are written: a stream of
// inserts nobody reads back does not take the cache.
TEST_P(Collection, InsertsLeaveTheCacheToReads) {
    ASSERT_EQ(insert(R"({"n":1})"), 1u);
    ASSERT_EQ(insert(R"({"n":2})"), 2u);
    // Looks into the cache directly; a lookup through get_document would load the document and
    // defeat the check.
    EXPECT_EQ(store_->doc_cache().get(1), nullptr);
    EXPECT_EQ(store_->doc_cache().get(2), nullptr);
    ASSERT_TRUE(store_->get_document(2));
    EXPECT_NE(store_->doc_cache().get(2), nullptr);
}

TEST_P(Collection, CacheCountersCoverTheScans) {
    for (int i = 1; i <= 5; ++i) insert(R"({"n":)" + std::to_string(i) + "}");
    reopen();  // an empty cache for this store
    ASSERT_EQ(store_->cache_hits() + store_->cache_misses(), 0u);
    ASSERT_TRUE(find(*store_, J(R"({"n":{"$gt":2}})"), FindOptions{}));
    const uint64_t scanned = store_->cache_hits() + store_->cache_misses();
    // Documents 3, 4 and 5 match. The bound is a minimum because a scan may also consult the cache
    // for documents that fail the filter.
    EXPECT_GE(scanned, 3u);  // at least one lookup per matching document
    EXPECT_EQ(store_->cache_hits(), 0u);
    ASSERT_TRUE(store_->get_document(2));  // a miss that fills the cache
    ASSERT_TRUE(find(*store_, J(R"({"n":{"$gt":0}})"), FindOptions{}));
    // Document 2 is in the cache from the read above, so at least that one is a hit in the second
    // scan.
    EXPECT_GE(store_->cache_hits(), 1u);
    EXPECT_GE(store_->cache_misses(), scanned + 1);
}

TEST_P(Collection, UpdateWritesOnlyChangedDocumentsAndSurvivesReopen) {
    for (int i = 1; i <= 7; ++i) insert(R"({"n":)" + std::to_string(i) + R"(,"tag":)" + (i == 3 || i == 7 ? "1" : "0") + "}");
    // Documents 3 and 7 both have tag 1, but with the single-document flag the match stops at the
    // first: 3 + 100 = 103, and the version rises from 1 to 2.
    auto one = update(R"({"tag":1})", R"({"$inc":{"n":100}})", true);
    EXPECT_EQ(one.matched, 1u);
    ASSERT_EQ(one.written_ids, std::vector<uint64_t>{3});
    EXPECT_EQ(base::to_json(*one.new_documents[0]), R"({"_id":3,"_version":2,"n":103,"tag":1})");

    auto same = update(R"({"tag":1})", R"({"$set":{"tag":1}})");
    // Matched but unchanged documents are not written, so their version stays put; document 7
    // still goes from 1 to 2 in the next update.
    EXPECT_EQ(same.matched, 2u);
    EXPECT_TRUE(same.written_ids.empty());

    auto ver = update(R"({"n":7})", R"({"$set":{"_version":100}})");
    ASSERT_EQ(ver.written_ids.size(), 1u);
    // The version set by the update is ignored: the new one is the stored 1 plus 1, not 100 or
    // 101.
    EXPECT_EQ(base::to_json(*ver.new_documents[0]->get("_version")), "2");

    auto soi = update(R"({"tag":0})", R"({"$setOnInsert":{"x":1}})");
    // "$setOnInsert" has no effect on documents that exist, so the five with tag 0 are matched and
    // none is written.
    EXPECT_EQ(soi.matched, 5u);
    EXPECT_TRUE(soi.written_ids.empty());

    std::string before = all();
    reopen();
    EXPECT_EQ(all(), before);
}

// Bad updates give the exact refusal and leave every document as it was, also on disk.
TEST_P(Collection, UpdateRefusalsChangeNothing) {
    // The two documents differ so that an operator can fit one and fail on the other: "t" is an
    // array here and a number in the second, so "$push" succeeds on the first before it fails.
    insert(R"({"a":1,"t":[1,2],"s":"x"})");
    insert(R"({"a":2,"t":5})");
    struct Case {
        const char* update;
        const char* array_filters;
        const char* message;
    };
    const Case cases[] = {
        {"5", nullptr, "invalid query: update must be an object"},
        {"{}", nullptr, "invalid query: update must contain at least one operator"},
        {R"({"$foo":{"a":1}})", nullptr, "invalid query: unknown update operator: $foo"},
        {R"({"$set":{"b":1},"$push":{"t":1}})", nullptr, "invalid query: $push requires field 't' to be an array"},
        {R"({"$inc":{"s":1}})", nullptr, "invalid query: $inc cannot be applied to non-numeric field 's'"},
        {R"({"$set":{"t.2000000":1}})", nullptr,
         "invalid query: cannot write 't.2000000': index 2000000 would pad the array past 1500000 elements"},
        {R"({"$set":{"_id":77}})", nullptr, "invalid query: update cannot change field '_id'"},
        {R"({"$unset":{"_id":1}})", nullptr, "invalid query: update cannot change field '_id'"},
        {R"({"$rename":{"s":"_id"}})", nullptr, "invalid query: update cannot change field '_id'"},
        {R"({"$inc":{"_id":1}})", nullptr, "invalid query: update cannot change field '_id'"},
        {R"({"$set":{"t.$[h]":1}})", "[]", "invalid query: no arrayFilters entry for identifier 'h'"},
        {R"({"$set":{"t.$[g]":1}})", "[5]", "invalid query: arrayFilters entries must be documents"},
        {R"({"$set":{"t.$[g]":1}})", "[{}]", "invalid query: empty arrayFilters entry"},
        {R"({"$set":{"t.$[g]":1}})", R"([{"g.x":1,"h.y":2}])",
         "invalid query: an arrayFilters entry must use a single identifier"},
    };
    const std::string before = all();
    for (const auto& c : cases) {
        base::Document af = c.array_filters ? J(c.array_filters) : base::Document();
        // A null pointer means that no arrayFilters were given, which is not the same as an empty
        // list; the "[]" case depends on that difference for its message.
        auto r = update_many(*store_, J("{}"), J(c.update), false, false, c.array_filters ? &af : nullptr, false);
        ASSERT_FALSE(r.has_value()) << c.update;
        EXPECT_EQ(r.error().message(), c.message) << c.update;
        // Compared after each case in the same store, so a partial write is pinned to the update
        // that made it. The comparison after the reopen shows that nothing of it was logged
        // either.
        EXPECT_EQ(all(), before) << c.update;
    }
    // With no match, arrayFilters are never examined.
    base::Document af = J("[5]");
    EXPECT_TRUE(update_many(*store_, J(R"({"a":9})"), J(R"({"$set":{"t.$[g]":1}})"), false, false, &af, false));
    reopen();
    EXPECT_EQ(all(), before);
}

TEST_P(Collection, UniqueKeysAreCheckedWithinOneUpdate) {
    ASSERT_TRUE(create_unique_index(*store_, "email").has_value());
    insert(R"({"email":"a","g":1})");
    insert(R"({"email":"b","g":1})");
    const std::string before = all();
    // No stored document has "c" yet, so the conflict exists solely between the two new versions.
    // Comparing each with the stored keys would let both through.
    auto r = update_many(*store_, J(R"({"g":1})"), J(R"({"$set":{"email":"c"}})"), false, false, nullptr, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unique constraint violated: field 'email' value already exists");
    EXPECT_EQ(all(), before);
    // A document never collides with its own stored version.
    EXPECT_EQ(update(R"({"email":"a"})", R"({"$set":{"email":"a","x":1}})").written_ids.size(), 1u);
}

TEST_P(Collection, ArrayFiltersAndPipelines) {
    insert(R"({"grades":[80,90,95]})");
    // The entry names the identifier g used in the path: 90 and 95 reach 85 and become 100, while
    // 80 stays.
    base::Document af = J(R"([{"g":{"$gte":85}}])");
    auto r = update_many(*store_, J("{}"), J(R"({"$set":{"grades.$[g]":100}})"), false, false, &af, true);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(base::to_json(*r->new_documents[0]->get("grades")), "[80,100,100]");
    // Without arrayFilters a positional segment is an ordinary segment, which an array drops.
    auto plain = update(R"({})", R"({"$inc":{"grades.$[]":1}})");
    EXPECT_EQ(plain.matched, 1u);
    EXPECT_TRUE(plain.written_ids.empty());
    // An empty list is enough to turn on positional segments, and "$[]" needs no entry because it
    // addresses each element. Without the list the same segment changed nothing above.
    base::Document empty_af = J("[]");
    auto every = update_many(*store_, J("{}"), J(R"({"$set":{"grades.$[]":0}})"), false, false, &empty_af, true);
    ASSERT_TRUE(every.has_value());
    EXPECT_EQ(base::to_json(*every->new_documents[0]->get("grades")), "[0,0,0]");

    // An update given as an array is run as a pipeline of stages instead of a set of operators.
    auto pipe = update("{}", R"([{"$set":{"p":1}}])");
    ASSERT_EQ(pipe.new_documents.size(), 1u);
    EXPECT_EQ(base::to_json(*pipe.new_documents[0]->get("p")), "1");
}

TEST_P(Collection, Upsert) {
    // The new document starts from the equality conditions of the filter: a = 1, and "b.c" opened
    // into a nested object. "$gt" and "$or" contribute nothing, so "d" and "e" stay absent. Then
    // "$set" and "$setOnInsert" add f and g.
    auto up = update(R"({"a":1,"b.c":{"$eq":2},"d":{"$gt":5},"$or":[{"e":1}]})",
                     R"({"$set":{"f":3},"$setOnInsert":{"g":4}})", false, true);
    EXPECT_TRUE(up.upserted);
    EXPECT_EQ(up.upserted_id, 1u);
    ASSERT_TRUE(up.upserted_document);
    EXPECT_EQ(base::to_json(*up.upserted_document), R"({"_id":1,"_version":1,"a":1,"b":{"c":2},"f":3,"g":4})");
    // The document now exists, so "$setOnInsert" is passed over and g stays 4, which the count
    // after the reopen confirms.
    auto again = update(R"({"a":1})", R"({"$set":{"f":3},"$setOnInsert":{"g":5}})", false, true);
    EXPECT_FALSE(again.upserted);
    EXPECT_EQ(again.matched, 1u);
    EXPECT_EQ(count_matching(*store_, J("{}")).value(), 1u);
    reopen();
    EXPECT_EQ(count_matching(*store_, J(R"({"g":4})")).value(), 1u);
}

TEST_P(Collection, LargeUpdateRunsInParallelAndKeepsOrder) {
    for (int i = 1; i <= 200; ++i) insert(R"({"n":)" + std::to_string(i) + "}");
    auto r = update("{}", R"({"$mul":{"n":2}})");
    EXPECT_EQ(r.matched, 200u);
    ASSERT_EQ(r.written_ids.size(), 200u);
    // The work may be split, but the written ids must come back in the order of the documents, 1
    // to 200.
    for (size_t i = 0; i < r.written_ids.size(); ++i) EXPECT_EQ(r.written_ids[i], i + 1);
    // A bulk update does not push the working set out of the cache; a small one refreshes it.
    EXPECT_EQ(store_->doc_cache().get(1), nullptr);
    // After the doubling, n holds the even numbers 2 to 400, so 64 documents lie at or below 128.
    // They become 3 to 129.
    auto small = update(R"({"n":{"$lte":128}})", R"({"$inc":{"n":1}})");
    ASSERT_EQ(small.written_ids.size(), 64u);
    // Compares pointers: the cache must hold the very document the update returned, not an equal
    // copy.
    EXPECT_EQ(store_->doc_cache().get(small.written_ids[0]), small.new_documents[0]);
    // The bound of 129 takes in the same 64 documents and stops short of the untouched 130, so
    // this restores the even values.
    update(R"({"n":{"$lte":129}})", R"({"$inc":{"n":-1}})");
    EXPECT_EQ(count_matching(*store_, J(R"({"n":398})")).value(), 1u);
    // One bad document fails the whole call; nothing is written.
    insert(R"({"n":"text"})");
    // The text value belongs to the last document, so 200 valid results are at stake when the call
    // fails; document 199 must still hold 398.
    auto bad = update_many(*store_, J("{}"), J(R"({"$inc":{"n":1}})"), false, false, nullptr, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(count_matching(*store_, J(R"({"n":398})")).value(), 1u);
    reopen();
    EXPECT_EQ(count_matching(*store_, J(R"({"n":{"$lte":400}})")).value(), 200u);
}

TEST_P(Collection, IndexesFollowUpdates) {
    // "a.b" is a path into a nested object and "ab" a plain field. The names differ by the dot
    // alone, so the two indexes must not be taken for each other.
    ASSERT_TRUE(create_index(*store_, "a.b").has_value());
    ASSERT_TRUE(create_index(*store_, "ab").has_value());
    insert(R"({"a":{"b":1},"ab":1})");
    update("{}", R"({"$set":{"a.b":2}})");
    EXPECT_EQ(count_matching(*store_, J(R"({"a.b":2})")).value(), 1u);
    // The old key has to leave the index along with the write of the new one; a stale entry would
    // still name this document under 1.
    EXPECT_EQ(count_matching(*store_, J(R"({"a.b":1})")).value(), 0u);
    // A pipeline does not list the fields it touches as operators do, yet the index on "ab" must
    // follow it just the same.
    update("{}", R"([{"$set":{"ab":5}}])");
    EXPECT_EQ(count_matching(*store_, J(R"({"ab":5})")).value(), 1u);
    EXPECT_EQ(count_matching(*store_, J(R"({"ab":1})")).value(), 0u);
}

TEST_P(Collection, CompositeOrderedFind) {
    // Added straight to the index table while the collection is empty, so the inserts below fill
    // it and no document has to be indexed afterwards.
    store_->indexes().composite.push_back(std::make_shared<MmapCompositeIndex>(std::vector<std::string>{"a", "b"}));
    const char* docs[] = {R"({"a":1,"b":5})", R"({"a":2,"b":1})", R"({"a":1,"b":2})", R"({"a":1,"b":9})",
                          R"({"a":1,"b":0})"};
    for (const char* d : docs) insert(d);
    update(R"({"b":9})", R"({"$set":{"b":-1}})");  // the composite key follows the update
    FindOptions opts;
    opts.sort = std::vector<SortKey>{{"b", false}};
    opts.limit = 3;
    // With a = 1 the values of b are -1 for id 4, 0 for 5, 2 for 3 and 5 for 1; the limit cuts off
    // id 1. Were the old key 9 still used, id 4 would come last.
    EXPECT_EQ(find_ids(R"({"a":1})", opts), "4,5,3");
    opts.sort = std::vector<SortKey>{{"b", true}};
    opts.skip = 1;
    // Descending gives 1, 3, 5, 4, and the skip drops id 1 before the limit is counted.
    EXPECT_EQ(find_ids(R"({"a":1})", opts), "3,5,4");
    opts = {};
    opts.sort = std::vector<SortKey>{{"b", false}};
    EXPECT_EQ(find_ids(R"({"a":2})", opts), "2");
}

TEST_P(Collection, WriteOnceLockedDocumentStopsTheWholeUpdate) {
    for (int i = 1; i <= 10; ++i) insert(R"({"n":)" + std::to_string(i) + "}");
    WormLocks* worm = store_->worm_locks();
    if (!worm) GTEST_SKIP() << "store without write-once locks";
    // Document 6 stands in the middle, so an update that wrote as it went would already have
    // changed the first five by the time it met the lock.
    ASSERT_TRUE(worm->lock(6, UINT64_MAX).has_value());
    const std::string before = all();
    auto r = update_many(*store_, J("{}"), J(R"({"$inc":{"n":1}})"), false, false, nullptr, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DocumentWormLocked);
    EXPECT_EQ(r.error().doc_id(), 6u);
    EXPECT_EQ(r.error().locked_until_micros(), UINT64_MAX);
    EXPECT_EQ(all(), before);
    PendingMap pending;
    auto staged = update_many_staged(*store_, J(R"({"n":6})"), J(R"({"$inc":{"n":1}})"), 1, pending);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().kind(), EngineError::Kind::DocumentWormLocked);
    // The same pending map serves again: the refusal applied to document 6 and does not block a
    // staged update of document 5.
    EXPECT_TRUE(update_many_staged(*store_, J(R"({"n":5})"), J(R"({"$inc":{"n":1}})"), 1, pending).has_value());
}

TEST_P(Collection, ConcurrentInsertsGetDistinctIds) {
    std::vector<std::thread> threads;
    // One list per thread, sized before the threads start, so each thread appends to its own list
    // without a lock.
    std::vector<std::vector<uint64_t>> got(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto id = insert_one(*store_, J(R"({"t":1})"));
                if (id) got[t].push_back(*id);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<uint64_t> all_ids;
    for (auto& g : got) all_ids.insert(g.begin(), g.end());
    // The set drops repeats, so 200 means that 4 times 50 inserts all succeeded and no id was
    // given twice.
    EXPECT_EQ(all_ids.size(), 200u);
    EXPECT_EQ(count_matching(*store_, J(R"({"t":1})")).value(), 200u);
    reopen();
    EXPECT_EQ(count_matching(*store_, J("{}")).value(), 200u);
}

TEST_P(Collection, StagedUpdate) {
    ASSERT_TRUE(create_unique_index(*store_, "email").has_value());
    insert(R"({"x":1,"_version":3})");
    insert(R"({"x":2})");
    PendingMap pending;
    // Document 50 exists in the pending map alone; the update must find it there, since the store
    // has no such id.
    pending[50] = J(R"({"x":1,"_id":50,"_version":1})");  // inserted earlier by the same commit
    auto first = update_many_staged(*store_, J(R"({"x":1})"), J(R"({"$set":{"y":1}})"), 9, pending);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].doc_id, 1u);
    EXPECT_EQ((*first)[1].doc_id, 50u);  // pending-only documents come last
    // The insert had replaced the supplied version 3 with 1, so the staged version is 2, not 4.
    EXPECT_EQ(base::to_json(*(*first)[0].document.get("_version")), "2");  // stored copy: 1
    EXPECT_EQ((*first)[0].tx_id, 9u);

    auto again = update_many_staged(*store_, J(R"({"x":1})"), J(R"({"$set":{"_version":10}})"), 9, pending);
    ASSERT_TRUE(again.has_value());
    // Unlike the direct update, the staged one takes the version set by the operator as its base:
    // 10 plus 1.
    EXPECT_EQ(base::to_json(*(*again)[0].document.get("_version")), "11");

    // Two documents of one commit may not end up with the same unique key.
    auto dup = update_many_staged(*store_, J(R"({"x":{"$gte":1}})"), J(R"({"$set":{"email":"same"}})"), 9, pending);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "unique constraint violated: field 'email' value already exists");

    PendingMap none;
    // The form of the update is examined once a document matches: with no match the pipeline
    // passes as an empty result, and the same pipeline is refused below when x = 2 finds a
    // document.
    auto arr = update_many_staged(*store_, J(R"({"x":99})"), J(R"([{"$set":{"a":1}}])"), 9, none);
    ASSERT_TRUE(arr.has_value());
    EXPECT_TRUE(arr->empty());
    auto arr2 = update_many_staged(*store_, J(R"({"x":2})"), J(R"([{"$set":{"a":1}}])"), 9, none);
    ASSERT_FALSE(arr2.has_value());
    EXPECT_EQ(arr2.error().message(), "invalid query: update must be an object");
    // Nothing reached the store.
    EXPECT_EQ(count_matching(*store_, J(R"({"y":1})")).value(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Collection, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "DiskFirst" : "Memory"; });

TEST(Registry, NamesLimitsAndLocks) {
    TempDir dir;
    // Several files of one collection must yield its name once, "orders". "_gsn" and a bare ".wal"
    // name no collection.
    for (const char* f : {"orders.wal", "orders.bdat", "orders.wal.3", "orders.btree.tmp", "orders.idx", "_gsn", ".wal"})
        std::ofstream(dir.path() / f) << "x";
    auto names = list_collection_names({"Zeta", "alpha"}, dir.path());
    // The open names and those found on disk are merged in byte order, which puts the capital
    // "Zeta" before "alpha".
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "orders"}));
    // A directory that does not exist, or none at all, is no error: the open names are returned
    // alone.
    EXPECT_EQ(list_collection_names({"b"}, dir.path() / "missing"), std::vector<std::string>{"b"});
    EXPECT_EQ(list_collection_names({"b"}, std::nullopt), std::vector<std::string>{"b"});

    // The name with a leading underscore does not count, so three names already fill a limit of 3.
    const std::vector<std::string> existing{"a", "b", "c", "_audit"};
    auto refused = check_collection_limit(3, "d", existing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "collection limit reached (3) — cannot create another collection");
    // Three ways past a full limit: a name with a leading underscore is exempt, an existing name
    // creates nothing, and a limit of 0 means no limit.
    EXPECT_TRUE(check_collection_limit(3, "_jobs", existing).has_value());
    EXPECT_TRUE(check_collection_limit(3, "c", existing).has_value());
    EXPECT_TRUE(check_collection_limit(0, "d", existing).has_value());

    auto counts = [](const std::string& name) -> std::expected<uint64_t, EngineError> {
        if (name == "a") return 9;
        if (name == "_log") return 1000;
        // The count for "b" fails, and the check has to pass over that collection instead of
        // failing the insert.
        return std::unexpected(EngineError::collection_not_found(name));
    };
    const std::vector<std::string> cols{"a", "b", "_log"};
    // Collection "a" holds 9, the failing "b" adds nothing, and the 1000 of "_log" are left out.
    // One more document makes 10, which is allowed; two make 11, which is not.
    EXPECT_TRUE(check_document_limit(10, "a", 1, cols, counts).has_value());
    auto over = check_document_limit(10, "a", 2, cols, counts);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "document limit reached (10) — cannot insert more documents");
    EXPECT_TRUE(check_document_limit(10, "_log", 50, cols, counts).has_value());

    CollectionOpenLocks locks;
    // The same name must give the same lock, or two openers of one collection would not exclude
    // each other.
    EXPECT_EQ(locks.lock_for("a"), locks.lock_for("a"));
    EXPECT_NE(locks.lock_for("a"), locks.lock_for("b"));
}

// Crash model of a few documents found by their "k" field: k -> "v", absent when deleted.
using KeyState = std::map<int, uint64_t>;

// The documents of the store by "k"; a key held twice fails the test.
KeyState read_state(const BtreeStorage& s, int round) {
    KeyState out;
    auto docs = find(s, J("{}"), FindOptions{});
    EXPECT_TRUE(docs.has_value());
    if (!docs) return out;
    for (const auto& d : *docs) {
        int k = static_cast<int>(*d->get("k")->as_u64());
        // emplace refuses a key already present, so a key held by two documents is reported here
        // and does not silently overwrite the first.
        EXPECT_TRUE(out.emplace(k, *d->get("v")->as_u64()).second) << "round " << round << ": key " << k << " twice";
        // The padding is derived from k, so a payload that was torn or mixed up with another key
        // shows even when k and v look right.
        EXPECT_EQ(d->get("pad")->as_string(), std::string(200, static_cast<char>('a' + k)));
    }
    return out;
}

// A child inserts, updates and deletes the same few documents with durable logging, announcing
// each write ("B k v", v 0 for a delete) and acknowledging it ("A"); the parent kills it after a
// random number of acknowledgements, reopens the collection and finds exactly the acknowledged
// state, or that state plus the one write in flight.
TEST(CollectionCrash, AcknowledgedWritesSurviveSigkill) {
    // The fixed seed repeats the sequence of kill plans and child operations; the instant of the
    // kill still varies with timing.
    std::mt19937_64 rng(12345);
    // One directory and one model for each mode. They outlive the rounds, so later rounds start
    // from a store that has already been through several kills.
    TempDir dirs[2];
    KeyState model[2];
    // Values are handed out in rising order across rounds and modes. They begin at 1 because 0 is
    // announced for a delete.
    uint64_t seq = 1;
    const int rounds = test::crash::rounds();
    for (int round = 0; round < rounds; ++round) {
        const bool disk_first = round % 2 == 0;
        const TempDir& dir = dirs[disk_first];
        KeyState& state = model[disk_first];
        StorageOptions opts;
        opts.disk_first = disk_first;
        test::crash::KillPlan plan;
        // Announcements are left out of the count, so the random number of lines before the kill
        // refers to finished writes.
        plan.counts = [](std::string_view l) { return l == "A"; };
        plan.min_acks = 1;
        plan.max_acks = 250;
        plan.max_extra_delay = std::chrono::microseconds(3000);
        // Drawn in the parent so that its generator moves on; the child's draws change just the
        // copy in the child, and each round would otherwise repeat them.
        const uint64_t child_seed = rng();
        auto r = test::crash::run_round(rng, plan, [&] {
            // The forked child starts from the parent's model of the store.
            std::mt19937_64 crng(child_seed);
            auto s = BtreeStorage::open("crash", dir.path(), nullptr, nullptr, opts, {});
            // _Exit runs no destructors, which matters here: the child holds copies of the TempDir
            // objects, and destroying them would remove the parent's directories. The codes 2 to 5
            // tell which step failed.
            if (!s) std::_Exit(2);
            KeyState cur = state;
            // The loop has no end of its own; the child runs until the parent kills it or an
            // operation fails.
            for (uint64_t v = seq;; ++v) {
                const int k = static_cast<int>(crng() % 12);
                const std::string key = "{\"k\":" + std::to_string(k) + "}";
                const bool exists = cur.contains(k);
                const bool remove = exists && crng() % 4 == 0;
                // Announced before the write starts, so the parent knows what may have reached the
                // disk even when the acknowledgement never comes.
                test::crash::ack("B " + std::to_string(k) + " " + std::to_string(remove ? 0 : v));
                if (!exists) {
                    base::Object o;
                    o.push_back_unchecked("k", base::Document::unsigned_integer(static_cast<uint64_t>(k)));
                    o.push_back_unchecked("v", base::Document::unsigned_integer(v));
                    o.push_back_unchecked("pad", base::Document(std::string(200, static_cast<char>('a' + k))));
                    if (!insert_one(**s, base::Document(std::move(o)))) std::_Exit(3);
                    cur[k] = v;
                } else if (remove) {
                    auto d = delete_by_query(**s, J(key), 1, false);
                    // The model says the key exists, so exactly one document must go; none would
                    // mean that the store has lost it.
                    if (!d || d->deleted_ids.size() != 1) std::_Exit(4);
                    cur.erase(k);
                } else {
                    auto u = update_many(**s, J(key), J("{\"$set\":{\"v\":" + std::to_string(v) + "}}"), true, false,
                                         nullptr, false);
                    if (!u) std::_Exit(5);
                    cur[k] = v;
                }
                // Sent once the write has returned success. Moving it earlier would make the
                // parent demand a write that was not yet durable.
                test::crash::ack("A");
            }
        });
        ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.failure;
        // Holds at most one write, as the child announces the next after acknowledging the last. A
        // value left after the loop is the write in flight.
        std::optional<std::pair<int, uint64_t>> pending;
        for (const auto& line : r.lines) {
            if (line == "A") {
                ASSERT_TRUE(pending);
                if (pending->second == 0)
                    state.erase(pending->first);
                else
                    state[pending->first] = pending->second;
                seq = std::max(seq, pending->second + 1);
                pending.reset();
            } else {
                int k;
                unsigned long long v;
                ASSERT_EQ(std::sscanf(line.c_str(), "B %d %llu", &k, &v), 2) << line;
                pending = std::pair<int, uint64_t>(k, v);
                // Moved on at the announcement too, so the value of an unacknowledged write is not
                // used again and cannot be mistaken for a later one.
                seq = std::max<uint64_t>(seq, v + 1);
            }
        }

        auto s = BtreeStorage::open("crash", dir.path(), nullptr, nullptr, opts, {});
        ASSERT_TRUE(s.has_value()) << s.error().message();
        KeyState found = read_state(**s, round);
        // For example, with key 4 at 17 acknowledged and "B 4 0" pending, the store may hold key 4
        // at 17 or not hold it at all; no third state is accepted.
        KeyState with_pending = state;
        if (pending) {
            if (pending->second == 0)
                with_pending.erase(pending->first);
            else
                with_pending[pending->first] = pending->second;
        }
        ASSERT_TRUE(found == state || found == with_pending)
            << "round " << round << ": the reopened collection holds neither the acknowledged state nor that "
            << "state plus the write in flight";
        // The write in flight may have survived, so the model takes over what was found; the next
        // child chooses between insert, update and delete by it.
        state = found;
        // Ids are never reused after the crash.
        uint64_t top = 0;
        auto all = find(**s, J("{}"), FindOptions{});
        ASSERT_TRUE(all.has_value());
        for (const auto& d : *all) top = std::max(top, *d->get("_id")->as_u64());
        auto next = insert_one(**s, J(R"({"k":99,"v":1,"pad":""})"));
        ASSERT_TRUE(next.has_value());
        // Compared with the largest id still stored; an insert at or below it would mean that the
        // reopened counter had fallen back.
        EXPECT_GT(*next, top);
        // The probe must go before the next round: its key lies outside the model, and its empty
        // padding would fail the check in read_state.
        ASSERT_TRUE(delete_by_query(**s, J(R"({"k":99})"), 1, false).has_value());
    }
}

}  // namespace
}  // namespace tavri::btree_collection
