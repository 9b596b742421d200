/*
 * Checks full-text indexing, scored search with highlights, and small helpers for vector
 * candidates, using stores on disk and an in-memory engine. The largest test builds one index from
 * a reopened store and another by feeding it the same documents one at a time, then reduces both
 * to sorted lists that can be compared. The search test shows the order a caller has to keep:
 * insert, build the index, put it into the collection's index set, then query. The vector tests
 * need no store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/engine/engine.h"
#include "doc/collection/fts_text_search.h"
#include "doc/index/vector.h"
#include "doc/tests/support/fixtures.h"

namespace {

using namespace tavri;

// The parse result is dereferenced unchecked, so text must be valid JSON.
base::Document J(std::string_view text) { return *base::parse_json(text); }

// Every resident posting as (term, id, tf) and every resident length, sorted.
using Postings = std::vector<std::tuple<std::string, uint64_t, uint32_t>>;
// Flattens an index into values that EXPECT_EQ can compare. Sorting removes any dependence on the
// order in which terms are iterated; the lengths need no sort, since ids are visited in ascending
// order up to and including max_id.
std::pair<Postings, std::vector<std::pair<uint64_t, uint32_t>>> contents(const TextIndex& idx, uint64_t max_id) {
    Postings p;
    for (const auto& [term, list] : idx.postings())
        for (const auto& x : list) p.emplace_back(term, x.doc_id, x.frequency);
    std::sort(p.begin(), p.end());
    std::vector<std::pair<uint64_t, uint32_t>> lengths;
    for (uint64_t id = 0; id <= max_id; ++id)
        if (auto l = idx.resident_length(id)) lengths.emplace_back(id, *l);
    return {p, lengths};
}

}  // namespace

// Building from stored payloads (read in place, never decoded) indexes exactly what indexing the
// decoded documents does: strings and string elements of arrays along object-only paths.
TEST(TextSearch, BuildFromPayloadsEqualsIndexingDocuments) {
    // Mixes plain strings with shapes such as numbers, null and an array nested in an array, so
    // both ways of indexing must agree on what to skip.
    const char* values[] = {R"("Quick Brown fox")", R"(["red", 5, ["blue"], "green", null])", "42", "true", "null",
                            R"({"name":"inner words"})", R"([{"name":"in array"}])", R"("")", R"("the and of")"};
    // The fixed seed gives the same 200 documents on each run, so a mismatch can be reproduced.
    std::mt19937 rng(11);
    std::vector<std::string> docs;
    for (int i = 0; i < 200; ++i) {
        std::string d = "{";
        auto member = [&](const char* name, const std::string& v) {
            // A length of 1 means that only the opening brace is there, so the first member gets
            // no comma.
            if (d.size() > 1) d += ",";
            d += std::string("\"") + name + "\":" + v;
        };
        if (rng() % 3) member("title", values[rng() % std::size(values)]);
        if (rng() % 3) member("tags", values[rng() % std::size(values)]);
        if (rng() % 2) member("meta", std::string(R"({"author":)") + values[rng() % std::size(values)] + "}");
        if (rng() % 4 == 0) member("items", values[rng() % std::size(values)]);
        docs.push_back(d + "}");
    }
    // items can be an object with a name or an array of such objects, so items.name meets both;
    // meta can name a whole object, and tags.1 ends in a numeric step.
    const std::vector<std::string> fields = {"title", "tags", "meta.author", "items.name", "meta", "tags.1"};
    for (bool disk_first : {true, false}) {
        test::TempDir dir;
        {
            // The inner scope destroys this store before the same directory is opened again below.
            auto store = test::open_store(dir.path, disk_first);
            ASSERT_TRUE(store);
            for (const auto& d : docs) ASSERT_TRUE(btree_collection::insert_one(*store, J(d)));
        }
        auto store = test::open_store(dir.path, disk_first);  // nothing cached
        ASSERT_TRUE(store);
        auto built = fts::build_text_index(*store, fields, std::nullopt);
        ASSERT_TRUE(built);
        TextIndex plain(fields);
        // Relies on the inserts having received ids 1 to 200; a gap would fail the ASSERT on the
        // document.
        for (uint64_t id = 1; id <= docs.size(); ++id) {
            auto doc = store->get_document_cloned(id);
            ASSERT_TRUE(doc) << id;
            plain.index_document(id, *doc);
        }
        EXPECT_EQ(contents(*built, docs.size() + 1), contents(plain, docs.size() + 1)) << disk_first;
        EXPECT_EQ(built->live_doc_count(), plain.live_doc_count());
        EXPECT_EQ(built->live_term_total(), plain.live_term_total());
        // Two empty indexes would compare equal as well, so this proves there was something to
        // compare.
        EXPECT_GT(built->live_doc_count(), 50u);
    }
}

TEST(TextSearch, BuildSearchAndHighlight) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    auto& engine = **e;
    ASSERT_TRUE(engine.insert_one("notes", J(R"({"title":"Quick brown fox","tags":["animal"]})")));
    ASSERT_TRUE(engine.insert_one("notes", J(R"({"title":"Lazy dog <sleeps>","tags":["fox","pet"]})")));
    ASSERT_TRUE(engine.insert_one("notes", J(R"({"title":"Nothing here"})")));
    auto store = engine.collection("notes");
    ASSERT_TRUE(store.has_value());

    // Without an index the search reports an error instead of returning zero hits.
    auto none = fts::text_search(**store, "fox", 10, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "invalid query: no text index on this collection; create one with create_text_index");

    auto built = fts::build_text_index(**store, {"title", "tags"}, std::nullopt);
    ASSERT_TRUE(built.has_value());
    // Read before the move below, which hands the index's contents over to the store.
    EXPECT_EQ(built->live_doc_count(), 3u);
    (*store)->indexes().text.emplace(std::move(*built));

    auto hits = fts::text_search(**store, "fox", 10, std::nullopt);
    ASSERT_TRUE(hits.has_value());
    // One hit comes from a title, the other from an element of tags.
    ASSERT_EQ(hits->size(), 2u);
    for (const auto& h : *hits) {
        ASSERT_TRUE(h.get("_score"));
        EXPECT_GT(*h.get("_score")->as_f64(), 0.0);
        EXPECT_FALSE(h.get("_highlights"));
    }
    auto lit = fts::text_search(**store, "sleeping dogs", 10, fts::HighlightOptions{});
    ASSERT_TRUE(lit.has_value());
    ASSERT_EQ(lit->size(), 1u);
    // Query and text match by word stem, so "dogs" finds "dog" and "sleeping" finds "sleeps". The
    // document's own angle brackets are escaped while the mark tags are not, and tags is absent
    // because nothing in it matched.
    EXPECT_EQ((*lit)[0].get("_highlights")->to_json(), R"({"title":["Lazy <mark>dog</mark> &lt;<mark>sleeps</mark>&gt;"]})");
    // The score member comes before the highlights, both after the document's own fields.
    const auto& members = (*lit)[0].as_object().members();
    EXPECT_EQ(members[members.size() - 2].first, "_score");
    EXPECT_EQ(members.back().first, "_highlights");
}

TEST(TextSearch, HighlightOptionParsing) {
    EXPECT_FALSE(fts::parse_highlight(nullptr));
    // Only true or an object turns highlighting on. Unusable members of an object fall back to the
    // defaults 80 and 3 without an error, as 1.5 does for max_snippets.
    auto f = J("false"), t = J("true"), n = J("5"), o = J(R"({"snippet_chars":"+20","max_snippets":1.5})");
    EXPECT_FALSE(fts::parse_highlight(&f));
    EXPECT_FALSE(fts::parse_highlight(&n));
    auto dt = fts::parse_highlight(&t);
    ASSERT_TRUE(dt);
    EXPECT_EQ(dt->snippet_chars, 80u);
    EXPECT_EQ(dt->max_snippets, 3u);
    auto ob = fts::parse_highlight(&o);
    ASSERT_TRUE(ob);
    EXPECT_EQ(ob->snippet_chars, 80u);  // a string is no number
    EXPECT_EQ(ob->max_snippets, 3u);
}

// Smaller distances come first: 0.1 moves id 2 to the front, and ids 1 and 3, tied at 0.5, stay in
// input order.
TEST(VectorHelpers, CandidateOrderKeepsTiesInInputOrder) {
    std::vector<fts::VectorCandidate> c = {{1, 0.5f, 0}, {2, 0.1f, 0}, {3, 0.5f, 0}};
    fts::sort_vector_candidates(c);
    EXPECT_EQ(c[0].doc_id, 2u);
    EXPECT_EQ(c[1].doc_id, 1u);
    EXPECT_EQ(c[2].doc_id, 3u);
}

// A skipped record still counts as success, so the four calls return true although only id 7 is
// stored. False is kept for input that cannot be read as a record.
TEST(VectorHelpers, BackfillTakesOnlyUnsignedIntegerIds) {
    VectorIndex idx("v", 2, VectorMetric::Euclidean);
    ASSERT_TRUE(fts::vector_backfill_record(idx, R"({"_id":7,"v":[1,2]})"));
    ASSERT_TRUE(fts::vector_backfill_record(idx, R"({"_id":"8","v":[1,2]})"));
    ASSERT_TRUE(fts::vector_backfill_record(idx, R"({"_id":9.0,"v":[1,2]})"));
    ASSERT_TRUE(fts::vector_backfill_record(idx, R"({"_id":10,"v":[1,2,3]})"));  // wrong dimension: skipped
    EXPECT_EQ(idx.vectors.size(), 1u);
    EXPECT_TRUE(idx.vectors.contains(7));
    EXPECT_FALSE(fts::vector_backfill_record(idx, "\x01garbage"));
}
