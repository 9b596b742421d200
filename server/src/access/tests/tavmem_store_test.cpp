#include "server/src/access/tavmem_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/engine/ttl.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/wal.h"

namespace tavri::server::access {
namespace {

Caller account(Role r) { return Caller::with_role(Door::TavMem, "u", r, std::string(role::as_str(r))); }

TEST(TavMemStoreDecision, EachCallerAndOperationOnTheMirrorsCollections) {
    struct Case {
        const char* who;
        Caller caller;
        Operation op;
        bool allowed;
    };
    const Case cases[] = {
        {"readwrite writes", account(Role::ReadWrite), Operation::Insert, true},
        {"readwrite deletes", account(Role::ReadWrite), Operation::Delete, true},
        {"read may not write", account(Role::Read), Operation::Insert, false},
        {"authenticated may not delete", account(Role::Authenticated), Operation::Delete, false},
        {"anonymous may not write", Caller::anonymous(Door::TavMem), Operation::Insert, false},
        {"readwrite may not drop", account(Role::ReadWrite), Operation::Drop, false},
        {"admin drops", account(Role::Admin), Operation::Drop, true},
        {"open road drops", Caller::open(Door::TavMem), Operation::Drop, true},
        {"server removes expired keys", tavmem_server_caller(), Operation::Delete, true},
        {"only the server loads", tavmem_server_caller(), Operation::Read, true},
        {"admin does not read the mirror whole", account(Role::Admin), Operation::Read, false},
        {"open road does not read the mirror whole", Caller::open(Door::TavMem), Operation::Read, false},
    };
    for (const auto& c : cases) {
        for (std::string_view coll : kTavMemCollections)
            EXPECT_EQ(!decide_tavmem(c.caller, coll, c.op).refused(), c.allowed) << c.who << " on " << coll;
    }
    Decision anon = decide_tavmem(Caller::anonymous(Door::TavMem), "_kv", Operation::Update);
    EXPECT_EQ(anon.status, 401);
}

TEST(TavMemStoreDecision, ReachesNoCollectionButTheMirrors) {
    for (std::string_view coll : {"_auth_users", "_security_rules", "orders", "_kvx", ""})
        for (Operation op : {Operation::Insert, Operation::Delete, Operation::Read, Operation::Drop}) {
            Decision d = decide_tavmem(tavmem_server_caller(), coll, op);
            EXPECT_TRUE(d.refused()) << coll;
            EXPECT_EQ(d.status, 403);
        }
}

using Kind = TavMemStore::Write::Kind;
using Layout = TavMemStore::Layout;

const char* layout_name(Layout l) {
    switch (l) {
        case Layout::Serial: return "serial";
        case Layout::Alternating: return "alternating";
        case Layout::Pipelined: return "pipelined";
    }
    return "?";
}

base::Document keyed(std::string_view key, std::string_view value) {
    base::Document d = base::Document::object();
    d.set("_key", base::Document(key));
    d.set("_value", base::Document(value));
    return d;
}

// Writes one change and waits for it; its failure, or nothing.
std::optional<std::string> write(TavMemStore& store, std::vector<TavMemStore::Write> writes, bool atomic = false) {
    uint64_t n = store.submit(std::move(writes), atomic);
    return store.make_durable(n, n);
}

TavMemStore::Write prepared(TavMemStore& store, Kind kind, std::string_view coll, std::string_view key,
                            std::optional<base::Document> doc) {
    auto w = store.prepare(tavmem_server_caller(), kind, coll, key, std::move(doc));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? std::move(*w) : TavMemStore::Write{};
}

std::vector<std::string> values_of(Engine& e, std::string_view coll) {
    auto docs = e.find_json(coll, base::Document::object(), btree_collection::FindOptions{});
    std::vector<std::string> out;
    if (docs)
        for (const auto& d : *docs) out.push_back(d.get("_key")->as_string() + "=" + d.get("_value")->as_string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TavMemStore, ARefusedCallTouchesNothing) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    TavMemStore store(*e);
    auto w = store.prepare(account(Role::ReadWrite), Kind::Replace, "_kv", "k", keyed("k", "v"));
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(write(store, {std::move(*w)}).has_value());

    EXPECT_FALSE(store.prepare(account(Role::Read), Kind::Replace, "_kv", "k", keyed("k", "w")).has_value());
    EXPECT_FALSE(store.prepare(account(Role::Read), Kind::Append, "_kv", "k", keyed("k", "w")).has_value());
    EXPECT_FALSE(store.prepare(account(Role::Admin), Kind::Replace, "_auth_users", "k", keyed("k", "w")).has_value());
    EXPECT_FALSE(store.prepare(account(Role::Read), Kind::Replace, "_kv", "k", std::nullopt).has_value());
    EXPECT_FALSE(store.prepare(account(Role::ReadWrite), Kind::Drop, "_kv", {}, std::nullopt).has_value());
    // A run of stored forms is decided once, as each of its writes would be.
    EXPECT_FALSE(store.decide_forms(account(Role::Read), "_kv").has_value());
    EXPECT_FALSE(store.decide_forms(account(Role::Admin), "_auth_users").has_value());
    auto right = store.decide_forms(account(Role::ReadWrite), "_hash");
    ASSERT_TRUE(right.has_value());
    std::vector<TavMemStore::Write> forms;
    const doc_codec::StringMember members[] = {{"_key", "f"}, {"_value", "v"}};
    store.prepare_form(*right, "f", doc_codec::encode_unnumbered_strings(members, 1), 0, forms);
    EXPECT_FALSE(write(store, std::move(forms)).has_value());
    EXPECT_EQ(values_of(**e, "_hash"), std::vector<std::string>{"f=v"});
    EXPECT_FALSE(store.load(account(Role::Admin), "_kv").has_value());
    auto kept = store.load(tavmem_server_caller(), "_kv");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), 1u);
    auto users = (*e)->find_json("_auth_users", base::Document::object(), btree_collection::FindOptions{});
    EXPECT_TRUE(!users || users->empty());
}

