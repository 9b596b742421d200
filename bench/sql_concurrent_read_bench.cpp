// SQL reads side by side, in-process through SqlDatabase::execute: 1, 4 and 8 threads run the
// same GROUP BY, ORDER BY ... LIMIT 10 or PRIMARY KEY range over one database at once, each
// statement on its own thread (the parallel roads off; GROUP BY also with them on, argument
// parallel:1), so the rate across threads (items_per_second, summed over them) shows how far
// committed reads of one database run beside each other. Tables are disk-held (the server's
// default). Rows: TAVRI_BENCH_ROWS (default 200000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/db/database.h"

using namespace sql;
namespace fs = std::filesystem;

namespace {

uint64_t row_count() {
    const char* v = std::getenv("TAVRI_BENCH_ROWS");
    return v ? std::strtoull(v, nullptr, 10) : 200000;
}

struct Database {
    std::string root;
    std::shared_ptr<SqlDatabase> db;
    Database() {
        root = fs::temp_directory_path().string() + "/sql_concurrent_read_bench_" + std::to_string(::getpid());
        fs::remove_all(root);
        SqlOpenOptions o;
        o.disk_first = true;
        o.checkpoint_bytes = 0;
        auto opened = SqlDatabase::open(root, o);
        if (!opened) std::abort();
        db = *opened;
        run("CREATE TABLE t (id INT PRIMARY KEY, g INT, v INT)");
        std::mt19937_64 rng(42);
        std::vector<WalRecord> batch;
        const uint64_t n = row_count();
        for (uint64_t i = 1; i <= n; ++i) {
            batch.push_back(WalRecord::insert("t", i,
                                              {Value::integer(static_cast<int64_t>(i)),
                                               Value::integer(static_cast<int64_t>(rng() % 1000)),
                                               Value::integer(static_cast<int64_t>(rng() % 100000))}));
            if (batch.size() >= 20000 || i == n) {
                if (!db->append_durable(WalRecord::batch(std::exchange(batch, {})))) std::abort();
            }
        }
        // The rows from a snapshot, as after a restart.
        if (!db->checkpoint_now()) std::abort();
    }
    ~Database() {
        db.reset();
        fs::remove_all(root);
    }
    void run(const std::string& sql, std::vector<Value> params = {}) {
        std::optional<uint64_t> slot;
        auto r = db->execute(sql, params, slot);
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
            std::abort();
        }
    }
};

Database& database() {
    static Database d;
    return d;
}

// The parallel roads are a per-thread switch: each benchmark thread sets its own.
void BM_GroupBy(benchmark::State& state) {
    Database& d = database();
    executor::set_parallel_reads(state.range(0) != 0);
    for (auto _ : state) d.run("SELECT g, count(*), sum(v) FROM t GROUP BY g");
    state.SetItemsProcessed(state.iterations());
    executor::set_parallel_reads(true);
}
BENCHMARK(BM_GroupBy)
    ->ArgName("parallel")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OrderByLimit(benchmark::State& state) {
    Database& d = database();
    executor::set_parallel_reads(false);
    for (auto _ : state) d.run("SELECT id, v FROM t ORDER BY v DESC, id LIMIT 10");
    state.SetItemsProcessed(state.iterations());
    executor::set_parallel_reads(true);
}
BENCHMARK(BM_OrderByLimit)->Threads(1)->Threads(4)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrimaryKeyRange(benchmark::State& state) {
    Database& d = database();
    std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
    const int64_t n = static_cast<int64_t>(row_count());
    for (auto _ : state) {
        const int64_t a = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(n - 99));
        d.run("SELECT id, v FROM t WHERE id BETWEEN $1 AND $2", {Value::integer(a), Value::integer(a + 99)});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrimaryKeyRange)->Threads(1)->Threads(4)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
