// The rec command: configuration at first use, one engine per database, request fields and the
// replies and refusals of the five operations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.h"
#include "server/src/engines/rec_stores.h"
#include "server/src/native/commands/rec.h"

namespace tavri::server {
namespace {

namespace fs = std::filesystem;

// Feeds JSON requests to the recommendation bridge and compares each whole reply as one string.
// Every test gets its own temporary data root and sets the environment the bridge reads, so the
// order of calls matters: a changed TAVRI_REC needs a reset, while a changed bucket size takes
// effect once the engine is evicted and opened again. Engines are kept per database between
// commands, which lets one test track, query and checkpoint against the same state.
base::Document parse(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? std::move(*d) : base::Document();
}

class RecBridge : public ::testing::Test {
  protected:
    // The "shop" directory is what makes a database of that name exist for the bridge.
    void SetUp() override {
        char tmpl[] = "/tmp/rec_bridge_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::create_directories(root_ + "/shop");
        ::setenv("TAVRI_REC", "Yes", 1);
        ::setenv("TAVRI_DATA", root_.c_str(), 1);
        ::unsetenv("TAVRI_REC_DATA");
        ::unsetenv("TAVRI_REC_BUCKET_SECS");
        ::setenv("TAVRI_REC_CHECKPOINT_BYTES", "0", 1);
        // Comes after the environment is set, so that the first command reads these values and not
        // those left by an earlier test.
        rec_bridge::testing::reset();
    }
    // Engines are dropped before their files are deleted. The error_code overload keeps a failed
    // removal from throwing.
    void TearDown() override {
        rec_bridge::testing::reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // "ok: <data json>" or "error: <text>".
    std::string run(const std::string& op, std::string_view request, bool read_only = false,
                    const std::string& db = "") {
        auto r = rec_bridge::handle_command(op, parse(request), read_only, db);
        return r ? "ok: " + base::to_json(*r) : "error: " + r.error();
    }

    std::string root_;
};

TEST_F(RecBridge, TrackAndQueryRoundTrip) {
    EXPECT_EQ(run("track", R"({"model":"m","basket_id":1,"items":["a","b"],"ts":1000})"), R"(ok: {"counted":true})");
    // Repeating the same basket with the same items changes nothing, which is why the score below
    // is 1.0 and not 2.0.
    EXPECT_EQ(run("track", R"({"model":"m","basket_id":1,"items":["a","b"],"ts":1000})"), R"(ok: {"counted":false})");
    EXPECT_EQ(run("related", R"({"model":"m","item":"a","ts":1000,"scoring":"count"})"),
              R"(ok: {"recommendations":[{"item":"b","score":1.0}]})");
    EXPECT_EQ(run("for_basket", R"({"model":"m","items":["a"],"exclude":["b"],"ts":1000,"scoring":"count"})"),
              R"(ok: {"recommendations":[]})");
    EXPECT_EQ(run("checkpoint", R"({"ts":1000})"), R"(ok: {"ok":true})");
    // "", "postgres" and "tavri" share the default directory.
    EXPECT_TRUE(fs::exists(root_ + "/rec/snap.1.rec"));
    // The stats come through another name of the default database and with read_only set.
    // Generation 1 is the checkpoint just written, and the two catalogue items are "a" and "b".
    std::string stats = run("stats", "{}", true, "postgres");
    EXPECT_NE(stats.find(R"("generation":1)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("catalogue_items":2)"), std::string::npos) << stats;
}

TEST_F(RecBridge, RequestErrors) {
    struct Case {
        const char* op;
        const char* request;
        bool read_only;
        const char* want;
    };
    // Out-of-range or misspelled values are refused, but some values of the wrong kind count as
    // absent: a limit of 0 is an error, while limit -1 and scoring 3 fall back to defaults. That
    // last related call also works read-only, and its list is empty because every track before it
    // was refused.
    const Case cases[] = {
        {"track", R"({"model":"m","basket_id":1,"items":["a"]})", true, "error: permission denied: track requires write access"},
        {"checkpoint", "{}", true, "error: permission denied: checkpoint requires write access"},
        {"track", R"({"basket_id":1,"items":["a"]})", false, "error: missing 'model'"},
        {"track", R"({"model":"m","basket_id":-1,"items":["a"]})", false, "error: missing 'basket_id'"},
        {"track", R"({"model":"m","basket_id":"1","items":["a"]})", false, "error: missing 'basket_id'"},
        {"track", R"({"model":"m","basket_id":1,"items":[]})", false, "error: missing 'items'"},
        {"track", R"({"model":"m","basket_id":1,"items":"a"})", false, "error: 'items' must be an array of strings"},
        {"track", R"({"model":"m","basket_id":1,"items":[1]})", false, "error: 'items' must be strings"},
        {"track", R"({"model":"m","basket_id":1,"items":["a"],"ts":99999999999999})", false,
         "error: 'ts' lies more than one bucket in the future"},
        {"for_basket", R"({"model":"m","items":["a"],"exclude":"b"})", false, "error: 'exclude' must be an array of strings"},
        {"for_basket", R"({"model":"m","items":["a"],"exclude":[null]})", false, "error: 'exclude' must be strings"},
        {"related", R"({"model":"m"})", false, "error: missing 'item'"},
        {"related", R"({"model":"m","item":"a","scoring":"LLR"})", false,
         "error: unknown scoring LLR (llr, cosine, jaccard, lift, count)"},
        {"related", R"({"model":"m","item":"a","limit":0})", false, "error: limit must be at least 1"},
        {"related", R"({"model":"m","item":"a","half_life":-1})", false, "error: half_life must be a non-negative number"},
        {"related", R"({"model":"m","item":"a","scoring":3,"limit":-1})", true, R"(ok: {"recommendations":[]})"},
        {"delete", "{}", false, "error: unknown rec op: delete (track, related, for_basket, stats, checkpoint)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.op, c.request, c.read_only), c.want) << c.op << " " << c.request;
    // An unknown op still opened the engine.
    EXPECT_TRUE(fs::exists(root_ + "/rec/wal.0.log"));
}

TEST_F(RecBridge, TimeDefaultsToTheClock) {
    // A string, a fraction and an exponent form are not accepted as integers, so each counts as no
    // "ts" at all and the clock is used. The query leaves "ts" out and uses the clock too.
    for (const char* ts : {R"("5")", "1.5", "1e3"}) {
        std::string req = std::string(R"({"model":"m","basket_id":1,"items":["a","b"],"ts":)") + ts + "}";
        EXPECT_EQ(run("track", req), R"(ok: {"counted":true})");
        EXPECT_EQ(run("related", R"({"model":"m","item":"a","scoring":"count"})"),
                  R"(ok: {"recommendations":[{"item":"b","score":1.0}]})");
        // Each round repeats basket 1, which would answer false for "counted" if the engine or its
        // files survived. Both must go, the engine first.
        rec_bridge::evict("");
        fs::remove_all(root_ + "/rec");
    }
}

TEST_F(RecBridge, DatabasesAndDirectories) {
    EXPECT_EQ(run("stats", "{}", false, "nowhere"), "error: database not found: nowhere");
    // A name that climbs out of the data root gets the same answer as an unknown database, even
    // though a "shop" directory exists inside the root.
    EXPECT_EQ(run("stats", "{}", false, "../shop"), "error: database not found: ../shop");
    EXPECT_EQ(run("track", R"({"model":"m","basket_id":1,"items":["a"],"ts":0})", false, "shop"), R"(ok: {"counted":true})");
    EXPECT_TRUE(fs::exists(root_ + "/shop/rec/wal.0.log"));
    // After a drop the next command opens a fresh engine from the directory.
    fs::remove_all(root_ + "/shop/rec");
    // The same basket is counted again afterwards, which shows that neither the cached engine nor
    // its old state is still in use.
    rec_bridge::evict("shop");
    EXPECT_EQ(run("track", R"({"model":"m","basket_id":1,"items":["a"],"ts":0})", false, "shop"), R"(ok: {"counted":true})");
}

TEST_F(RecBridge, OpenFailureNamesTheMappedDatabaseAndIsRetried) {
    // Leaves a snapshot written with the default bucket of 2592000 seconds, which is 30 days, for
    // the next open to conflict with.
    EXPECT_EQ(run("checkpoint", R"({"ts":0})"), R"(ok: {"ok":true})");
    rec_bridge::evict("tavri");
    ::setenv("TAVRI_REC_BUCKET_SECS", "+60", 1);
    // The request names "postgres" but the error names "tavri", the database it maps to. The
    // leading plus sign in "+60" is accepted and read as 60.
    std::string want = "error: failed to open rec engine for database tavri: bucket_secs mismatch: snapshot has 2592000, "
                       "config wants 60 —" + std::string(30, ' ') + "periods would be silently re-interpreted";
    EXPECT_EQ(run("stats", "{}", false, "postgres"), want);
    // Zero, a negative number and a number with a suffix all fall back to the default, which
    // matches the snapshot, so the open succeeds. It also shows that the earlier failure was not
    // remembered.
    for (const char* v : {"0", "-60", "60s"}) {
        ::setenv("TAVRI_REC_BUCKET_SECS", v, 1);
        EXPECT_TRUE(run("stats", "{}").starts_with("ok: ")) << v;
        rec_bridge::evict("");
    }
}

TEST_F(RecBridge, DisabledUnlessSwitchedOn) {
    // The list type is spelled out because it mixes strings with a null pointer, which stands for
    // an unset variable.
    for (const char* v : std::initializer_list<const char*>{"2", "", nullptr}) {
        if (v) ::setenv("TAVRI_REC", v, 1); else ::unsetenv("TAVRI_REC");
        rec_bridge::testing::reset();
        EXPECT_EQ(run("stats", "{}"), "error: recommendation engine is not enabled (set TAVRI_REC=1)");
    }
    // An "op" that is not a string gets exactly the same reply as a missing one.
    EXPECT_EQ(rec_bridge::handle_request("rec", parse("{}"), false, ""),
              rec_bridge::handle_request("rec", parse(R"({"op":1})"), false, ""));
    EXPECT_NE(rec_bridge::handle_request("rec", parse("{}"), false, "")
                  .find("missing 'op' (track, related, for_basket, stats, checkpoint)"),
              std::string::npos);
    EXPECT_NE(rec_bridge::handle_request("find", parse(R"({"op":"stats"})"), false, "").find("unknown rec command: find"),
              std::string::npos);
}

}  // namespace
}  // namespace tavri::server