// Changes queued by several writers are applied in queue order, a key's replacement hiding
// what came before it and keeping what came after; a removal leaves nothing of the key.
TEST(TavMemStore, QueuedChangesApplyInOrderOneDocumentPerReplacedKey) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    TavMemStore store(*e);
    ASSERT_TRUE(store.load(tavmem_server_caller(), "_kv").has_value());
    ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_kv", "a", keyed("a", "0")),
                               prepared(store, Kind::Replace, "_kv", "gone", keyed("gone", "0"))}));
    uint64_t first = store.submit({prepared(store, Kind::Replace, "_kv", "a", keyed("a", "1"))}, false);
    store.submit({prepared(store, Kind::Append, "_kv", "b", keyed("b", "1"))}, false);
    store.submit({prepared(store, Kind::Replace, "_kv", "a", keyed("a", "2")),
                  prepared(store, Kind::Replace, "_kv", "gone", std::nullopt)},
                 false);
    store.submit({prepared(store, Kind::Append, "_kv", "a", keyed("a", "3"))}, false);
    uint64_t last = store.submit({prepared(store, Kind::Append, "_kv", "b", keyed("b", "2"))}, false);
    EXPECT_FALSE(store.make_durable(first, last).has_value());
    EXPECT_EQ(values_of(**e, "_kv"), (std::vector<std::string>{"a=2", "a=3", "b=1", "b=2"}));
    // Waiting again for changes already durable returns at once.
    EXPECT_FALSE(store.make_durable(first, last).has_value());
    ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_kv", "a", std::nullopt),
                               prepared(store, Kind::Replace, "_kv", "b", keyed("b", "3"))}));
    EXPECT_EQ(values_of(**e, "_kv"), (std::vector<std::string>{"b=3"}));
    // A drop takes what was queued before it, not what follows.
    store.submit({prepared(store, Kind::Replace, "_kv", "c", keyed("c", "1"))}, false);
    store.submit({prepared(store, Kind::Drop, "_kv", {}, std::nullopt)}, false);
    ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_kv", "d", keyed("d", "1"))}));
    EXPECT_EQ(values_of(**e, "_kv"), (std::vector<std::string>{"d=1"}));
}

