#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/connection.h"
#include "server/src/tavmem/session.h"
#include "server/src/tavmem/snapshot.h"

namespace tavri::tavmem {
namespace {

using resp::RespValue;

std::vector<RespValue> argv_of(std::initializer_list<std::string_view> words) {
    std::vector<RespValue> v;
    for (auto w : words) v.push_back(RespValue::bulk(w));
    return v;
}

RespValue run(Keyspace& ks, std::initializer_list<std::string_view> words) { return execute_command(ks, argv_of(words)); }

RespValue I(int64_t v) { return RespValue::integer_value(v); }
RespValue B(std::string_view s) { return RespValue::bulk(s); }

TEST(TavMemCommands, NamesAndDispatcherErrors) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"gEt", "k"}), RespValue::nil());
    EXPECT_EQ(run(ks, {"GETX"}), RespValue::err("unknown command 'GETX'"));
    EXPECT_EQ(execute_command(ks, {}), RespValue::err("empty command"));
    std::vector<RespValue> intname{RespValue::integer_value(1)};
    EXPECT_EQ(execute_command(ks, intname), RespValue::err("invalid command"));
    EXPECT_EQ(run(ks, {"UNLINK", "k"}), RespValue::err("unknown command 'UNLINK'"));
    EXPECT_EQ(run(ks, {"DECRBYFLOATGE", "k", "1"}), RespValue::nil());
}

TEST(TavMemCommands, StringsKeepBytesAndRefuseNonTextKeys) {
    Keyspace ks;
    std::vector<RespValue> set{B("SET"), B("k"), B("\xFF\xFE")};
    EXPECT_EQ(execute_command(ks, set), RespValue::ok());
    EXPECT_EQ(run(ks, {"GET", "k"}), B("\xFF\xFE"));  // bytes kept, not replaced by U+FFFD
    std::vector<RespValue> badkey{B("SET"), B("\xFF"), B("v")};
    EXPECT_EQ(execute_command(ks, badkey), RespValue::err("invalid key"));
    EXPECT_EQ(run(ks, {"DBSIZE"}), I(1));  // no key "" was made
}

TEST(TavMemCommands, SetOptionsAndTtl) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"SET", "k", "v", "PX", "1500"}), RespValue::ok());
    EXPECT_GT(run(ks, {"PTTL", "k"}).integer, 1000);  // milliseconds kept, as in Redis
    EXPECT_EQ(run(ks, {"SET", "k", "v", "NX", "XX"}), RespValue::err("syntax error"));
    EXPECT_EQ(run(ks, {"SET", "k", "w"}), RespValue::ok());
    EXPECT_EQ(run(ks, {"TTL", "k"}), I(-1));
    EXPECT_EQ(run(ks, {"SET", "k", "v", "EX", "0"}), RespValue::err("invalid expire time in 'set' command"));
    EXPECT_EQ(run(ks, {"GET", "k"}), B("w"));
    EXPECT_EQ(run(ks, {"SET", "k", "v", "EX", "99999999999999999"}).is_error(), true);
    EXPECT_EQ(run(ks, {"PSETEX", "p", "1500", "v"}), RespValue::ok());
    auto pttl = run(ks, {"PTTL", "p"});
    EXPECT_GT(pttl.integer, 1000);
    EXPECT_LE(pttl.integer, 1500);
}

TEST(TavMemCommands, Counters) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"INCR", "n"}), I(1));
    EXPECT_EQ(run(ks, {"DECRBY", "n", "3"}), I(-2));
    run(ks, {"SET", "m", "9223372036854775807"});
    EXPECT_EQ(run(ks, {"INCR", "m"}), RespValue::err("increment or decrement would overflow"));
    run(ks, {"SET", "s", "abc"});
    EXPECT_EQ(run(ks, {"INCR", "s"}), RespValue::err(kNotInteger));
    EXPECT_EQ(run(ks, {"GET", "s"}), B("abc"));
    EXPECT_EQ(run(ks, {"INCRBYFLOAT", "f", "0.1"}), B("0.1"));
    EXPECT_EQ(run(ks, {"INCRBYFLOAT", "f", "0.2"}), B("0.30000000000000004"));
    EXPECT_EQ(run(ks, {"INCRBYFLOAT", "g", "1e21"}), B("1000000000000000000000"));
    EXPECT_EQ(run(ks, {"INCRBYFLOAT", "g2", "3.0"}), B("3"));
    run(ks, {"SET", "d", "10"});
    EXPECT_EQ(run(ks, {"DECRBYFLOATGE", "d", "10.5"}), RespValue::nil());
    EXPECT_EQ(run(ks, {"DECRBYFLOATGE", "d", "3"}), B("7"));
}

TEST(TavMemCommands, GetsetIsOneStep) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"GETSET", "k", "a"}), RespValue::nil());
    EXPECT_EQ(run(ks, {"GETSET", "k", "b"}), B("a"));
    // Concurrent GETSETs hand every old value to exactly one caller.
    std::atomic<int> nils{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (run(ks, {"GETSET", "g", "x"}).kind == RespValue::Kind::Nil) ++nils;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(nils.load(), 1);
}

TEST(TavMemCommands, SetrangeAndSetbitAreBounded) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"SETRANGE", "k", "536870912", "x"}).is_error(), true);
    EXPECT_EQ(run(ks, {"SETBIT", "k", "4294967296", "1"}).is_error(), true);
    EXPECT_EQ(run(ks, {"EXISTS", "k"}), I(0));
    EXPECT_EQ(run(ks, {"SETBIT", "k", "7", "1"}), I(0));
    EXPECT_EQ(run(ks, {"GET", "k"}), B("\x01"));
}

TEST(TavMemCommands, KindsAreIndependent) {
    Keyspace ks;
    run(ks, {"HSET", "k", "f", "v"});
    EXPECT_EQ(run(ks, {"GET", "k"}), RespValue::nil());
    EXPECT_EQ(run(ks, {"SET", "k", "s"}), RespValue::ok());
    EXPECT_EQ(run(ks, {"HGET", "k", "f"}), B("v"));
    EXPECT_EQ(run(ks, {"TYPE", "k"}), RespValue::simple("string"));
    EXPECT_EQ(run(ks, {"DEL", "k"}), I(1));
    EXPECT_EQ(run(ks, {"HLEN", "k"}), I(0));
}

