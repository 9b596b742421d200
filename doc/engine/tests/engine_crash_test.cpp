// Every acknowledged write survives a crash or a stop of the engine, transactions stay atomic.
// A child process runs an engine with its sync thread and changes a few documents of four
// collections (two disk-first, two in memory) with plain and transactional inserts, updates and
// deletes (by filter or by id) of the same documents. It announces each write ("B" and what it
// sets) and acknowledges it ("A"). The parent stops it with SIGKILL, or SIGTERM for a clean
// stop, after a random number of acknowledgements and past several sync passes; the next child
// reports what it recovered ("S" lines, then "R"), which must be exactly the acknowledged state
// or that state plus the whole write in flight, and which the disk-first collections' index on k
// must answer alike. Half of the clean stops stop the way the server does: another thread runs the
// shutdown pass and ends the process while the writer keeps writing and acknowledging.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"
#include "doc/tests/support/crash_harness.h"
#include "doc/tests/support/engine_fixture.h"

namespace tavri {
namespace {

namespace crash = test::crash;
using testing::EngineTempDir;
using testing::J;

constexpr const char* kChildDir = "TAVRI_CRASH_CHILD_DIR";
constexpr const char* kChildSeed = "TAVRI_CRASH_CHILD_SEED";
constexpr const char* kChildStart = "TAVRI_CRASH_CHILD_START";
constexpr const char* kChildLazy = "TAVRI_CRASH_CHILD_LAZY";
constexpr const char* kChildStopWhileWriting = "TAVRI_CRASH_CHILD_STOP_WHILE_WRITING";
constexpr int kKeys = 8;
constexpr int kSyncIntervalMs = 20;

struct Coll {
    const char* name;
    bool disk_first;
};
constexpr Coll kColls[] = {{"d_a", true}, {"d_b", true}, {"m_a", false}, {"m_b", false}};

// (collection, k) -> "v"; a deleted document is absent.
using State = std::map<std::pair<std::string, int>, uint64_t>;
// One write as announced: (collection, k) -> v, 0 for a delete.
using Write = std::map<std::pair<std::string, int>, uint64_t>;

State applied(State s, const Write& w) {
    for (const auto& [key, v] : w) {
        if (v == 0)
            s.erase(key);
        else
            s[key] = v;
    }
    return s;
}

std::string describe(const State& s) {
    std::ostringstream o;
    for (const auto& [key, v] : s) o << key.first << ":" << key.second << "=" << v << " ";
    return o.str();
}

std::string key_filter(int k) { return "{\"k\":" + std::to_string(k) + "}"; }

[[noreturn]] void die(int code) { std::_Exit(code); }

// The delete of odd keys goes by the document's id, the road of callers that know their ids.
bool delete_by_id(Engine& e, const std::string& coll, int k) {
    auto found = e.find_one(coll, J(key_filter(k)));
    if (!found || !*found) return false;
    auto id = (*found)->get("_id")->as_u64();
    return id && e.delete_ids(coll, {*id}).value_or(0) == 1;
}

// Runs only inside the child: writes until stopped, announcing and acknowledging each write.
TEST(EngineCrashChild, Writer) {
    const char* dir = std::getenv(kChildDir);
    if (!dir) GTEST_SKIP() << "child role only";
    crash::install_stop_handler();
    std::mt19937_64 rng(std::strtoull(std::getenv(kChildSeed), nullptr, 10));
    uint64_t v = std::strtoull(std::getenv(kChildStart), nullptr, 10);
    auto opened = Engine::open(dir);
    if (!opened) die(2);
    std::shared_ptr<Engine> e = *opened;
    if (std::getenv(kChildLazy)) e->set_lazy_sync(true);
    Engine::start_background_threads(e, std::chrono::milliseconds(kSyncIntervalMs));
    State cur;
    for (const auto& c : kColls) {
        StorageOptions opts;
        opts.disk_first = c.disk_first;
        (void)e->create_collection_with_options(c.name, opts);  // exists after the first round
        if (c.disk_first && !e->create_index(c.name, "k")) die(3);
        auto docs = e->find_json(c.name, J("{}"), btree_collection::FindOptions{});
        if (!docs) die(3);
        for (const auto& d : *docs) {
            int k = static_cast<int>(*d.get("k")->as_u64());
            uint64_t val = *d.get("v")->as_u64();
            crash::ack("S " + std::string(c.name) + " " + std::to_string(k) + " " + std::to_string(val));
            cur[{c.name, k}] = val;
        }
        // The index on k, kept in files that the sync passes write only now and then, answers
        // what the documents hold: a file that missed writes is never trusted at open.
        for (int k = 0; k < kKeys; ++k) {
            auto found = e->find_one(c.name, J(key_filter(k)));
            if (!found) die(3);
            const auto it = cur.find({c.name, k});
            const bool agrees = *found ? it != cur.end() && (*found)->get("v")->as_u64() == it->second
                                       : it == cur.end();
            if (!agrees) crash::ack("X " + std::string(c.name) + " " + std::to_string(k));
        }
    }
    crash::ack("R");
    // The server's stop: the shutdown pass runs beside requests that keep writing, and the process
    // ends as soon as it returns. Every write acknowledged until then must survive.
    const bool stop_while_writing = std::getenv(kChildStopWhileWriting) != nullptr;
    if (stop_while_writing) {
        std::thread([e] {
            while (!crash::stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            e->shutdown();
            std::_Exit(0);
        }).detach();
    }
    // A write refused once the stop began is the server going away: wait for the end.
    auto refused = [&](int code) {
        if (stop_while_writing && crash::stop_requested())
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        die(code);
    };
    while (stop_while_writing || !crash::stop_requested()) {
        // A plain write of one document, or a transaction over one to four documents of any of
        // the collections, both storage modes mixed.
        const bool tx = rng() % 2 == 0;
        const size_t n = tx ? 1 + rng() % 4 : 1;
        Write w;
        while (w.size() < n) {
            const auto& c = kColls[rng() % 4];
            std::pair<std::string, int> key{c.name, static_cast<int>(rng() % kKeys)};
            if (w.contains(key)) continue;
            const bool remove = cur.contains(key) && rng() % 3 == 0;
            w[key] = remove ? 0 : ++v;
        }
        std::string line = "B";
        for (const auto& [key, val] : w)
            line += " " + key.first + " " + std::to_string(key.second) + " " + std::to_string(val);
        crash::ack(line);
        uint64_t tx_id = tx ? e->begin_transaction() : 0;
        for (const auto& [key, val] : w) {
            const auto& [coll, k] = key;
            const std::string doc = "{\"k\":" + std::to_string(k) + ",\"v\":" + std::to_string(val) + "}";
            const std::string set = "{\"$set\":{\"v\":" + std::to_string(val) + "}}";
            bool ok;
            if (!cur.contains(key))
                ok = tx ? e->tx_insert(tx_id, coll, J(doc)).has_value() : e->insert_one(coll, J(doc)).has_value();
            else if (val == 0 && !tx && k % 2 == 1)
                ok = delete_by_id(*e, coll, k);
            else if (val == 0)
                ok = tx ? e->tx_delete_one(tx_id, coll, J(key_filter(k))).has_value()
                        : e->delete_matching(coll, J(key_filter(k)), 1).value_or(0) == 1;
            else
                ok = tx ? e->tx_update_one(tx_id, coll, J(key_filter(k)), J(set)).has_value()
                        : e->update(coll, J(key_filter(k)), J(set), false, false, std::nullopt).has_value();
            if (!ok) refused(4);
        }
        if (tx && !e->commit_transaction(tx_id)) refused(5);
        crash::ack("A");
        cur = applied(std::move(cur), w);
    }
    // SIGTERM: the clean stop of the server.
    e->shutdown();
    std::_Exit(0);
}

void run_rounds(bool pitr, uint64_t seed) {
    EngineTempDir d;
    std::mt19937_64 rng(seed);
    State model;
    std::optional<Write> pending;  // announced by the last round, never acknowledged
    uint64_t next_v = 1;
    auto check = [&](const State& found, int round) {
        const bool ok = found == model || (pending && found == applied(model, *pending));
        EXPECT_TRUE(ok) << "round " << round << ": recovered " << describe(found) << "\nacknowledged "
                        << describe(model) << (pending ? "\n(plus one write in flight)" : "");
        model = found;
        pending.reset();
        return ok;
    };
    const int rounds = crash::rounds();
    uint64_t acked = 0;
    for (int round = 0; round < rounds; ++round) {
        crash::KillPlan plan;
        plan.counts = [](std::string_view l) { return l == "A"; };
        plan.min_acks = 3;
        plan.max_acks = 120;
        // Every round outlasts several sync passes, so that commits meet saves and checkpoints.
        plan.min_runtime_lo = std::chrono::milliseconds(3 * kSyncIntervalMs);
        plan.min_runtime_hi = std::chrono::milliseconds(15 * kSyncIntervalMs);
        plan.max_extra_delay = std::chrono::microseconds(20000);
        plan.signal = round % 3 == 2 ? SIGTERM : SIGKILL;
        std::vector<std::pair<std::string, std::string>> env{{kChildDir, d.path.string()},
                                                             {kChildSeed, std::to_string(rng())},
                                                             {kChildStart, std::to_string(next_v)}};
        if (pitr) env.emplace_back("TAVRI_PITR", "1");
        if (round % 4 >= 2) env.emplace_back(kChildLazy, "1");
        if (round % 6 == 5) env.emplace_back(kChildStopWhileWriting, "1");
        auto r = crash::run_round(rng, plan, [&] { crash::exec_self("EngineCrashChild.Writer", env); });
        ASSERT_TRUE(r.ok()) << "round " << round << (plan.signal == SIGTERM ? " (SIGTERM)" : " (SIGKILL)") << ": "
                            << r.failure;
        State recovered;
        bool ready = false;
        for (const auto& line : r.lines) {
            std::istringstream in(line);
            std::string tag;
            in >> tag;
            if (tag == "S") {
                std::string coll;
                int k;
                uint64_t val;
                in >> coll >> k >> val;
                ASSERT_TRUE(recovered.emplace(std::pair{coll, k}, val).second)
                    << "round " << round << ": " << coll << " holds k " << k << " twice";
            } else if (tag == "X") {
                ADD_FAILURE() << "round " << round << ": the index on k disagrees with the documents: " << line;
                return;
            } else if (tag == "R") {
                if (!check(recovered, round)) return;
                ready = true;
            } else if (tag == "B") {
                Write w;
                std::string coll;
                int k;
                uint64_t val;
                while (in >> coll >> k >> val) {
                    w[{coll, k}] = val;
                    next_v = std::max(next_v, val + 1);
                }
                pending = std::move(w);
            } else if (tag == "A") {
                ASSERT_TRUE(pending);
                model = applied(std::move(model), *pending);
                pending.reset();
                ++acked;
            }
        }
        ASSERT_TRUE(ready) << "round " << round << ": the child never reported its recovered state";
    }
    // The last round's outcome, read by this process.
    if (pitr) ::setenv("TAVRI_PITR", "1", 1);
    auto e = Engine::open(d.path);
    ::unsetenv("TAVRI_PITR");
    ASSERT_TRUE(e) << e.error().message();
    State found;
    for (const auto& c : kColls) {
        auto docs = (*e)->find_json(c.name, J("{}"), btree_collection::FindOptions{});
        ASSERT_TRUE(docs);
        for (const auto& doc : *docs) found[{c.name, static_cast<int>(*doc.get("k")->as_u64())}] = *doc.get("v")->as_u64();
    }
    check(found, rounds);
    (*e)->shutdown();
    EXPECT_GE(acked, static_cast<uint64_t>(3 * rounds));
}

TEST(EngineCrash, AcknowledgedWritesSurviveKillsAndStops) {
    if (std::getenv(kChildDir)) GTEST_SKIP();
    run_rounds(false, 3);
}

TEST(EngineCrash, AcknowledgedWritesSurviveKillsAndStopsWithArchiving) {
    if (std::getenv(kChildDir)) GTEST_SKIP();
    run_rounds(true, 7);
}

}  // namespace
}  // namespace tavri