// Many threads queue and wait at once; each returns only when its own change is in, whoever
// applied it, and the last value of each key wins.
TEST(TavMemStore, WaitersOfManyThreadsShareTheApplying) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    TavMemStore store(*e);
    ASSERT_TRUE(store.load(tavmem_server_caller(), "_kv").has_value());
    constexpr int kThreads = 6, kWrites = 200;
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                std::string key = "t" + std::to_string(t);
                std::string value = std::to_string(i);
                if (write(store, {prepared(store, Kind::Replace, "_kv", key, keyed(key, value))})) ++missing;
                auto now = (*e)->find_json("_kv", base::Document::object(), btree_collection::FindOptions{});
                bool seen = false;
                for (const auto& d : *now)
                    if (d.get("_key")->as_string() == key && d.get("_value")->as_string() == value) seen = true;
                if (!seen) ++missing;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing.load(), 0);
    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t) want.push_back("t" + std::to_string(t) + "=" + std::to_string(kWrites - 1));
    EXPECT_EQ(values_of(**e, "_kv"), want);
}

// An atomic change is one transaction, between the changes queued before and after it.
TEST(TavMemStore, AnAtomicChangeKeepsItsPlaceInTheQueue) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    TavMemStore store(*e);
    ASSERT_TRUE(store.load(tavmem_server_caller(), "_kv").has_value());
    uint64_t first = store.submit({prepared(store, Kind::Replace, "_kv", "a", keyed("a", "1"))}, false);
    store.submit({prepared(store, Kind::Replace, "_kv", "a", keyed("a", "2")),
                  prepared(store, Kind::Replace, "_kv", "b", keyed("b", "2"))},
                 true);
    uint64_t last = store.submit({prepared(store, Kind::Replace, "_kv", "b", keyed("b", "3"))}, false);
    EXPECT_FALSE(store.make_durable(first, last).has_value());
    EXPECT_EQ(values_of(**e, "_kv"), (std::vector<std::string>{"a=2", "b=3"}));
}

// may_hold errs only towards "maybe": unknown before the load, and a removal inside a
// transaction is not counted.
TEST(TavMemStore, MayHoldCountsFromAboveOnly) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    {
        TavMemStore before(*e);
        ASSERT_FALSE(write(before, {prepared(before, Kind::Replace, "_set", "k", keyed("k", "v"))}));
    }
    TavMemStore store(*e);
    EXPECT_TRUE(store.may_hold("_set"));  // not loaded yet
    ASSERT_EQ(store.load(tavmem_server_caller(), "_set")->size(), 1u);
    ASSERT_EQ(store.load(tavmem_server_caller(), "_zset")->size(), 0u);
    EXPECT_TRUE(store.may_hold("_set"));
    EXPECT_FALSE(store.may_hold("_zset"));
    ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_set", "k", std::nullopt)}));
    EXPECT_FALSE(store.may_hold("_set"));

    // Counted once prepared, before anything is written.
    auto w = prepared(store, Kind::Replace, "_zset", "k", keyed("k", "v"));
    EXPECT_TRUE(store.may_hold("_zset"));
    ASSERT_FALSE(write(store, {std::move(w), prepared(store, Kind::Replace, "_zset", "k", std::nullopt)}, true));
    EXPECT_TRUE(store.may_hold("_zset"));

    // A document prepared on one thread counts on every other once its change is queued, before
    // it is applied; its removal applied, no thread counts it.
    auto on_other_thread = [&](std::string_view coll) {
        return std::async(std::launch::async, [&] { return store.may_hold(coll); }).get();
    };
    ASSERT_FALSE(on_other_thread("_set"));
    uint64_t n = store.submit({prepared(store, Kind::Replace, "_set", "k", keyed("k", "v"))}, false);
    EXPECT_TRUE(on_other_thread("_set"));
    ASSERT_FALSE(store.make_durable(n, n));
    ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_set", "k", std::nullopt)}));
    EXPECT_FALSE(store.may_hold("_set"));
    EXPECT_FALSE(on_other_thread("_set"));
}


// True once `pred` holds, polled until a generous time-out.
template <typename Pred>
bool eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct TavMemStoreOnDisk : ::testing::Test {
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tavmem_store_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A fresh engine in `dir`, for a store to be made over it.
    std::shared_ptr<Engine> fresh_engine() {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto e = Engine::open(dir);
        return e ? *e : nullptr;
    }

    // Loads `collections` into `store`, each with one key written, then holds the first flush of
    // "_kv"'s log until `release`; that flush then fails when `fails`. Gives the log, whose hook
    // the test clears at its end.
    static DocWal* hold_first_flush(TavMemStore& store, Engine& engine, std::vector<std::string_view> collections,
                                    std::atomic<bool>& held, std::atomic<bool>& release, bool fails) {
        for (std::string_view c : collections) {
            if (!store.load(tavmem_server_caller(), c).has_value()) return nullptr;
            if (write(store, {prepared(store, Kind::Replace, c, "x", keyed("x", "0"))})) return nullptr;
        }
        auto kv = engine.collection("_kv");
        DocWal* log = kv ? (*kv)->wal() : nullptr;
        if (log == nullptr) return nullptr;
        log->set_flush_hook([&held, &release, fails] {
            if (held.exchange(true)) return true;  // only the first flush is held
            (void)eventually([&] { return release.load(); });
            return !fails;
        });
        return log;
    }

    std::filesystem::path dir;
};