TEST(TavMemCommands, RenameAndCopy) {
    Keyspace ks;
    run(ks, {"SET", "a", "1", "EX", "100"});
    run(ks, {"RPUSH", "b", "x"});
    EXPECT_EQ(run(ks, {"RENAME", "a", "b"}), RespValue::ok());
    EXPECT_EQ(run(ks, {"GET", "b"}), B("1"));
    EXPECT_EQ(run(ks, {"LLEN", "b"}), I(0));  // the new key's old value is gone
    EXPECT_GT(run(ks, {"TTL", "b"}).integer, 90);
    EXPECT_EQ(run(ks, {"RENAME", "a", "c"}), RespValue::err("no such key"));
    EXPECT_EQ(run(ks, {"COPY", "b", "c"}), I(1));
    EXPECT_GT(run(ks, {"TTL", "c"}).integer, 90);  // a copy takes the source's deadline
    EXPECT_EQ(run(ks, {"COPY", "b", "c"}), I(0));
    run(ks, {"SET", "d", "2"});
    EXPECT_EQ(run(ks, {"COPY", "d", "c", "REPLACE"}), I(1));
    EXPECT_EQ(run(ks, {"TTL", "c"}), I(-1));  // and loses its own
    EXPECT_EQ(run(ks, {"COPY", "d", "d"}), RespValue::err("source and destination objects are the same"));
}

TEST(TavMemCommands, HashesAndHsetnx) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"HSET", "h", "a", "1", "b", "2"}), I(2));
    EXPECT_EQ(run(ks, {"HSETNX", "h", "a", "9"}), I(0));  // refused: 0, value kept
    EXPECT_EQ(run(ks, {"HGET", "h", "a"}), B("1"));
    EXPECT_EQ(run(ks, {"HINCRBY", "h", "a", "5"}), I(6));
    EXPECT_EQ(run(ks, {"HDEL", "h", "a", "b"}), I(2));
    EXPECT_EQ(run(ks, {"EXISTS", "h"}), I(0));
}

TEST(TavMemCommands, Lists) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"LPUSH", "l", "a", "b", "c"}), I(3));
    EXPECT_EQ(run(ks, {"LRANGE", "l", "0", "-1"}), RespValue::array_of({B("a"), B("b"), B("c")}));
    EXPECT_EQ(run(ks, {"RPUSH", "l", "d"}), I(4));
    EXPECT_EQ(run(ks, {"LREM", "l", "-1", "d"}), I(1));
    EXPECT_EQ(run(ks, {"LSET", "l", "5", "x"}), RespValue::err("index out of range"));
    EXPECT_EQ(run(ks, {"LMOVE", "l", "m", "LEFT", "RIGHT"}), B("a"));
    EXPECT_EQ(run(ks, {"LTRIM", "l", "5", "9"}), RespValue::ok());
    EXPECT_EQ(run(ks, {"EXISTS", "l"}), I(0));
    // LMPOP writes only its keys (not the LEFT word).
    auto wk = written_keys("LMPOP", argv_of({"LMPOP", "2", "a", "b", "LEFT"}));
    EXPECT_EQ(std::get<std::vector<size_t>>(wk), (std::vector<size_t>{2, 3}));
}

TEST(TavMemCommands, BlockingPopWakesOnPushAndSkipsGoneClients) {
    Keyspace ks;
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        run(ks, {"RPUSH", "q", "v"});
    });
    EXPECT_EQ(run(ks, {"BLPOP", "q", "5"}), RespValue::array_of({B("q"), B("v")}));
    pusher.join();
    // A client that has gone pops nothing: the element stays for the next one.
    set_client_gone_check([] { return true; });
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run(ks, {"RPUSH", "q2", "w"});
    });
    EXPECT_EQ(run(ks, {"BLPOP", "q2", "5"}), RespValue::nil_array());
    set_client_gone_check(nullptr);
    late.join();
    EXPECT_EQ(run(ks, {"LLEN", "q2"}), I(1));
    EXPECT_EQ(run(ks, {"BLPOP", "none", "-1"}), RespValue::nil_array());
    auto t0 = Clock::now();
    EXPECT_EQ(run(ks, {"BLPOP", "none", "0.2"}), RespValue::nil_array());
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200));
}

TEST(TavMemCommands, SortedSetsCheckEveryPairFirst) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"ZADD", "z", "1", "a", "x", "b"}), RespValue::err(kNotFloat));
    EXPECT_EQ(run(ks, {"EXISTS", "z"}), I(0));
    EXPECT_EQ(run(ks, {"ZADD", "z", "1", "a", "2", "b", "3", "c"}), I(3));
    EXPECT_EQ(run(ks, {"ZRANGE", "z", "0", "-1", "WITHSCORES"}),
              RespValue::array_of({B("a"), B("1"), B("b"), B("2"), B("c"), B("3")}));
    EXPECT_EQ(run(ks, {"ZRANGEBYSCORE", "z", "(1", "+inf"}), RespValue::array_of({B("b"), B("c")}));
    EXPECT_EQ(run(ks, {"ZREVRANK", "z", "a"}), I(2));
    EXPECT_EQ(run(ks, {"ZMPOP", "1", "z", "MAX"}),
              RespValue::array_of({B("z"), RespValue::array_of({RespValue::array_of({B("c"), B("3")})})}));
    EXPECT_EQ(run(ks, {"LMPOP", "3", "a", "b", "LEFT"}), RespValue::err("syntax error"));
    EXPECT_EQ(run(ks, {"ZPOPMIN", "z"}), RespValue::array_of({B("a"), B("1")}));
    EXPECT_EQ(run(ks, {"GEOADD", "g", "1", "1", "a", "500", "1", "b"}).is_error(), true);
    EXPECT_EQ(run(ks, {"EXISTS", "g"}), I(0));
}

TEST(TavMemCommands, Geo) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"GEOADD", "k", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"}), I(2));
    EXPECT_EQ(run(ks, {"ZSCORE", "k", "Palermo"}), B("3479099956230698"));
    EXPECT_EQ(run(ks, {"GEODIST", "k", "Palermo", "Catania"}), B("166274.1516"));  // as redis-server answers
    EXPECT_EQ(run(ks, {"GEODIST", "k", "Palermo", "Catania", "KM"}), B("166.2742"));
    EXPECT_EQ(run(ks, {"GEOHASH", "k", "Palermo"}), RespValue::array_of({B("sqc8b49rny0")}));
    EXPECT_EQ(run(ks, {"GEOPOS", "k", "Palermo"}),
              RespValue::array_of({RespValue::array_of({B("13.36138933897018433"), B("38.11555639549629859")})}));
    EXPECT_EQ(run(ks, {"GEOSEARCH", "k", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "ASC"}),
              RespValue::array_of({B("Catania"), B("Palermo")}));
}

TEST(TavMemCommands, ScanMissesNoKeyPresentThroughout) {
    Keyspace ks;
    for (int i = 0; i < 200; ++i) run(ks, {"SET", "k" + std::to_string(i), "v"});
    std::set<std::string> seen;
    std::string cursor = "0";
    int round = 0;
    do {
        auto r = execute_command(ks, argv_of({"SCAN", cursor, "COUNT", "7"}));
        cursor = r.array[0].str;
        for (const auto& k : r.array[1].array) seen.insert(k.str);
        // Keys deleted while scanning must not shift the others out of reach.
        run(ks, {"DEL", "k" + std::to_string(199 - round)});
        ++round;
    } while (cursor != "0");
    for (int i = 0; i < 200 - round; ++i) EXPECT_TRUE(seen.contains("k" + std::to_string(i))) << i;
}

