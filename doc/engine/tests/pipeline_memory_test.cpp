// One aggregation request's working memory is bounded: a stage whose holder passes the bound
// fails the request with the bound's message, the memory comes back, and the next request runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "base/json.h"
#include "doc/engine/engine.h"
#include "doc/pipeline/pipeline_memory.h"
#include "doc/tests/support/engine_fixture.h"

namespace {

using namespace tavri;
using tavri::testing::J;

// Resident bytes of this process.
uint64_t resident_bytes() {
    std::ifstream f("/proc/self/statm");
    uint64_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct BoundGuard {
    explicit BoundGuard(uint64_t bytes) { pipeline::set_pipeline_memory_limit(bytes); }
    ~BoundGuard() { pipeline::set_pipeline_memory_limit(0); }
};

// 2,000 documents sharing one join key: a $lookup of the collection on itself joins every
// document to every other, 4 million copies (about 1.5 GB) without a bound.
std::shared_ptr<Engine> joined_to_itself() {
    auto e = tavri::testing::memory_engine();
    std::string docs = "[";
    for (int i = 0; i < 2000; ++i)
        docs += (i ? "," : "") + std::string("{\"k\":1,\"n\":") + std::to_string(i) + ",\"pad\":\"" +
                std::string(200, 'x') + "\"}";
    docs += "]";
    EXPECT_TRUE(e->insert_many("c", J(docs).as_array()).has_value());
    return e;
}

const char* const kBound = "pipeline needs more than 4 MiB of working memory (TAVRI_PIPELINE_MEMORY_MB)";

TEST(PipelineMemory, SelfLookupIsRefusedAndTheMemoryComesBack) {
    auto e = joined_to_itself();
    BoundGuard bound(4u << 20);
    const uint64_t before = resident_bytes();
    auto r = e->aggregate("c", J(R"([{"$lookup":{"from":"c","localField":"k","foreignField":"k","as":"j"}}])"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(kBound), std::string::npos) << r.error().message();
    // Refused at the bound, long before the join's gigabytes.
    EXPECT_LT(resident_bytes(), before + (64u << 20));
    // The next request runs: a join that fits.
    auto small = e->aggregate(
        "c", J(R"([{"$match":{"n":{"$lt":3}}},{"$lookup":{"from":"c","localField":"n","foreignField":"n","as":"j"}}])"));
    ASSERT_TRUE(small.has_value()) << small.error().message();
    EXPECT_EQ(small->size(), 3u);
}

// Each charged stage refuses once what it holds passes the bound, and answers under it.
TEST(PipelineMemory, EveryHoldingStageIsCharged) {
    auto e = joined_to_itself();
    const char* const pipelines[] = {
        R"([{"$sort":{"n":-1}}])",
        R"([{"$group":{"_id":"$n","pad":{"$first":"$pad"}}}])",
        R"([{"$match":{"k":1}},{"$group":{"_id":"$n","pad":{"$first":"$pad"}}}])",
        R"([{"$facet":{"all":[{"$match":{}}]}}])",
        R"([{"$graphLookup":{"from":"c","startWith":"$k","connectFromField":"k","connectToField":"k","as":"g"}}])",
        R"([{"$setWindowFields":{"sortBy":{"n":1},"output":{"s":{"$sum":"$n","window":{"documents":["unbounded","current"]}}}}}])",
    };
    for (const char* p : pipelines) {
        SCOPED_TRACE(p);
        {
            BoundGuard bound(64u << 10);
            auto r = e->aggregate("c", J(p));
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().message().find("of working memory (TAVRI_PIPELINE_MEMORY_MB)"), std::string::npos)
                << r.error().message();
        }
        if (std::string_view(p).find("graphLookup") != std::string_view::npos) continue;  // 2000 x 2000 again
        auto r = e->aggregate("c", J(p));
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
}

}  // namespace