// The next group applies while the one before it flushes, and is done only after it: a held
// flush of one key's log keeps every later waiter waiting though their own writes are in. When
// the held flush fails, a change made over its write fails with it and its key is marked, while
// a change of another key, applied meanwhile, stands.
TEST_F(TavMemStoreOnDisk, AGroupAppliesBesideTheFlushBeforeItAndIsDoneAfterIt) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the held flush fails" : "the held flush succeeds");
        auto engine = fresh_engine();
        ASSERT_NE(engine, nullptr);
        TavMemStore store(engine);
        std::atomic<bool> held{false}, release{false};
        DocWal* log = hold_first_flush(store, *engine, {"_kv", "_hash", "_set"}, held, release, fails);
        ASSERT_NE(log, nullptr);
        auto has = [&](std::string_view coll, std::string_view kv_pair) {
            auto v = values_of(*engine, coll);
            return std::find(v.begin(), v.end(), kv_pair) != v.end();
        };
        // a: held in its flush. b: made over a, in another collection. c: another key.
        uint64_t a = store.submit({prepared(store, Kind::Replace, "_kv", "a", keyed("a", "1"))}, false);
        auto first = std::async(std::launch::async, [&] { return store.make_durable(a, a); });
        ASSERT_TRUE(eventually([&] { return held.load(); })) << "the first flush never started";
        uint64_t b = store.submit({prepared(store, Kind::Replace, "_hash", "b", keyed("b", "1"))}, false, a);
        auto second = std::async(std::launch::async, [&] { return store.make_durable(b, b); });
        ASSERT_TRUE(eventually([&] { return has("_hash", "b=1"); })) << "the next group waited for the flush";
        uint64_t c = store.submit({prepared(store, Kind::Replace, "_set", "c", keyed("c", "1"))}, false);
        auto third = std::async(std::launch::async, [&] { return store.make_durable(c, c); });
        ASSERT_TRUE(eventually([&] { return has("_set", "c=1"); })) << "a third group waited for the flush";
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
            << "a group was done before the flush of the one before it";
        EXPECT_FALSE(store.done(b));
        EXPECT_FALSE(store.done(c));
        release = true;
        auto r1 = first.get(), r2 = second.get(), r3 = third.get();
        EXPECT_EQ(r1.has_value(), fails);
        EXPECT_EQ(r2.has_value(), fails) << "a change made over a failed write stood";
        EXPECT_FALSE(r3.has_value()) << *r3;
        EXPECT_EQ(store.marked("a"), fails);
        EXPECT_EQ(store.marked("b"), fails);
        EXPECT_FALSE(store.marked("c"));
        EXPECT_TRUE(store.done(c));
        log->set_flush_hook(nullptr);
    }
}