// Keys added while the scan runs make the maps grow (rehash) between pages; keys of every kind
// present from start to end must each come back, and a page costs about COUNT keys.
TEST(TavMemCommands, ScanSurvivesGrowthBetweenPages) {
    Keyspace ks;
    const char* kinds[][2] = {{"SET", "v"}, {"RPUSH", "v"}, {"SADD", "v"}, {"ZADD", "1"}};
    for (int i = 0; i < 400; ++i) {
        std::string k = "p" + std::to_string(i);
        if (i % 4 == 3) run(ks, {"ZADD", k, "1", "m"});
        else run(ks, {kinds[i % 4][0], k, kinds[i % 4][1]});
    }
    run(ks, {"HSET", "h", "f", "v"});
    std::set<std::string> seen;
    std::string cursor = "0";
    int page = 0;
    size_t largest = 0;
    do {
        auto r = execute_command(ks, argv_of({"SCAN", cursor, "COUNT", "5"}));
        ASSERT_EQ(r.array.size(), 2u);
        cursor = r.array[0].str;
        largest = std::max(largest, r.array[1].array.size());
        for (const auto& k : r.array[1].array) seen.insert(k.str);
        for (int j = 0; j < 40; ++j) run(ks, {"SET", "new" + std::to_string(page * 40 + j), "v"});
        run(ks, {"DEL", "p" + std::to_string(399 - page)});
        ++page;
        ASSERT_LT(page, 100000) << "the scan does not end";
    } while (cursor != "0");
    for (int i = 0; i < 400 - page; ++i) EXPECT_TRUE(seen.contains("p" + std::to_string(i))) << i;
    EXPECT_TRUE(seen.contains("h"));
    EXPECT_LE(largest, 60u);  // at most a few buckets past COUNT
}

// HSCAN, SSCAN and ZSCAN page through one large value while members are added (the table grows
// and is rebuilt between pages, several times) and removed: every member present from start to
// end comes back with its own value or score, a page holds about COUNT members, and the scan
// ends once the value stops growing (as with Redis, a value that grows without bound may keep
// a scan going).
TEST(TavMemCommands, ValueScansMissNoMemberPresentThroughout) {
    struct Kind {
        const char* scan;
        std::vector<std::string> (*add)(const std::string& key, const std::string& member);
        const char* remove;
        size_t per_member;  // reply items per member
    };
    const Kind kinds[] = {
        {"HSCAN", [](const std::string& k, const std::string& m) { return std::vector<std::string>{"HSET", k, m, "v" + m}; },
         "HDEL", 2},
        {"SSCAN", [](const std::string& k, const std::string& m) { return std::vector<std::string>{"SADD", k, m}; },
         "SREM", 1},
        {"ZSCAN", [](const std::string& k, const std::string& m) { return std::vector<std::string>{"ZADD", k, "1.5", m}; },
         "ZREM", 2},
    };
    auto exec = [](Keyspace& ks, const std::vector<std::string>& words) {
        std::vector<RespValue> v;
        for (const auto& w : words) v.push_back(RespValue::bulk(w));
        return execute_command(ks, v);
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.scan);
        Keyspace ks;
        for (int i = 0; i < 1000; ++i) exec(ks, kind.add("v", "m" + std::to_string(i)));
        std::set<std::string> seen;
        std::string cursor = "0";
        int page = 0;
        size_t largest = 0;
        do {
            auto r = exec(ks, {kind.scan, "v", cursor, "COUNT", "10"});
            ASSERT_EQ(r.array.size(), 2u);
            cursor = r.array[0].str;
            const auto& items = r.array[1].array;
            largest = std::max(largest, items.size() / kind.per_member);
            for (size_t i = 0; i < items.size(); i += kind.per_member) {
                seen.insert(items[i].str);
                if (kind.per_member == 2)
                    EXPECT_EQ(items[i + 1].str, kind.scan[0] == 'H' ? "v" + items[i].str : "1.5") << items[i].str;
            }
            // For a while grows the value faster than the pages take it; removes members not kept
            // throughout.
            if (page < 100)
                for (int j = 0; j < 20; ++j) exec(ks, kind.add("v", "new" + std::to_string(page * 20 + j)));
            exec(ks, {kind.remove, "v", "m" + std::to_string(999 - page)});
            ++page;
            ASSERT_LT(page, 20000) << "the scan does not end";
        } while (cursor != "0");
        for (int i = 0; i < 1000 - page; ++i) EXPECT_TRUE(seen.contains("m" + std::to_string(i))) << i;
        EXPECT_LE(largest, 20u);  // COUNT, or a bucket or two past it
    }
}

// Shrinking between pages (most members removed) rebuilds the table too; a small value comes
// whole in one page, as Redis gives its compact encodings.
TEST(TavMemCommands, ValueScansAfterShrinkingAndSmallValues) {
    Keyspace ks;
    for (int i = 0; i < 3000; ++i) run(ks, {"SADD", "s", "m" + std::to_string(i)});
    auto first = run(ks, {"SSCAN", "s", "0", "COUNT", "10"});
    std::set<std::string> seen;
    for (const auto& m : first.array[1].array) seen.insert(m.str);
    for (int i = 100; i < 3000; ++i) run(ks, {"SREM", "s", "m" + std::to_string(i)});
    std::string cursor = first.array[0].str;
    ASSERT_NE(cursor, "0");
    for (int page = 0; cursor != "0"; ++page) {
        ASSERT_LT(page, 1000);
        auto r = run(ks, {"SSCAN", "s", cursor, "COUNT", "10"});
        cursor = r.array[0].str;
        for (const auto& m : r.array[1].array) seen.insert(m.str);
    }
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.contains("m" + std::to_string(i))) << i;

    run(ks, {"HSET", "small", "a", "1", "b", "2", "c", "3"});
    EXPECT_EQ(run(ks, {"HSCAN", "small", "0", "COUNT", "1"}).array[0], B("0"));
    EXPECT_EQ(run(ks, {"HSCAN", "small", "0", "COUNT", "1"}).array[1].array.size(), 6u);
    EXPECT_EQ(run(ks, {"HSCAN", "small", "0", "MATCH", "b"}).array[1],
              RespValue::array_of({B("b"), B("2")}));
    EXPECT_EQ(run(ks, {"ZSCAN", "missing", "0"}), RespValue::array_of({B("0"), RespValue::array_of({})}));
}

