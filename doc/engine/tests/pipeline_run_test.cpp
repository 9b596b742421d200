#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/json.h"
#include "doc/engine/engine.h"
#include "doc/tests/support/engine_fixture.h"
#include "doc/engine/pipeline_run.h"
#include "doc/storage/read_snapshot.h"

namespace {

using namespace tavri;

using tavri::testing::J;

std::shared_ptr<Engine> open_engine() { return tavri::testing::memory_engine(); }

std::string sorted_json(std::vector<base::Document> docs) {
    std::vector<std::string> texts;
    for (const auto& d : docs) texts.push_back(d.to_json());
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (const auto& t : texts) out += t + "\n";
    return out;
}

std::string agg(Engine& e, const char* coll, const char* pipeline) {
    auto r = e.aggregate(coll, J(pipeline));
    if (!r) return "ERR:" + r.error().message();
    return base::Document(base::Array(r->begin(), r->end())).to_json();
}

}  // namespace

// Every road that answers $group must give the same groups: the stored-document scan (with and
// without a leading $match), the fetch road, and the plain stage over the fetched documents.
TEST(PipelineRun, GroupGivesTheSameAnswerOnEveryRoad) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    std::mt19937 rng(12345);
    const char* values[] = {"null", "1", "1.0", "2", "2.5", "\"a\"", "\"b\"", "\"2024-01-01\"", "\"2024-01-01T00:00:00Z\"",
                            "true", "[1,2]", "{\"x\":1}", "0", "-7"};
    std::vector<base::Document> inserted;
    for (int i = 0; i < 300; ++i) {
        std::string doc = "{";
        if (rng() % 5 != 0) doc += std::string("\"k\":") + values[rng() % std::size(values)] + ",";
        if (rng() % 4 != 0) doc += std::string("\"v\":") + values[rng() % std::size(values)] + ",";
        doc += "\"n\":" + std::to_string(rng() % 7) + "}";
        base::Document d = J(doc);
        ASSERT_TRUE(e->insert_one("g", d).has_value());
    }
    const char* groups[] = {
        R"({"_id":"$k","c":{"$count":{}},"s":{"$sum":"$v"},"a":{"$avg":"$v"},"mn":{"$min":"$v"},"mx":{"$max":"$v"},
            "f":{"$first":"$v"},"l":{"$last":"$v"},"p":{"$push":"$n"},"u":{"$addToSet":"$v"},
            "q":{"$percentile":{"input":"$n","p":[0.5,0.9]}}})",
        R"({"_id":{"k":"$k","n":"$n"},"c":{"$count":{}}})",
        R"({"_id":null,"c":{"$count":{}},"s":{"$sum":"$n"}})",
    };
    for (const char* g : groups) {
        std::string scan = agg(*e, "g", (std::string("[{\"$group\":") + g + "}]").c_str());
        std::string scan_match = agg(*e, "g", (std::string("[{\"$match\":{}},{\"$group\":") + g + "}]").c_str());
        std::string fetch = agg(*e, "g", (std::string("[{\"$skip\":0},{\"$group\":") + g + "}]").c_str());
        ASSERT_EQ(scan.rfind("ERR", 0), std::string::npos) << scan;
        EXPECT_EQ(scan, scan_match) << g;
        EXPECT_EQ(scan, fetch) << g;
        // Plain stage over the fetched documents.
        auto all = e->aggregate("g", J("[]"));
        ASSERT_TRUE(all);
        auto spec = pipeline::parse_group_spec(J(g));
        ASSERT_TRUE(spec);
        auto plain = pipeline::stage_group(*all, spec->first, spec->second);
        EXPECT_EQ(sorted_json(plain), sorted_json(J(scan).as_array())) << g;
    }
    // Missing and null are one group; 1 and 1.0 are two.
    std::string by_k = agg(*e, "g", R"([{"$group":{"_id":"$k"}},{"$sort":{"_id":1}}])");
    auto keys = J(by_k).as_array();
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const base::Document& d) { return d.get("_id")->is_null(); }), 1);
    EXPECT_NE(by_k.find(R"({"_id":1.0})"), std::string::npos);
    EXPECT_NE(by_k.find(R"({"_id":1})"), std::string::npos);
}