// Changes handed to the store's own threads (make_durable_later) are applied and flushed without
// the caller waiting: it returns while their flush is held, a change queued behind applies
// meanwhile (but for the serial layout, once the held flush is over), and nothing
// is done until the held flush is over. Then the listener hears of both, and the held flush's
// failure is told and its key marked.
TEST_F(TavMemStoreOnDisk, ChangesHandedToTheStoresThreadsAreDoneWithoutTheCallerWaiting) {
    for (auto [layout, fails] : {std::pair{Layout::Pipelined, false}, {Layout::Pipelined, true},
                                 {Layout::Alternating, false}, {Layout::Alternating, true},
                                 {Layout::Serial, false}, {Layout::Serial, true}}) {
        SCOPED_TRACE(std::string(layout_name(layout)) +
                     (fails ? ", the held flush fails" : ", the held flush succeeds"));
        std::atomic<uint64_t> heard{0};  // outlives the store, whose threads may still call the listener
        auto engine = fresh_engine();
        ASSERT_NE(engine, nullptr);
        TavMemStore store(engine, layout);
        std::atomic<bool> held{false}, release{false};
        DocWal* log = hold_first_flush(store, *engine, {"_kv", "_hash"}, held, release, fails);
        ASSERT_NE(log, nullptr);
        store.on_durable([&](uint64_t n) {
            uint64_t cur = heard.load();
            while (cur < n && !heard.compare_exchange_weak(cur, n)) {
            }
        });
        auto later = [&](uint64_t n) {
            return std::async(std::launch::async, [&store, n] { store.make_durable_later(n); });
        };
        uint64_t a = store.submit({prepared(store, Kind::Replace, "_kv", "a", keyed("a", "1"))}, false);
        auto first = later(a);
        ASSERT_TRUE(eventually([&] { return held.load(); })) << "the store's threads never flushed";
        EXPECT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the caller waited for the flush";
        uint64_t b = store.submit({prepared(store, Kind::Replace, "_hash", "b", keyed("b", "1"))}, false);
        auto second = later(b);
        EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto hash_has_b = [&] {
            auto v = values_of(*engine, "_hash");
            return std::find(v.begin(), v.end(), "b=1") != v.end();
        };
        if (layout != Layout::Serial) {
            ASSERT_TRUE(eventually(hash_has_b)) << "the next group waited for the held flush to apply";
        }
        EXPECT_FALSE(store.done(a));
        EXPECT_FALSE(store.done(b)) << "a group was done before the flush of the one before it";
        EXPECT_LT(heard.load(), a);
        release = true;
        ASSERT_TRUE(eventually([&] { return heard.load() >= b; })) << "the listener never heard of the flushes";
        EXPECT_TRUE(store.done(b));
        EXPECT_TRUE(hash_has_b());
        // Told again once done, over any range that holds the failed change.
        EXPECT_EQ(store.make_durable(a, a).has_value(), fails);
        EXPECT_EQ(store.make_durable(a, b).has_value(), fails);
        EXPECT_FALSE(store.make_durable(b, b).has_value()) << "a change of another key failed with the held one";
        EXPECT_EQ(store.marked("a"), fails);
        EXPECT_FALSE(store.marked("b"));
        log->set_flush_hook(nullptr);
    }
}

// A flush that fails while later groups are applied beside it fails every later change made over
// one of its changes, directly or over another such change, whatever group and collection it
// went in: none of them is answered as durable, and each of their keys is marked before the
// listener hears that the change is done.
TEST_F(TavMemStoreOnDisk, AFailedFlushFailsTheLaterChangesMadeOverItsChanges) {
    for (Layout layout : {Layout::Pipelined, Layout::Alternating, Layout::Serial}) {
        SCOPED_TRACE(layout_name(layout));
        // Keys and their changes' numbers, filled before any of them can be done. What the
        // listener touches outlives the store, whose threads may still be calling it.
        std::vector<std::pair<std::string, std::atomic<uint64_t>>> keys(3);
        keys[0].first = "a", keys[1].first = "b", keys[2].first = "c";
        std::atomic<uint64_t> heard{0};
        std::atomic<int> unmarked_when_done{0};
        auto engine = fresh_engine();
        ASSERT_NE(engine, nullptr);
        TavMemStore store(engine, layout);
        std::atomic<bool> held{false}, release{false};
        DocWal* log = hold_first_flush(store, *engine, {"_kv", "_hash", "_set"}, held, release, true);
        ASSERT_NE(log, nullptr);
        store.on_durable([&](uint64_t n) {
            for (auto& [key, change] : keys)
                if (change.load() != 0 && change.load() <= n && !store.marked(key)) ++unmarked_when_done;
            uint64_t cur = heard.load();
            while (cur < n && !heard.compare_exchange_weak(cur, n)) {
            }
        });
        auto hash_has_b = [&] {
            auto v = values_of(*engine, "_hash");
            return std::find(v.begin(), v.end(), "b=1") != v.end();
        };
        // a: held in its flush, which fails. b: made over a, in another collection. c: made over
        // b, in a third.
        const uint64_t a = store.submit({prepared(store, Kind::Replace, "_kv", "a", keyed("a", "1"))}, false);
        keys[0].second = a;
        store.make_durable_later(a);
        ASSERT_TRUE(eventually([&] { return held.load(); })) << "the store's threads never flushed";
        const uint64_t b =
            store.submit({prepared(store, Kind::Replace, "_hash", "b", keyed("b", "1"))}, false, a);
        keys[1].second = b;
        store.make_durable_later(b);
        if (layout != Layout::Serial) {
            ASSERT_TRUE(eventually(hash_has_b)) << "the next group waited for the held flush to apply";
        }
        const uint64_t c = store.submit({prepared(store, Kind::Replace, "_set", "c", keyed("c", "1"))}, false, b);
        keys[2].second = c;
        store.make_durable_later(c);
        EXPECT_FALSE(store.done(a));
        EXPECT_FALSE(store.done(b));
        release = true;
        ASSERT_TRUE(eventually([&] { return heard.load() >= c; })) << "the listener never heard of the groups";
        for (auto& [key, change] : keys) {
            SCOPED_TRACE(key);
            EXPECT_TRUE(store.make_durable(change, change).has_value()) << "answered as durable";
            EXPECT_TRUE(store.marked(key));
        }
        EXPECT_TRUE(store.make_durable(a, c).has_value());
        EXPECT_EQ(unmarked_when_done.load(), 0) << "a failed change was done before its key was marked";
        log->set_flush_hook(nullptr);
        // Another key's change, made over none of them, stands.
        auto r = write(store, {prepared(store, Kind::Replace, "_set", "d", keyed("d", "1"))});
        EXPECT_FALSE(r.has_value()) << *r;
    }
}

