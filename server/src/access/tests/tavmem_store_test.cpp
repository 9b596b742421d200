#include "server/src/access/tavmem_store.h"

#include <gtest/gtest.h>

#include "src/collection/btree_collection.h"
#include "src/engine/engine.h"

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

TEST(TavMemStore, ARefusedCallTouchesNothing) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    TavMemStore store(*e);
    TavMemStore::Pending pending;
    base::Document doc = base::Document::object();
    doc.set("_key", base::Document("k"));
    ASSERT_TRUE(store.insert(account(Role::ReadWrite), "_kv", doc, 0, pending).has_value());
    EXPECT_FALSE(pending.sync().has_value());

    EXPECT_FALSE(store.insert(account(Role::Read), "_kv", doc, 0, pending).has_value());
    EXPECT_FALSE(store.insert(account(Role::Admin), "_auth_users", doc, 0, pending).has_value());
    EXPECT_FALSE(store.remove(account(Role::Read), "_kv", base::Document::object(), 0, pending).has_value());
    EXPECT_FALSE(store.drop(account(Role::ReadWrite), "_kv").has_value());
    EXPECT_FALSE(store.load(account(Role::Admin), "_kv").has_value());
    auto kept = store.load(tavmem_server_caller(), "_kv");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), 1u);
    auto users = (*e)->find_json("_auth_users", base::Document::object(), btree_collection::FindOptions{});
    EXPECT_TRUE(!users || users->empty());
}

// may_hold errs only towards "maybe": unknown before the load, and a removal inside a
// transaction is not counted.
TEST(TavMemStore, MayHoldCountsFromAboveOnly) {
    auto e = Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    TavMemStore::Pending pending;
    base::Document doc = base::Document::object();
    doc.set("_key", base::Document("k"));
    base::Document by_key = base::Document::object();
    by_key.set("_key", base::Document("k"));
    Caller writer = account(Role::ReadWrite);
    {
        TavMemStore before(*e);
        ASSERT_TRUE(before.insert(writer, "_set", doc, 0, pending).has_value());
    }
    TavMemStore store(*e);
    EXPECT_TRUE(store.may_hold("_set"));  // not loaded yet
    ASSERT_EQ(store.load(tavmem_server_caller(), "_set")->size(), 1u);
    ASSERT_EQ(store.load(tavmem_server_caller(), "_zset")->size(), 0u);
    EXPECT_TRUE(store.may_hold("_set"));
    EXPECT_FALSE(store.may_hold("_zset"));
    ASSERT_TRUE(store.remove(writer, "_set", by_key, 0, pending).has_value());
    EXPECT_FALSE(store.may_hold("_set"));

    uint64_t tx = store.begin();
    ASSERT_TRUE(store.insert(writer, "_zset", doc, tx, pending).has_value());
    ASSERT_TRUE(store.remove(writer, "_zset", by_key, tx, pending).has_value());
    ASSERT_TRUE(store.commit(tx).has_value());
    EXPECT_TRUE(store.may_hold("_zset"));
}

}  // namespace
}  // namespace tavri::server::access
