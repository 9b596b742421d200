// Engine benchmarks: transaction commits per second and per commit-log flush at 1, 8 and 64
// committing threads; bulk insert through the engine; change-event fan-out to 100 watchers;
// recovery (open) time of a large database.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "doc/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using tavri::Engine;

struct Dir {
    fs::path path;
    Dir() {
        char tmpl[] = "/tmp/tavri_engine_bench_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

base::Document doc(uint64_t i) {
    return *base::parse_json("{\"n\":" + std::to_string(i) + ",\"name\":\"user-" + std::to_string(i) +
                             "\",\"tags\":[\"a\",\"b\"],\"score\":" + std::to_string(i % 97) + "}");
}

// Shared engine of the commit benchmark, one per thread count.
std::mutex g_mutex;
std::unique_ptr<Dir> g_dir;
std::shared_ptr<Engine> g_engine;
uint64_t g_persist_start = 0;
uint64_t g_wal_flush_start = 0;
std::atomic<uint64_t> g_commits{0};

void BM_Commit(benchmark::State& state) {
    if (state.thread_index() == 0) {
        std::lock_guard lock(g_mutex);
        if (g_engine) g_engine->shutdown();
        g_engine.reset();
        g_dir = std::make_unique<Dir>();
        g_engine = *Engine::open(g_dir->path);
        // As for the default database: the sync thread saves and prunes the commit log.
        Engine::start_background_threads(g_engine, std::chrono::milliseconds(1000));
        (void)g_engine->collection("a");
        (void)g_engine->collection("b");
        g_persist_start = g_engine->commit_log().persist_count();
        g_wal_flush_start = g_engine->commit_wal_flushes();
        g_commits = 0;
    }
    uint64_t i = static_cast<uint64_t>(state.thread_index()) << 32;
    for (auto _ : state) {
        uint64_t tx = g_engine->begin_transaction();
        (void)g_engine->tx_insert(tx, "a", doc(i));
        (void)g_engine->tx_insert(tx, "b", doc(i));
        if (g_engine->commit_transaction(tx)) g_commits++;
        ++i;
    }
    if (state.thread_index() == 0) {
        // Counters of thread 0 are reported; other threads' commits are included in g_commits
        // once they finish, so read after the loop of thread 0 only approximately.
        state.counters["commits_per_s"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    if (state.thread_index() == 0) {
        std::lock_guard lock(g_mutex);
        // Commit-log rewrites, and flushes of the two collection logs every commit writes.
        uint64_t flushes = g_engine->commit_log().persist_count() - g_persist_start;
        uint64_t wal_flushes = g_engine->commit_wal_flushes() - g_wal_flush_start;
        double commits = static_cast<double>(g_commits.load());
        state.counters["commits_per_flush"] = flushes ? commits / static_cast<double>(flushes) : 0.0;
        state.counters["commits_per_wal_flush"] = wal_flushes ? commits / static_cast<double>(wal_flushes) : 0.0;
    }
}
BENCHMARK(BM_Commit)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);

void BM_BulkInsert1000(benchmark::State& state) {
    Dir d;
    auto e = *Engine::open(d.path);
    uint64_t i = 0;
    for (auto _ : state) {
        std::vector<base::Document> docs;
        docs.reserve(1000);
        for (int k = 0; k < 1000; ++k) docs.push_back(doc(i++));
        benchmark::DoNotOptimize(e->insert_many("bulk", std::move(docs)));
    }
    state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                      benchmark::Counter::kIsRate);
    e->shutdown();
}
BENCHMARK(BM_BulkInsert1000)->UseRealTime();

void BM_FanOut100(benchmark::State& state) {
    tavri::ChangeStreamHub hub;
    std::vector<tavri::ChangeSubscription> subs;
    for (int i = 0; i < 100; ++i) subs.push_back(*hub.watch(std::nullopt, std::nullopt));
    uint64_t n = 0;
    tavri::ChangeEvent base_ev;
    base_ev.collection = "c";
    base_ev.document = doc(1);
    for (auto _ : state) {
        tavri::ChangeEvent ev = base_ev;
        ev.doc_id = ++n;
        hub.publish(std::move(ev));
        // Consumers keep up: drain so the channels stay below capacity.
        if (n % 128 == 0)
            for (auto& s : subs)
                while (s.receiver.try_recv()) {
                }
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut100)->UseRealTime();

void BM_Recovery(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    Dir d;
    {
        auto e = *Engine::open(d.path);
        for (uint64_t i = 0; i < n; i += 1000) {
            std::vector<base::Document> docs;
            for (uint64_t k = i; k < std::min(n, i + 1000); ++k) docs.push_back(doc(k));
            (void)e->insert_many("big", std::move(docs));
        }
        e->shutdown();
    }
    for (auto _ : state) {
        auto e = *Engine::open(d.path);
        benchmark::DoNotOptimize(e->collection("big"));
        e->shutdown();
    }
}
BENCHMARK(BM_Recovery)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
