#include "server/src/tavmem/mirror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/connection.h"
#include "server/src/tavmem/session.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/wal.h"

namespace tavri::tavmem {
namespace {

using resp::RespValue;

RespValue run(Keyspace& ks, std::initializer_list<std::string_view> words) {
    std::vector<RespValue> v;
    for (auto w : words) v.push_back(RespValue::bulk(w));
    return execute_command(ks, v);
}

// The collection's documents once this thread's mirror writes are in.
std::vector<base::Document> docs(Engine& e, std::string_view coll) {
    EXPECT_EQ(mirror_commit(), std::nullopt);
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

// The mirror writes with the rights of the connection's role; a key whose time is up is
// removed as the server's own act, even when a read account's request finds it due.
TEST_F(Mirror, WritesCarryTheCallersRoleAndExpiryTheServers) {
    run(*ks, {"SET", "gone", "v", "PX", "1"});
    run(*ks, {"SET", "kept", "v"});
    ASSERT_EQ(docs(*engine, "_kv").size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the 1 ms deadline
    uint64_t failures = mirror_failures();
    set_current_role(server::Role::Read);
    EXPECT_EQ(run(*ks, {"GET", "gone"}).kind, RespValue::Kind::Nil);
    // A read account's write is refused by the command table, and the mirror would refuse it too.
    EXPECT_EQ(run(*ks, {"SET", "kept", "w"}).kind, RespValue::Kind::Error);
    set_current_role(server::Role::Admin);
    EXPECT_FALSE(mirror_commit().has_value());
    EXPECT_EQ(mirror_failures(), failures);
    auto kv = docs(*engine, "_kv");
    ASSERT_EQ(kv.size(), 1u);
    EXPECT_EQ(kv[0].get("_key")->as_string(), "kept");
    EXPECT_EQ(kv[0].get("_value")->as_string(), "v");
}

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

// A stop between writing a key's new document and removing the old one leaves both; the newer
// wins even when its time is up, and then the key is gone rather than back at its old value.
TEST_F(Mirror, TheNewestDocumentOfAKeyWinsAtLoadEvenWhenItHasExpired) {
    auto doc = [](std::string_view key, std::string_view value, std::optional<uint64_t> exp) {
        base::Document d = base::Document::object();
        d.set("_key", base::Document(key));
        d.set("_value", base::Document(value));
        if (exp) d.set("_exp", base::Document::unsigned_integer(*exp));
        return d;
    };
    uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    ASSERT_TRUE(engine->insert_one("_kv", doc("gone", "old", std::nullopt)).has_value());
    ASSERT_TRUE(engine->insert_one("_kv", doc("gone", "new", now - 10)).has_value());
    ASSERT_TRUE(engine->insert_one("_kv", doc("kept", "old", now + 1000)).has_value());
    ASSERT_TRUE(engine->insert_one("_kv", doc("kept", "new", std::nullopt)).has_value());
    auto back = load_from_collections(engine);
    EXPECT_EQ(run(*back, {"GET", "gone"}), RespValue::nil());
    EXPECT_EQ(run(*back, {"GET", "kept"}), RespValue::bulk("new"));
    EXPECT_EQ(run(*back, {"TTL", "kept"}), RespValue::integer_value(-1));
}

TEST_F(Mirror, ExpiryThreadDeletionsAreMirrored) {
    run(*ks, {"SET", "gone", "v"});
    ks->set_expiry("gone", deadline_now());
    expiry_pass(*ks);
    EXPECT_TRUE(docs(*engine, "_kv").empty());
    run(*ks, {"SET", "a", "1"});
    run(*ks, {"FLUSHALL"});
    EXPECT_TRUE(docs(*engine, "_kv").empty());
    EXPECT_EQ(mirror_failures(), 0u);
}

// A blocking move served after its wait holds the destination's mirror lock from before the push
// until its change is queued, as LMOVE does: while another holds that lock, the moved value is
// not in memory for a reader to see.
TEST_F(Mirror, AServedBlockingMoveChangesNothingWhileItsDestinationsLockIsHeld) {
    auto lock_of = [](std::string_view k) { return std::hash<std::string_view>{}(k) % 64; };
    std::string dst = "dst";
    for (int i = 0; lock_of(dst) == lock_of("src"); ++i) dst = "dst" + std::to_string(i);
    auto in_memory = [&](std::string_view k) {
        const auto& g = ks->lists.of(k);
        std::shared_lock l(g.mutex);
        return g.map.find(k) != g.map.end();
    };
    RespValue served;
    std::thread mover([&] {
        served = run(*ks, {"BLMOVE", "src", dst, "LEFT", "RIGHT", "10"});
        EXPECT_EQ(mirror_commit(), std::nullopt);
    });
    for (int i = 0; i < 10000 && ks->push_signal.waiters.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ks->push_signal.waiters.load(), 1) << "the move never waited";
    {
        auto held = mirror_key_lock(dst);
        std::thread pusher([&] {
            run(*ks, {"RPUSH", "src", "v"});
            EXPECT_EQ(mirror_commit(), std::nullopt);
        });
        pusher.join();
        // The woken move now waits for the lock; one that went ahead shows here within moments.
        for (int i = 0; i < 300 && ks->push_signal.waiters.load() != 0 && !in_memory(dst); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(in_memory(dst)) << "the served push is in memory before its change can be queued";
        EXPECT_TRUE(in_memory("src"));
    }
    mover.join();
    EXPECT_EQ(served, RespValue::bulk("v"));
    auto lists = docs(*engine, "_list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].get("_key")->as_string(), dst);
}

// Writers of many keys at once take many of the mirror's key locks: threads whose MSETs name
// overlapping keys in different orders, nested with transactions, and a flush that takes every
// lock, all finish (the locks are taken in one order), and what memory ends with is what the
// collections hold, as a restart finds it (no write was queued between a flush's clearing memory
// and its drop, nor in the middle of another's).
TEST_F(Mirror, WritersOfOverlappingKeysAndFlushesNeitherDeadlockNorInterleave) {
    constexpr int kKeys = 2000, kThreads = 4, kRounds = 300;
    std::vector<std::string> names;
    for (int i = 0; i < kKeys; ++i) names.push_back("key:" + std::to_string(i));
    auto writer = [&](int t) {
        std::mt19937 pick(static_cast<unsigned>(t + 1));
        for (int r = 0; r < kRounds; ++r) {
            std::vector<RespValue> argv{RespValue::bulk("MSET")};
            const std::string value = std::to_string(t) + "." + std::to_string(r);
            for (int i = 0; i < 12; ++i) {
                argv.push_back(RespValue::bulk(names[pick() % kKeys]));
                argv.push_back(RespValue::bulk(value));
            }
            if (t == 0 && r % 4 == 0) {
                run(*ks, {"FLUSHALL"});
            } else if (t == 1 && r % 10 == 0) {
                Session session(*ks);
                auto in_session = [&](std::initializer_list<std::string_view> words) {
                    std::vector<RespValue> v;
                    for (auto w : words) v.push_back(RespValue::bulk(w));
                    return session.execute(v);
                };
                in_session({"MULTI"});
                session.execute(argv);
                in_session({"SET", names[static_cast<size_t>(r % kKeys)], value});
                EXPECT_TRUE(in_session({"EXEC"}).is_array());
            } else {
                execute_command(*ks, argv);
            }
            EXPECT_EQ(mirror_commit(), std::nullopt);
            if (t == 2 && r % 30 == 0) run(*ks, {"DBSIZE"});
        }
    };
    auto all = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
        for (auto& th : threads) th.join();
    });
    ASSERT_EQ(all.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the writers deadlocked";
    auto back = load_from_collections(engine);
    for (const auto& k : names) EXPECT_EQ(run(*back, {"GET", k}), run(*ks, {"GET", k})) << k;
}

// A write of many keys builds each key's documents of every kind it holds, while other threads
// give the same keys hashes, lists and sets and take them away (so that a kind's maps and
// collections go from empty to not and back during its build), and a flush now and then drops
// every collection: what memory ends with is what a restart finds, kind by kind.
TEST_F(Mirror, WritesOfManyKeysKeepEveryKindTheirKeysHoldWhileOthersComeAndGo) {
    constexpr int kKeys = 48, kRounds = 400;
    std::vector<std::string> names;
    for (int i = 0; i < kKeys; ++i) names.push_back("key:" + std::to_string(i));
    auto key = [&](std::mt19937& pick) -> std::string_view { return names[pick() % kKeys]; };
    auto msets = [&](int t) {
        std::mt19937 pick(static_cast<unsigned>(t + 1));
        for (int r = 0; r < kRounds; ++r) {
            std::vector<RespValue> argv{RespValue::bulk("MSET")};
            for (int i = 0; i < 8; ++i) {
                argv.push_back(RespValue::bulk(key(pick)));
                argv.push_back(RespValue::bulk(std::to_string(t) + "." + std::to_string(r)));
            }
            execute_command(*ks, argv);
            EXPECT_EQ(mirror_commit(), std::nullopt);
        }
    };
    auto others = [&](int t) {
        std::mt19937 pick(static_cast<unsigned>(t + 100));
        for (int r = 0; r < kRounds; ++r) {
            const std::string v = std::to_string(r);
            switch (pick() % 8) {
                case 0: run(*ks, {"HSET", key(pick), "f" + std::to_string(r % 3), v}); break;
                case 1: run(*ks, {"HDEL", key(pick), "f0", "f1"}); break;
                case 2: run(*ks, {"RPUSH", key(pick), v}); break;
                case 3: run(*ks, {"LPOP", key(pick)}); break;
                case 4: run(*ks, {"SADD", key(pick), v}); break;
                case 5: run(*ks, {"DEL", key(pick), key(pick)}); break;
                case 6: run(*ks, {"SET", key(pick), v}); break;
                default:
                    if (t == 2 && r % 50 == 0) run(*ks, {"FLUSHALL"});
            }
            EXPECT_EQ(mirror_commit(), std::nullopt);
        }
    };
    auto all = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        threads.emplace_back(msets, 0);
        threads.emplace_back(msets, 1);
        threads.emplace_back(others, 2);
        threads.emplace_back(others, 3);
        for (auto& th : threads) th.join();
    });
    ASSERT_EQ(all.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the writers deadlocked";
    auto back = load_from_collections(engine);
    // A reply's items in order, taken `step` at a time (a hash's field and value stay together).
    auto sorted = [](const RespValue& v, size_t step = 1) {
        std::vector<std::vector<std::string>> items;
        for (size_t i = 0; i + step <= v.array.size(); i += step) {
            items.emplace_back();
            for (size_t j = i; j < i + step; ++j) items.back().push_back(v.array[j].str);
        }
        std::sort(items.begin(), items.end());
        return items;
    };
    for (const auto& k : names) {
        EXPECT_EQ(run(*back, {"GET", k}), run(*ks, {"GET", k})) << k;
        EXPECT_EQ(sorted(run(*back, {"HGETALL", k}), 2), sorted(run(*ks, {"HGETALL", k}), 2)) << k;
        EXPECT_EQ(run(*back, {"LRANGE", k, "0", "-1"}), run(*ks, {"LRANGE", k, "0", "-1"})) << k;
        EXPECT_EQ(sorted(run(*back, {"SMEMBERS", k})), sorted(run(*ks, {"SMEMBERS", k}))) << k;
    }
}

// An MSET's keys reach the device as the command last set them: a key named twice holds its
// later value, among few keys and among many, and a value that is not text or a key that had a
// time to live is stored as it is in memory.
TEST_F(Mirror, AnMSetsKeysAreStoredAsItLastSetThem) {
    std::vector<std::string> many{"MSET"};
    for (int i = 0; i < 20; ++i) {
        many.push_back("m" + std::to_string(i));
        many.push_back("v" + std::to_string(i));
    }
    many.push_back("m3");
    many.push_back("again");
    run(*ks, {"SET", "t", "old"});
    run(*ks, {"EXPIRE", "t", "1000"});
    const std::vector<std::vector<std::string>> cases{
        {"MSET", "a", "1", "b", "2", "a", "3"},
        many,
        {"MSET", "t", "new", "x", std::string("\xFF\x00", 2), "x", std::string("\xFE", 1)},
    };
    std::vector<std::string> keys{"a", "b", "m0", "m3", "m19", "t", "x"};
    for (const auto& words : cases) {
        std::vector<RespValue> argv;
        for (const auto& w : words) argv.push_back(RespValue::bulk(w));
        ASSERT_EQ(execute_command(*ks, argv), RespValue::ok());
    }
    EXPECT_EQ(mirror_commit(), std::nullopt);
    auto back = load_from_collections(engine);
    for (const auto& k : keys) {
        EXPECT_EQ(run(*back, {"GET", k}), run(*ks, {"GET", k})) << k;
        EXPECT_EQ(run(*back, {"TTL", k}), RespValue::integer_value(-1)) << k;
    }
    EXPECT_EQ(run(*back, {"GET", "a"}), RespValue::bulk("3"));
    EXPECT_EQ(run(*back, {"GET", "m3"}), RespValue::bulk("again"));
    EXPECT_EQ(run(*back, {"GET", "x"}), RespValue::bulk(std::string("\xFE", 1)));
}

TEST_F(Mirror, ListPushesAndPopsAreLoggedAsChangesAndReplayInOrder) {
    run(*ks, {"RPUSH", "l", "c", "d"});
    run(*ks, {"LPUSH", "l", "a", "b"});  // in argument order in front: a b c d
    run(*ks, {"LPOP", "l"});
    run(*ks, {"RPOP", "l", "2"});
    run(*ks, {"RPUSH", "l", std::string_view("\xFF", 1), "e"});
    // Each change is a document of its own; none rewrote the list.
    auto ld = docs(*engine, "_list");
    ASSERT_EQ(ld.size(), 5u);
    EXPECT_EQ(ld[1].get("_push")->as_string(), "head");
    EXPECT_EQ(ld[3].get("_count")->as_u64(), 2u);
    auto live = run(*ks, {"LRANGE", "l", "0", "-1"});
    EXPECT_EQ(live, run(*load_from_collections(engine), {"LRANGE", "l", "0", "-1"}));
    // Past the bound the next change writes the whole list again, in one document.
    for (int i = 0; i < 100; ++i) run(*ks, {"RPUSH", "l", std::to_string(i)});
    ld = docs(*engine, "_list");
    EXPECT_LT(ld.size(), 80u);
    EXPECT_EQ(run(*ks, {"LRANGE", "l", "0", "-1"}), run(*load_from_collections(engine), {"LRANGE", "l", "0", "-1"}));
    // A change that is not a push or pop rewrites it; the last pop removes every document.
    run(*ks, {"LSET", "l", "0", "first"});
    ASSERT_EQ(docs(*engine, "_list").size(), 1u);
    run(*ks, {"RPUSH", "m", "x"});
    run(*ks, {"LPOP", "m"});
    run(*ks, {"LPOP", "m"});  // nothing left to pop: nothing logged
    for (const auto& d : docs(*engine, "_list")) EXPECT_NE(d.get("_key")->as_string(), "m");
    EXPECT_EQ(run(*load_from_collections(engine), {"EXISTS", "m"}), RespValue::integer_value(0));
    EXPECT_EQ(mirror_failures(), 0u);
}

TEST_F(Mirror, HashFieldWritesAreLoggedAsChangesAndReplayInOrder) {
    run(*ks, {"HSET", "h", "a", "1", "b", "2"});
    run(*ks, {"HSET", "h", "a", "3", "_set", "4", "c", std::string_view("\xFE", 1)});
    ASSERT_EQ(docs(*engine, "_hash").size(), 2u) << "an HSET rewrote the whole hash";
    auto back = load_from_collections(engine);
    EXPECT_EQ(run(*back, {"HGET", "h", "a"}), RespValue::bulk("3"));
    EXPECT_EQ(run(*back, {"HGET", "h", "_set"}), RespValue::bulk("4"));
    EXPECT_EQ(run(*back, {"HLEN", "h"}), run(*ks, {"HLEN", "h"}));
    EXPECT_EQ(run(*back, {"HGET", "h", "c"}), RespValue::bulk(std::string("\xFE", 1)));
    for (int i = 0; i < 100; ++i) run(*ks, {"HSET", "h", "f" + std::to_string(i), "v"});
    EXPECT_LT(docs(*engine, "_hash").size(), 80u);
    EXPECT_EQ(run(*load_from_collections(engine), {"HLEN", "h"}), RespValue::integer_value(104));
    run(*ks, {"HDEL", "h", "a"});  // any other change writes the hash whole
    ASSERT_EQ(docs(*engine, "_hash").size(), 1u);
    EXPECT_EQ(run(*load_from_collections(engine), {"HGET", "h", "a"}), RespValue::nil());
}

// On disk: a write is queued, not yet in the collection; mirror_commit writes what is queued,
// flushes it and reports a failed flush instead of letting the write pass as durable.
// The durable mirror on a private folder of its own, removed after the test.
class MirrorDurability : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tavmem_mirror_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The log of the string keys' collection, whose flush hook the tests fail.
    static DocWal* kv_log(Engine& engine) {
        auto kv = engine.collection("_kv");
        return kv ? (*kv)->wal() : nullptr;
    }
    std::filesystem::path dir;
};

TEST_F(MirrorDurability, WritesWaitForTheCommitAndAFailedFlushIsReported) {
    {
        auto e = Engine::open(dir);
        ASSERT_TRUE(e.has_value());
        auto engine = *e;
        auto ks = load_from_collections(engine);
        (void)mirror_commit();
        run(*ks, {"SET", "a", "1"});
        run(*ks, {"RPUSH", "l", "x"});
        auto kv = engine->collection("_kv");
        auto list = engine->collection("_list");
        ASSERT_TRUE(kv && list);
        auto in_kv = [&] {
            auto d = engine->find_json("_kv", base::Document::object(), btree_collection::FindOptions{});
            return d ? d->size() : 0;
        };
        EXPECT_EQ(in_kv(), 0u) << "the write went in before the commit";
        DocWal* kv_log = (*kv)->wal();
        DocWal* list_log = (*list)->wal();
        ASSERT_TRUE(kv_log && list_log);
        EXPECT_EQ(mirror_commit(), std::nullopt);
        EXPECT_EQ(in_kv(), 1u);
        EXPECT_EQ(kv_log->synced_sequence(), kv_log->write_sequence());
        EXPECT_EQ(list_log->synced_sequence(), list_log->write_sequence());

        kv_log->set_flush_hook([] { return false; });
        run(*ks, {"SET", "b", "2"});
        auto failure = mirror_commit();
        ASSERT_TRUE(failure.has_value()) << "a failed flush passed as durable";
        EXPECT_EQ(mirror_commit(), std::nullopt) << "a failure is reported once";
        kv_log->set_flush_hook(nullptr);
    }
}

// A change whose flush failed is never read: its key is refused (reads and writes alike) while
// its value cannot be written again, keys the failure did not touch are served, and a restart
// finds the last durable value.
TEST_F(MirrorDurability, AChangeThatFailedIsNeitherReadNorBuiltOn) {
    {
        auto e = Engine::open(dir);
        ASSERT_TRUE(e.has_value());
        auto engine = *e;
        auto ks = load_from_collections(engine);
        (void)mirror_commit();
        run(*ks, {"SET", "a", "1"});
        run(*ks, {"SET", "other", "x"});
        ASSERT_EQ(mirror_commit(), std::nullopt);
        DocWal* log = kv_log(*engine);
        ASSERT_NE(log, nullptr);
        log->set_flush_hook([] { return false; });
        run(*ks, {"SET", "a", "2"});
        ASSERT_TRUE(mirror_commit().has_value());
        for (auto words : {std::vector<std::string_view>{"GET", "a"}, {"INCR", "a"}, {"APPEND", "a", "3"},
                           {"MGET", "other", "a"}}) {
            std::vector<RespValue> argv;
            for (auto w : words) argv.push_back(RespValue::bulk(w));
            RespValue r = execute_command(*ks, argv);
            ASSERT_TRUE(r.is_error()) << words[0];
            EXPECT_NE(r.str.find("could not be made durable"), std::string::npos) << r.str;
        }
        EXPECT_EQ(run(*ks, {"GET", "other"}), RespValue::bulk("x"));
        log->set_flush_hook(nullptr);
        (void)mirror_commit();
    }
    auto e = Engine::open(dir);
    ASSERT_TRUE(e.has_value());
    auto ks = load_from_collections(*e);
    EXPECT_EQ(run(*ks, {"GET", "a"}), RespValue::bulk("1"));
}

// A failure fails only the changes made over it: a key written before it, on a collection that
// still takes writes, takes its next write as before.
TEST_F(MirrorDurability, AKeyWrittenBeforeAnotherKeysFailureIsWrittenAsBefore) {
    auto e = Engine::open(dir);
    ASSERT_TRUE(e.has_value());
    auto engine = *e;
    auto ks = load_from_collections(engine);
    (void)mirror_commit();
    run(*ks, {"SADD", "s", "m"});
    run(*ks, {"SET", "a", "1"});
    ASSERT_EQ(mirror_commit(), std::nullopt);
    DocWal* log = kv_log(*engine);
    ASSERT_NE(log, nullptr);
    log->set_flush_hook([] { return false; });
    run(*ks, {"SET", "a", "2"});
    ASSERT_TRUE(mirror_commit().has_value());
    EXPECT_EQ(run(*ks, {"SADD", "s", "n"}), RespValue::integer_value(1));
    EXPECT_EQ(mirror_commit(), std::nullopt) << "a write failed with another key's failure";
    log->set_flush_hook(nullptr);
}

// A read of the whole keyspace shows only durable keys: it first waits until every change
// queued before it is on the device, and while a new key's change failed (and writing it again
// fails too) neither lists nor counts show it, as a restart does not find it.
TEST_F(MirrorDurability, ReadsOfTheWholeKeyspaceShowOnlyDurableKeys) {
    {
        auto e = Engine::open(dir);
        ASSERT_TRUE(e.has_value());
        auto engine = *e;
        auto ks = load_from_collections(engine);
        (void)mirror_commit();
        DocWal* log = kv_log(*engine);
        ASSERT_NE(log, nullptr);

        run(*ks, {"SET", "other", "x"});
        EXPECT_EQ(run(*ks, {"DBSIZE"}), RespValue::integer_value(1));
        EXPECT_EQ(log->synced_sequence(), log->write_sequence()) << "a count was given before its key was durable";
        ASSERT_EQ(mirror_commit(), std::nullopt);

        log->set_flush_hook([] { return false; });
        run(*ks, {"SET", "fresh", "1"});
        ASSERT_TRUE(mirror_commit().has_value());
        auto refused = [](const RespValue& r) {
            return r.is_error() && r.str.find("could not be made durable") != std::string::npos;
        };
        auto shows_fresh = [](const std::vector<RespValue>& keys) {
            return std::any_of(keys.begin(), keys.end(), [](const RespValue& k) { return k.str == "fresh"; });
        };
        RespValue keys = run(*ks, {"KEYS", "*"});
        EXPECT_TRUE(refused(keys) || (keys.is_array() && !shows_fresh(keys.array))) << "KEYS";
        RespValue scan = run(*ks, {"SCAN", "0", "COUNT", "1000"});
        EXPECT_TRUE(refused(scan) || (scan.is_array() && scan.array.size() == 2 && !shows_fresh(scan.array[1].array)))
            << "SCAN";
        RespValue size = run(*ks, {"DBSIZE"});
        EXPECT_TRUE(refused(size) || size == RespValue::integer_value(1)) << "DBSIZE";
        for (int i = 0; i < 20; ++i) {
            RespValue r = run(*ks, {"RANDOMKEY"});
            EXPECT_TRUE(refused(r) || r == RespValue::bulk("other")) << "RANDOMKEY";
        }
        RespValue info = run(*ks, {"INFO", "keyspace"});
        EXPECT_TRUE(refused(info) || (!info.is_error() && info.str.find("keys=2") == std::string::npos)) << info.str;
        RespValue exists = run(*ks, {"EXISTS", "other", "fresh"});
        EXPECT_TRUE(refused(exists) || exists == RespValue::integer_value(1)) << "EXISTS";
        EXPECT_EQ(run(*ks, {"GET", "other"}), RespValue::bulk("x"));

        log->set_flush_hook(nullptr);
        (void)mirror_commit();
    }
    auto e = Engine::open(dir);
    ASSERT_TRUE(e.has_value());
    auto ks = load_from_collections(*e);
    EXPECT_EQ(run(*ks, {"DBSIZE"}), RespValue::integer_value(1));
    EXPECT_EQ(run(*ks, {"GET", "fresh"}), RespValue::nil());
}


// A flush is read only once its drop is on the device. When the drop fails, memory lacks keys the
// device still holds: each is removed from the device before it is read or written, keys the
// flush did not hold are written as usual, and a restart finds what was shown.
TEST_F(MirrorDurability, AFlushIsShownOnlyOnceDurableAndAFailedOneIsMadeGoodKeyByKey) {
    {
        auto e = Engine::open(dir);
        ASSERT_TRUE(e.has_value());
        auto engine = *e;
        auto ks = load_from_collections(engine);
        (void)mirror_commit();
        auto in_kv = [&] {
            auto d = engine->find_json("_kv", base::Document::object(), btree_collection::FindOptions{});
            return d ? d->size() : 0;
        };
        run(*ks, {"SET", "a", "1"});
        ASSERT_EQ(mirror_commit(), std::nullopt);
        run(*ks, {"FLUSHALL"});
        EXPECT_EQ(run(*ks, {"GET", "a"}), RespValue::nil());
        EXPECT_EQ(in_kv(), 0u) << "a read showed the flush before its drop";
        ASSERT_EQ(mirror_commit(), std::nullopt);

        run(*ks, {"SET", "a", "1"});
        run(*ks, {"RPUSH", "l", "x"});
        ASSERT_EQ(mirror_commit(), std::nullopt);
        // The file system refuses the first collection's drop: a folder stands where a file of
        // it would be.
        std::filesystem::create_directories(dir / "_kv.dat" / "x");
        EXPECT_EQ(run(*ks, {"FLUSHALL"}), RespValue::ok());
        EXPECT_TRUE(mirror_commit().has_value()) << "a drop that failed passed as durable";
        std::filesystem::remove_all(dir / "_kv.dat");
        EXPECT_EQ(run(*ks, {"SADD", "s", "m"}), RespValue::integer_value(1));
        EXPECT_EQ(mirror_commit(), std::nullopt) << "a write of a key the flush did not hold failed with it";
        EXPECT_EQ(run(*ks, {"GET", "a"}), RespValue::nil());
        EXPECT_EQ(run(*ks, {"LRANGE", "l", "0", "-1"}), RespValue::array_of({}));
        EXPECT_EQ(run(*ks, {"DBSIZE"}), RespValue::integer_value(1));
        EXPECT_EQ(mirror_commit(), std::nullopt);
    }
    auto e = Engine::open(dir);
    ASSERT_TRUE(e.has_value());
    auto ks = load_from_collections(*e);
    EXPECT_EQ(run(*ks, {"GET", "a"}), RespValue::nil()) << "a key shown absent came back";
    EXPECT_EQ(run(*ks, {"LRANGE", "l", "0", "-1"}), RespValue::array_of({}));
    EXPECT_EQ(run(*ks, {"SMEMBERS", "s"}), RespValue::array_of({RespValue::bulk("m")}));
}

TEST_F(MirrorDurability, AFlushInsideATransactionIsPartOfItsOneChange) {
    {
        auto e = Engine::open(dir);
        ASSERT_TRUE(e.has_value());
        auto engine = *e;
        auto ks = load_from_collections(engine);
        auto on_disk = [&](std::string_view key) {
            auto q = base::Document::object();
            q.set("_key", base::Document(std::string(key)));
            auto d = engine->find_json("_kv", q, btree_collection::FindOptions{});
            return d && d->size() == 1;
        };
        run(*ks, {"SET", "b", "2"});
        ASSERT_EQ(mirror_commit(), std::nullopt);
        {
            MirrorUnit unit(*ks);
            run(*ks, {"SET", "a", "1"});
            run(*ks, {"FLUSHALL"});
            run(*ks, {"SET", "c", "3"});
            ASSERT_EQ(mirror_commit(), std::nullopt);
            // Nothing of the transaction may reach the device before its end: a crash here must
            // find the keyspace as it was before EXEC.
            EXPECT_TRUE(on_disk("b")) << "the flush was written before the rest of its transaction";
            EXPECT_FALSE(on_disk("c"));
        }
        ASSERT_EQ(mirror_commit(), std::nullopt);
        EXPECT_FALSE(on_disk("b"));
        EXPECT_TRUE(on_disk("c"));
    }
    auto e = Engine::open(dir);
    ASSERT_TRUE(e.has_value());
    auto ks = load_from_collections(*e);
    EXPECT_EQ(run(*ks, {"GET", "a"}), RespValue::nil());
    EXPECT_EQ(run(*ks, {"GET", "b"}), RespValue::nil());
    EXPECT_EQ(run(*ks, {"GET", "c"}), RespValue::bulk("3"));
}

}  // namespace
}  // namespace tavri::tavmem
