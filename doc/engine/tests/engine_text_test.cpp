/*
 * Exercises the engine's text index from creation through search, highlighting, upkeep on writes,
 * reopening and dropping. Ids in a fresh collection run from 1 in insertion order, so most
 * expectations are written as sets of ids, with hit_ids and text_fields turning a search or an
 * index listing into a value that can be compared. Tests that need no files run on
 * memory_engine(); the write-path and reopen tests open an engine on a temporary directory and
 * shut it down before that directory is opened again. Some tests reach past the engine into the
 * collection's store to plant or remove records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/engine/engine.h"
#include "doc/index/index_persist.h"
#include "doc/tests/support/engine_fixture.h"
#include "doc/engine/ttl.h"

namespace tavri {
namespace {

namespace fs = std::filesystem;
using testing::EngineTempDir;
using testing::J;
using testing::memory_engine;

// Compared as a whole string, so any change to the engine's wording has to be made here too.
const char* const kNoIndex = "invalid query: no text index on this collection; create one with create_text_index";

// Gives up order and duplicates by returning a set, so ranking has to be checked on the raw hits.
// A failed search records a test failure and yields an empty set, which keeps an expectation of
// "no hits" from passing on an error. An id that is not an unsigned number shows up as 0.
std::set<uint64_t> hit_ids(Engine& e, const std::string& coll, const std::string& query, uint64_t limit = 10) {
    auto hits = e.text_search(coll, query, limit);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().message());
    std::set<uint64_t> ids;
    if (hits)
        for (const auto& h : *hits) ids.insert(h.get("_id")->as_u64().value_or(0));
    return ids;
}

// Returns nullopt when the collection has no index named "_text", which is different from an index
// that exists with an empty field list.
std::optional<std::vector<std::string>> text_fields(Engine& e, const std::string& coll) {
    auto list = e.list_indexes(coll);
    EXPECT_TRUE(list);
    if (list)
        for (const auto& info : *list)
            if (info.name == "_text") return info.fields;
    return std::nullopt;
}

// A second creation reports success but changes nothing: the fields stay {"title"}. "wolf" occurs
// only in the body, so finding it would mean the second field list had been applied or merged.
TEST(EngineText, SecondCreateKeepsFirstFieldsAndEmptyFieldListIsAccepted) {
    auto e = memory_engine();
    ASSERT_TRUE(e->insert_one("c", J(R"({"title":"red fox","body":"grey wolf"})")));
    ASSERT_TRUE(e->create_text_index("c", {"title"}));
    ASSERT_TRUE(e->create_text_index("c", {"body"}));
    EXPECT_EQ(text_fields(*e, "c"), std::vector<std::string>{"title"});
    EXPECT_EQ(hit_ids(*e, "c", "fox"), std::set<uint64_t>{1});
    EXPECT_TRUE(hit_ids(*e, "c", "wolf").empty());

    ASSERT_TRUE(e->insert_one("empty", J(R"({"title":"red fox"})")));
    // With no fields listed, the index is installed and searchable but holds no words, so the
    // search succeeds with zero hits instead of failing with kNoIndex.
    ASSERT_TRUE(e->create_text_index("empty", {}));
    EXPECT_EQ(text_fields(*e, "empty"), std::vector<std::string>{});
    EXPECT_TRUE(hit_ids(*e, "empty", "fox").empty());
}

// Both search calls must fail with the same message when the collection exists but has no text
// index.
TEST(EngineText, SearchWithoutIndexFailsBothWays) {
    auto e = memory_engine();
    ASSERT_TRUE(e->insert_one("c", J(R"({"title":"red fox"})")));
    auto plain = e->text_search("c", "fox", 10);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), EngineError::Kind::InvalidQuery);
    EXPECT_EQ(plain.error().message(), kNoIndex);
    auto lit = e->text_search_highlighted("c", "fox", 10, 80, 3);
    ASSERT_FALSE(lit);
    EXPECT_EQ(lit.error().message(), kNoIndex);

    // A search does not create the collection it reads.
    EXPECT_EQ(e->text_search("ghost", "fox", 10).error().message(), kNoIndex);
    auto names = e->list_collection_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ghost"), 0);
}

// Document 2 repeats the term three times and ranks first; documents 1 and 3 hold it once and tie.
// Document 1 also brings its own "_score" string, which the computed number must overwrite without
// moving or duplicating the member.
TEST(EngineText, LimitOrderAndScoreReplacedInPlace) {
    auto e = memory_engine();
    ASSERT_TRUE(e->insert_one("c", J(R"({"_score":"mine","t":"fox"})")));
    ASSERT_TRUE(e->insert_one("c", J(R"({"t":"fox fox fox"})")));
    ASSERT_TRUE(e->insert_one("c", J(R"({"t":"fox"})")));
    ASSERT_TRUE(e->create_text_index("c", {"t"}));

    // A limit of 0 is a valid request that returns an empty list, not an error.
    EXPECT_TRUE(e->text_search("c", "fox", 0)->empty());
    auto hits = e->text_search("c", "fox", 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    // Best first; equal scores by ascending id.
    EXPECT_EQ((*hits)[0].get("_id")->as_u64(), 2u);
    EXPECT_EQ((*hits)[1].get("_id")->as_u64(), 1u);
    EXPECT_EQ((*hits)[2].get("_id")->as_u64(), 3u);
    auto two = e->text_search("c", "fox", 2);
    ASSERT_EQ(two->size(), 2u);

    // Position 1 holds document 1, the one stored with its own "_score".
    const auto& first = (*hits)[1].as_object().members();
    size_t score_at = 0, t_at = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i].first == "_score") score_at = i;
        if (first[i].first == "t") t_at = i;
    }
    EXPECT_LT(score_at, t_at);  // kept its place before "t"
    EXPECT_TRUE(first[score_at].second.is_number());
    // Also covers a missing member: score_at would then stay 0 and the position check above could
    // still pass, but the count would be 0.
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const auto& m) { return m.first == "_score"; }), 1);
}

// The array holds two matching strings around the number 5. The number is passed over without a
// snippet, and the field "t", which has no match, gets no entry at all.
TEST(EngineText, HighlightsTakeStringsOnlyAndZeroOptionsGiveNone) {
    auto e = memory_engine();
    ASSERT_TRUE(e->insert_one("c", J(R"({"tags":["x fox", 5, "fox y"],"t":"no match here"})")));
    ASSERT_TRUE(e->create_text_index("c", {"t", "tags"}));
    auto lit = e->text_search_highlighted("c", "fox", 10, 80, 3);
    ASSERT_TRUE(lit);
    ASSERT_EQ(lit->size(), 1u);
    const base::Document* hl = (*lit)[0].get("_highlights");
    ASSERT_TRUE(hl);
    EXPECT_EQ(hl->to_json(), R"({"tags":["x <mark>fox</mark>","<mark>fox</mark> y"]})");
    EXPECT_EQ((*lit)[0].as_object().members().back().first, "_highlights");

    // Sets each option to zero in turn. Either one turns highlighting off, yet the hit itself
    // still comes back with its score.
    for (auto [chars, max] : {std::pair<uint64_t, uint64_t>{0, 3}, {80, 0}}) {
        auto none = e->text_search_highlighted("c", "fox", 10, chars, max);
        ASSERT_TRUE(none);
        ASSERT_EQ(none->size(), 1u);
        EXPECT_FALSE((*none)[0].get("_highlights"));
        EXPECT_TRUE((*none)[0].get("_score"));
    }
}

TEST(EngineText, BuildSkipsStringIdsAndMissingDocumentsAreLeftOut) {
    auto e = memory_engine();
    ASSERT_TRUE(e->insert_one("c", J(R"({"t":"fox one"})")));
    ASSERT_TRUE(e->insert_one("c", J(R"({"t":"fox two"})")));
    auto store = e->collection("c");
    ASSERT_TRUE(store);
    // Encoded and appended straight to the store under key 50, so the record's own "_id" is the
    // string "s" while its storage key is a number. The index build must pass over it and still
    // index documents 1 and 2.
    auto odd = doc_codec::encode(J(R"({"_id":"s","t":"fox string"})"));
    ASSERT_TRUE(odd);
    ASSERT_TRUE((*store)->append_document(50, std::string(odd->begin(), odd->end())));
    ASSERT_TRUE(e->create_text_index("c", {"t"}));
    EXPECT_EQ(hit_ids(*e, "c", "string"), std::set<uint64_t>{});
    EXPECT_EQ(hit_ids(*e, "c", "fox"), (std::set<uint64_t>{1, 2}));

    // Gone from the store behind the index's back: the hit is dropped, no error.
    (*store)->remove_document(1);
    (*store)->doc_cache().remove(1);
    EXPECT_EQ(hit_ids(*e, "c", "fox"), std::set<uint64_t>{2});
}

TEST(EngineText, UndecodablePayloadFailsCreationAndInstallsNothing) {
    auto e = memory_engine();
    ASSERT_TRUE(e->insert_one("c", J(R"({"t":"fox"})")));
    auto store = e->collection("c");
    // Written directly to the store, because insert_one would encode a proper document. The valid
    // document 1 beside it shows that one unreadable record fails the whole build and that no
    // partial index is left to search.
    ASSERT_TRUE((*store)->append_document(9, std::string("\x01\xff\xff garbage", 11)));
    auto r = e->create_text_index("c", {"t"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(text_fields(*e, "c"));
    EXPECT_EQ(e->text_search("c", "fox", 10).error().message(), kNoIndex);
}

// Every write road keeps an installed index in step with the documents.
TEST(EngineText, WritePathsMaintainTheIndex) {
    // One write applied to a fresh engine that already holds document 1 "red fox", document 2
    // "blue bird" and an index on "t"; fox is the set of ids that must match "fox" afterwards.
    struct Case {
        const char* name;
        // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this
        // function, so the search check in the loop still runs.
        std::function<void(Engine&)> write;
        std::set<uint64_t> fox;
    };
    const std::vector<Case> cases = {
        {"insert_one", [](Engine& e) { ASSERT_TRUE(e.insert_one("c", J(R"({"t":"fox den"})"))); }, {1, 3}},
        {"insert_many",
         [](Engine& e) { ASSERT_TRUE(e.insert_many("c", {J(R"({"t":"fox a"})"), J(R"({"t":"fox b"})")})); },
         {1, 3, 4}},
        {"update adds",
         [](Engine& e) {
             ASSERT_TRUE(e.update("c", J(R"({"_id":2})"), J(R"({"$set":{"t":"fox"}})"), false, false, std::nullopt));
         },
         {1, 2}},
        {"update removes",
         [](Engine& e) {
             ASSERT_TRUE(e.update("c", J(R"({"_id":1})"), J(R"({"$set":{"t":"cat"}})"), true, false, std::nullopt));
         },
         {}},
        {"upsert",
         [](Engine& e) {
             // The filter matches nothing and the fifth argument asks for an upsert, so a new
             // document 3 is created and joins document 1 in the results.
             auto r = e.update("c", J(R"({"t":"nothing"})"), J(R"({"$set":{"t":"fox up"}})"), false, true, std::nullopt);
             ASSERT_TRUE(r);
             ASSERT_TRUE(r->upserted_id);
         },
         {1, 3}},
        {"find_and_modify",
         [](Engine& e) { ASSERT_TRUE(e.find_and_modify("c", J(R"({"_id":2})"), J(R"({"$set":{"t":"fox"}})"))); },
         {1, 2}},
        {"delete", [](Engine& e) { ASSERT_EQ(e.delete_matching("c", J(R"({"_id":1})"), std::nullopt), 1u); }, {}},
        {"transaction",
         [](Engine& e) {
             // Three changes in one commit: document 3 is added with "fox", document 1 loses the
             // word and document 2 is deleted, which leaves {3}.
             uint64_t tx = e.begin_transaction();
             ASSERT_TRUE(e.tx_insert(tx, "c", J(R"({"t":"fox tx"})")));
             ASSERT_TRUE(e.tx_update(tx, "c", J(R"({"_id":1})"), J(R"({"$set":{"t":"cat"}})")));
             ASSERT_TRUE(e.tx_delete(tx, "c", J(R"({"_id":2})")));
             ASSERT_TRUE(e.commit_transaction(tx));
         },
         {3}},
        {"ttl expiry",
         [](Engine& e) {
             // Both documents end up with "_ttl" 0, but only the inserted one, document 3, is
             // expected to be gone after the expiry run; document 1, given the field by an update,
             // stays and remains searchable.
             ASSERT_TRUE(e.update("c", J(R"({"_id":1})"), J(R"({"$set":{"_ttl":0}})"), false, false, std::nullopt));
             ASSERT_TRUE(e.insert_one("c", J(R"({"t":"fox brief","_ttl":0})")));
             auto store = e.collection("c");
             ttl::expire_scheduled(**store);
         },
         {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case restarts the ids at 1, which the expected sets rely on.
        EngineTempDir d;
        auto e = Engine::open(d.path);
        ASSERT_TRUE(e);
        ASSERT_TRUE((*e)->insert_one("c", J(R"({"t":"red fox"})")));
        ASSERT_TRUE((*e)->insert_one("c", J(R"({"t":"blue bird"})")));
        // Created before the write, so the result depends on the index being maintained and not on
        // a build that would read the finished documents.
        ASSERT_TRUE((*e)->create_text_index("c", {"t"}));
        c.write(**e);
        EXPECT_EQ(hit_ids(**e, "c", "fox"), c.fox);
        (*e)->shutdown();
    }
}

// The index leaves two traces on disk: its contents in "notes.mtidx" and its definition in
// "notes.idx". Both the field list and the hits must come back when the directory is reopened.
TEST(EngineText, IndexFileDefinitionAndReopen) {
    EngineTempDir d;
    {
        auto e = Engine::open(d.path);
        ASSERT_TRUE(e);
        ASSERT_TRUE((*e)->insert_one("notes", J(R"({"t":"red fox"})")));
        ASSERT_TRUE((*e)->insert_one("notes", J(R"({"t":"blue bird"})")));
        ASSERT_TRUE((*e)->create_text_index("notes", {"t"}));
        EXPECT_TRUE(fs::exists(d.path / "notes.mtidx"));
        auto defs = IndexMetadata::load((d.path / "notes.idx").string());
        ASSERT_TRUE(defs);
        EXPECT_EQ(IndexMetadata::text_indexes(*defs).size(), 1u);
        // Added after the index was built, so finding id 3 after the reopen shows that later
        // writes persist as well.
        ASSERT_TRUE((*e)->insert_one("notes", J(R"({"t":"fox cub"})")));
        (*e)->shutdown();
    }
    auto e = Engine::open(d.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(text_fields(**e, "notes"), std::vector<std::string>{"t"});
    EXPECT_EQ(hit_ids(**e, "notes", "fox"), (std::set<uint64_t>{1, 3}));

    // Dropping removes the index and its file; a second drop finds nothing.
    ASSERT_TRUE((*e)->drop_index("notes", "_text"));
    EXPECT_FALSE(fs::exists(d.path / "notes.mtidx"));
    EXPECT_EQ((*e)->text_search("notes", "fox", 10).error().message(), kNoIndex);
    auto again = (*e)->drop_index("notes", "_text");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "index not found: _text");
    (*e)->shutdown();
}

// A disk-first store reopened with nothing replayed uses its current ".mtidx" file as it
// stands; a damaged file is rebuilt from the documents, and the answers stay the same.
TEST(EngineText, ReopenTrustsCurrentFileAndRebuildsDamagedOne) {
    EngineTempDir d;
    {
        auto e = Engine::open(d.path);
        ASSERT_TRUE(e);
        ASSERT_TRUE((*e)->insert_one("notes", J(R"({"t":"red fox"})")));
        ASSERT_TRUE((*e)->insert_one("notes", J(R"({"t":"blue bird"})")));
        ASSERT_TRUE((*e)->create_text_index("notes", {"t"}));
        (*e)->shutdown();
    }
    // Reads the index's file path and resident document count under a shared text_lock, and
    // returns copies so that nothing refers to the index once the lock is released.
    auto text_state = [](Engine& e) {
        auto store = e.collection("notes");
        EXPECT_TRUE(store);
        IndexSets& sets = (*store)->indexes();
        std::shared_lock l(sets.text_lock);
        EXPECT_TRUE(sets.text.has_value());
        return std::pair{sets.text->path().value_or(""), sets.text->resident_doc_count()};
    };
    const std::string file = (d.path / "notes.mtidx").string();
    {
        auto e = Engine::open(d.path);
        ASSERT_TRUE(e);
        // A resident count of 0 alongside the file's path shows that the index is answering from
        // the file, with no documents loaded into memory.
        EXPECT_EQ(text_state(**e), (std::pair<std::string, size_t>{file, 0}));
        EXPECT_EQ(hit_ids(**e, "notes", "fox"), (std::set<uint64_t>{1}));
        (*e)->shutdown();
    }
    // Cut the file short but keep it newer than the data file: the open must not trust it.
    auto size = fs::file_size(file);
    fs::resize_file(file, size / 2);
    auto e = Engine::open(d.path);
    ASSERT_TRUE(e);
    // Only the path is compared here; the resident count after a rebuild is left open. The two
    // searches below check that both documents were indexed again.
    EXPECT_EQ(text_state(**e).first, file);
    EXPECT_EQ(hit_ids(**e, "notes", "fox"), (std::set<uint64_t>{1}));
    EXPECT_EQ(hit_ids(**e, "notes", "bird"), (std::set<uint64_t>{2}));
    (*e)->shutdown();
}

// Two threads ask for different fields at the same time. Both calls must succeed, but only one
// field list may be installed, and either thread may win.
TEST(EngineText, ConcurrentCreationsBuildOnce) {
    auto e = memory_engine();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(e->insert_one("c", J(R"({"a":"fox","b":"wolf"})")));
    std::thread t1([&] { EXPECT_TRUE(e->create_text_index("c", {"a"})); });
    std::thread t2([&] { EXPECT_TRUE(e->create_text_index("c", {"b"})); });
    t1.join();
    t2.join();
    auto fields = text_fields(*e, "c");
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 1u);
    // Searches for the word stored in the winning field. The limit is raised to 1000 because the
    // default of 10 would hide whether all 200 documents were indexed.
    EXPECT_EQ(hit_ids(*e, "c", (*fields)[0] == "a" ? "fox" : "wolf", 1000).size(), 200u);
}

}  // namespace
}  // namespace tavri
