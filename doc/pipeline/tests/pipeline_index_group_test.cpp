/*
 * Checks that a $group answered from an index equals the plain grouping of all documents.
 * Pipelines go through Engine::aggregate and are compared with the stage loop; the field,
 * composite and stored attempts are also called directly. The direct calls matter because
 * aggregate gives a right answer even when an attempt declines, which shows as an empty optional.
 * Comparisons between roads sort the group texts first, since the roads may yield groups in
 * different orders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <shared_mutex>
#include <string>

#include "base/json.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/engine/engine.h"
#include "doc/tests/support/engine_fixture.h"
#include "doc/pipeline/pipeline_index_group.h"
#include "doc/engine/pipeline_run.h"

namespace {

using namespace tavri;
using namespace tavri::pipeline;

using tavri::testing::J;

std::shared_ptr<Engine> open_engine() { return tavri::testing::memory_engine(); }

// Sorting the texts takes group order out of the comparison. Duplicates stay, so a group that was
// wrongly split still shows up as an extra line.
std::string sorted_json(const std::vector<base::Document>& docs) {
    std::vector<std::string> texts;
    for (const auto& d : docs) texts.push_back(d.to_json());
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (const auto& t : texts) out += t + "\n";
    return out;
}

// The plain answer: every stage run by the stage loop over all documents of the collection.
std::string plain_answer(Engine& e, const std::string& coll, const base::Document& pipeline) {
    // The empty pipeline returns every document. Running the stages from index 0 over that list
    // keeps $group away from the choice of road that aggregate makes.
    auto all = e.aggregate(coll, J("[]"));
    EXPECT_TRUE(all);
    auto stages = parse_pipeline(pipeline);
    EXPECT_TRUE(stages);
    PipelineContext ctx{&e, nullptr, std::nullopt};
    auto r = run_stages(*stages, 0, *all, ctx);
    EXPECT_TRUE(r);
    return r ? sorted_json(*r) : "";
}

std::string answer(Engine& e, const std::string& coll, const base::Document& pipeline) {
    auto r = e.aggregate(coll, pipeline);
    // A failed aggregate becomes text that cannot equal the plain answer, so the comparison
    // reports the message.
    if (!r) return "ERR:" + r.error().message();
    return sorted_json(*r);
}

// Uses the ordinary spec parser, so a direct attempt gets the same id and accumulators as a $group
// in a pipeline.
GroupStage group_of(const char* spec) {
    auto g = parse_group_spec(J(spec));
    EXPECT_TRUE(g);
    return GroupStage{g->first, g->second};
}

// Direct calls of the attempts under the locks the driver takes.
std::optional<GroupDocs> field_attempt(Engine& e, const char* coll, const GroupStage& g) {
    auto store = e.collection(coll);
    EXPECT_TRUE(store);
    const auto& ix = (*store)->indexes();
    // Held until the return value has been built, so nobody can take field_lock exclusively while
    // the attempt reads ix.field.
    std::shared_lock lock(ix.field_lock);
    return group_from_field_index(ix.field, g.id, g.accumulators, (*store)->live_count());
}

std::optional<GroupDocs> composite_attempt(Engine& e, const char* coll, const GroupStage& g,
                                           std::optional<base::Document> match) {
    auto store = e.collection(coll);
    EXPECT_TRUE(store);
    const auto& ix = (*store)->indexes();
    std::shared_lock lock(ix.field_lock);
    // The attempt reads both index sets, so both locks are held. Field lock first, composite lock
    // second: code that takes them in the opposite order could deadlock with this.
    std::shared_lock clock(ix.composite_lock);
    return group_from_composite_index(ix.field, ix.composite, match, g.id, g.accumulators, (*store)->live_count());
}

std::optional<GroupDocs> stored_attempt(Engine& e, const char* coll, const GroupStage& g, bool sorted_by_v) {
    auto store = e.collection(coll);
    EXPECT_TRUE(store);
    // This runs to its end before field_lock is taken below, because a thread must not lock a
    // std::shared_mutex it already holds.
    auto all = e.aggregate(coll, J(sorted_by_v ? R"([{"$sort":{"v":1}}])" : "[]"));
    EXPECT_TRUE(all);
    std::vector<std::shared_ptr<const base::Document>> handles;
    // Each handle owns a copy, in the order of the list; that order is what $first, $last and
    // $push see.
    for (auto& d : *all) handles.push_back(std::make_shared<const base::Document>(d));
    const auto& ix = (*store)->indexes();
    std::shared_lock lock(ix.field_lock);
    return group_from_stored_index(g.id, g.accumulators, handles, ix.field);
}

// A collection whose indexed keys each stand for one stored value: every index road answers, and
// each answer equals the plain grouping (missing and null one group). Summed values are integers
// (as 1 or 1.0), so that sums are exact whatever the order.
void fill_exact(Engine& e, const char* coll, uint32_t seed, int n) {
    // The standard fixes the output of mt19937 for a given seed, and plain % is used instead of a
    // library distribution, so the same seed builds the same documents everywhere.
    std::mt19937 rng(seed);
    // The numbers here are fractions on purpose: a whole number could be stored as 1 or as 1.0,
    // two values behind one index key.
    const char* keys[] = {"null", "2.5", "-0.25", "\"a\"", "\"b\"", "true", "false", "\"2024\"", "\"\""};
    const char* vals[] = {"null", "1", "2.0", "3", "-4", "10", "\"x\"", "\"y\"", "true"};
    // 0.5 is the sole number, again not a whole one. Having both 1 and 1.0 here would make the
    // composite attempt decline $min and $max, as the next test shows.
    const char* words[] = {"null", "\"p\"", "\"q\"", "\"r\"", "false", "0.5"};
    for (int i = 0; i < n; ++i) {
        std::string doc = "{";
        // k is left out of about one document in six and is sometimes an explicit null, so both
        // forms of the null group occur. v and w are treated alike.
        if (rng() % 6 != 0) doc += std::string("\"k\":") + keys[rng() % std::size(keys)] + ",";
        if (rng() % 5 != 0) doc += std::string("\"v\":") + vals[rng() % std::size(vals)] + ",";
        if (rng() % 4 != 0) doc += std::string("\"w\":") + words[rng() % std::size(words)] + ",";
        // g and o are always written and come last, so the optional members before them can each
        // end in a comma.
        doc += "\"g\":" + std::to_string(rng() % 3) + ",\"o\":" + std::to_string(rng() % 1000) + "}";
        ASSERT_TRUE(e.insert_one(coll, J(doc)));
    }
}

// Needs no more than the number of documents per key: a constant sum is the count times the
// constant, and multiples of 2.5 are exact in a double for such counts.
const char* kCounting = R"({"_id":"$k","c":{"$count":{}},"s":{"$sum":2.5},"one":{"$sum":1}})";
// Reads v next to k, so an index holding both fields can answer without the documents.
const char* kCovered = R"({"_id":"$k","c":{"$count":{}},"s":{"$sum":"$v"},"a":{"$avg":"$v"},"t":{"$sum":3}})";
const char* kMinMax = R"({"_id":"$k","mn":{"$min":"$w"},"mx":{"$max":"$w"},"c":{"$count":{}}})";
// $first, $last and $push depend on document order, and o is in none of the indexes created here,
// so this group has to read the documents themselves.
const char* kFolding = R"({"_id":"$k","f":{"$first":"$v"},"l":{"$last":"$v"},"p":{"$push":"$o"},"u":{"$addToSet":"$v"},
                           "s":{"$sum":"$o"},"q":{"$percentile":{"input":"$o","p":[0.5]}}})";

// head is empty or one stage with its trailing comma, such as {"$skip":0}, and the group always
// goes last.
std::string with_group(const char* head, const char* group) {
    return std::string("[") + head + "{\"$group\":" + group + "}]";
}

}  // namespace

TEST(PipelineIndexGroup, EveryRoadGivesThePlainAnswer) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    // The indexes exist before any document does, so they are filled by the inserts in fill_exact.
    ASSERT_TRUE(e->create_index("x", "k"));
    ASSERT_TRUE(e->create_index("x", "g"));
    ASSERT_TRUE(e->create_composite_index("x", {"k", "v"}));
    ASSERT_TRUE(e->create_composite_index("x", {"g", "k", "v"}));
    ASSERT_TRUE(e->create_composite_index("x", {"k", "w"}));
    fill_exact(*e, "x", 7, 400);

    // A $skip of 0 changes no document, but it puts a stage before $group and so sends the same
    // group down another road.
    struct Case {
        const char* head;
        const char* group;
    } cases[] = {
        {"", kCounting},                                 // field index in the driver
        {"", kCovered},                                  // composite (k, v)
        {"", kMinMax},                                   // composite (k, w)
        {R"({"$match":{"g":1}},)", kCovered},            // composite (g, k, v) with a prefix equality
        {R"({"$match":{"g":2,"k":{"$gte":1}}},)", kCovered},
        {R"({"$match":{"k":{"$lt":2}}},)", kCovered},    // range only: documents lacking k make it decline
        {R"({"$skip":0},)", kCounting},                  // counting form of the runner
        {R"({"$skip":0},)", kFolding},                   // folding form of the runner
        {R"({"$sort":{"v":1}},)", kFolding},             // sorted list: $first/$last follow the sort
        {R"({"$skip":1},)", kFolding},
        {R"({"$limit":100000},)", kCounting},
    };
    for (const auto& c : cases) {
        auto p = J(with_group(c.head, c.group));
        EXPECT_EQ(answer(*e, "x", p), plain_answer(*e, "x", p)) << c.head << c.group;
    }

    // The attempts did answer (and with the plain groups), so the comparisons above covered them.
    auto counting = group_of(kCounting), covered = group_of(kCovered), folding = group_of(kFolding);
    auto f = field_attempt(*e, "x", counting);
    ASSERT_TRUE(f);
    EXPECT_EQ(sorted_json(*f), plain_answer(*e, "x", J(with_group("", kCounting))));
    auto cx = composite_attempt(*e, "x", covered, std::nullopt);
    ASSERT_TRUE(cx);
    EXPECT_EQ(sorted_json(*cx), plain_answer(*e, "x", J(with_group("", kCovered))));
    auto mm = composite_attempt(*e, "x", group_of(kMinMax), std::nullopt);
    ASSERT_TRUE(mm);
    EXPECT_EQ(sorted_json(*mm), plain_answer(*e, "x", J(with_group("", kMinMax))));
    // Equality on g fixes the first field of the (g, k, v) index, which leaves k and v to group
    // and sum by.
    auto cm = composite_attempt(*e, "x", covered, J(R"({"g":1})"));
    ASSERT_TRUE(cm);
    EXPECT_EQ(sorted_json(*cm), plain_answer(*e, "x", J(with_group(R"({"$match":{"g":1}},)", kCovered))));
    EXPECT_FALSE(composite_attempt(*e, "x", covered, J(R"({"k":{"$lt":2}})")));
    auto sf = stored_attempt(*e, "x", folding, false);
    ASSERT_TRUE(sf);
    EXPECT_EQ(sorted_json(*sf), plain_answer(*e, "x", J(with_group("", kFolding))));
    // Once the list is sorted by v, $first, $last and $push must follow that order, so the folding
    // form declines. Counts do not depend on order, so the counting form still answers.
    EXPECT_FALSE(stored_attempt(*e, "x", folding, true));
    EXPECT_TRUE(stored_attempt(*e, "x", counting, true));

    // Missing and null form one group.
    size_t nulls = std::count_if(f->begin(), f->end(), [](const base::Document& d) { return d.get("_id")->is_null(); });
    EXPECT_EQ(nulls, 1u);
}

// Values that an index key cannot give back exactly make every attempt decline; the answer is
// still the plain one.
TEST(PipelineIndexGroup, AmbiguousKeysAndInexactSumsDecline) {
    // folding_answers is true where the keys are unambiguous and just the accumulated values
    // cannot be taken from an index. Fractions are such a case, as their sum depends on the order
    // of adding: 0.1 + 0.2 + 0.3 gives 0.6000000000000001, but 0.3 + 0.2 + 0.1 gives 0.6.
    struct Case {
        const char* name;
        std::vector<const char*> docs;
        const char* group;
        bool folding_answers = false;  // the folding form reads the documents themselves
    } cases[] = {
        {"1 and 1.0", {R"({"k":1})", R"({"k":1.0})", R"({"k":1})"}, kCounting},
        {"date strings", {R"({"k":"2024-01-01","v":1})", R"({"k":"2024-01-01T00:00:00Z","v":2})"}, kCounting},
        {"arrays", {R"({"k":[1,2],"v":1})", R"({"k":"[1,2]","v":2})"}, kCounting},
        {"inexact literal sum", {R"({"k":"a"})", R"({"k":"a"})", R"({"k":"a"})"}, R"({"_id":"$k","s":{"$sum":0.1}})", true},
        {"fractional field sum", {R"({"k":"a","v":0.1})", R"({"k":"a","v":0.2})", R"({"k":"a","v":0.3})"}, kCovered, true},
        {"numbers in $min", {R"({"k":"a","w":1.0})", R"({"k":"a","w":1})"}, kMinMax, true},
    };
    for (const auto& c : cases) {
        // A fresh engine per case, so that documents of one row cannot make the keys of another
        // ambiguous.
        auto e = open_engine();
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->create_index("d", "k"));
        ASSERT_TRUE(e->create_composite_index("d", {"k", "v"}));
        ASSERT_TRUE(e->create_composite_index("d", {"k", "w"}));
        for (const char* d : c.docs) ASSERT_TRUE(e->insert_one("d", J(d)));
        auto g = group_of(c.group);
        EXPECT_FALSE(field_attempt(*e, "d", g)) << c.name;
        EXPECT_FALSE(composite_attempt(*e, "d", g, std::nullopt)) << c.name;
        EXPECT_EQ(stored_attempt(*e, "d", g, false).has_value(), c.folding_answers) << c.name;
        // Tries $group as the first stage and behind another stage; both must fall back to the
        // plain answer.
        for (const char* head : {"", R"({"$skip":0},)"}) {
            auto p = J(with_group(head, c.group));
            EXPECT_EQ(answer(*e, "d", p), plain_answer(*e, "d", p)) << c.name;
        }
    }
}

TEST(PipelineIndexGroup, CountsAndEmptyCollections) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->create_index("c", "city"));
    auto g = group_of(R"({"_id":"$city","n":{"$sum":1},"h":{"$sum":2.5}})");
    // An empty collection: no groups at all, not even a null one.
    auto none = field_attempt(*e, "c", g);
    // A present but empty list is an answer, "no groups", and differs from declining.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    for (const char* d : {R"({"city":"b"})", R"({"city":"a"})", R"({"city":"b"})", R"({"city":"b"})", R"({"x":1})",
                          R"({"city":null})"})
        ASSERT_TRUE(e->insert_one("c", J(d)));
    auto r = field_attempt(*e, "c", g);
    ASSERT_TRUE(r);
    // Order is compared here too: the groups follow key order, null before "a" before "b",
    // although "b" was inserted first. The document without city and the one with null make n 2,
    // and 2 times 2.5 is written as 5.
    EXPECT_EQ(base::Document(base::Array(r->begin(), r->end())).to_json(),
              R"([{"_id":null,"n":2,"h":5},{"_id":"a","n":1,"h":2.5},{"_id":"b","n":3,"h":7.5}])");
    // A leading $match never takes the single-field attempt; a path into arrays never any.
    EXPECT_EQ(answer(*e, "c", J(R"([{"$match":{"city":"b"}},{"$group":{"_id":"$city","n":{"$sum":1}}}])")),
              "{\"_id\":\"b\",\"n\":3}\n");
    EXPECT_FALSE(field_attempt(*e, "c", group_of(R"({"_id":"$city.0","n":{"$sum":1}})")));
    // $first needs the values of x, which an index on city does not hold.
    EXPECT_FALSE(field_attempt(*e, "c", group_of(R"({"_id":"$city","f":{"$first":"$x"}})")));
}
