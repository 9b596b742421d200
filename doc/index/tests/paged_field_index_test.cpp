/*
 * Checks field indexes with fixed cases first and then by comparing their answers with a plain
 * scan of the same documents. The fixed cases cover key equality, range ends, batch inserts, and
 * merging into a file and opening it again. For the random comparison, generated documents and
 * filters go into a model that holds the documents next to their indexes. Documents must enter and
 * leave that model through the two apply functions, which keep both sides in step. The scan is the
 * reference, and the candidate, streaming and counting paths must agree with it whenever they give
 * an answer.
 */
#include "doc/tests/support/fixtures.h"
#include "doc/index/paged_field_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <shared_mutex>

#include "base/json.h"
#include "doc/index/index_persist.h"
#include "doc/index/mmap_field_index.h"
#include "doc/index/query.h"

using namespace tavri;

using test::J;
using test::TempDir;

namespace {



// Copies the ids in iteration order, so comparing with an ascending list checks the order as well
// as the content.
std::vector<uint64_t> V(const IdSet& s) { return {s.begin(), s.end()}; }

// Both forms must answer the same; run each case on a paged and a map-form index.
TEST(PagedFieldIndexTest, PostingsAndRanges) {
    for (bool paged : {true, false}) {
        PagedFieldIndex ix = paged ? PagedFieldIndex::make_paged("a", false) : PagedFieldIndex::make_new("a", false, "");
        // Integer 3 and float 3.0 are one key, and inserting the same key and id twice adds
        // nothing. The three inserts therefore leave ids 1 and 2 under key 3, with a count of 2.
        ix.insert(IndexValue::integer(3), 1);
        ix.insert(IndexValue::floating(3.0), 2);
        ix.insert(IndexValue::integer(3), 1);
        ix.insert(IndexValue::integer(5), 3);
        ix.insert(IndexValue::integer(7), 4);
        ix.insert(IndexValue::null(), 5);
        EXPECT_EQ(V(ix.key_ids(IndexValue::floating(3.0))), (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(ix.count_key(IndexValue::integer(3)), 2u);
        auto i5 = IndexValue::integer(5), i7 = IndexValue::integer(7);
        // A range that starts and ends at 5 is empty as soon as either end is excluded, and a
        // reversed range such as 7 to 5 is empty too rather than an error.
        EXPECT_TRUE(ix.range_ids(KeyBound::included(i5), KeyBound::excluded(i5)).empty());
        EXPECT_TRUE(ix.range_ids(KeyBound::excluded(i5), KeyBound::included(i5)).empty());
        EXPECT_TRUE(ix.range_ids(KeyBound::included(i7), KeyBound::included(i5)).empty());
        EXPECT_EQ(V(ix.range_ids(KeyBound::included(i5), KeyBound::included(i5))), (std::vector<uint64_t>{3}));
        // Id 5 belongs to the null key. Null sorts below the numbers, so a range with no lower end
        // takes it in along with the ids of key 3.
        EXPECT_EQ(V(ix.range_ids(KeyBound::unbounded(), KeyBound::excluded(IndexValue::integer(4)))),
                  (std::vector<uint64_t>{1, 2, 5}));
        EXPECT_EQ(ix.count_range(KeyBound::excluded(IndexValue::integer(3)), KeyBound::unbounded()), 2u);
        // A visitor that stops at once sees exactly one id.
        int seen = 0;
        // The lambda returns false on its first call, since 1 < 1 does not hold. The walk must
        // stop there and pass the false on to its caller.
        EXPECT_FALSE(ix.visit_gte(IndexValue::integer(0), [&](uint64_t) { return ++seen < 1; }));
        EXPECT_EQ(seen, 1);
        // The second argument names an id to leave out of the test. Id 3 is the sole holder of key
        // 5, so the key counts as used in general but as free for id 3 itself.
        EXPECT_TRUE(ix.key_in_use(i5, std::nullopt));
        EXPECT_FALSE(ix.key_in_use(i5, 3));
        // Removal reads the key from the document passed in, so the caller must hand over the
        // values that the id was indexed under.
        ix.remove_document(3, J(R"({"a":5})"));
        EXPECT_FALSE(ix.contains(i5, 3));
        EXPECT_EQ(ix.count_key(i5), 0u);
        ix.remove_document(9, J(R"({})"));  // no field: nothing
        EXPECT_EQ(ix.count_key(IndexValue::null()), 1u);
    }
}

// Pins the size at which removal changes its method. With 10000 entries an emptied entry stays in
// the vector, and with 9999 it is erased.
TEST(PagedFieldIndexTest, LargePagedVectorKeepsEmptiedEntries) {
    std::vector<std::pair<IndexValue, uint64_t>> pairs;
    // Key i carries id i + 1, which is why key 5 is removed and put back with id 6 below.
    for (uint64_t i = 0; i < 10000; ++i) pairs.emplace_back(IndexValue::integer(static_cast<int64_t>(i)), i + 1);
    PagedFieldIndex ix = PagedFieldIndex::build_paged("a", false, pairs);
    ix.remove_key(IndexValue::integer(5), 6);
    // The entry list still has its full length, so its size is no measure of live keys. Counting
    // the key must give 0 while its entry is empty, and a later insert must fill that entry again.
    EXPECT_EQ(ix.entries().size(), 10000u);
    EXPECT_EQ(ix.count_key(IndexValue::integer(5)), 0u);
    ix.insert(IndexValue::integer(5), 6);
    EXPECT_EQ(ix.count_key(IndexValue::integer(5)), 1u);
    // One pair fewer gives 9999 entries. Removing the last id of a key now erases the entry, which
    // leaves 9998.
    pairs.pop_back();
    PagedFieldIndex small = PagedFieldIndex::build_paged("a", false, pairs);
    small.remove_key(IndexValue::integer(5), 6);
    EXPECT_EQ(small.entries().size(), 9998u);
}

TEST(PagedFieldIndexTest, InsertManyEqualsOneByOne) {
    // Keys with equal numbers of both kinds, strings, duplicates and ids already present; the
    // second index starts with an emptied entry kept in place.
    std::mt19937 rng(4);
    // Both number cases draw from 0 to 49, so an integer and a float often land on the same key,
    // such as 7 and 7.0.
    auto key = [&]() {
        switch (rng() % 4) {
        case 0: return IndexValue::integer(static_cast<int64_t>(rng() % 50));
        case 1: return IndexValue::floating(static_cast<double>(rng() % 50));
        case 2: return IndexValue::string("k" + std::to_string(rng() % 50));
        default: return IndexValue::null();
        }
    };
    PagedFieldIndex one = PagedFieldIndex::make_paged("f", false);
    PagedFieldIndex many = PagedFieldIndex::make_paged("f", false);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::pair<IndexValue, uint64_t>> pairs;
        // The bound is drawn again on each pass, so the loop ends at the first draw that does not
        // exceed i. It is at least 1, so a batch is never empty.
        for (int i = 0; i < 1 + static_cast<int>(rng() % 300); ++i) pairs.emplace_back(key(), 1 + rng() % 400);
        for (const auto& [k, id] : pairs) one.insert(k, id);
        many.insert_many(pairs);
        auto a = one.entries(), b = many.entries();
        ASSERT_EQ(a.size(), b.size()) << round;
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(IndexValue::cmp(a[i].first, b[i].first) == 0) << round << " " << i;
            // The comparison above treats 7 and 7.0 as equal. Checking the kind as well proves
            // that both ways of inserting keep the same one of the two as the entry's key.
            ASSERT_EQ(a[i].first.kind(), b[i].first.kind()) << round << " " << i;
            ASSERT_EQ(a[i].second.ids(), b[i].second.ids()) << round << " " << i;
        }
        uint64_t gone = 1 + rng() % 400;
        // The keys are copied before any removal, because removing the last id of a key can shrink
        // the entry list.
        std::vector<IndexValue> keys;
        for (const auto& e : one.entries()) keys.push_back(e.first);
        // The id is removed from every key, including keys that do not hold it, so removals that
        // find nothing must leave both indexes equal too.
        for (const auto& k : keys) {
            one.remove_key(k, gone);
            many.remove_key(k, gone);
        }
    }
}

TEST(MmapFieldIndexTest, FileOverlayAndReopen) {
    TempDir dir;
    std::string path = dir.path + "/c.a.mfidx";
    // The true flag marks the index as unique and is read back from the file below. It does not
    // make insert refuse a second id, as key k takes three of them; key_in_use is the call that
    // answers whether a key is taken.
    PagedFieldIndex ix = PagedFieldIndex::make_new("a", true, path);
    auto k = IndexValue::string("k");
    for (uint64_t id : {1, 2, 3}) ix.insert(k, id);
    ix.insert(IndexValue::integer(9), 10);
    ASSERT_TRUE(ix.merge_into_file().has_value());
    ASSERT_NE(ix.file(), nullptr);
    EXPECT_EQ(ix.count_key(k), 3u);
    // From here until the next merge the changes lie over the file's content, and reads must
    // combine the two.
    ix.remove_key(k, 2);
    EXPECT_EQ(ix.count_key(k), 2u);
    EXPECT_FALSE(ix.contains(k, 2));
    // Removing the same pair again must not be subtracted twice. Four pairs were merged and one is
    // gone, so 3 remain: ids 1 and 3 under k, and id 10 under 9.
    ix.remove_key(k, 2);
    EXPECT_EQ(ix.pair_count(), 3u);
    // Id 2 is in the file but marked as removed, so inserting it has to cancel that mark. Id 7 is
    // new to the file, which brings k to four ids: 1, 2, 3 and 7.
    ix.insert(k, 2);
    EXPECT_TRUE(ix.contains(k, 2));
    ix.insert(k, 7);
    EXPECT_EQ(ix.count_key(k), 4u);
    // The second merge starts from an existing file and must fold in the changes made since. The
    // reopened file then holds 5 pairs, four under k and one under 9.
    ASSERT_TRUE(ix.merge_into_file().has_value());
    // The merged file may be read and written by its owner alone, since it holds field values from
    // the documents.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto opened = MmapFieldIndex::open_file(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->unique());
    EXPECT_EQ(V(opened->key_ids(k)), (std::vector<uint64_t>{1, 2, 3, 7}));
    EXPECT_EQ(opened->pair_count(), 5u);

    // Damage: every truncation and a flipped key byte are refused (and so rebuilt by the open).
    auto bytes = base::read_file(path);
    ASSERT_TRUE(bytes.has_value());
    for (size_t cut : {size_t{0}, size_t{10}, size_t{29}, bytes->size() - 1}) {
        ASSERT_TRUE(base::write_file(path, std::string_view(*bytes).substr(0, cut)).has_value());
        EXPECT_FALSE(MmapFieldIndex::open_file(path).has_value()) << cut;
    }
    // Only the first byte changes here and the length stays right, so a check of the size alone
    // would not notice it.
    std::string swapped = *bytes;
    swapped[0] = 'X';
    ASSERT_TRUE(base::write_file(path, swapped).has_value());
    EXPECT_FALSE(MmapFieldIndex::open_file(path).has_value());
}

// ---- Differential test: indexed answers equal full-scan answers ----

base::Document random_value(std::mt19937_64& rng, int depth = 0) {
    // Several texts spell one value in different ways, such as 1, 1.0 and 1e0. Others sit where
    // number types part: 9007199254740993 is 2^53 + 1, which a double cannot hold, and
    // 18446744073709551616 is 2^64, past every 64-bit integer.
    static const char* kTexts[] = {"1.0",  "-0",   "-0.0", "0",   "1",   "1e0",  "2.5",   "9007199254740993",
                                   "9007199254740992.0", "-7", "3",   "1e300", "100",  "-1e-3", "18446744073709551616"};
    switch (rng() % 10) {
    case 0: return base::Document();
    case 1: return base::Document(rng() % 2 == 0);
    case 2:
    case 3: return base::Document::number_from_text(kTexts[rng() % std::size(kTexts)]);
    case 4: return base::Document::integer(static_cast<int64_t>(rng() % 7) - 3);
    case 5: {
        static const char* kStr[] = {"a", "b", "ab", "B", "2024-03-01", "2024-03-01T00:00:00Z", "2024-03-02", ""};
        return base::Document(kStr[rng() % std::size(kStr)]);
    }
    case 6:
        // Arrays and objects appear at depth 0 only; deeper calls fall back to a scalar, which
        // ends the recursion. Callers that need a scalar pass depth 1.
        if (depth < 1) {
            base::Array a;
            for (size_t i = 0, n = rng() % 3; i < n; ++i) a.push_back(random_value(rng, depth + 1));
            return base::Document(std::move(a));
        }
        return base::Document::integer(1);
    case 7:
        if (depth < 1) {
            base::Object o;
            // The member is named d so that the indexed path c.d finds values in some documents.
            o.insert_or_assign("d", random_value(rng, depth + 1));
            return base::Document(std::move(o));
        }
        return base::Document("x");
    default: return base::Document::integer(static_cast<int64_t>(rng() % 5));
    }
}

base::Document random_doc(std::mt19937_64& rng) {
    base::Object o;
    // Each field is absent in about one document in five, which lets filters meet missing fields
    // as well as null ones.
    for (const char* f : {"a", "b", "c"})
        if (rng() % 5 != 0) o.insert_or_assign(f, random_value(rng));
    return base::Document(std::move(o));
}

std::string random_filter(std::mt19937_64& rng, int depth = 0) {
    // Field c is queried but has no index of its own in the differential test, so some filters
    // must fall back to a scan or to checking the documents.
    static const char* kFields[] = {"a", "b", "c", "c.d"};
    std::string f = std::string("\"") + kFields[rng() % std::size(kFields)] + "\"";
    std::string v = random_value(rng, 1).to_json();
    // Below depth 2 all twelve cases are open; at depth 2 only the nine comparisons remain, so the
    // nesting ends.
    switch (rng() % (depth < 2 ? 12 : 9)) {
    case 0: return "{" + f + ":" + v + "}";
    case 1: return "{" + f + ":{\"$gt\":" + v + "}}";
    case 2: return "{" + f + ":{\"$gte\":" + v + "}}";
    case 3: return "{" + f + ":{\"$lt\":" + v + "}}";
    case 4: return "{" + f + ":{\"$lte\":" + v + "}}";
    case 5: return "{" + f + ":{\"$in\":[" + v + "," + random_value(rng, 1).to_json() + "]}}";
    case 6: return "{" + f + ":{\"$gt\":" + v + ",\"$lte\":" + random_value(rng, 1).to_json() + "}}";
    case 7: return "{" + f + ":{\"$ne\":" + v + "}}";
    case 8: return "{" + f + ":{\"$exists\":" + (rng() % 2 ? "true" : "false") + "}}";
    case 9: return "{\"$and\":[" + random_filter(rng, depth + 1) + "," + random_filter(rng, depth + 1) + "]}";
    case 10: return "{\"$or\":[" + random_filter(rng, depth + 1) + "," + random_filter(rng, depth + 1) + "]}";
    default: return "{\"$nor\":[" + random_filter(rng, depth + 1) + "]}";
    }
}

// Holds the documents as the truth next to the indexes built from them. The map is ordered, so a
// scan lists ids in ascending order and the other paths can be compared with it directly.
struct Model {
    std::map<uint64_t, base::Document> docs;
    FieldIndexTable table;
    GeoIndexMap geo;
    std::shared_mutex geo_lock;

