// Aggregation over an in-memory collection: $group on a low-cardinality field with no index, with
// a field index and with a covering composite index, $match + $sort + $limit 10, and $lookup of
// up to 100k x 100k documents, against SQLite json_extract queries on the same documents.
// TAVRI_BENCH_DOCS sets the collection size (default 200000). Prints the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "doc/engine/engine.h"

namespace {

// The foreign keys of the $lookup collection in another order than the local ones.
size_t m_rev(size_t i) { return (i * 7919) % 100000; }

// Text after the leading digits is ignored and text without any gives 0; load then creates its
// tables but inserts no documents.
size_t corpus_size() {
    const char* v = std::getenv("TAVRI_BENCH_DOCS");
    return v ? std::strtoull(v, nullptr, 10) : 200000;
}

// Runs f n times and keeps the shortest time in milliseconds, because the fastest run is the one
// least disturbed by cold caches and other processes. The start value 1e300 only has to exceed any
// real time, and it is what n = 0 would return.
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

// The statement is prepared inside the timed function, so SQL parsing and planning count in each
// run. Column 1 of each row is read, so a query passed here needs at least two result columns;
// that is why kSqlLookup selects count(*) twice.
double sql_ms(sqlite3* db, const char* q) {
    return best_of(3, [&] {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, q, -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(s, 1));
        sqlite3_finalize(s);
    });
}

// The pipeline text is parsed once, outside the timing, and the result is dereferenced unchecked,
// so it must be valid JSON.
double tavri_ms(tavri::Engine& e, const char* coll, const char* pipeline) {
    auto p = *base::parse_json(pipeline);
    return best_of(3, [&] { benchmark::DoNotOptimize(e.aggregate(coll, p)); });
}

void print_row(const char* name, double t, double s) {
    // The ratio is SQLite time over tavri time: 20 ms against 100 ms prints 5.00x, and a value
    // below 1 means SQLite was faster.
    std::printf("%-40s %10.1f %12.1f %7.2fx\n", name, t, s, s / t);
}

