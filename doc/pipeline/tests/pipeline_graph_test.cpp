/*
 * Checks $graphLookup and $shortestPath, which walk a collection through a read callback instead
 * of touching storage. Small graphs go through FakeSource, which answers each read by filtering
 * its documents and records the filter, so the tests can pin both the results and the number and
 * shape of the queries. The tests of the caps and of a wide frontier build large graphs; those for
 * $shortestPath answer reads by position, to keep each read cheap.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_graph.h"
#include "doc/pipeline/pipeline_ops.h"

namespace {

using namespace tavri::pipeline;

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// An in-memory collection read the way the engine reads one: the filter over its documents, in
// stored order. Counts the reads and remembers the filters.
struct FakeSource {
    DocList docs;
    std::vector<std::string> filters;
    // The callback holds a pointer to this FakeSource, so the source must outlive it. It ignores
    // the collection name and serves the same documents for every from.
    StageRead reader() {
        return [this](const std::string&, const base::Document& filter) {
            // Recorded before matching, so filters holds one entry per read in call order,
            // including reads that find nothing. Nothing resets it between runs; a test that
            // counts again clears it first.
            filters.push_back(filter.to_json());
            return stage_match(docs, filter);
        };
    }
};

// Any stage that does not parse as $graphLookup is run as $shortestPath, so these two are the only
// ones to pass in.
std::string run(std::string_view stage, std::string_view input, FakeSource& src) {
    auto p = parse_pipeline(J(std::string("[") + std::string(stage) + "]"));
    if (!p) return "ERR:" + p.error().message();
    const auto& st = p->front();
    auto r = st.is<GraphLookupStage>() ? stage_graph_lookup(J(input).as_array(), st.as<GraphLookupStage>(), src.reader())
                                       : stage_shortest_path(J(input).as_array(), st.as<ShortestPathStage>(), src.reader());
    if (!r) return "ERR:" + r.error().message();
    return base::Document(base::Array(*r)).to_json();
}

// The levels searched are a, then b, then c, d and null. Document 5 is found through the null in
// b's list, because its n is null, and leads on to z; that fourth read matches nothing and ends
// the walk. c points back to a, which is already in the result and is not added again.
TEST(GraphLookup, WalksLevelsBreadthFirstOnceEach) {
    // a -> b -> c -> a (cycle), b -> d; 1 and 1.0 are one value.
    FakeSource g{J(R"([{"_id":1,"n":"a","to":["b"]},{"_id":2,"n":"b","to":["c","d",null]},{"_id":3,"n":"c","to":"a"},
                       {"_id":4,"n":"d"},{"_id":5,"n":null,"to":"z"}])").as_array(), {}};
    EXPECT_EQ(run(R"({"$graphLookup":{"from":"g","startWith":"$s","connectFromField":"to","connectToField":"n","as":"r",
                     "depthField":"depth"}})", R"([{"s":["a","a"],"k":1}])", g),
              R"([{"s":["a","a"],"k":1,"r":[{"_id":1,"n":"a","to":["b"],"depth":0},{"_id":2,"n":"b","to":["c","d",null],"depth":1},)"
              R"({"_id":3,"n":"c","to":"a","depth":2},{"_id":4,"n":"d","depth":2},{"_id":5,"n":null,"to":"z","depth":2}]}])");
    // One query per level, the duplicates of startWith kept in the first.
    ASSERT_EQ(g.filters.size(), 4u);
    EXPECT_EQ(g.filters[0], R"({"n":{"$in":["a","a"]}})");
    // Values keep the order in which the level before produced them, and a null inside a list is
    // searched like any other value.
    EXPECT_EQ(g.filters[2], R"({"n":{"$in":["c","d",null]}})");

    // maxDepth 0 allows the first level alone, so b is not followed. The existing r is replaced
    // where it stands, ahead of x, and the input 7, which is not an object, passes through
    // unchanged.
    g.filters.clear();
    EXPECT_EQ(run(R"({"$graphLookup":{"from":"g","startWith":"a","connectFromField":"to","connectToField":"n","as":"r",
                     "maxDepth":0,"restrictSearchWithMatch":{"_id":{"$gt":0}}}})", R"([{"r":1,"x":2},7])", g),
              R"([{"r":[{"_id":1,"n":"a","to":["b"]}],"x":2},7])");
    // The restriction is joined to the level's own condition, so it limits which documents the
    // walk can reach, not just which ones are shown.
    EXPECT_EQ(g.filters[0], R"({"$and":[{"n":{"$in":["a"]}},{"_id":{"$gt":0}}]})");
    // A null start runs no query.
    g.filters.clear();
    EXPECT_EQ(run(R"({"$graphLookup":{"from":"g","startWith":"$missing","connectFromField":"to","connectToField":"n","as":"r"}})",
                  R"([{}])", g),
              R"([{"r":[]}])");
    EXPECT_TRUE(g.filters.empty());
}

// Document 1 leads to 1.0 and 2. 1.0 equals the 1 already searched, so the second read asks for 2,
// and document 2 leads back to 1. No third read follows.
TEST(GraphLookup, NumbersOfOneValueAreSearchedOnce) {
    FakeSource g{J(R"([{"_id":1,"n":1,"to":[1.0,2]},{"_id":2,"n":2,"to":1}])").as_array(), {}};
    EXPECT_EQ(run(R"({"$graphLookup":{"from":"g","startWith":1,"connectFromField":"to","connectToField":"n","as":"r"}})",
                  R"([{}])", g),
              R"([{"r":[{"_id":1,"n":1,"to":[1.0,2]},{"_id":2,"n":2,"to":1}]}])");
    EXPECT_EQ(g.filters.size(), 2u);
}

// Every document has k 0, so the first read finds them all, and the field "none" exists in no
// document, so the walk ends there. Exactly the cap is accepted; one document more turns the whole
// stage into an error, with no truncated array.
TEST(GraphLookup, CapIsExactAndLeavesNoOutput) {
    const std::string stage =
        R"({"$graphLookup":{"from":"g","startWith":0,"connectFromField":"none","connectToField":"k","as":"r"}})";
    FakeSource g;
    for (size_t i = 0; i < kGraphLookupMaxDocs; ++i) {
        base::Object o;
        o.push_back_unchecked("_id", base::Document::integer(static_cast<int64_t>(i)));
        o.push_back_unchecked("k", base::Document::integer(0));
        g.docs.emplace_back(std::move(o));
    }
    auto p = parse_pipeline(J("[" + stage + "]"));
    ASSERT_TRUE(p);
    auto ok = stage_graph_lookup(J("[{}]").as_array(), p->front().as<GraphLookupStage>(), g.reader());
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].get("r")->as_array().size(), kGraphLookupMaxDocs);
    g.docs.push_back(J(R"({"_id":-1,"k":0})"));
    auto over = stage_graph_lookup(J("[{}]").as_array(), p->front().as<GraphLookupStage>(), g.reader());
    ASSERT_FALSE(over);
    // The message contains two runs of 26 spaces, and the comparison is exact, so they are part of
    // the expected text.
    const std::string gap(26, ' ');
    EXPECT_EQ(over.error().message(), "invalid pipeline: $graphLookup found more than 100000 documents for one input" + gap +
                                          "document — narrow the traversal with maxDepth or" + gap +
                                          "restrictSearchWithMatch");
}

// maxDepth 2.0 is refused although its value is whole: the number must be written as an integer.
TEST(GraphLookup, ParseRules) {
    FakeSource g;
    EXPECT_EQ(run(R"({"$graphLookup":{"from":"g","startWith":1,"connectFromField":"a","connectToField":"b","as":"r","maxDepth":2.0}})",
                  "[]", g),
              "ERR:invalid pipeline: $graphLookup maxDepth must be a non-negative integer");
    // A numeric depthField is ignored.
    g.docs = J(R"([{"_id":1,"b":1}])").as_array();
    EXPECT_EQ(run(R"({"$graphLookup":{"from":"g","startWith":1,"connectFromField":"a","connectToField":"b","as":"r",
                     "depthField":3}})", "[{}]", g),
              R"([{"r":[{"_id":1,"b":1}]}])");
}

// Two routes lead from a to d, a-b-d at 1 + 5 and a-c-d at 2 + 4, and both cost 6. The edge to e
// is free. The negative edge x-y is cut off from the rest, so a search from a never meets it.
const char* kEdges = R"([{"_id":1,"f":"a","t":"b","w":1},{"_id":2,"f":"b","t":"d","w":5},{"_id":3,"f":"a","t":"c","w":2},
                         {"_id":4,"f":"c","t":"d","w":4},{"_id":5,"f":"d","t":"e","w":0},{"_id":6,"f":"x","t":"y","w":-1}])";

// a settles at 0 and puts b at 1 and c at 2. b settles first and puts d at 6; c then offers 6 as
// well, which is not less, so the path through b stays. e follows at 6 + 0. The path lists the
// edge documents from source to target, and the cost is a double.
TEST(ShortestPath, CheapestPathWithCost) {
    FakeSource e{J(kEdges).as_array(), {}};
    const char* stage = R"({"$shortestPath":{"from":"e","source":"$s","target":"$t","edgeFrom":"f","edgeTo":"t",
                           "weight":"w","as":"p","costField":"c"}})";
    // a-b-d and a-c-d both cost 6: the predecessor first relaxed at that cost stays.
    EXPECT_EQ(run(stage, R"([{"s":"a","t":"e"}])", e),
              R"([{"s":"a","t":"e","p":[{"_id":1,"f":"a","t":"b","w":1},{"_id":2,"f":"b","t":"d","w":5},)"
              R"({"_id":5,"f":"d","t":"e","w":0}],"c":6.0}])");
    e.filters.clear();
    // An empty path has two meanings that the cost tells apart: 0.0 when source and target are the
    // same, null when the source is null or the target cannot be reached. An input that is not an
    // object passes through.
    EXPECT_EQ(run(stage, R"([{"s":"a","t":"a"},{"s":null,"t":"a"},{"s":"e","t":"a"},"raw"])", e),
              R"([{"s":"a","t":"a","p":[],"c":0.0},{"s":null,"t":"a","p":[],"c":null},{"s":"e","t":"a","p":[],"c":null},"raw"])");
    EXPECT_EQ(e.filters.size(), 1u);  // only the search from e reads edges
}

// Without a weight each edge costs 1, so e-d-b-a costs 3.0. Edges walked backwards appear in the
// path as stored, with f and t not swapped.
TEST(ShortestPath, UnweightedUndirectedAndMaxCost) {
    FakeSource e{J(kEdges).as_array(), {}};
    EXPECT_EQ(run(R"({"$shortestPath":{"from":"e","source":"e","target":"a","edgeFrom":"f","edgeTo":"t","undirected":true,
                     "as":"p","costField":"c"}})", R"([{}])", e),
              R"([{"p":[{"_id":5,"f":"d","t":"e","w":0},{"_id":2,"f":"b","t":"d","w":5},{"_id":1,"f":"a","t":"b","w":1}],"c":3.0}])");
    // An undirected search reads each batch twice, first by edgeFrom and then by edgeTo.
    EXPECT_EQ(e.filters[0], R"({"f":{"$in":["e"]}})");
    EXPECT_EQ(e.filters[1], R"({"t":{"$in":["e"]}})");
    // undirected as a string is false; maxCost below the only path's cost finds nothing.
    EXPECT_EQ(run(R"({"$shortestPath":{"from":"e","source":"e","target":"a","edgeFrom":"f","edgeTo":"t","undirected":"yes",
                     "as":"p","costField":"c"}})", R"([{}])", e),
              R"([{"p":[],"c":null}])");
    // With as and costField both "p", the cost is written after the path and replaces it, which
    // leaves just the cost to compare. The cheapest path costs 6, so a limit of 5 finds nothing.
    EXPECT_EQ(run(R"({"$shortestPath":{"from":"e","source":"a","target":"e","edgeFrom":"f","edgeTo":"t","weight":"w",
                     "maxCost":5,"as":"p","costField":"p"}})", R"([{}])", e),
              R"([{"p":null}])");
    // maxCost is inclusive: a path that costs exactly 6 is accepted.
    EXPECT_EQ(run(R"({"$shortestPath":{"from":"e","source":"a","target":"e","edgeFrom":"f","edgeTo":"t","weight":"w",
                     "maxCost":6,"as":"p","costField":"p"}})", R"([{}])", e),
              R"([{"p":6.0}])");
}

// The target zz does not exist, so each search loads every edge it can reach. From a that excludes
// the negative edge, and the zero weight of edge 5 is allowed. From x the negative edge is loaded
// and the stage fails.
TEST(ShortestPath, WeightRefusalsOnlyForLoadedEdges) {
    FakeSource e{J(kEdges).as_array(), {}};
    const char* stage = R"({"$shortestPath":{"from":"e","source":"$s","target":"zz","edgeFrom":"f","edgeTo":"t",
                           "weight":"w","as":"p"}})";
    EXPECT_EQ(run(stage, R"([{"s":"a"}])", e), R"([{"s":"a","p":[]}])");
    EXPECT_EQ(run(stage, R"([{"s":"x"}])", e),
              "ERR:invalid pipeline: $shortestPath: negative or non-finite weight -1 — Dijkstra requires non-negative weights");
    // A numeric string is not converted to a number; the message quotes the whole edge so that it
    // can be found.
    FakeSource s{J(R"([{"f":"a","t":"b","w":"7"}])").as_array(), {}};
    EXPECT_EQ(run(stage, R"([{"s":"a"}])", s),
              R"(ERR:invalid pipeline: $shortestPath: edge has no numeric 'w' weight: {"f":"a","t":"b","w":"7"})");
}

TEST(ShortestPath, SettledCapIsExact) {
    // A chain 0 -> 1 -> 2 ...: reaching node k settles exactly k nodes. The reads are served
    // by position, as an index on "f" would serve them.
    DocList edges;
    // Edge v sits at position v, which the reader below relies on. The chain runs past the cap, so
    // the refusal comes from the cap and not from running out of edges.
    for (int64_t v = 0; v <= static_cast<int64_t>(kShortestPathMaxSettled) + 1; ++v) {
        base::Object o;
        o.push_back_unchecked("f", base::Document::integer(v));
        o.push_back_unchecked("t", base::Document::integer(v + 1));
        edges.emplace_back(std::move(o));
    }
    // Taking the first member's $in works because this stage sets no restrictSearchWithMatch,
    // which could wrap the condition in an $and. Filtering the whole list on each read would take
    // quadratic time on a chain that moves one node at a time.
    StageRead indexed = [&](const std::string&, const base::Document& filter) -> std::expected<DocList, tavri::EngineError> {
        DocList out;
        for (const auto& v : filter.as_object().members().front().second.get("$in")->as_array())
            if (auto k = v.as_i64(); k && *k >= 0 && static_cast<size_t>(*k) < edges.size())
                out.push_back(edges[static_cast<size_t>(*k)]);
        return out;
    };
    auto p = parse_pipeline(J(R"([{"$shortestPath":{"from":"e","source":0,"target":"$t","edgeFrom":"f","edgeTo":"t","as":"p","costField":"c"}}])"));
    ASSERT_TRUE(p);
    // st refers into p, so p must stay alive for both searches.
    const auto& st = p->front().as<ShortestPathStage>();
    auto at_cap = stage_shortest_path(J(R"([{"t":500000}])").as_array(), st, indexed);
    ASSERT_TRUE(at_cap) << at_cap.error().message();
    EXPECT_EQ((*at_cap)[0].get("c")->to_json(), "500000.0");
    auto over = stage_shortest_path(J(R"([{"t":500001}])").as_array(), st, indexed);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "invalid pipeline: $shortestPath settled more than 500000 nodes — bound the search with maxCost or restrictSearchWithMatch");
}

// A hub with 200,000 leaves puts them all in the queue at once. Each batch after the first
// fills with 64 leaves not yet loaded; the walk must step over the loaded ones it has seen
// instead of rescanning them, or the search runs in time quadratic in the frontier.
TEST(ShortestPath, WideFrontierLoadsFullBatchesInLinearTime) {
    constexpr int64_t kLeaves = 200000;
    // Indexed by source node. Only the hub at 0 gets edges; each leaf keeps an empty list, so
    // loading it adds nothing to the queue.
    std::vector<DocList> out_edges(kLeaves + 1);
    for (int64_t v = 1; v <= kLeaves; ++v) {
        base::Object o;
        o.push_back_unchecked("f", base::Document::integer(0));
        o.push_back_unchecked("t", base::Document::integer(v));
        out_edges[0].emplace_back(std::move(o));
    }
    size_t reads = 0;
    std::vector<size_t> batch_sizes;
    // Counts the reads and notes how many nodes each one asks for, which is what shows whether
    // batches are filled.
    StageRead indexed = [&](const std::string&, const base::Document& filter) -> std::expected<DocList, tavri::EngineError> {
        ++reads;
        DocList out;
        const auto& in = filter.as_object().members().front().second.get("$in")->as_array();
        batch_sizes.push_back(in.size());
        for (const auto& v : in)
            if (auto k = v.as_i64(); k && *k >= 0 && *k <= kLeaves)
                for (const auto& e : out_edges[static_cast<size_t>(*k)]) out.push_back(e);
        return out;
    };
    auto p = parse_pipeline(J(R"([{"$shortestPath":{"from":"e","source":0,"target":"$t","edgeFrom":"f","edgeTo":"t","as":"p","costField":"c"}}])"));
    ASSERT_TRUE(p);
    const auto& st = p->front().as<ShortestPathStage>();
    // The search runs on this thread: its CPU time, unlike the wall clock, does not grow while a
    // busy machine keeps the thread waiting.
    const auto thread_cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto started = thread_cpu();
    // An unreachable target: every leaf is settled and loaded.
    auto r = stage_shortest_path(J(R"([{"t":-1}])").as_array(), st, indexed);
    const auto took = thread_cpu() - started;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0].to_json(), R"({"t":-1,"p":[],"c":null})");
    // The first read loads the hub alone. The 200000 leaves then need 200000 / 64 = 3125 batches,
    // 3126 reads in all; adding 63 rounds up, should kLeaves stop being a multiple of 64.
    EXPECT_EQ(reads, 1u + (kLeaves + 63) / 64);
    // The first batch holds only the hub and the last may be short, so both are skipped. The
    // assertion stops at the first short batch instead of reporting thousands.
    for (size_t i = 1; i + 1 < batch_sizes.size(); ++i) ASSERT_EQ(batch_sizes[i], 64u) << "batch " << i;
    // A rescanning walk takes minutes here under the sanitizers; the linear one a few seconds.
    EXPECT_LT(took, std::chrono::seconds(40));
    // A leaf one edge from the hub.
    auto last = stage_shortest_path(J(R"([{"t":1}])").as_array(), st, indexed);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[0].get("c")->to_json(), "1.0");
}

}  // namespace