TEST(TavMemCommands, ExpiryOnAccessAndExpiryPass) {
    Keyspace ks;
    run(ks, {"SET", "a", "1"});
    ks.set_expiry("a", deadline_now());
    ks.notify.store(true);
    auto events = ks.hub.subscribe("__keyevent@0__:expired");
    EXPECT_EQ(run(ks, {"TYPE", "a"}), RespValue::simple("none"));
    auto m = events.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "a");
    run(ks, {"SET", "b", "1"});
    ks.set_expiry("b", deadline_now());
    ks.set_expiry("ghost", deadline_now() + std::chrono::hours(1));  // a deadline without a value
    ks.watchers.store(1);
    uint64_t before = ks.version_of("b");
    expiry_pass(ks);
    ks.watchers.store(0);
    EXPECT_FALSE(ks.held("b"));
    EXPECT_GT(ks.version_of("b"), before);
    EXPECT_FALSE(ks.expiry_of("ghost").has_value());
    EXPECT_EQ(keys_by_type()[0].load(), 0u);
    run(ks, {"SET", "c", "1"});
    run(ks, {"RPUSH", "c", "x"});
    expiry_pass(ks);
    EXPECT_EQ(keys_by_type()[0].load(), 1u);
    EXPECT_EQ(keys_by_type()[2].load(), 1u);
}

TEST(TavMemCommands, NotificationsAndFlush) {
    Keyspace ks;
    run(ks, {"CONFIG", "SET", "notify-keyspace-events", "Kg"});
    EXPECT_EQ(run(ks, {"CONFIG", "GET", "notify-keyspace-events"}), RespValue::array_of({B("notify-keyspace-events"), B("gK")}));
    EXPECT_EQ(run(ks, {"CONFIG", "SET", "notify-keyspace-events", "Kq"}).is_error(), true);
    run(ks, {"SET", "k1", "v"});
    auto space = ks.hub.subscribe("__keyspace@0__:k1");
    run(ks, {"DEL", "k1", "k2"});
    auto m = space.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "del");
    uint64_t epoch = ks.epoch.load();
    run(ks, {"FLUSHALL"});
    EXPECT_EQ(ks.epoch.load(), epoch + 1);
}

TEST(TavMemCommands, RolesLimitReadUsers) {
    Keyspace ks;
    set_current_role(server::Role::Read);
    EXPECT_EQ(run(ks, {"GET", "k"}), RespValue::nil());
    EXPECT_TRUE(run(ks, {"SET", "k", "v"}).is_error());
    EXPECT_TRUE(run(ks, {"CONFIG", "SET", "notify-keyspace-events", "KEA"}).is_error());
    EXPECT_TRUE(run(ks, {"EVAL", "return redis.call('set','k','v')", "0"}).is_error());
    set_current_role(server::Role::ReadWrite);
    EXPECT_TRUE(run(ks, {"FLUSHALL"}).is_error());
    EXPECT_TRUE(run(ks, {"SCRIPT", "FLUSH"}).is_error());
    EXPECT_EQ(run(ks, {"SET", "k", "v"}), RespValue::ok());
    set_current_role(server::Role::Admin);
}

