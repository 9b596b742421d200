// 16 threads mix transactions, plain updates, inserts and deletes on overlapping documents of a
// collection with a unique index; the run must end within its time bound (no deadlock), refuse
// conflicting commits with the conflict error, and leave the unique key unique.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/tests/support/engine_fixture.h"

namespace tavri {
namespace {

using testing::EngineTempDir;
using testing::J;

// Workers share one engine, a stop flag and four counters, and sort each failed reply into an
// expected refusal or other_errors, which must end at zero. The main thread seeds the collection,
// lets the workers run, stops them and waits for them. It then compares a full scan of the
// collection with one count per key.
TEST(EngineStress, SixteenThreadsMixedWrites) {
    EngineTempDir d;
    auto opened = Engine::open(d.path);
    ASSERT_TRUE(opened);
    auto e = *opened;
    ASSERT_TRUE(e->create_unique_index("s", "key"));
    // Keys 0 to 31 exist at the start while workers draw from 0 to 47, so early operations meet
    // both present and absent keys: an insert of 5 collides, one of 40 can succeed.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(e->insert_one("s", J("{\"key\":" + std::to_string(i) + ",\"v\":0}")));

    std::atomic<uint64_t> commits{0}, conflicts{0}, unique_refusals{0}, other_errors{0};
    std::atomic<bool> stop{false};
    auto worker = [&](int t) {
        // A fixed seed per thread (0, 7919, 15838 and so on) repeats each thread's draws in every
        // run; only the interleaving varies.
        std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
        while (!stop.load()) {
            int k = static_cast<int>(rng() % 48);
            std::string key = "{\"key\":" + std::to_string(k) + "}";
            switch (rng() % 5) {
                case 0:
                case 1: {
                    uint64_t tx = e->begin_transaction();
                    // An absent key must still give a value in the find and the update, since a
                    // failed step counts as an error. The insert into "log" makes the commit span
                    // two collections.
                    bool ok = e->tx_find(tx, "s", J(key)).has_value() &&
                              e->tx_update(tx, "s", J(key), J(R"({"$inc":{"v":1}})")).has_value() &&
                              e->tx_insert(tx, "log", J("{\"k\":" + std::to_string(k) + "}")).has_value();
                    if (!ok) {
                        (void)e->take_transaction(tx);
                        other_errors++;
                        break;
                    }
                    auto r = e->commit_transaction(tx);
                    if (r)
                        commits++;
                    else if (r.error().kind() == EngineError::Kind::TransactionConflict)
                        conflicts++;
                    else if (r.error().kind() == EngineError::Kind::UniqueViolation)
                        unique_refusals++;
                    else
                        other_errors++;
                    break;
                }
                case 2: {
                    // The update changes only "v", never the unique key, so even a unique
                    // violation would count as an error here.
                    auto r = e->update("s", J(key), J(R"({"$inc":{"v":1}})"), false, false, std::nullopt);
                    if (!r) other_errors++;
                    break;
                }
                case 3: {
                    auto r = e->insert_one("s", J("{\"key\":" + std::to_string(k) + ",\"v\":0}"));
                    if (!r) {
                        if (r.error().kind() == EngineError::Kind::UniqueViolation)
                            unique_refusals++;
                        else
                            other_errors++;
                    }
                    break;
                }
                default: {
                    // Deleting frees the key for a later insert, so keys keep leaving and
                    // re-entering the unique index.
                    auto r = e->delete_matching("s", J(key), 1);
                    if (!r) other_errors++;
                    break;
                }
            }
        }
    };
    std::vector<std::future<void>> threads;
    // The async policy matters: a deferred task would never report ready in the wait below.
    for (int t = 0; t < 16; ++t) threads.push_back(std::async(std::launch::async, worker, t));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& f : threads)
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "writer did not finish";

    EXPECT_GT(commits.load(), 0u);
    EXPECT_EQ(other_errors.load(), 0u);
    auto docs = e->find_json("s", J("{}"), btree_collection::FindOptions{});
    ASSERT_TRUE(docs);
    std::set<std::string> keys;
    // A second document with the same key makes insert return false.
    for (auto& doc : *docs) EXPECT_TRUE(keys.insert(doc.get("key")->to_json()).second) << doc.to_json();
    // The index answers what a scan answers.
    for (int k = 0; k < 48; ++k) {
        auto n = e->count("s", J("{\"key\":" + std::to_string(k) + "}"));
        ASSERT_TRUE(n);
        // The set holds keys as JSON text, which for integers equals to_string, so the expected
        // count is 1 or 0.
        EXPECT_EQ(*n, keys.count(std::to_string(k)));
    }
    std::printf("commits %llu conflicts %llu unique refusals %llu\n", (unsigned long long)commits.load(),
                (unsigned long long)conflicts.load(), (unsigned long long)unique_refusals.load());
    e->shutdown();
}

}  // namespace
}  // namespace tavri
