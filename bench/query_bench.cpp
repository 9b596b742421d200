// Query and index benchmarks: indexed and unindexed finds (equality, range, $in), index-only
// counts, batch append, and vector top-10 search with its recall; the same equality, range and
// count workload on SQLite (JSON text column with expression indexes) for a ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "base/json.h"
#include "src/btree_collection.h"
#include "src/btree_collection_indexes.h"
#include "src/btree_storage.h"
#include "src/btree_storage_batch.h"
#include "src/doc_codec.h"
#include "src/vector.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

namespace {

constexpr int64_t kDocs = 200000;
constexpr int64_t kDistinctA = 1000;

base::Document J(const std::string& t) { return *base::parse_json(t); }

std::string doc_text(int64_t i) {
    return "{\"a\":" + std::to_string(i % kDistinctA) + ",\"c\":" + std::to_string(i % kDistinctA) +
           ",\"b\":" + std::to_string(i) + ",\"s\":\"name-" + std::to_string(i) + "\"}";
}

std::vector<btree_storage::BatchItem> make_batch(BtreeStorage& store, int64_t from, int64_t n) {
    std::vector<btree_storage::BatchItem> items;
    items.reserve(n);
    for (int64_t i = from; i < from + n; ++i) {
        uint64_t id = store.take_next_id();
        base::Document d = J(doc_text(i));
        d.set("_id", base::Document::unsigned_integer(id));
        auto payload = doc_codec::encode(d);
        items.push_back({std::make_shared<const base::Document>(std::move(d)), id, std::move(*payload)});
    }
    return items;
}

struct Fixture {
    std::shared_ptr<BtreeStorage> store;
    sqlite3* db = nullptr;