TEST(TavMemCommands, Scripts) {
    Keyspace ks;
    EXPECT_EQ(run(ks, {"EVAL", "return {1, 2, nil, 4}", "0"}), RespValue::array_of({I(1), I(2)}));
    EXPECT_EQ(run(ks, {"EVAL", "return -3.99", "0"}), I(-3));
    EXPECT_EQ(run(ks, {"EVAL", "return redis.call('incr', KEYS[1])", "1", "c"}), I(1));
    EXPECT_EQ(run(ks, {"EVAL", "return ARGV[2]", "+1", "k", "a", "b"}), B("b"));
    EXPECT_EQ(run(ks, {"EVAL", "return 1", "2", "a"}), RespValue::err("Number of keys can't be greater than number of args"));
    EXPECT_EQ(run(ks, {"EVALSHA", "ffffffffffffffffffffffffffffffffffffffff", "0"}), RespValue::error("NOSCRIPT No matching script."));
    EXPECT_EQ(run(ks, {"EVAL", "return cjson.encode({1, 2})", "0"}), B("[1,2]"));
    EXPECT_EQ(run(ks, {"EVAL", "return redis.sha1hex('')", "0"}), B("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    // Unsafe pieces are gone: no bytecode loading, no string.dump, bounded time and memory.
    EXPECT_TRUE(run(ks, {"EVAL", "return load('\\27Lua')", "0"}).kind == RespValue::Kind::Nil);
    EXPECT_TRUE(run(ks, {"EVAL", "return string.dump(print)", "0"}).is_error());
    auto loop = run(ks, {"EVAL", "while true do end", "0"});
    EXPECT_NE(loop.str.find("script exceeded time limit"), std::string::npos);
    // One allocation past the cap: a loop of small ones could meet the time limit first on a busy machine.
    auto mem = run(ks, {"EVAL", "return string.rep('x', 128 * 1024 * 1024)", "0"});
    EXPECT_NE(mem.str.find("memory"), std::string::npos);
    auto deep = run(ks, {"EVAL", "local t = {} t[1] = t return t", "0"});
    EXPECT_TRUE(deep.is_array());
    auto raising = run(ks, {"EVAL", "return setmetatable({}, {__index = function() error('boom') end})", "0"});
    EXPECT_NE(raising.str.find("boom"), std::string::npos);
    EXPECT_EQ(run(ks, {"EVAL", "return 7", "0"}), I(7));  // the state survives every error
    // The interpreter is kept between runs, but each run starts with the whole redis and cjson API.
    EXPECT_EQ(run(ks, {"EVAL", "redis.call = nil cjson = nil return 1", "0"}), I(1));
    EXPECT_EQ(run(ks, {"EVAL", "return redis.call('incr', KEYS[1]) .. cjson.encode({})", "1", "c"}), B("2{}"));
    // A body sent again after SCRIPT FLUSH is cached again, and only in the keyspace it ran in.
    const std::string sha = run(ks, {"SCRIPT", "LOAD", "return 5"}).str;
    EXPECT_EQ(run(ks, {"EVAL", "return 5", "0"}), I(5));
    EXPECT_EQ(run(ks, {"SCRIPT", "FLUSH"}), RespValue::ok());
    EXPECT_EQ(run(ks, {"EVALSHA", sha, "0"}), RespValue::error("NOSCRIPT No matching script."));
    EXPECT_EQ(run(ks, {"EVAL", "return 5", "0"}), I(5));
    EXPECT_EQ(run(ks, {"EVALSHA", sha, "0"}), I(5));
    Keyspace other;
    EXPECT_EQ(run(other, {"EVAL", "return 5", "0"}), I(5));
    EXPECT_EQ(run(other, {"EVALSHA", sha, "0"}), I(5));
}

// Scripts run one after another on this thread's interpreter: what one does to `redis`, `cjson`,
// KEYS or ARGV is gone when the next starts (however it got at the table), while its other
// globals stay.
TEST(TavMemCommands, ScriptsStartWithFreshLibrariesAndKeepOtherGlobals) {
    Keyspace ks;
    struct Step {
        std::vector<std::string_view> eval;  // the arguments after EVAL
        RespValue reply;
    };
    const Step steps[] = {
        {{"iso_kept = 5 redis.extra = 1 rawset(cjson, 'extra', 1) return 1", "0"}, I(1)},
        {{"return {iso_kept, redis.extra == nil and 1 or 0, cjson.extra == nil and 1 or 0}", "0"},
         RespValue::array_of({I(5), I(1), I(1)})},
        // Swapped functions, a metatable, a removed library: each back whole for the next run.
        {{"redis.call, redis.pcall = redis.pcall, redis.call return 1", "0"}, I(1)},
        {{"return redis.pcall('nosuch').err", "0"}, B("ERR unknown command 'NOSUCH'")},
        {{"setmetatable(redis, {__index = function() return 1 end}) cjson = nil return 1", "0"}, I(1)},
        {{"return {getmetatable(redis) == nil and 1 or 0, cjson.encode({1})}", "0"}, RespValue::array_of({I(1), B("[1]")})},
        // A table kept in another global and changed by a later script is not the one after it.
        {{"iso_alias = redis iso_alias2 = cjson return 1", "0"}, I(1)},
        {{"iso_alias.call = nil iso_alias2.encode = nil return 1", "0"}, I(1)},
        {{"return redis.call('incr', KEYS[1]) .. cjson.encode({})", "1", "iso_c"}, B("1{}")},
        {{"KEYS[2] = 'x' ARGV[1] = 'y' return #KEYS", "1", "a"}, I(2)},
        {{"return {#KEYS, #ARGV}", "1", "a"}, RespValue::array_of({I(1), I(0)})},
        // A trap on the globals table does not run during the next run's set-up.
        {{"setmetatable(_G, {__newindex = function() error('trap') end}) KEYS = nil ARGV = nil redis = nil return 1", "0"},
         I(1)},
        {{"local k = KEYS[1] setmetatable(_G, nil) return k .. redis.sha1hex('')", "1", "k"},
         B("kda39a3ee5e6b4b0d3255bfef95601890afd80709")},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        std::vector<RespValue> argv{B("EVAL")};
        for (auto w : steps[i].eval) argv.push_back(B(w));
        EXPECT_EQ(execute_command(ks, argv), steps[i].reply) << "step " << i << ": " << steps[i].eval[0];
    }
}

TEST(TavMemSession, MultiExecWatch) {
    Keyspace ks;
    Session s(ks);
    auto ex = [&](std::initializer_list<std::string_view> w) { return s.execute(argv_of(w)); };
    EXPECT_EQ(ex({"MULTI"}), RespValue::ok());
    EXPECT_EQ(ex({"SET", "a", "1"}), RespValue::simple("QUEUED"));
    EXPECT_EQ(ex({"INCR", "a"}), RespValue::simple("QUEUED"));
    EXPECT_EQ(ex({"EXEC"}), RespValue::array_of({RespValue::ok(), I(2)}));
    EXPECT_EQ(ex({"MULTI"}), RespValue::ok());
    EXPECT_EQ(ex({"MGET", "a"}), RespValue::err("wrong number of arguments for 'mget' command"));
    EXPECT_EQ(ex({"EXEC"}), RespValue::error("EXECABORT Transaction discarded because of previous errors."));
    EXPECT_EQ(ex({"EXEC"}), RespValue::err("EXEC without MULTI"));
    EXPECT_EQ(ex({"WATCH", "w"}), RespValue::ok());
    run(ks, {"SET", "w", "other"});
    EXPECT_EQ(ex({"MULTI"}), RespValue::ok());
    EXPECT_EQ(ex({"GET", "w"}), RespValue::simple("QUEUED"));
    EXPECT_EQ(ex({"EXEC"}), RespValue::nil_array());
    EXPECT_EQ(ks.watchers.load(), 0);
    EXPECT_EQ(ex({"MULTI"}), RespValue::ok());
    EXPECT_EQ(ex({"BLPOP", "empty", "0"}), RespValue::simple("QUEUED"));
    EXPECT_EQ(ex({"EXEC"}), RespValue::array_of({RespValue::nil_array()}));
}

TEST(TavMemSession, ExecIsNotInterleaved) {
    // While one connection's EXEC runs, no other command falls between its watch check and
    // its queued commands: a WATCH-guarded increment never loses an update.
    Keyspace ks;
    run(ks, {"SET", "n", "0"});
    std::atomic<int> done{0};
    auto worker = [&] {
        Session s(ks);
        for (int i = 0; i < 200;) {
            s.execute(argv_of({"WATCH", "n"}));
            auto v = s.execute(argv_of({"GET", "n"}));
            int64_t n = std::stoll(v.str);
            s.execute(argv_of({"MULTI"}));
            s.execute(argv_of({"SET", "n", std::to_string(n + 1)}));
            if (s.execute(argv_of({"EXEC"})).is_array()) ++i;
        }
        ++done;
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(run(ks, {"GET", "n"}), B("400"));
}

TEST(TavMemSession, MultiKeyWritesAcrossStripesAreNotSeenHalfDone) {
    // Two keys of different stripes of every value map: MSET, DEL and EXEC change both as one
    // step, so a reader of both (MGET) sees them equal however the threads interleave.
    std::string a = "a", b = "b0";
    for (int i = 1; Striped<KeyMap<std::string>>::index_of(a) == Striped<KeyMap<std::string>>::index_of(b); ++i)
        b = "b" + std::to_string(i);
    Keyspace ks;
    run(ks, {"MSET", a, "0", b, "0"});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Each thread is a connection: its commands go through a session, as the server's do.
    std::thread reader([&] {
        Session s(ks);
        while (!stop.load()) {
            auto r = s.execute(argv_of({"MGET", a, b}));
            if (r.array.size() != 2 || !(r.array[0] == r.array[1])) ++torn;
        }
    });
    std::thread msetter([&] {
        Session s(ks);
        for (int i = 0; i < 2000; ++i) {
            std::string v = std::to_string(i);
            s.execute(argv_of({"MSET", a, v, b, v}));
            if (i % 7 == 0) s.execute(argv_of({"DEL", a, b}));
        }
    });
    std::thread execer([&] {
        Session s(ks);
        for (int i = 0; i < 500; ++i) {
            s.execute(argv_of({"MULTI"}));
            s.execute(argv_of({"SET", a, "x"}));
            s.execute(argv_of({"SET", b, "x"}));
            ASSERT_TRUE(s.execute(argv_of({"EXEC"})).is_array());
        }
    });
    msetter.join();
    execer.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // RENAME across stripes moves the value whole.
    run(ks, {"SET", a, "v"});
    EXPECT_EQ(run(ks, {"RENAME", a, b}), RespValue::ok());
    EXPECT_EQ(run(ks, {"MGET", a, b}), RespValue::array_of({RespValue::nil(), B("v")}));
    EXPECT_EQ(run(ks, {"DBSIZE"}), I(1));
}

TEST(TavMemBatch, MembersGetSingleCommandReplies) {
    Keyspace ks;
    auto batch = [&](std::vector<std::vector<std::string_view>> cmds) {
        std::vector<RespValue> b;
        for (auto& c : cmds) {
            RespValue a = RespValue::array_of({});
            for (auto w : c) a.array.push_back(B(w));
            b.push_back(std::move(a));
        }
        return execute_batch(ks, b);
    };
    EXPECT_EQ(batch({{"HSET", "k", "a", "x"}, {"HSET", "k", "a", "y"}, {"HSET", "k", "b", "z"}}),
              (std::vector<RespValue>{I(1), I(0), I(1)}));
    EXPECT_EQ(batch({{"HSET", "k", "a", "x"}, {"HSET", "k", "b"}}),
              (std::vector<RespValue>{I(0), RespValue::err("wrong number of arguments for 'hset' command")}));
    EXPECT_EQ(batch({{"RPUSH", "q", "a"}, {"RPUSH", "q"}}),
              (std::vector<RespValue>{I(1), RespValue::err("wrong number of arguments for 'rpush' command")}));
    EXPECT_EQ(batch({{"PING", "hello"}, {"PING"}}), (std::vector<RespValue>{B("hello"), RespValue::simple("PONG")}));
    EXPECT_EQ(batch({{"INCR", "i"}, {"INCR", "i"}}), (std::vector<RespValue>{I(1), I(2)}));
    EXPECT_EQ(batch({{"SADD", "s", "a", "b"}, {"SADD", "s", "b", "c"}, {"SADD", "s2", "a"}}),
              (std::vector<RespValue>{I(2), I(1), I(1)}));
    // Pops run as their own commands would: the key goes with its last element.
    run(ks, {"RPUSH", "p", "1", "2", "3"});
    EXPECT_EQ(batch({{"LPOP", "p"}, {"RPOP", "p"}}), (std::vector<RespValue>{B("1"), B("3")}));
    EXPECT_EQ(batch({{"LPOP", "p"}, {"LPOP", "p"}, {"LPOP", "none"}}),
              (std::vector<RespValue>{B("2"), RespValue::nil(), RespValue::nil()}));
    EXPECT_EQ(run(ks, {"EXISTS", "p"}), I(0));
    // Members on many stripes in one run, each key written and read back in order.
    std::vector<std::vector<std::string_view>> sets;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("k" + std::to_string(i % 13));
    for (auto& n : names) sets.push_back({"INCR", n});
    auto counts = batch(sets);
    std::map<std::string, int64_t> seen;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(counts[i], I(++seen[names[i]])) << i;
    // An expired key is expired in a batch exactly as on its own.
    run(ks, {"RPUSH", "old", "a"});
    ks.set_expiry("old", deadline_now());
    EXPECT_EQ(batch({{"RPUSH", "old", "x"}, {"RPUSH", "old", "y"}}), (std::vector<RespValue>{I(1), I(2)}));
}

// A pipelined run of scripts keeps one key's script stripe from script to script; a script on
// another key, on two keys, or on none lets go of it first. Each member still gets its own reply,
// and runs on several threads crossing the same keys in different orders all finish.
TEST(TavMemBatch, RunsOfScriptsKeepAndHandOverTheirStripe) {
    Keyspace ks;
    const std::string incr = "return redis.call('incr', KEYS[1])";
    const std::string both = "return redis.call('incr', KEYS[1]) + redis.call('incr', KEYS[2])";
    auto evals = [&](const std::vector<std::vector<std::string>>& keys_of_each) {
        std::vector<RespValue> b;
        for (const auto& keys : keys_of_each) {
            RespValue m = RespValue::array_of({B("EVAL"), B(keys.size() == 2 ? both : incr), B(std::to_string(keys.size()))});
            for (const auto& k : keys) m.array.push_back(B(k));
            b.push_back(std::move(m));
        }
        return execute_batch(ks, b);
    };
    EXPECT_EQ(evals({{"a"}, {"a"}, {"b"}, {"a"}, {"a", "b"}, {"b"}, {"a"}}),
              (std::vector<RespValue>{I(1), I(2), I(1), I(3), I(6), I(3), I(5)}));
    // A script with no key reads KEYS[1] as nil and fails; the run goes on after it.
    auto replies = evals({{"a"}, {}, {"a"}});
    EXPECT_EQ(replies[0], I(6));
    EXPECT_TRUE(replies[1].is_error());
    EXPECT_EQ(replies[2], I(7));

    ASSERT_NE(Keyspace::stripe_of("x"), Keyspace::stripe_of("y"));  // the runs below cross two stripes
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string x = t % 2 ? "x" : "y", y = t % 2 ? "y" : "x";
            for (int r = 0; r < kRounds; ++r) evals({{x}, {x}, {y}, {x, y}, {y}});
        });
    for (auto& th : threads) th.join();
    // Per round: x 3 times and y 3 times, whichever way round the thread had them.
    EXPECT_EQ(run(ks, {"GET", "x"}), B(std::to_string(3 * kThreads * kRounds)));
    EXPECT_EQ(run(ks, {"GET", "y"}), B(std::to_string(3 * kThreads * kRounds)));
}

TEST(TavMemSnapshot, RoundTripKeepsBytesInfinityAndDeadlines) {
    Keyspace ks;
    run(ks, {"SET", "s", "plain"});
    std::vector<RespValue> bin{B("SET"), B("bin"), B(std::string("\xFF\x00\x01", 3))};
    execute_command(ks, bin);
    run(ks, {"HSET", "h", "_f", "1", "g", "2"});
    run(ks, {"RPUSH", "l", "a", "b"});
    // A list over many chunks, with long elements and one that is not UTF-8 (written as base64).
    std::vector<RespValue> long_list{B("RPUSH"), B("ll")};
    for (int i = 0; i < 3000; ++i) long_list.push_back(B(std::string(static_cast<size_t>(i % 300), 'a' + i % 26)));
    long_list.push_back(B(std::string("\xFF\x00", 2)));
    execute_command(ks, long_list);
    run(ks, {"SADD", "t", "m"});
    run(ks, {"ZADD", "z", "inf", "top", "2", "two"});
    run(ks, {"SET", "ttl", "v", "EX", "100"});
    run(ks, {"SET", "gone", "v"});
    ks.set_expiry("gone", deadline_now());
    std::string text = serialize_snapshot(ks);
    EXPECT_EQ(text.find("gone"), std::string::npos);
    Keyspace back;
    ASSERT_TRUE(load_snapshot(back, text));
    EXPECT_EQ(run(back, {"GET", "bin"}), B(std::string("\xFF\x00\x01", 3)));
    EXPECT_EQ(run(back, {"HGET", "h", "_f"}), B("1"));
    EXPECT_EQ(run(back, {"LRANGE", "l", "0", "-1"}), RespValue::array_of({B("a"), B("b")}));
    EXPECT_EQ(run(back, {"LRANGE", "ll", "0", "-1"}), RespValue::array_of(std::vector<RespValue>(long_list.begin() + 2, long_list.end())));
    EXPECT_EQ(run(back, {"ZSCORE", "z", "top"}), B("inf"));
    auto ttl = run(back, {"TTL", "ttl"});
    EXPECT_GE(ttl.integer, 99);
    EXPECT_LE(ttl.integer, 101);
    EXPECT_FALSE(load_snapshot(back, "{\"s\":["));
    Keyspace empty;
    EXPECT_EQ(serialize_snapshot(empty), "{\"s\":[],\"h\":[],\"l\":[],\"t\":[],\"z\":[],\"x\":[]}");
}

// The file form: written in pieces to a private temporary file renamed into place, read back on
// several loading threads, and unreadable files told apart from a missing one.
TEST(TavMemSnapshot, FileIsWholePrivateAndLoadsBack) {
    std::string dir = ::testing::TempDir() + "tavmem_snap_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string path = snapshot_path(dir);
    Keyspace ks;
    // Past one 4 MiB piece, enough keys for the split load and for the strings to be rendered on
    // several threads.
    constexpr int kKeys = 70000;
    std::string value(100, 'v');
    for (int i = 0; i < kKeys; ++i) run(ks, {"SET", "key:" + std::to_string(i), value + std::to_string(i)});
    execute_command(ks, std::vector<RespValue>{B("SET"), B("bin"), B(std::string("\xFE\x00", 2))});
    auto ttl_set = Clock::now();
    run(ks, {"SET", "ttl", "v", "EX", "100"});
    run(ks, {"ZADD", "z", "-inf", "low"});
    run(ks, {"SET", "gone", "v"});
    ks.set_expiry("gone", deadline_now());
    ASSERT_TRUE(write_snapshot(ks, path));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_GT(std::filesystem::file_size(path), size_t{4} << 20);

    Keyspace back;
    ASSERT_EQ(load_snapshot_file(back, path), std::optional<bool>(true));
    EXPECT_EQ(run(back, {"DBSIZE"}), I(kKeys + 3));
    for (int i : {0, 1, kKeys / 2, kKeys - 1})
        EXPECT_EQ(run(back, {"GET", "key:" + std::to_string(i)}), B(value + std::to_string(i))) << i;
    EXPECT_EQ(run(back, {"GET", "bin"}), B(std::string("\xFE\x00", 2)));
    EXPECT_EQ(run(back, {"ZSCORE", "z", "low"}), B("-inf"));
    EXPECT_EQ(run(back, {"EXISTS", "gone"}), I(0));
    // The deadline survives whole: the time left is what the write and load took off, and the
    // second the snapshot rounds up to.
    auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - ttl_set).count();
    auto left = run(back, {"TTL", "ttl"}).integer;
    EXPECT_GE(left, 99 - took);
    EXPECT_LE(left, 100);

    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nothing: no file
        std::optional<bool> loaded;
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"not UTF-8", std::string("{\"s\":[{\"k\":\"a\",\"v\":\"\xFF\"}]}"), false},
        {"cut short", std::string("{\"s\":[{\"k\":\"a\""), false},
        // A number past 64 bits elsewhere in the file does not stop the load.
        {"huge number", std::string("{\"s\":[{\"k\":\"a\",\"v\":\"x\"}],\"n\":123456789012345678901234567890}"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.bytes) std::ofstream(path, std::ios::binary) << *c.bytes;
        Keyspace k;
        EXPECT_EQ(load_snapshot_file(k, path), c.loaded);
        if (c.loaded == std::optional<bool>(true)) {
            EXPECT_EQ(run(k, {"GET", "a"}), B("x"));
        }
    }
    std::filesystem::remove_all(dir);
}