TEST(PipelineRun, FirstAfterSortTakesTheFirstSortedDocument) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    for (const char* d : {R"({"k":1,"v":"b","o":3})", R"({"k":1,"v":"a","o":1})", R"({"k":1,"v":"c","o":2})"})
        ASSERT_TRUE(e->insert_one("s", J(d)));
    EXPECT_EQ(agg(*e, "s", R"([{"$sort":{"o":1}},{"$group":{"_id":"$k","f":{"$first":"$v"},"l":{"$last":"$v"}}}])"),
              R"([{"_id":1,"f":"a","l":"b"}])");
}

TEST(PipelineRun, LookupFacetAndMissingCollections) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_one("orders", J(R"({"item":1,"q":2})")));
    ASSERT_TRUE(e->insert_one("orders", J(R"({"item":"x","q":5})")));
    ASSERT_TRUE(e->insert_one("items", J(R"({"code":1.0,"name":"one"})")));
    std::string joined = agg(*e, "orders", R"([{"$lookup":{"from":"items","localField":"item","foreignField":"code","as":"it"}},
                                               {"$project":{"_id":0,"q":1,"n":{"$size":"$it"}}}])");
    EXPECT_EQ(joined, R"([{"q":2,"n":1},{"q":5,"n":0}])");
    // The same pair as an extra key pair compares JSON values: 1 and 1.0 differ.
    std::string extra = agg(*e, "orders", R"([{"$lookup":{"from":"items","localField":"item","foreignField":"code","as":"it",
                                              "localFields":["item"],"foreignFields":["code"]}},{"$project":{"_id":0,"n":{"$size":"$it"}}}])");
    EXPECT_EQ(extra, R"([{"n":0},{"n":0}])");
    EXPECT_EQ(agg(*e, "orders", R"([{"$facet":{"c":[{"$count":"n"}],"q":[{"$group":{"_id":null,"s":{"$sum":"$q"}}}]}}])"),
              R"([{"c":[{"n":2}],"q":[{"_id":null,"s":7}]}])");
    EXPECT_EQ(agg(*e, "nothing_here", R"([{"$facet":{"a":[],"b":[]}}])"), R"([{"a":[],"b":[]}])");

    // Reading a missing collection, directly or through $lookup, creates nothing.
    EXPECT_EQ(agg(*e, "ghost", "[]"), "[]");
    EXPECT_EQ(agg(*e, "ghost", R"([{"$group":{"_id":null,"n":{"$count":{}}}}])"), "[]");
    EXPECT_EQ(agg(*e, "orders", R"([{"$lookup":{"from":"phantom","localField":"a","foreignField":"b","as":"j"}},{"$count":"n"}])"),
              R"([{"n":2}])");
    auto names = e->list_collection_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ghost"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "phantom"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "nothing_here"), 0);
}

TEST(PipelineRun, TrailingOutAppendsCopiesAndRefusesSystemCollections) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_one("src", J(R"({"a":1})")));
    ASSERT_TRUE(e->insert_one("src", J(R"({"a":2})")));
    std::string r = agg(*e, "src", R"([{"$match":{"a":{"$gte":2}}},{"$out":"dst"}])");
    auto res = J(r).as_array();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(*res[0].get("a")->as_i64(), 2);
    auto copied = e->aggregate("dst", J("[]"));
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->size(), 1u);
    EXPECT_EQ(*(*copied)[0].get("a")->as_i64(), 2);
    EXPECT_EQ(agg(*e, "src", R"([{"$out":"_procedures"}])"),
              "ERR:invalid pipeline: $out may not write into the system collection '_procedures'");
    // An $out before the last stage writes nothing.
    EXPECT_EQ(agg(*e, "src", R"([{"$out":"mid"},{"$count":"n"}])"), R"([{"n":2}])");
    auto names = e->list_collection_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "mid"), 0);
    EXPECT_EQ(pipeline::out_target(J(R"([{"$out":"dst"}])")), "dst");
    EXPECT_FALSE(pipeline::out_target(J(R"([{"$out":"dst"},{"$limit":1}])")));
    // A parse error pins nothing.
    uint64_t pins = e->snapshot_versions()->open_pins();
    EXPECT_EQ(agg(*e, "src", R"([{"$limit":0}])"), "ERR:invalid pipeline: $limit must be a positive integer");
    EXPECT_EQ(e->snapshot_versions()->open_pins(), pins);
}

