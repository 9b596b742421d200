#include "server/src/tavmem/mirror.h"

#include <gtest/gtest.h>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/connection.h"
#include "src/collection/btree_collection.h"
#include "src/engine/engine.h"

namespace tavri::tavmem {
namespace {

using resp::RespValue;

RespValue run(Keyspace& ks, std::initializer_list<std::string_view> words) {
    std::vector<RespValue> v;
    for (auto w : words) v.push_back(RespValue::bulk(w));
    return execute_command(ks, v);
}

std::vector<base::Document> docs(Engine& e, std::string_view coll) {
    auto d = e.find_json(coll, base::Document::object(), btree_collection::FindOptions{});
    return d ? *d : std::vector<base::Document>{};
}

class Mirror : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e.has_value());
        engine = *e;
        ks = load_from_collections(engine);
    }
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Keyspace> ks;
};

TEST_F(Mirror, EveryChangeIsMirroredOneDocumentPerKey) {
    run(*ks, {"SET", "k", "v", "EX", "100"});
    auto kv = docs(*engine, "_kv");
    ASSERT_EQ(kv.size(), 1u);
    EXPECT_EQ(kv[0].get("_value")->as_string(), "v");
    EXPECT_TRUE(kv[0].get("_exp"));
    run(*ks, {"SET", "k", "w"});
    kv = docs(*engine, "_kv");
    ASSERT_EQ(kv.size(), 1u);
    EXPECT_FALSE(kv[0].get("_exp"));
    // Changes the writers used to leave unmirrored: pops, LSET, counters with a deadline.
    run(*ks, {"RPUSH", "l", "a", "b"});
    run(*ks, {"LSET", "l", "0", "z"});
    auto ld = docs(*engine, "_list");
    ASSERT_EQ(ld.size(), 1u);
    EXPECT_EQ(ld[0].get("_items")->as_array()[0].as_string(), "z");
    run(*ks, {"BLPOP", "l", "1"});
    run(*ks, {"RPOP", "l"});
    EXPECT_TRUE(docs(*engine, "_list").empty());
    run(*ks, {"SET", "n", "1", "EX", "100"});
    run(*ks, {"INCR", "n"});
    for (const auto& d : docs(*engine, "_kv"))
        if (d.get("_key")->as_string() == "n") {
            EXPECT_TRUE(d.get("_exp")) << "a counter keeps its deadline";
        }
    run(*ks, {"DEL", "k", "n"});
    EXPECT_TRUE(docs(*engine, "_kv").empty());
}

TEST_F(Mirror, RestartKeepsUnderscoreFieldsInfiniteScoresAndBytes) {
    run(*ks, {"HSET", "h", "_key", "x", "_f", "1", "g", "2"});
    run(*ks, {"ZADD", "z", "inf", "top", "-inf", "bottom", "1.5", "mid"});
    std::vector<RespValue> bin{RespValue::bulk("SADD"), RespValue::bulk("s"), RespValue::bulk(std::string("\xFF\x01", 2))};
    execute_command(*ks, bin);
    auto hd = docs(*engine, "_hash");
    ASSERT_EQ(hd.size(), 1u);
    EXPECT_EQ(hd[0].get("_key")->as_string(), "h");  // a field named _key never replaces the key
    auto back = load_from_collections(engine);
    EXPECT_EQ(run(*back, {"HGET", "h", "_key"}), RespValue::bulk("x"));
    EXPECT_EQ(run(*back, {"HGET", "h", "_f"}), RespValue::bulk("1"));
    EXPECT_EQ(run(*back, {"ZSCORE", "z", "top"}), RespValue::bulk("inf"));
    EXPECT_EQ(run(*back, {"ZSCORE", "z", "bottom"}), RespValue::bulk("-inf"));
    EXPECT_EQ(run(*back, {"SISMEMBER", "s", std::string_view("\xFF\x01", 2)}), RespValue::integer_value(1));
}

TEST_F(Mirror, ExpiryThreadDeletionsAreMirrored) {
    run(*ks, {"SET", "gone", "v"});
    ks->set_expiry("gone", Clock::now());
    expiry_pass(*ks);
    EXPECT_TRUE(docs(*engine, "_kv").empty());
    run(*ks, {"SET", "a", "1"});
    run(*ks, {"FLUSHALL"});
    EXPECT_TRUE(docs(*engine, "_kv").empty());
    EXPECT_EQ(mirror_failures(), 0u);
}

}  // namespace
}  // namespace tavri::tavmem
