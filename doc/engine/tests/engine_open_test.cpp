// Opening a database whose device has no room: nothing the logs hold may be lost, neither on
// this open nor on the next ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doc/engine/engine.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/tests/support/engine_fixture.h"
#include "doc/tests/support/fixtures.h"

namespace tavri {
namespace {

using testing::EngineTempDir;
using testing::J;
using test::NoRoom;

std::vector<std::string> names_in(Engine& e, const std::string& coll) {
    std::vector<std::string> out;
    auto docs = e.find_json(coll, J("{}"), {});
    EXPECT_TRUE(docs) << (docs ? "" : docs.error().message());
    if (docs)
        for (const auto& d : *docs) out.push_back(d.get("n")->as_string());
    std::sort(out.begin(), out.end());
    return out;
}

// A database stopped with its logs unsaved (the stop finds no room) opens on a device without
// room, twice (the first time with room for the commit log only), serves every document, refuses
// writes with the device's error, and opens again once room is back with nothing lost. While a
// kept log holds a transaction's entries, new transactions take ids above it: ids start again at
// every open, and a new commit must never list an id whose older entries a log still holds.
TEST(EngineOpen, ADeviceWithoutRoomLosesNothingTheLogsHold) {
    for (bool disk_first : {true, false}) {
        SCOPED_TRACE(disk_first ? "disk-first" : "memory");
        EngineTempDir d;
        StorageOptions opts;
        opts.disk_first = disk_first;
        const std::vector<std::string> want = {"plain", "tx-a", "tx-b"};
        uint64_t first_tx = 0;
        {
            auto e = Engine::open(d.path);
            ASSERT_TRUE(e) << e.error().message();
            ASSERT_TRUE((*e)->create_collection_with_options("c", opts));
            ASSERT_TRUE((*e)->create_collection_with_options("o", opts));
            ASSERT_TRUE((*e)->insert_one("c", J(R"({"n":"plain"})")));
            uint64_t tx = (*e)->begin_transaction();
            ASSERT_TRUE((*e)->tx_insert(tx, "c", J(R"({"n":"tx-a"})")));
            ASSERT_TRUE((*e)->tx_insert(tx, "o", J(R"({"n":"tx-b"})")));
            ASSERT_TRUE((*e)->commit_transaction(tx));
            first_tx = tx;
            NoRoom full;
            (*e)->shutdown();
            e->reset();  // the engine goes while the device has no room
        }
        for (int round = 0; round < 2; ++round) {
            NoRoom full(round == 0 ? 64 : 0);
            auto e = Engine::open(d.path);
            ASSERT_TRUE(e) << "round " << round << ": " << e.error().message();
            std::vector<std::string> got = names_in(**e, "c");
            for (const auto& n : names_in(**e, "o")) got.push_back(n);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << "round " << round;
            auto refused = (*e)->insert_one("c", J(R"({"n":"refused"})"));
            ASSERT_FALSE(refused) << "round " << round;
            EXPECT_TRUE(refused.error().is_no_room()) << refused.error().message();
            // The memory collections' logs are kept (their snapshots find no room), so their
            // transaction's id stays taken.
            if (!disk_first) {
                EXPECT_GT((*e)->begin_transaction(), first_tx) << "round " << round;
            }
            (*e)->shutdown();
            e->reset();
        }
        auto e = Engine::open(d.path);
        ASSERT_TRUE(e) << e.error().message();
        std::vector<std::string> got = names_in(**e, "c");
        for (const auto& n : names_in(**e, "o")) got.push_back(n);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        ASSERT_TRUE((*e)->insert_one("c", J(R"({"n":"later"})")));
        (*e)->shutdown();
    }
}

}  // namespace
}  // namespace tavri