// What a restart of the mirror loads of `coll` from the engine files in `from` as they are now,
// each document as key=value in the load's order, with the id of each key's last one. A copy of
// the files is what a crash at this instant leaves: the process's buffers are gone, what it wrote
// is there.
struct Loaded {
    std::vector<std::string> docs;
    std::map<std::string, uint64_t> ids;
};
Loaded loaded(const std::filesystem::path& from, const std::filesystem::path& copy, std::string_view coll) {
    std::filesystem::remove_all(copy);
    std::filesystem::copy(from, copy, std::filesystem::copy_options::recursive);
    Loaded out;
    auto e = Engine::open(copy);
    if (!e) return {{"the copy did not open: " + e.error().message()}, {}};
    TavMemStore store(*e);
    auto docs = store.load(tavmem_server_caller(), coll);
    if (!docs) return {{"the load failed: " + docs.error()}, {}};
    for (const auto& d : *docs) {
        out.docs.push_back(d.get("_key")->as_string() + "=" + d.get("_value")->as_string());
        out.ids[d.get("_key")->as_string()] = *d.get("_id")->as_u64();
    }
    return out;
}

// A key held by one document takes each new value in place, under the same id; a key held by
// several (a whole list and a push) gets a new document and loses the old ones. After each
// acknowledged change a crash reads back every key's last value once, a removed key not at all;
// so does a clean restart after the record file took the writes and the log was emptied, where
// a key replaced in place and then removed finds none of its earlier records alive.
TEST_F(TavMemStoreOnDisk, ReplacedKeysReadBackAsLastWrittenAfterACrashOrARestart) {
    auto engine = fresh_engine();
    ASSERT_NE(engine, nullptr);
    const auto crash = dir.string() + "_crash";
    auto store = std::make_unique<TavMemStore>(engine);
    for (std::string_view c : {"_kv", "_list"}) ASSERT_TRUE(store->load(tavmem_server_caller(), c));
    auto put = [&](std::string_view coll, std::string_view key, std::optional<std::string_view> value,
                   Kind kind = Kind::Replace) {
        return prepared(*store, kind, coll, key,
                        value ? std::optional<base::Document>(keyed(key, *value)) : std::nullopt);
    };
    ASSERT_FALSE(write(*store, {put("_kv", "a", "1"), put("_kv", "b", "1"), put("_list", "l", "L0"),
                                put("_list", "l", "p1", Kind::Append)}));
    Loaded first = loaded(dir, crash, "_kv");
    EXPECT_EQ(first.docs, (std::vector<std::string>{"a=1", "b=1"}));
    EXPECT_EQ(loaded(dir, crash, "_list").docs, (std::vector<std::string>{"l=L0", "l=p1"}));

    ASSERT_FALSE(write(*store, {put("_kv", "a", "2"), put("_kv", "b", std::nullopt), put("_kv", "c", "1"),
                                put("_list", "l", "L1")}));
    Loaded second = loaded(dir, crash, "_kv");
    EXPECT_EQ(second.docs, (std::vector<std::string>{"a=2", "c=1"}));
    EXPECT_EQ(second.ids["a"], first.ids["a"]) << "a key of one document got a new one";
    EXPECT_EQ(loaded(dir, crash, "_list").docs, (std::vector<std::string>{"l=L1"}));

    // The record file takes the writes (and the dead marks of what they superseded).
    engine->sync_pass();
    ASSERT_FALSE(write(*store, {put("_kv", "a", "3"), put("_kv", "c", "2")}));
    EXPECT_EQ(loaded(dir, crash, "_kv").docs, (std::vector<std::string>{"a=3", "c=2"}));
    ASSERT_FALSE(write(*store, {put("_kv", "a", std::nullopt)}));
    EXPECT_EQ(loaded(dir, crash, "_kv").docs, (std::vector<std::string>{"c=2"}));

    store.reset();
    engine->shutdown();
    engine.reset();
    EXPECT_EQ(loaded(dir, crash, "_kv").docs, (std::vector<std::string>{"c=2"}));
    EXPECT_EQ(loaded(dir, crash, "_list").docs, (std::vector<std::string>{"l=L1"}));
    std::filesystem::remove_all(crash);
}