// Every stage that reads another collection names it, nested $facet sub-pipelines included, so
// the access layer can decide for each before the run.
TEST(PipelineRun, ForeignCollectionsListsEveryStageThatReadsAnother) {
    auto names = pipeline::foreign_collections(J(R"([
        {"$lookup":{"from":"a","localField":"x","foreignField":"y","as":"j"}},
        {"$graphLookup":{"from":"b","startWith":"$x","connectFromField":"x","connectToField":"y","as":"g"}},
        {"$facet":{"f":[{"$lookup":{"from":"c","localField":"x","foreignField":"y","as":"k"}}],
                   "h":[{"$lookup":{"from":"a","localField":"x","foreignField":"y","as":"m"}}]}},
        {"$shortestPath":{"from":"d","source":1,"target":2,"edgeFrom":"s","edgeTo":"t","as":"p"}},
        {"$out":"e"}])"));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(pipeline::foreign_collections(J(R"([{"$match":{}},{"$limit":1}])")).empty());
    EXPECT_TRUE(pipeline::foreign_collections(J(R"([{"$lookup":5}])")).empty());
}

TEST(PipelineRun, SnapshotViewSeesTheCollectionAsOfThePin) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_one("c", J(R"({"v":"old"})")));
    ASSERT_TRUE(e->insert_one("c", J(R"({"v":"gone"})")));
    auto& reg = *e->snapshot_versions();
    uint64_t s = snapshot::pin_read_snapshot(reg);
    ASSERT_TRUE(e->update("c", J(R"({"v":"old"})"), J(R"({"$set":{"v":"new"}})"), false, false, std::nullopt));
    ASSERT_TRUE(e->delete_matching("c", J(R"({"v":"gone"})"), std::nullopt));
    ASSERT_TRUE(e->insert_one("c", J(R"({"v":"later"})")));
    EXPECT_TRUE(reg.changed_since("c", s));
    auto view = snapshot::aggregate_on_snapshot(*e, "c", J(R"([{"$project":{"_id":0,"v":1}}])"), s);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(sorted_json(*view), sorted_json(J(R"([{"v":"old"},{"v":"gone"}])").as_array()));
    snapshot::release_read_snapshot(reg, s);
    EXPECT_EQ(reg.retained_versions(), 0u);
}

// A snapshot read with a filter finds the live matches through the index, each replaced by its
// state at the pin, then the changed documents whose state at the pin matches: one that matched
// then but not now, one deleted since, and none of those inserted or changed into a match later.
TEST(PipelineRun, FindMatchingSeesMatchesAsOfThePin) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->create_index("c", "k"));
    for (const char* d : {R"({"k":1,"v":"moved"})", R"({"k":1,"v":"deleted"})", R"({"k":1,"v":"kept"})",
                          R"({"k":2,"v":"joins later"})"})
        ASSERT_TRUE(e->insert_one("c", J(d)));
    auto& reg = *e->snapshot_versions();
    uint64_t s = snapshot::pin_read_snapshot(reg);
    ASSERT_TRUE(e->update("c", J(R"({"v":"moved"})"), J(R"({"$set":{"k":3}})"), false, false, std::nullopt));
    ASSERT_TRUE(e->update("c", J(R"({"v":"joins later"})"), J(R"({"$set":{"k":1}})"), false, false, std::nullopt));
    ASSERT_TRUE(e->delete_matching("c", J(R"({"v":"deleted"})"), std::nullopt));
    ASSERT_TRUE(e->insert_one("c", J(R"({"k":1,"v":"inserted"})")));
    auto found = e->find_matching(s, "c", J(R"({"k":1})"));
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> names;
    for (const auto& d : *found) names.push_back(d.get("v")->as_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"deleted", "kept", "moved"}));
    // The snapshot aggregate's leading $match takes the same road.
    auto counted = snapshot::aggregate_on_snapshot(*e, "c", J(R"([{"$match":{"k":1}},{"$count":"n"}])"), s);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(base::Document(base::Array(*counted)).to_json(), R"([{"n":3}])");
    auto count = e->count_in_snapshot(s, "c", J(R"({"k":1})"));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3u);
    EXPECT_FALSE(e->find_matching(s, "c", J(R"({"k":{"$bad":1}})")));
    EXPECT_FALSE(e->count_in_snapshot(s, "c", J(R"({"k":{"$bad":1}})")));
    snapshot::release_read_snapshot(reg, s);
}