    std::vector<uint64_t> scan(const Filter& f) const {
        std::vector<uint64_t> out;
        for (const auto& [id, d] : docs)
            if (f.matches(d)) out.push_back(id);
        return out;
    }
    std::unordered_set<std::string> paths() const {
        std::unordered_set<std::string> p;
        for (const auto& [k, ix] : table) p.insert(k);
        return p;
    }
    // The find path: candidate set (or full scan), filter skipped when index-eligible.
    std::vector<uint64_t> indexed(const Filter& f) {
        // No value means that no index can narrow the filter, which differs from an empty set, the
        // definite answer that nothing matches.
        auto cands = query::candidate_ids(table, geo, geo_lock, f, nullptr);
        if (!cands) return scan(f);
        // For an eligible filter the candidates are taken as the exact answer and no document is
        // tested. Otherwise they may hold too many ids but must not lack one, since the filter can
        // only drop ids.
        bool eligible = f.index_eligible(paths());
        std::vector<uint64_t> out;
        for (uint64_t id : *cands) {
            auto it = docs.find(id);
            if (it == docs.end()) continue;
            if (eligible || f.matches(it->second)) out.push_back(id);
        }
        return out;
    }
    // The streaming path of limited finds and deletes.
    std::optional<std::vector<uint64_t>> streamed(const Filter& f) {
        bool eligible = f.index_eligible(paths());
        // The set puts the ids in order and folds repeats, so the visitor may be handed ids in any
        // order and more than once.
        std::set<uint64_t> out;
        uint8_t r = query::index_candidates(f, table, [&](uint64_t id) {
            auto it = docs.find(id);
            if (it != docs.end() && (eligible || f.matches(it->second))) out.insert(id);
            return true;
        }, nullptr);
        // The value 2 means the indexes cannot answer this filter. Whatever was collected is
        // dropped, and the caller skips the comparison.
        if (r == 2) return std::nullopt;
        return std::vector<uint64_t>(out.begin(), out.end());
    }
    // Counts from the indexes alone where the filter is eligible.
    std::optional<uint64_t> counted(const Filter& f) {
        if (!f.index_eligible(paths())) return std::nullopt;
        auto cands = query::candidate_ids(table, geo, geo_lock, f, nullptr);
        if (!cands) return std::nullopt;
        // The size is used without a look at the documents, so a stale id left in an index shows
        // up here as a wrong count, while the other two paths skip ids that have no document.
        return cands->size();
    }
};

void apply_insert(Model& m, uint64_t id, base::Document d) {
    // The indexes read the document before it is moved into the map. An id already present must be
    // removed first, or the keys of its old document would stay behind.
    for (auto& [k, ix] : m.table) ix.insert_document(id, d);
    m.docs[id] = std::move(d);
}
void apply_remove(Model& m, uint64_t id) {
    auto it = m.docs.find(id);
    if (it == m.docs.end()) return;
    // The stored document supplies the keys to remove, so the indexes are cleaned before it is
    // erased.
    for (auto& [k, ix] : m.table) ix.remove_document(id, it->second);
    m.docs.erase(it);
}

TEST(IndexDifferentialTest, IndexedQueriesEqualFullScan) {
    TempDir dir;
    std::mt19937_64 rng(42);
    enum class Form { None, Paged, Map, MapFile, Snapshot };
    for (Form form : {Form::None, Form::Paged, Form::Map, Form::MapFile, Form::Snapshot}) {
        Model m;
        // The snapshot form starts out paged and goes through its file later in each round. For
        // the map forms, an empty path means an index without a file.
        auto add_index = [&](const std::string& p) {
            if (form == Form::None) return;
            if (form == Form::Paged || form == Form::Snapshot) m.table[p] = PagedFieldIndex::make_paged(p, false);
            else m.table[p] = PagedFieldIndex::make_new(p, false, form == Form::MapFile ? dir.path + "/t." + p + ".mfidx" : "");
        };
        for (const char* p : {"a", "b", "c.d"}) add_index(p);
        uint64_t next = 1;
        int index_only_counts = 0;
        auto check_round = [&](int queries) {
            for (int q = 0; q < queries; ++q) {
                std::string text = random_filter(rng);
                auto f = Filter::compile(J(text));
                // A failed ASSERT leaves only this lambda, so the rest of the round's queries are
                // skipped while the test itself goes on.
                ASSERT_TRUE(f.has_value()) << text;
                auto want = m.scan(*f);
                EXPECT_EQ(m.indexed(*f), want) << text;
                if (auto s = m.streamed(*f)) {
                    EXPECT_EQ(*s, want) << "streamed " << text;
                }
                if (auto c = m.counted(*f)) {
                    ++index_only_counts;
                    EXPECT_EQ(*c, want.size()) << "count " << text;
                }
            }
        };
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 150; ++i) apply_insert(m, next++, random_doc(rng));
            // Updates: remove the old keys, add the new ones (the writers' rule).
            for (int i = 0; i < 60; ++i) {
                // Ids run from 1 to next - 1, and some of them are already removed, hence the
                // check before updating.
                uint64_t id = 1 + rng() % (next - 1);
                if (!m.docs.count(id)) continue;
                apply_remove(m, id);
                apply_insert(m, id, random_doc(rng));
            }
            for (int i = 0; i < 40; ++i) apply_remove(m, 1 + rng() % (next - 1));
            if (form == Form::MapFile) {
                for (auto& [k, ix] : m.table) ASSERT_TRUE(ix.merge_into_file().has_value());
            }
            if (form == Form::Snapshot) {
                std::vector<const PagedFieldIndex*> list;
                for (auto& [k, ix] : m.table) list.push_back(&ix);
                std::string snap = dir.path + "/t.fidx";
                ASSERT_TRUE(index_persist::write_snapshot(snap, index_persist::field_snapshot_payload(list),
                                                          m.docs.size(), next)
                                .has_value());
                // The snapshot carries the document count it was written with. A load that expects
                // one document more must be refused, as such a snapshot would not match the store.
                EXPECT_FALSE(index_persist::load_field_index_snapshot(snap, m.docs.size() + 1, next).has_value());
                auto loaded = index_persist::load_field_index_snapshot(snap, m.docs.size(), next);
                ASSERT_TRUE(loaded.has_value());
                // Nothing of the old table survives, so this round's queries and the changes of
                // later rounds work on the loaded indexes.
                m.table.clear();
                for (auto& ix : *loaded) {
                    std::string p = ix.field_path();
                    m.table[p] = std::move(ix);
                }
            }
            if (form == Form::MapFile) {
                // Reopen from the files, then keep changing through the overlay.
                for (auto& [k, ix] : m.table) {
                    auto opened = MmapFieldIndex::open_file(ix.file_path());
                    ASSERT_TRUE(opened.has_value()) << opened.error();
                    ix = std::move(*opened);
                }
                // These removals follow the reopening, so the queries below meet ids that are
                // still in the file but must no longer be found.
                for (int i = 0; i < 30; ++i) apply_remove(m, 1 + rng() % (next - 1));
            }
            check_round(120);
        }
        // The comparison must have gone through the indexes, not only through full scans.
        if (form != Form::None) {
            // Each form runs 4 rounds of 120 queries, 480 in all, and more than 100 of them must
            // have been counted from the indexes alone.
            EXPECT_GT(index_only_counts, 100);
        }
    }
}