// Inserts n documents made by `make(i)` into the collection and the SQLite table.
template <class F>
void load(tavri::Engine& e, sqlite3* db, const char* coll, size_t n, F&& make) {
    // The collection name is pasted into the SQL text, so it must be a plain identifier.
    sqlite3_exec(db, (std::string("CREATE TABLE ") + coll + "(doc TEXT)").c_str(), nullptr, nullptr, nullptr);
    // One transaction around all inserts; otherwise SQLite would commit after each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, (std::string("INSERT INTO ") + coll + "(doc) VALUES (?)").c_str(), -1, &ins, nullptr);
    std::vector<base::Document> batch;
    for (size_t i = 0; i < n; ++i) {
        std::string text = make(i);
        batch.push_back(*base::parse_json(text));
        // SQLITE_TRANSIENT makes SQLite take its own copy, since text is gone at the end of this
        // pass.
        sqlite3_bind_text(ins, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        // The second condition sends the last, shorter batch: n = 25000 gives batches of 10000,
        // 10000 and 5000.
        if (batch.size() == 10000 || i + 1 == n) {
            (void)e.insert_many(coll, std::move(batch));
            batch.clear();
        }
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_Aggregation(benchmark::State& state) {
    size_t n = corpus_size();
    auto engine = *tavri::Engine::open_in_memory();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // The fixed seed gives the same documents on each run of the program, so results can be
    // compared.
    std::mt19937 rng(3);
    load(*engine, db, "d", n, [&](size_t) {
        return "{\"cat\":\"c" + std::to_string(rng() % 8) + "\",\"v\":" + std::to_string(rng() % 1000) +
               ",\"s\":" + std::to_string(rng() % 100000) + "}";
    });
    const char* kGroupSum = R"([{"$group":{"_id":"$cat","n":{"$count":{}},"t":{"$sum":"$v"}}}])";
    const char* kGroupCount = R"([{"$group":{"_id":"$cat","n":{"$count":{}}}}])";
    const char* kTop = R"([{"$match":{"v":{"$gte":500}}},{"$sort":{"s":-1}},{"$limit":10}])";
    const char* kSqlSum = "SELECT json_extract(doc,'$.cat') c, count(*), sum(json_extract(doc,'$.v')) FROM d GROUP BY c";
    const char* kSqlCount = "SELECT json_extract(doc,'$.cat') c, count(*) FROM d GROUP BY c";
    const char* kSqlTop =
        "SELECT doc, json_extract(doc,'$.s') s FROM d WHERE json_extract(doc,'$.v') >= 500 ORDER BY s DESC LIMIT 10";

    // The cap equals the modulus in m_rev. 7919 shares no factor with 100000, so at m = 100000 the
    // keys of r are a permutation of those of l (1 maps to 7919, 13 to 2947) and each document of
    // l has exactly one partner.
    size_t m = std::min<size_t>(n, 100000);
    load(*engine, db, "l", m, [](size_t i) { return "{\"k\":" + std::to_string(i) + ",\"a\":\"x\"}"; });
    load(*engine, db, "r", m, [](size_t i) { return "{\"k\":" + std::to_string(m_rev(i)) + ",\"b\":" + std::to_string(i) + "}"; });
    (void)engine->create_index("r", "k");
    // SQLite uses an expression index only where the query repeats the indexed expression, so this
    // json_extract call must stay the same as the one in kSqlLookup.
    sqlite3_exec(db, "CREATE INDEX rk ON r(json_extract(doc,'$.k'))", nullptr, nullptr, nullptr);
    const char* kLookup =
        R"([{"$lookup":{"from":"r","localField":"k","foreignField":"k","as":"j"}},{"$match":{"j":{"$size":1}}},{"$count":"n"}])";
    const char* kSqlLookup =
        "SELECT count(*), count(*) FROM l JOIN r ON json_extract(r.doc,'$.k') = json_extract(l.doc,'$.k')";

    double t[6] = {}, q[6] = {};
    // The order matters: the runs without an index on d come first, as the indexes created further
    // down stay in place. For the same reason the benchmark is registered with a single iteration.
    for (auto _ : state) {
        t[0] = tavri_ms(*engine, "d", kGroupSum);
        q[0] = sql_ms(db, kSqlSum);
        t[1] = tavri_ms(*engine, "d", kTop);
        q[1] = sql_ms(db, kSqlTop);
        t[2] = tavri_ms(*engine, "l", kLookup);
        q[2] = sql_ms(db, kSqlLookup);
        (void)engine->create_index("d", "cat");
        t[3] = tavri_ms(*engine, "d", kGroupCount);
        q[3] = sql_ms(db, kSqlCount);
        (void)engine->create_composite_index("d", {"cat", "v"});
        // kGroupSum reads v as well as cat, so only an index holding both fields can cover it.
        t[4] = tavri_ms(*engine, "d", kGroupSum);
        // The SQL query is the same as in slot 0 and d has no SQLite index, so its time is reused.
        q[4] = q[0];
    }
    std::printf("\naggregation over %zu documents ($lookup %zu x %zu); SQLite without indexes on d\n", n, m, m);
    std::printf("%-40s %10s %12s %8s\n", "pipeline", "tavri ms", "sqlite ms", "ratio");
    print_row("$group low-cardinality, no index", t[0], q[0]);
    print_row("$group count, field index", t[3], q[3]);
    print_row("$group count+sum, covering composite", t[4], q[4]);
    print_row("$match+$sort+$limit 10", t[1], q[1]);
    print_row("$lookup (indexed foreign key)", t[2], q[2]);
    sqlite3_close(db);
}
BENCHMARK(BM_Aggregation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because the macro defines main.
BENCHMARK_MAIN();