// One group of whole documents and documents given as their stored form: a crash reads back each
// key's writes in the order they were made, whichever form each took, and each key's last value
// once.
TEST_F(TavMemStoreOnDisk, WholeAndEncodedDocumentsOfOneGroupLoadInTheirOrder) {
    auto engine = fresh_engine();
    ASSERT_NE(engine, nullptr);
    const auto crash = dir.string() + "_crash";
    TavMemStore store(engine);
    for (std::string_view c : {"_kv", "_list"}) ASSERT_TRUE(store.load(tavmem_server_caller(), c));
    // A timed document goes whole; an untimed one as the stored form its caller made.
    auto put = [&](std::string_view coll, std::string_view key, std::string_view value, bool timed,
                   Kind kind = Kind::Replace) {
        if (!timed) {
            const doc_codec::StringMember members[] = {{"_key", key}, {"_value", value}};
            auto w = store.prepare(tavmem_server_caller(), kind, coll, key,
                                   doc_codec::encode_unnumbered_strings(members, 1));
            EXPECT_TRUE(w.has_value());
            return w ? std::move(*w) : TavMemStore::Write{};
        }
        base::Document d = keyed(key, value);
        d.set("_ttl", base::Document::unsigned_integer(3600));
        return prepared(store, kind, coll, key, std::move(d));
    };
    ASSERT_FALSE(write(store, {put("_kv", "c", "0", false)}));
    // Each its own change, all applied as one group.
    const uint64_t first = store.submit({put("_list", "l", "L0", true)}, false);
    store.submit({put("_list", "l", "p1", false, Kind::Append)}, false);
    store.submit({put("_list", "l", "p2", true, Kind::Append)}, false);
    store.submit({put("_list", "l", "p3", false, Kind::Append)}, false);
    store.submit({put("_kv", "a", "1", false), put("_kv", "c", "1", false)}, false);
    store.submit({put("_kv", "a", "2", true), put("_kv", "b", "1", true)}, false);
    const uint64_t last = store.submit({put("_kv", "b", "2", false), put("_kv", "c", "2", true)}, false);
    ASSERT_FALSE(store.make_durable(first, last));
    EXPECT_EQ(loaded(dir, crash, "_list").docs, (std::vector<std::string>{"l=L0", "l=p1", "l=p2", "l=p3"}));
    EXPECT_EQ(loaded(dir, crash, "_kv").docs, (std::vector<std::string>{"a=2", "b=2", "c=2"}));
    // Over a timed value an untimed one takes a new document; over an untimed one, its place.
    ASSERT_FALSE(write(store, {put("_kv", "a", "3", false), put("_kv", "b", "3", false), put("_kv", "c", "3", false),
                               put("_list", "l", "L1", false)}));
    EXPECT_EQ(loaded(dir, crash, "_kv").docs, (std::vector<std::string>{"b=3", "a=3", "c=3"}));
    EXPECT_EQ(loaded(dir, crash, "_list").docs, (std::vector<std::string>{"l=L1"}));
    // Forms in place, new, and in a transaction (which stores them whole).
    ASSERT_FALSE(write(store, {put("_kv", "b", "4", false), put("_kv", "d", "1", false)}));
    ASSERT_FALSE(write(store, {put("_kv", "a", "4", false), put("_kv", "e", "1", false)}, true));
    EXPECT_EQ(loaded(dir, crash, "_kv").docs, (std::vector<std::string>{"b=4", "c=3", "d=1", "a=4", "e=1"}));
    std::filesystem::remove_all(crash);
}

