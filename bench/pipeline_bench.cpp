// Aggregation: $group on a low-cardinality field over an in-memory collection, and $match +
// $sort + $limit 10, against SQLite json_extract GROUP BY / ORDER BY on the same documents.
// TAVRI_BENCH_DOCS sets the collection size (default 200000). Prints the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/json.h"
#include "src/engine.h"

namespace {

size_t corpus_size() {
    const char* v = std::getenv("TAVRI_BENCH_DOCS");
    return v ? std::strtoull(v, nullptr, 10) : 200000;
}

template <class F>
double best_of(int n, F&& f) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_GroupAndTopTen(benchmark::State& state) {
    size_t n = corpus_size();
    auto engine = *tavri::Engine::open_in_memory();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE d(doc TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO d(doc) VALUES (?)", -1, &ins, nullptr);
    std::mt19937 rng(3);
    std::vector<base::Document> batch;
    for (size_t i = 0; i < n; ++i) {
        std::string text = "{\"cat\":\"c" + std::to_string(rng() % 8) + "\",\"v\":" + std::to_string(rng() % 1000) +
                           ",\"s\":" + std::to_string(rng() % 100000) + "}";
        batch.push_back(*base::parse_json(text));
        sqlite3_bind_text(ins, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        if (batch.size() == 10000 || i + 1 == n) {
            (void)engine->insert_many("d", std::move(batch));
            batch.clear();
        }
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

    auto group = *base::parse_json(R"([{"$group":{"_id":"$cat","n":{"$count":{}},"t":{"$sum":"$v"}}}])");
    auto top = *base::parse_json(R"([{"$match":{"v":{"$gte":500}}},{"$sort":{"s":-1}},{"$limit":10}])");
    double tg = 0, tt = 0, sg = 0, st = 0;
    for (auto _ : state) {
        tg = best_of(3, [&] { benchmark::DoNotOptimize(engine->aggregate("d", group)); });
        tt = best_of(3, [&] { benchmark::DoNotOptimize(engine->aggregate("d", top)); });
        auto sql = [&](const char* q) {
            return best_of(3, [&] {
                sqlite3_stmt* s = nullptr;
                sqlite3_prepare_v2(db, q, -1, &s, nullptr);
                while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(s, 1));
                sqlite3_finalize(s);
            });
        };
        sg = sql("SELECT json_extract(doc,'$.cat') c, count(*), sum(json_extract(doc,'$.v')) FROM d GROUP BY c");
        st = sql("SELECT doc, json_extract(doc,'$.s') s FROM d WHERE json_extract(doc,'$.v') >= 500 ORDER BY s DESC LIMIT 10");
    }
    std::printf("\naggregation over %zu documents (no index)\n", n);
    std::printf("%-32s %10s %12s %8s\n", "pipeline", "tavri ms", "sqlite ms", "ratio");
    std::printf("%-32s %10.1f %12.1f %7.2fx\n", "$group low-cardinality", tg, sg, sg / tg);
    std::printf("%-32s %10.1f %12.1f %7.2fx\n", "$match+$sort+$limit 10", tt, st, st / tt);
    sqlite3_close(db);
}
BENCHMARK(BM_GroupAndTopTen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