// $sort followed by $limit selects the first k of the stable order without sorting everything:
// the same documents, in the same order, as the plain sort and cut, ties included.
TEST(PipelineRun, SortThenLimitEqualsTheStableSortAndCut) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    std::mt19937 rng(8);
    const char* values[] = {"1", "1.0", "2", "null", "\"a\"", "true"};
    for (int i = 0; i < 60; ++i) {
        std::string d = "{\"i\":" + std::to_string(i);
        if (rng() % 5) d += std::string(",\"a\":") + values[rng() % std::size(values)];
        d += ",\"b\":" + std::to_string(rng() % 3) + "}";
        ASSERT_TRUE(e->insert_one("t", J(d)));
    }
    auto all = e->aggregate("t", J("[]"));
    ASSERT_TRUE(all);
    for (const char* sort : {R"({"a":1})", R"({"a":-1})", R"({"b":1,"a":-1})"}) {
        for (int k : {1, 7, 59, 60, 61}) {
            std::string p = std::string(R"([{"$sort":)") + sort + R"(},{"$limit":)" + std::to_string(k) + "}]";
            auto stages = pipeline::parse_pipeline(J(p));
            ASSERT_TRUE(stages);
            auto plain = pipeline::run_stages(*stages, 0, *all, pipeline::PipelineContext{e.get(), nullptr, std::nullopt});
            ASSERT_TRUE(plain);
            EXPECT_EQ(agg(*e, "t", p.c_str()), base::Document(base::Array(plain->begin(), plain->end())).to_json()) << p;
        }
    }
}

// $lookup reads the foreign collection through its query, in one pass when most of it is wanted,
// or as of a pinned snapshot; all three give the same joins (1 meets 1.0, arrays join by their
// whole value, paths go through objects, and a missing local field joins the foreign documents
// whose field is null or missing).
TEST(PipelineRun, LookupGivesTheSameJoinsOnEveryRead) {
    auto e = open_engine();
    ASSERT_TRUE(e);
    for (const char* d : {R"({"i":1,"k":1})", R"({"i":2,"k":null})", R"({"i":3})", R"({"i":4,"k":[1,2]})",
                          R"({"i":5,"k":"s"})", R"({"i":6,"k":{"x":1}})"})
        ASSERT_TRUE(e->insert_one("loc", J(d)));
    for (const char* d : {R"({"p":{"q":1.0},"f":"one"})", R"({"p":{"q":null},"f":"null"})", R"({"p":{},"f":"missing"})",
                          R"({"p":{"q":[1,2]},"f":"arr"})", R"({"p":[{"q":"s"}],"f":"through array"})",
                          R"({"p":{"q":{"x":1}},"f":"obj"})", R"({"f":"no p"})"})
        ASSERT_TRUE(e->insert_one("for", J(d)));
    // "i: f f ..." per output document, the joined documents named by their "f".
    auto joins = [](const std::expected<std::vector<base::Document>, EngineError>& r) {
        if (!r) return "ERR:" + r.error().message();
        std::string out;
        for (const auto& d : *r) {
            out += d.get("i")->to_json() + ":";
            for (const auto& j : d.get("j")->as_array()) out += " " + j.get("f")->as_string();
            out += "\n";
        }
        return out;
    };
    auto pipeline = [](const char* head) {
        return J(std::string("[") + head + R"({"$lookup":{"from":"for","localField":"k","foreignField":"p.q","as":"j"}}])");
    };
    auto live = [&](const char* head = "") { return joins(e->aggregate("loc", pipeline(head))); };
    auto pinned = [&] {
        auto& reg = *e->snapshot_versions();
        const uint64_t seq = snapshot::pin_read_snapshot(reg);
        auto r = snapshot::aggregate_on_snapshot(*e, "loc", pipeline(""), seq);
        snapshot::release_read_snapshot(reg, seq);
        return joins(r);
    };
    const std::string nulls = " null missing through array no p\n";
    const std::string want = "1: one\n2:" + nulls + "3:" + nulls + "4: arr\n5:\n6: obj\n";
    EXPECT_EQ(live(), want);
    EXPECT_EQ(pinned(), want);
    // A missing local field alone joins the same documents; without a null among the local
    // values, documents without the field join nothing.
    EXPECT_EQ(live(R"({"$match":{"i":3}},)"), "3:" + nulls);
    EXPECT_EQ(live(R"({"$match":{"i":1}},)"), "1: one\n");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(e->insert_one("for", J(R"({"p":{"q":"filler"}})")));
    EXPECT_EQ(live(), want);
    EXPECT_EQ(pinned(), want);
}
