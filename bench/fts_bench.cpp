// Full-text search: building the collection text index over short documents, and top-10 BM25
// queries for a rare term, a common term and three terms, against SQLite FTS5 with bm25() on the
// same corpus, and the insert rate of a collection with a text index. TAVRI_BENCH_DOCS sets the
// corpus size (default 200000). Prints the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "src/engine.h"
#include "src/fts_search.h"
#include "src/fts_text_index.h"

namespace {

size_t corpus_size() {
    const char* v = std::getenv("TAVRI_BENCH_DOCS");
    return v ? std::strtoull(v, nullptr, 10) : 200000;
}

// Short documents of 8-12 words over a Zipf-like vocabulary; "zyzzyva" is rare.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> docs = [] {
        std::mt19937 rng(7);
        std::vector<std::string> vocab;
        for (int i = 0; i < 5000; ++i) vocab.push_back("w" + std::to_string(i) + "x");
        std::vector<std::string> out;
        size_t n = corpus_size();
        out.reserve(n);
        for (size_t d = 0; d < n; ++d) {
            std::string t;
            int words = 8 + static_cast<int>(rng() % 5);
            for (int w = 0; w < words; ++w) {
                double u = std::uniform_real_distribution<double>(0, 1)(rng);
                size_t idx = static_cast<size_t>(std::pow(u, 3.0) * vocab.size());
                t += vocab[std::min(idx, vocab.size() - 1)] + " ";
            }
            if (d % 10000 == 0) t += "zyzzyva";
            out.push_back(std::move(t));
        }
        return out;
    }();
    return docs;
}

base::Document doc_of(const std::string& t) {
    base::Document d = base::Document::object();
    d.set("t", base::Document(t));
    return d;
}

const char* kQueries[] = {"zyzzyva", "w0x", "w1x w2x w3x"};

struct Timing {
    double build_s = 0, insert_s = 0, p50[3] = {}, p99[3] = {};
    long rss_kib = 0;
};

template <class F>
void percentiles(F&& run, double& p50, double& p99) {
    std::vector<double> us;
    for (int i = 0; i < 200; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    p50 = us[us.size() / 2];
    p99 = us[us.size() * 99 / 100];
}

Timing run_tavri() {
    Timing t;
    const auto& docs = corpus();
    auto t0 = std::chrono::steady_clock::now();
    tavri::TextIndex idx({"t"});
    for (size_t i = 0; i < docs.size(); ++i) idx.index_document(i + 1, doc_of(docs[i]));
    t.build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    t.rss_kib = ru.ru_maxrss;
    for (int q = 0; q < 3; ++q)
        percentiles([&] { benchmark::DoNotOptimize(tavri::fts::search(idx, kQueries[q], 10)); }, t.p50[q], t.p99[q]);
    return t;
}

// Document inserts into a collection that has a text index on the field.
double insert_with_index_s() {
    const auto& docs = corpus();
    auto engine = *tavri::Engine::open_in_memory();
    if (!engine->create_text_index("t", {"t"})) return 0;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<base::Document> batch;
    for (size_t i = 0; i < docs.size(); ++i) {
        batch.push_back(doc_of(docs[i]));
        if (batch.size() == 10000 || i + 1 == docs.size()) {
            (void)engine->insert_many("t", std::move(batch));
            batch.clear();
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Timing run_sqlite() {
    Timing t;
    const auto& docs = corpus();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE d USING fts5(t)", nullptr, nullptr, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO d(rowid, t) VALUES (?, ?)", -1, &ins, nullptr);
    for (size_t i = 0; i < docs.size(); ++i) {
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_text(ins, 2, docs[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    t.build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid, bm25(d) FROM d WHERE d MATCH ? ORDER BY bm25(d) LIMIT 10", -1, &q, nullptr);
    for (int k = 0; k < 3; ++k) {
        std::string match = kQueries[k];
        if (k == 2) match = "w1x OR w2x OR w3x";
        percentiles([&] {
            sqlite3_bind_text(q, 1, match.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(q) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
            sqlite3_reset(q);
        }, t.p50[k], t.p99[k]);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return t;
}

void BM_TextIndexBuildAndQuery(benchmark::State& state) {
    Timing a, b;
    for (auto _ : state) {
        a = run_tavri();
        b = run_sqlite();
        a.insert_s = insert_with_index_s();
    }
    size_t n = corpus().size();
    std::printf("\nfull text over %zu documents\n", n);
    std::printf("%-28s %14s %14s %10s\n", "measure", "tavri", "sqlite fts5", "ratio");
    std::printf("%-28s %12.0f/s %12.0f/s %9.2fx\n", "index build rate", n / a.build_s, n / b.build_s, b.build_s / a.build_s);
    if (a.insert_s > 0)
        std::printf("%-28s %12.0f/s %12.0f/s %9.2fx\n", "insert rate with the index", n / a.insert_s, n / b.build_s,
                    b.build_s / a.insert_s);
    const char* names[] = {"rare term", "common term", "three terms"};
    for (int q = 0; q < 3; ++q) {
        std::printf("%-28s %11.1fus %11.1fus %9.2fx\n", (std::string(names[q]) + " p50").c_str(), a.p50[q], b.p50[q], b.p50[q] / a.p50[q]);
        std::printf("%-28s %11.1fus %11.1fus %9.2fx\n", (std::string(names[q]) + " p99").c_str(), a.p99[q], b.p99[q], b.p99[q] / a.p99[q]);
    }
    std::printf("peak RSS after the tavri build: %ld KiB\n", a.rss_kib);
    state.counters["docs"] = static_cast<double>(n);
}
BENCHMARK(BM_TextIndexBuildAndQuery)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
