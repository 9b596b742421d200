// SQL join benchmark, in-process through SqlDatabase::execute: a join aggregate of a fact table
// (TAVRI_BENCH_ROWS rows, default 1000000) with a dimension a tenth its size, a three-table
// join aggregate, a selective join, and a join whose WHERE keys the smaller table (the driving
// table swap). Each runs as the runner chooses (fused aggregation plans included), then with the
// fused plans off on each read road forced and on the road the join chooses; the road taken
// shows as a counter (0 key lookups, 1 bitmap, 2 filtered scan, 3 plain scan, -1 no join step).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "sql/src/exec/agg/fused_aggregate.h"
#include "sql/src/exec/join/join_read.h"
#include "sql/src/db/database.h"

using namespace sql;
using namespace sql::executor;
namespace fs = std::filesystem;

namespace {

uint64_t row_count() {
    const char* v = std::getenv("TAVRI_BENCH_ROWS");
    return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

struct Fixture {
    std::string dir;
    std::shared_ptr<SqlDatabase> db;
    Fixture() {
        dir = (fs::temp_directory_path() / ("tavri_join_bench_" + std::to_string(::getpid()))).string();
        fs::remove_all(dir);
        SqlOpenOptions o;
        o.disk_first = false;
        o.checkpoint_bytes = 0;
        db = *SqlDatabase::open(dir, o);
        const uint64_t n = row_count(), dims = std::max<uint64_t>(n / 10, 1);
        run("CREATE TABLE fact (id INT PRIMARY KEY, k INT, v INT)");
        run("CREATE TABLE dim (id INT PRIMARY KEY, g INT, w INT)");
        run("CREATE TABLE grp (id INT PRIMARY KEY, name TEXT)");
        std::mt19937_64 rng(7);
        auto load = [&](const std::string& table, uint64_t rows, auto&& row) {
            std::string sql;
            for (uint64_t i = 1; i <= rows; ++i) {
                sql += (sql.empty() ? "INSERT INTO " + table + " VALUES " : ", ") + row(i);
                if (i % 2000 == 0 || i == rows) {
                    run(sql);
                    sql.clear();
                }
            }
        };
        load("fact", n, [&](uint64_t i) {
            return "(" + std::to_string(i) + ", " + std::to_string(1 + rng() % dims) + ", " + std::to_string(rng() % 100) + ")";
        });
        load("dim", dims, [&](uint64_t i) {
            return "(" + std::to_string(i) + ", " + std::to_string(1 + rng() % 100) + ", " + std::to_string(rng() % 10) + ")";
        });
        load("grp", 100, [&](uint64_t i) { return "(" + std::to_string(i) + ", 'g" + std::to_string(i) + "')"; });
    }
    ~Fixture() {
        db.reset();
        fs::remove_all(dir);
    }
    size_t run(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db->execute(sql, {}, slot);
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
            std::abort();
        }
        return r->back().rows.size();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// range(0): 0 as chosen; 1 + JoinRoad forced, or 5 the join's own choice, with fused plans off.
void run_query(benchmark::State& state, const std::string& sql, bool written_order) {
    Fixture& f = fixture();
    JoinRoadControl& control = join_road_control();
    size_t rows = 0;
    set_fused_aggregation(state.range(0) == 0);
    for (auto _ : state) {
        control = {};
        control.record = true;
        if (state.range(0) > 0 && state.range(0) < 5) control.force = static_cast<JoinRoad>(state.range(0) - 1);
        control.written_order = written_order;
        rows = f.run(sql);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["road"] = control.taken.empty() ? -1 : static_cast<double>(control.taken.back());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count()));
    control = {};
    set_fused_aggregation(true);
}

void BM_JoinAggregate(benchmark::State& state) {
    run_query(state, "SELECT dim.g, count(*), sum(fact.v) FROM fact JOIN dim ON fact.k = dim.id WHERE dim.w >= 0 GROUP BY dim.g",
              true);
}
void BM_ThreeTableJoinAggregate(benchmark::State& state) {
    run_query(state,
              "SELECT grp.name, count(*), sum(fact.v) FROM fact JOIN dim ON fact.k = dim.id JOIN grp ON grp.id = dim.g "
              "WHERE dim.w >= 0 GROUP BY grp.name",
              true);
}
// The join alone beside the scan of the fact table it starts from.
void BM_ScanCount(benchmark::State& state) { run_query(state, "SELECT count(*) FROM fact WHERE fact.v >= 0", true); }
void BM_JoinCount(benchmark::State& state) {
    run_query(state, "SELECT count(*) FROM fact JOIN dim ON fact.k = dim.id WHERE dim.w >= 0", true);
}
void BM_SelectiveJoin(benchmark::State& state) {
    run_query(state, "SELECT count(*), sum(dim.w) FROM fact JOIN dim ON fact.k = dim.id WHERE fact.id <= 5000", true);
}
// range(1): 1 the written order, 0 the swap allowed.
void BM_KeyedSmallerTable(benchmark::State& state) {
    run_query(state, "SELECT count(*), sum(fact.v) FROM fact JOIN dim ON fact.k = dim.id WHERE dim.id = 77",
              state.range(1) != 0);
}

BENCHMARK(BM_JoinAggregate)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeTableJoinAggregate)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanCount)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JoinCount)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelectiveJoin)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyedSmallerTable)->Args({0, 1})->Args({0, 0})->Args({5, 1})->Args({5, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