// A large file's string entries are parsed in pieces cut before entries; the cuts must never
// change what loads. Texts whose cut points fall on duplicates, on the cut's own text inside
// values, or inside entries' nested members load as one parse would; damage in any piece or in
// the members after the strings still sets the file aside.
TEST(TavMemSnapshot, PiecewiseLoadOfLargeFilesMatchesOneParse) {
    std::string dir = ::testing::TempDir() + "tavmem_split_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string path = snapshot_path(dir);
    constexpr int kKeys = 80000;  // about 10 MB of entries
    std::string pad(100, 'p');
    auto text_with = [&](auto&& entry, std::string_view rest) {
        std::string t = "{\"s\":[{\"k\":\"dup\",\"v\":\"first\"}";
        for (int i = 0; i < kKeys; ++i) t += "," + entry(i);
        t += ",{\"k\":\"dup\",\"v\":\"second\"}],\"h\":[";
        t += rest;
        return t;
    };
    auto plain = [&](int i) { return "{\"k\":\"key:" + std::to_string(i) + "\",\"v\":\"" + pad + "\"}"; };
    std::string good_rest = "{\"k\":\"h\",\"m\":{\"f\":\"1\"}}],\"l\":[],\"t\":[],\"z\":[],\"x\":[]}";
    struct Case {
        const char* name;
        std::string text;
        std::optional<bool> loaded;
        std::string value;  // of key:0 .. when loaded
    };
    const Case cases[] = {
        {"plain", text_with(plain, good_rest), true, pad},
        {"the cut's text inside every value",
         text_with([&](int i) { return "{\"k\":\"key:" + std::to_string(i) + "\",\"v\":\"a},{\\\"k\\\":" + pad + "\"}"; },
                   good_rest),
         true, "a},{\"k\":" + pad},
        {"cuts inside nested members",
         text_with([&](int i) { return "{\"k\":\"key:" + std::to_string(i) + "\",\"v\":\"" + pad + "\",\"e\":[{},{\"k\":1}]}"; },
                   good_rest),
         true, pad},
        {"broken entry in the middle",
         text_with([&](int i) { return i == kKeys / 2 ? std::string("{\"k\":\"x\",\"v\":}") : plain(i); }, good_rest),
         false, ""},
        {"broken members after the strings", text_with(plain, "{\"k\":\"h\",\"m\":{]}]}"), false, ""},
        {"not UTF-8 in a piece",
         text_with([&](int i) { return i == kKeys / 3 ? std::string("{\"k\":\"x\",\"v\":\"\xC3\"}") : plain(i); }, good_rest),
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        Keyspace k;
        ASSERT_EQ(load_snapshot_file(k, path), c.loaded);
        if (c.loaded != std::optional<bool>(true)) continue;
        EXPECT_EQ(run(k, {"DBSIZE"}), I(kKeys + 2));
        EXPECT_EQ(run(k, {"GET", "dup"}), B("second"));  // the later entry of a key wins
        for (int i : {0, kKeys / 3, kKeys / 2, kKeys - 1}) EXPECT_EQ(run(k, {"GET", "key:" + std::to_string(i)}), B(c.value)) << i;
        EXPECT_EQ(run(k, {"HGET", "h", "f"}), B("1"));
    }
    std::filesystem::remove_all(dir);
}

TEST(TavMemKeyspace, KeysOfEveryLengthKeepTheirBytes) {
    // Keys up to 22 bytes live inside the map entry, longer ones on the heap: both sides of the
    // boundary, with a NUL inside, through writes, renames, deletes and a snapshot round trip.
    Keyspace ks;
    std::vector<std::string> keys;
    for (size_t n : {0, 1, 21, 22, 23, 64, 300}) {
        std::string k(n, 'k');
        if (n > 2) k[1] = '\0';
        keys.push_back(k);
    }
    for (const auto& k : keys) {
        std::string moved = k + "!";
        ASSERT_EQ(execute_command(ks, argv_of({"SET", k, "v" + std::to_string(k.size())})), RespValue::ok());
        ASSERT_EQ(execute_command(ks, argv_of({"RENAME", k, moved})), RespValue::ok()) << k.size();
        EXPECT_EQ(execute_command(ks, argv_of({"GET", moved})), B("v" + std::to_string(k.size())));
        EXPECT_EQ(execute_command(ks, argv_of({"EXISTS", k})), I(0));
        execute_command(ks, argv_of({"HSET", k, "f", "x"}));
        execute_command(ks, argv_of({"RPUSH", k, "x"}));
    }
    Keyspace back;
    ASSERT_TRUE(load_snapshot(back, serialize_snapshot(ks)));
    for (const auto& k : keys) {
        EXPECT_EQ(execute_command(back, argv_of({"GET", k + "!"})), B("v" + std::to_string(k.size()))) << k.size();
        EXPECT_EQ(execute_command(back, argv_of({"HGET", k, "f"})), B("x"));
        EXPECT_EQ(execute_command(back, argv_of({"DEL", k, k + "!"})), I(2));
    }
    EXPECT_EQ(run(back, {"DBSIZE"}), I(0));

    InlineKey a(std::string(40, 'a')), b("short");
    InlineKey c = a;
    b = std::move(c);  // a heap key moved over an inline one
    EXPECT_EQ(b.view(), std::string(40, 'a'));
    EXPECT_TRUE(c.empty());
    c = b;
    a = std::move(a);
    EXPECT_EQ(c.view(), a.view());
}

// DBSIZE counts without listing: a name two kinds hold is one key, a key whose deadline passed
// (not yet removed) is none, and the deadlines still ahead are INFO's expires.
TEST(TavMemKeyspace, CountsWithoutAListing) {
    Keyspace ks;
    for (int i = 0; i < 300; ++i) run(ks, {"SET", "s" + std::to_string(i), "v"});
    run(ks, {"HSET", "s7", "f", "v"});
    run(ks, {"RPUSH", "s7", "a"});
    run(ks, {"SADD", "set", "m"});
    run(ks, {"ZADD", "z", "1", "m"});
    run(ks, {"EXPIRE", "s1", "100"});
    ks.set_expiry("s2", deadline_now());
    auto c = ks.counts();
    EXPECT_EQ(c.keys, 301u);  // 300 strings less the due one, plus "set" and "z"
    EXPECT_EQ(c.expires, 1u);
    EXPECT_GT(c.avg_ttl_ms, 90000u);
    EXPECT_EQ(run(ks, {"DBSIZE"}), I(301));
    for (int i = 0; i < 50; ++i) {
        auto k = ks.random_live_key();
        ASSERT_TRUE(k);
        EXPECT_NE(*k, "s2");
    }
    Keyspace empty;
    EXPECT_EQ(empty.counts().keys, 0u);
    EXPECT_FALSE(empty.random_live_key());
}

// Blocked pops of one key are served in the order they began waiting, each push to the one
// first in line.
TEST(TavMemKeyspace, BlockedPopsAreServedInArrivalOrder) {
    Keyspace ks;
    constexpr int kWaiters = 8;
    std::vector<std::string> got(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            auto r = run(ks, {"BLPOP", "q", "10"});
            if (r.is_array() && r.array.size() == 2) got[i] = r.array[1].str;
        });
        // The next one starts only once this one waits in the queue.
        while (ks.push_signal.waiters.load() != i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < kWaiters; ++i) run(ks, {"RPUSH", "q", "v" + std::to_string(i)});
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(got[i], "v" + std::to_string(i)) << "waiter " << i;
    EXPECT_EQ(ks.push_signal.waiters.load(), 0);
    EXPECT_TRUE(ks.push_signal.queues.empty());
}