TEST(CandidateSelectionTest, EdgeCases) {
    Model m;
    m.table["a"] = PagedFieldIndex::make_paged("a", false);
    m.table["b"] = PagedFieldIndex::make_paged("b", false);
    apply_insert(m, 1, J(R"({"a":5,"b":2})"));
    apply_insert(m, 2, J(R"({"a":5.0,"b":3})"));
    apply_insert(m, 3, J(R"({"a":1,"b":1})"));
    // Compile results are dereferenced unchecked, so each text passed in must be a valid filter.
    auto cands = [&](const char* f) { return query::candidate_ids(m.table, m.geo, m.geo_lock, *Filter::compile(J(f)), nullptr); };
    EXPECT_EQ(V(*cands(R"({"a":5})")), (std::vector<uint64_t>{1, 2}));
    // A $ne gives no candidate set, and the streaming call reports the same with its value 2.
    EXPECT_FALSE(cands(R"({"a":{"$ne":5}})").has_value());
    EXPECT_EQ(query::index_candidates(*Filter::compile(J(R"({"a":{"$ne":5}})")), m.table, [](uint64_t) { return true; }, nullptr), 2);
    // Every branch of an $or must be answered by an index. Field c has none, so the whole filter
    // has no candidates, although the branch on a alone could be looked up.
    EXPECT_FALSE(cands(R"({"$or":[{"a":1},{"c":1}]})").has_value());
    // An empty $or matches nothing and yields an empty set, while an empty $and and an empty
    // filter restrict nothing and yield no set.
    EXPECT_TRUE(cands(R"({"$or":[]})")->empty());
    EXPECT_FALSE(cands(R"({"$and":[]})").has_value());
    EXPECT_FALSE(cands("{}").has_value());
    EXPECT_TRUE(cands(R"({"a":{"$gt":5,"$lt":1}})")->empty());
    // Documents 1 and 2 share the key 5, and the $regex branch adds nothing, so the estimate is 2.
    EXPECT_EQ(query::estimate_candidates(*Filter::compile(J(R"({"$or":[{"a":5},{"a":{"$regex":"x"}}]})")), m.table), 2u);

    auto gt = Filter::compile(J(R"({"a":{"$gte":5}})"));
    // Both conditions start at 5, and the stricter one wins: 5 itself is excluded. Neither sets an
    // upper end, so that side stays unbounded.
    auto r = query::combined_range(std::vector<Filter>{*Filter::compile(J(R"({"a":{"$gte":5}})")),
                                                       *Filter::compile(J(R"({"a":{"$gt":5}})"))},
                                   m.table);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lower.kind, KeyBound::Kind::Excluded);
    EXPECT_EQ(r->upper.kind, KeyBound::Kind::Unbounded);
}

}  // namespace
