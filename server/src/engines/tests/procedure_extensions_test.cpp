// The extension methods procedures reach through db.*: the argument rule, the recommendation
// operations bound to one database, vector search through the document-engine hook.
#include "server/src/engines/procedure_extensions.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/engines/rec_stores.h"
#include "doc/engine/engine.h"
#include "doc/index/vector.h"

namespace tavri::server {
namespace {

namespace fs = std::filesystem;

// A parse failure is recorded without ending the test, which then goes on with a default document.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d) << text;
    return d ? *d : base::Document();
}

// Gives each test its own temporary data folder with a database folder "shop" in it. The
// document-engine hook and the recommendation stores outlive a single test, so both are cleared
// before and after each one.
class Extensions : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/server_ext_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::create_directories(root_ + "/shop");
        ::setenv("TAVRI_REC", "1", 1);
        ::setenv("TAVRI_DATA", root_.c_str(), 1);
        ::unsetenv("TAVRI_REC_DATA");
        ::setenv("TAVRI_REC_CHECKPOINT_BYTES", "0", 1);
        rec_bridge::testing::reset();
        doc_engine_hook() = nullptr;
    }
    void TearDown() override {
        doc_engine_hook() = nullptr;
        rec_bridge::testing::reset();
        fs::remove_all(root_);
    }
    // Folds both outcomes into one string, so a test compares the result and its kind at once.
    // Each call builds a new ServerExtensions, so what one call leaves for the next lies outside
    // that object.
    std::string call(std::string_view method, std::string_view args, const std::string& db = "shop") {
        ServerExtensions ext(db);
        auto r = ext.call(method, J(args));
        return r ? "ok: " + base::to_json(*r) : "error: " + r.error();
    }
    std::string root_;
};

TEST_F(Extensions, ArgumentRuleAndUnknownMethods) {
    const char* kRule = "error: db.rec_stats takes exactly one dict argument mirroring the wire request";
    EXPECT_EQ(call("rec_stats", "[]"), kRule);
    EXPECT_EQ(call("rec_stats", "[[]]"), kRule);
    EXPECT_EQ(call("rec_stats", "[{},{}]"), kRule);
    EXPECT_EQ(call("foo", "[{}]"), "error: unknown extension method: db.foo");
    // SetUp left the hook null, and that is reported ahead of the missing 'collection'.
    EXPECT_EQ(call("vector_search", "[{}]"), "error: vector_search is unavailable: document engine not wired");
}

TEST_F(Extensions, RecommendationOperationsWriteWithoutTheReadOnlyRefusals) {
    EXPECT_EQ(call("rec_track", R"([{"model":"m","basket_id":1,"items":["a","b"],"ts":1000}])"),
              R"(ok: {"counted":true})");
    // One tracked basket holds a and b together, so under count scoring b is related to a with a
    // score of 1.0.
    EXPECT_EQ(call("rec_related", R"([{"model":"m","item":"a","ts":1000,"scoring":"count"}])"),
              R"(ok: {"recommendations":[{"item":"b","score":1.0}]})");
    EXPECT_EQ(call("rec_checkpoint", R"([{"ts":1000}])"), R"(ok: {"ok":true})");
    EXPECT_TRUE(fs::exists(root_ + "/shop/rec/snap.1.rec"));
    EXPECT_TRUE(call("rec_stats", "[{}]").starts_with("ok: {")) << call("rec_stats", "[{}]");
    // The expected text is fetched from the bridge itself, so this checks that the error passes
    // through unchanged, whatever its wording.
    auto bridge = rec_bridge::handle_command("delete", J("{}"), false, "shop");
    ASSERT_FALSE(bridge);
    EXPECT_EQ(call("rec_delete", "[{}]"), "error: " + bridge.error());
}

TEST_F(Extensions, VectorSearchThroughTheHook) {
    auto engine = Engine::open_in_memory();
    ASSERT_TRUE(engine);
    std::shared_ptr<Engine> e = *engine;
    ASSERT_TRUE(e->create_vector_index("v", "emb", 2, VectorMetric::Euclidean));
    ASSERT_TRUE(e->insert_one("v", J(R"({"emb":[0,0],"n":1})")));
    ASSERT_TRUE(e->insert_one("v", J(R"({"emb":[5,5],"n":2})")));
    // The lambda holds its own shared_ptr, which keeps the engine alive until TearDown clears the
    // hook. Null for other names is what yields "database not found".
    doc_engine_hook() = [e](const std::string& db) { return db == "shop" ? e : nullptr; };

    EXPECT_EQ(call("vector_search", "[{}]", "gone"), "error: database not found: gone");
    EXPECT_EQ(call("vector_search", R"([{"field":"emb"}])"), "error: missing 'collection'");
    EXPECT_EQ(call("vector_search", R"([{"collection":"v"}])"), "error: missing 'field'");
    EXPECT_EQ(call("vector_search", R"([{"collection":"v","field":"emb","vector":1}])"), "error: missing 'vector'");
    EXPECT_EQ(call("vector_search", R"([{"collection":"v","field":"emb","vector":[1,"x"]}])"),
              "error: vector must be numbers");
    // The query lies 0.1 from [0,0] and about 7.0 from [5,5], so n 1 is the nearer, and the one
    // kept with limit 1.
    auto hits = call("vector_search", R"([{"collection":"v","field":"emb","vector":[0.1,0],"limit":-1}])");
    ASSERT_TRUE(hits.starts_with("ok: [")) << hits;
    EXPECT_NE(hits.find("\"n\":1"), std::string::npos);
    EXPECT_NE(hits.find("\"n\":2"), std::string::npos);  // limit -1 searches with 10
    auto one = call("vector_search", R"([{"collection":"v","field":"emb","vector":[0.1,0],"limit":1}])");
    EXPECT_EQ(one.find("\"n\":2"), std::string::npos) << one;
    EXPECT_TRUE(call("vector_search", R"([{"collection":"v","field":"other","vector":[0,0]}])").starts_with("error: "));
}

}  // namespace
}  // namespace tavri::server