    Fixture() {
        store = BtreeStorage::new_empty("bench");
        for (int64_t at = 0; at < kDocs; at += 10000) (void)btree_storage::append_batch(*store, make_batch(*store, at, 10000));
        (void)bc::create_index(*store, "a");
        (void)bc::create_index(*store, "b");

        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins;
        sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &ins, nullptr);
        for (int64_t i = 0; i < kDocs; ++i) {
            std::string t = doc_text(i);
            sqlite3_bind_text(ins, 1, t.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE INDEX ia ON docs(json_extract(body,'$.a'))", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE INDEX ib ON docs(json_extract(body,'$.b'))", nullptr, nullptr, nullptr);
    }
};

Fixture& fx() {
    static Fixture f;
    return f;
}

void find_bench(benchmark::State& state, const std::string& filter, std::optional<uint64_t> limit) {
    auto& f = fx();
    base::Document q = J(filter);
    bc::FindOptions opts;
    opts.limit = limit;
    size_t n = 0;
    for (auto _ : state) {
        auto r = bc::find(*f.store, q, opts);
        n = r ? r->size() : 0;
        benchmark::DoNotOptimize(n);
    }
    state.counters["docs"] = static_cast<double>(n);
}

void BM_FindEqIndexed(benchmark::State& s) { find_bench(s, R"({"a":42})", std::nullopt); }
void BM_FindEqUnindexed(benchmark::State& s) { find_bench(s, R"({"c":42})", std::nullopt); }
void BM_FindEqIndexedLimit10(benchmark::State& s) { find_bench(s, R"({"a":42})", 10); }
void BM_FindRangeIndexed(benchmark::State& s) { find_bench(s, R"({"b":{"$gte":5000,"$lt":5200}})", std::nullopt); }
void BM_FindInIndexed(benchmark::State& s) { find_bench(s, R"({"a":{"$in":[1,2,3]}})", std::nullopt); }
void BM_FindInUnindexed(benchmark::State& s) { find_bench(s, R"({"c":{"$in":[1,2,3]}})", std::nullopt); }

void BM_CountEqIndexed(benchmark::State& state) {
    auto& f = fx();
    base::Document q = J(R"({"a":42})");
    for (auto _ : state) benchmark::DoNotOptimize(bc::count_matching(*f.store, q));
}
void BM_CountRangeIndexed(benchmark::State& state) {
    auto& f = fx();
    base::Document q = J(R"({"b":{"$gte":5000,"$lt":25000}})");
    for (auto _ : state) benchmark::DoNotOptimize(bc::count_matching(*f.store, q));
}

void sqlite_bench(benchmark::State& state, const char* sql, bool bind_a) {
    auto& f = fx();
    sqlite3_stmt* st;
    sqlite3_prepare_v2(f.db, sql, -1, &st, nullptr);
    size_t rows = 0;
    for (auto _ : state) {
        if (bind_a) sqlite3_bind_int(st, 1, 42);
        rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
            ++rows;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SqliteFindEq(benchmark::State& s) {
    sqlite_bench(s, "SELECT body FROM docs WHERE json_extract(body,'$.a') = ?", true);
}
void BM_SqliteFindRange(benchmark::State& s) {
    sqlite_bench(s, "SELECT body FROM docs WHERE json_extract(body,'$.b') >= 5000 AND json_extract(body,'$.b') < 5200",
                 false);
}
void BM_SqliteCountEq(benchmark::State& s) {
    sqlite_bench(s, "SELECT count(*) FROM docs WHERE json_extract(body,'$.a') = ?", true);
}
void BM_SqliteCountRange(benchmark::State& s) {
    sqlite_bench(s,
                 "SELECT count(*) FROM docs WHERE json_extract(body,'$.b') >= 5000 AND json_extract(body,'$.b') < 25000",
                 false);
}

void BM_InsertMany(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = BtreeStorage::new_empty("ins");
        (void)bc::create_index(*store, "a");
        auto items = make_batch(*store, 0, n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(btree_storage::append_batch(*store, std::move(items)));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_VectorTop10(benchmark::State& state) {
    static const uint64_t dim = 32, n = 10000;
    static VectorIndex* ix = [] {
        auto* v = new VectorIndex("emb", dim, VectorMetric::Euclidean);
        std::mt19937 rng(5);
        std::normal_distribution<float> nd;
        for (uint64_t i = 0; i < n; ++i) {
            base::Array a;
            for (uint64_t d = 0; d < dim; ++d) a.push_back(base::Document(static_cast<double>(nd(rng))));
            base::Document doc;
            doc.set("emb", base::Document(std::move(a)));
            (void)v->add(i + 1, doc);
        }
        return v;
    }();
    std::mt19937 rng(9);
    std::normal_distribution<float> nd;
    double hits = 0, total = 0;
    for (auto _ : state) {
        std::vector<float> q(dim);
        for (auto& x : q) x = nd(rng);
        auto got = ix->search(q, 10, 50);
        state.PauseTiming();
        std::vector<std::pair<float, uint64_t>> exact;
        for (const auto& [id, v] : ix->vectors) exact.emplace_back(vector::distance(q, v, ix->metric), id);
        std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
        std::set<uint64_t> truth;
        for (int k = 0; k < 10; ++k) truth.insert(exact[k].second);
        for (const auto& [d, id] : got) hits += truth.count(id);
        total += 10;
        state.ResumeTiming();
    }
    state.counters["recall@10"] = total > 0 ? hits / total : 0;
}

}  // namespace

BENCHMARK(BM_FindEqIndexed);
BENCHMARK(BM_FindEqUnindexed);
BENCHMARK(BM_FindEqIndexedLimit10);
BENCHMARK(BM_FindRangeIndexed);
BENCHMARK(BM_FindInIndexed);
BENCHMARK(BM_FindInUnindexed);
BENCHMARK(BM_CountEqIndexed);
BENCHMARK(BM_CountRangeIndexed);
BENCHMARK(BM_SqliteFindEq);
BENCHMARK(BM_SqliteFindRange);
BENCHMARK(BM_SqliteCountEq);
BENCHMARK(BM_SqliteCountRange);
BENCHMARK(BM_InsertMany)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VectorTop10);

BENCHMARK_MAIN();