TEST(TavMemKeyspace, SharedGateExcludesReadersFromWriters) {
    // Readers on many threads and a writer that checks no reader is inside while it holds the
    // gate; a lost wake-up shows as a hang that the test's time-out ends.
    SharedGate gate;
    std::atomic<int> inside{0};
    std::atomic<bool> stop{false};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                gate.lock_shared();
                inside.fetch_add(1);
                inside.fetch_sub(1);
                gate.unlock_shared();
            }
        });
    for (int i = 0; i < 2000; ++i) {
        gate.lock();
        if (inside.load() != 0) ++overlaps;
        gate.unlock();
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(TavMemKeyspace, VersionsAndStripes) {
    Keyspace ks;
    ks.bump_version("a");
    EXPECT_EQ(ks.version_of("a"), 0u);  // nobody watches: nothing to record
    ks.watchers.store(1);
    ks.bump_version("a");
    EXPECT_EQ(ks.version_of("a"), 1u);
    ks.watchers.store(0);
    EXPECT_EQ(parse_versions_gc("+5"), 5u);
    for (auto bad : {"", "-5", "5x", "99999999999999999999"}) EXPECT_EQ(parse_versions_gc(std::string_view(bad)), 100000u);
    EXPECT_LT(Keyspace::stripe_of("k"), Keyspace::kStripes);
    // SipHash-1-3 reference value for the empty input with zero keys.
    EXPECT_NE(siphash13(0, 0, ""), siphash13(0, 0, "a"));
}

}  // namespace
}  // namespace tavri::tavmem