// A key whose document has a time to live takes a new value in a document of its own: the
// engine's expiry of the old document, by its id, must not remove the new value, which has none.
TEST(TavMemStore, AValueWithoutATimeToLiveOutlivesTheOneItReplaced) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    TavMemStore store(*e);
    ASSERT_TRUE(store.load(tavmem_server_caller(), "_kv").has_value());
    base::Document timed = keyed("a", "1");
    timed.set("_ttl", base::Document::unsigned_integer(0));
    ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_kv", "a", std::move(timed))}));
    ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_kv", "a", keyed("a", "2"))}));
    auto kv = (*e)->collection("_kv");
    ASSERT_TRUE(kv);
    ttl::expire_scheduled(**kv);
    EXPECT_EQ(values_of(**e, "_kv"), (std::vector<std::string>{"a=2"}));
}

// A key whose one document was removed behind the store's back (the store still remembers its
// id) takes its next value as a new document instead of failing, with the rest of its group,
// every write from then on; the value after that takes the new document's place again.
TEST_F(TavMemStoreOnDisk, AKeyWhoseDocumentWentBehindTheStoresBackTakesANewOne) {
    for (bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "on disk" : "in memory");
        std::shared_ptr<Engine> engine;
        if (on_disk) {
            engine = fresh_engine();
        } else if (auto e = Engine::open_in_memory()) {
            engine = *e;
        }
        ASSERT_NE(engine, nullptr);
        TavMemStore store(engine);
        ASSERT_TRUE(store.load(tavmem_server_caller(), "_kv").has_value());
        ASSERT_FALSE(write(store, {prepared(store, Kind::Replace, "_kv", "k", keyed("k", "1")),
                                   prepared(store, Kind::Replace, "_kv", "other", keyed("other", "1"))}));
        auto id_of = [&](std::string_view key) -> uint64_t {
            auto docs = engine->find_json("_kv", base::Document::object(), btree_collection::FindOptions{});
            if (docs)
                for (const auto& d : *docs)
                    if (d.get("_key")->as_string() == key) return *d.get("_id")->as_u64();
            return 0;
        };
        const uint64_t gone = id_of("k");
        ASSERT_NE(gone, 0u);
        ASSERT_EQ(engine->delete_ids("_kv", {gone}).value_or(0), 1u);

        auto r = write(store, {prepared(store, Kind::Replace, "_kv", "other", keyed("other", "2")),
                               prepared(store, Kind::Replace, "_kv", "k", keyed("k", "2"))});
        EXPECT_FALSE(r.has_value()) << *r;
        EXPECT_FALSE(store.marked("k"));
        EXPECT_EQ(values_of(*engine, "_kv"), (std::vector<std::string>{"k=2", "other=2"}));
        const uint64_t fresh = id_of("k");
        EXPECT_GT(fresh, gone);
        r = write(store, {prepared(store, Kind::Replace, "_kv", "k", keyed("k", "3"))});
        EXPECT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(values_of(*engine, "_kv"), (std::vector<std::string>{"k=3", "other=2"}));
        EXPECT_EQ(id_of("k"), fresh) << "the next value did not take the new document's place";
    }
}

// A replacement in place whose flush fails leaves the acknowledged value for a crash to find,
// never neither.
TEST_F(TavMemStoreOnDisk, AReplacementWhoseFlushFailedLeavesTheOldValue) {
    auto engine = fresh_engine();
    ASSERT_NE(engine, nullptr);
    const auto crash = dir.string() + "_crash";
    TavMemStore store(engine);
    std::atomic<bool> held{false}, release{true};
    DocWal* log = hold_first_flush(store, *engine, {"_kv"}, held, release, true);
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(write(store, {prepared(store, Kind::Replace, "_kv", "x", keyed("x", "1"))}));
    EXPECT_TRUE(store.marked("x"));
    EXPECT_EQ(loaded(dir, crash, "_kv").docs, (std::vector<std::string>{"x=0"}));
    log->set_flush_hook(nullptr);
    std::filesystem::remove_all(crash);
}

}  // namespace
}  // namespace tavri::server::access
