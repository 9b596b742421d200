// SQL analytic read benchmark, in-process through SqlDatabase::execute over memory-held tables
// (TAVRI_BENCH_DISK=1: disk-held ones, checkpointed after the load, as the server keeps them):
// GROUP BY with count(*) and sum(v) over INT, TEXT and DOUBLE keys; ORDER BY ... LIMIT 10; a join
// aggregate of a fact table with a dimension of 100000 rows; ROW_NUMBER and a running SUM over
// PARTITION BY; a join of two 1000000-row tables. Each runs on the parallel roads (argument 1)
// and in one pass (argument 0). The same statements run in PostgreSQL for comparison
// (bench/sql_analytic_pg.sh). Rows: TAVRI_BENCH_ROWS (default 1000000) for g, fact and w; each
// table is loaded the first time a benchmark needs it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/db/database.h"

using namespace sql;
namespace fs = std::filesystem;

namespace {

uint64_t row_count() {
    const char* v = std::getenv("TAVRI_BENCH_ROWS");
    return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

bool disk_held() {
    const char* v = std::getenv("TAVRI_BENCH_DISK");
    return v && std::string_view(v) == "1";
}

struct Database {
    std::string root;
    std::shared_ptr<SqlDatabase> db;
    Database() {
        root = fs::temp_directory_path().string() + "/sql_analytic_bench_" + std::to_string(::getpid());
        fs::remove_all(root);
        SqlOpenOptions o;
        o.disk_first = disk_held();
        o.checkpoint_bytes = 0;
        auto opened = SqlDatabase::open(root, o);
        if (!opened) std::abort();
        db = *opened;
    }
    ~Database() {
        db.reset();
        fs::remove_all(root);
    }
    void run(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db->execute(sql, {}, slot);
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
            std::abort();
        }
    }
    // Creates `table` and fills it with `rows` rows made by `row(i)`, i from 0.
    template <class F>
    void load(const std::string& ddl, const std::string& table, uint64_t rows, F&& row) {
        run(ddl);
        std::vector<WalRecord> batch;
        for (uint64_t i = 0; i < rows; ++i) {
            batch.push_back(WalRecord::insert(table, i + 1, row(i)));
            if (batch.size() >= 20000 || i + 1 == rows) {
                if (!db->append_durable(WalRecord::batch(std::exchange(batch, {})))) std::abort();
            }
        }
        if (disk_held() && !db->checkpoint_now()) std::abort();
    }
};

Database& database() {
    static Database d;
    return d;
}

void need(const std::string& table) {
    static std::set<std::string> loaded;
    if (!loaded.insert(table).second) return;
    Database& d = database();
    std::mt19937_64 rng(42);
    const uint64_t n = row_count();
    auto I = [](uint64_t v) { return Value::integer(static_cast<int64_t>(v)); };
    if (table == "g") {
        d.load("CREATE TABLE g (ki INT, kt TEXT, kd DOUBLE, v INT)", "g", n, [&](uint64_t) {
            const uint64_t k = rng() % 1000;
            return Row{I(k), Value::text("key" + std::to_string(k)),
                       Value::real(static_cast<double>(k) + 0.5), I(rng() % 100)};
        });
    } else if (table == "fact") {
        d.load("CREATE TABLE dim (id INT PRIMARY KEY, region TEXT)", "dim", 100000, [&](uint64_t i) {
            return Row{I(i), Value::text("r" + std::to_string(i % 10))};
        });
        d.load("CREATE TABLE fact (cust INT, total INT)", "fact", n, [&](uint64_t) {
            return Row{I(rng() % 100000), I(rng() % 100)};
        });
    } else if (table == "w") {
        d.load("CREATE TABLE w (p INT, o INT, v INT)", "w", n, [&](uint64_t) {
            return Row{I(rng() % 1000), I(rng() % 1000000), I(rng() % 100)};
        });
    } else if (table == "j") {
        d.load("CREATE TABLE ja (id INT, k INT, v INT)", "ja", 1000000, [&](uint64_t i) {
            return Row{I(i), I(rng() % 1000000), I(i % 100)};
        });
        d.load("CREATE TABLE jb (id INT, k INT, w INT)", "jb", 1000000, [&](uint64_t i) {
            return Row{I(i), I(rng() % 1000000), I(i % 10)};
        });
    }
}

void run_statement(benchmark::State& state, const std::string& table, const std::string& sql) {
    need(table);
    executor::set_parallel_reads(state.range(0) != 0);
    Database& d = database();
    for (int warm = 0; warm < 2; ++warm) d.run(sql);  // the second scan builds the flat row copy
    for (auto _ : state) d.run(sql);
    executor::set_parallel_reads(true);
}

void BM_GroupBy(benchmark::State& state) {
    const char* key = state.range(1) == 0 ? "ki" : state.range(1) == 1 ? "kt" : "kd";
    run_statement(state, "g", std::string("SELECT ") + key + ", count(*), sum(v) FROM g GROUP BY " + key);
}
BENCHMARK(BM_GroupBy)
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->ArgNames({"parallel", "key"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OrderByLimit(benchmark::State& state) {
    run_statement(state, "g", "SELECT ki, kt, kd, v FROM g ORDER BY kd DESC, v LIMIT 10");
}
BENCHMARK(BM_OrderByLimit)->Arg(1)->Arg(0)->ArgName("parallel")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JoinAggregate(benchmark::State& state) {
    run_statement(
        state, "fact",
        "SELECT d.region, count(*), sum(f.total) FROM fact f JOIN dim d ON f.cust = d.id GROUP BY d.region");
}
BENCHMARK(BM_JoinAggregate)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("parallel")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Window(benchmark::State& state) {
    run_statement(
        state, "w",
        state.range(1) == 0
            ? "SELECT max(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY o) AS rn FROM w) s"
            : "SELECT max(rs) FROM (SELECT SUM(v) OVER (PARTITION BY p ORDER BY o) AS rs FROM w) s");
}
BENCHMARK(BM_Window)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"parallel", "running_sum"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_HashJoin(benchmark::State& state) {
    run_statement(state, "j", "SELECT count(*), sum(ja.v + jb.w) FROM ja JOIN jb ON ja.k = jb.k");
}
BENCHMARK(BM_HashJoin)->Arg(1)->Arg(0)->ArgName("parallel")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
