// Full-text search: building the collection text index over short documents (in memory, and by
// create_text_index over a stored collection), and top-10 BM25 queries for a rare term, a common
// term and three terms, against SQLite FTS5 with bm25() on the same corpus, and the insert rate
// of a collection with a text index. Builds are repeated, alternating both sides, and the
// medians are printed. TAVRI_BENCH_DOCS sets the corpus size (default 200000). Prints the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "doc/engine/engine.h"
#include "doc/fts/fts_search.h"
#include "doc/fts/fts_text_index.h"

namespace {

// Text that starts with no number makes strtoull give 0, so the corpus is then empty.
size_t corpus_size() {
    const char* v = std::getenv("TAVRI_BENCH_DOCS");
    return v ? std::strtoull(v, nullptr, 10) : 200000;
}

// Short documents of 8-12 words over a Zipf-like vocabulary; "zyzzyva" is rare.
const std::vector<std::string>& corpus() {
    // Built on the first call and kept for the whole process, so references and c_str() pointers
    // into it stay valid.
    static const std::vector<std::string> docs = [] {
        // The fixed seed gives every build within a run, and later runs, the same words.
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
                // Cubing u pushes the picks towards low indexes: u = 0.5 gives 0.125 * 5000 = 625,
                // so about half of all words come from the first 625 entries. "w0x" needs u below
                // about 0.058, which is some 6% of the words.
                size_t idx = static_cast<size_t>(std::pow(u, 3.0) * vocab.size());
                // The min keeps the index inside the vocabulary should the product round up to its
                // size. The trailing space also separates the rare word appended below.
                t += vocab[std::min(idx, vocab.size() - 1)] + " ";
            }
            // With 200000 documents this marks 20 of them, so the rare query still has more
            // matches than its limit of 10.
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
    // Build, insert and create times are in seconds, percentiles in microseconds, indexed like
    // kQueries. An insert_s or create_s left at 0 means not measured, and its row is not printed.
    double build_s = 0, insert_s = 0, create_s = 0, p50[3] = {}, p99[3] = {};
    long rss_kib = 0, added_kib = 0;
};

// Resident set size now, in KiB.
long current_rss_kib() {
    long pages = 0, resident = 0;
    // The second number in statm is the count of resident pages, turned into KiB below by taking a
    // page as 4 KiB. If the file cannot be read the result is 0.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

// Sorts its own copy, so the caller's order is kept. The input must not be empty; an even count
// gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr int kBuildRuns = 3;

// Times 200 single calls. p50 is the sorted sample at index 100 and p99 the one at 200 * 99 / 100
// = 198, the second slowest.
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

// One in-memory build of the whole corpus; `keep` receives the index when given.
double tavri_build_s(std::optional<tavri::TextIndex>* keep, long* added_kib) {
    const auto& docs = corpus();
    // Read after corpus() has returned, so the corpus itself is not counted as growth.
    long before = current_rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    tavri::TextIndex idx({"t"});
    // Ids start at 1, like the rowids on the SQLite side. Building each Document is part of the
    // measured time.
    for (size_t i = 0; i < docs.size(); ++i) idx.index_document(i + 1, doc_of(docs[i]));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Must be read while idx is still alive, or the growth would miss the index.
    if (added_kib) *added_kib = current_rss_kib() - before;
    if (keep) keep->emplace(std::move(idx));
    return s;
}

void tavri_queries(const tavri::TextIndex& idx, Timing& t) {
    for (int q = 0; q < 3; ++q)
        percentiles([&] { benchmark::DoNotOptimize(tavri::fts::search(idx, kQueries[q], 10)); }, t.p50[q], t.p99[q]);
}

// Inserts the corpus into collection `coll`, in batches of 10000.
void insert_corpus(tavri::Engine& engine, const char* coll) {
    const auto& docs = corpus();
    std::vector<base::Document> batch;
    for (size_t i = 0; i < docs.size(); ++i) {
        batch.push_back(doc_of(docs[i]));
        // Sends a full batch or the final short one: 25000 documents go as 10000, 10000 and 5000.
        if (batch.size() == 10000 || i + 1 == docs.size()) {
            (void)engine.insert_many(coll, std::move(batch));
            // The vector was moved from, so clear() puts it back into a known empty state before
            // reuse.
            batch.clear();
        }
    }
}

// Document inserts into a collection that has a text index on the field, and the text index
// built afterwards by create_text_index over a stored collection of the same documents.
void engine_side(Timing& t) {
    auto engine = *tavri::Engine::open_in_memory();
    // The index exists before the first insert, so insert_s includes keeping it up to date. A
    // failure here leaves both engine figures at 0.
    if (!engine->create_text_index("t", {"t"})) return;
    auto t0 = std::chrono::steady_clock::now();
    insert_corpus(*engine, "t");
    t.insert_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Loading "u" is not timed; the clock restarts below so that create_s covers only the index
    // build.
    insert_corpus(*engine, "u");
    t0 = std::chrono::steady_clock::now();
    if (!engine->create_text_index("u", {"t"})) return;
    t.create_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One FTS5 build of the whole corpus into a fresh in-memory database (returned open).
double sqlite_build_s(sqlite3** out) {
    const auto& docs = corpus();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE d USING fts5(t)", nullptr, nullptr, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // One transaction holds all inserts, which avoids a commit per row; its COMMIT falls inside
    // the timed part.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO d(rowid, t) VALUES (?, ?)", -1, &ins, nullptr);
    for (size_t i = 0; i < docs.size(); ++i) {
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
        // SQLITE_STATIC lets SQLite use the bytes without copying them, which holds because the
        // corpus strings outlive the statement.
        sqlite3_bind_text(ins, 2, docs[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // With `out` set the caller owns the open database and must close it.
    if (out) *out = db;
    else sqlite3_close(db);
    return s;
}

void sqlite_queries(sqlite3* db, Timing& t) {
    sqlite3_stmt* q = nullptr;
    // FTS5's bm25() gives better matches smaller values, so the ascending order puts the best ten
    // first.
    sqlite3_prepare_v2(db, "SELECT rowid, bm25(d) FROM d WHERE d MATCH ? ORDER BY bm25(d) LIMIT 10", -1, &q, nullptr);
    for (int k = 0; k < 3; ++k) {
        std::string match = kQueries[k];
        // FTS5 reads words separated by spaces as AND, so the OR form is spelled out for the
        // three-term query.
        if (k == 2) match = "w1x OR w2x OR w3x";
        percentiles([&] {
            sqlite3_bind_text(q, 1, match.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(q) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
            // The statement is prepared once and reused; it has to be reset before the next call
            // can bind to it again.
            sqlite3_reset(q);
        }, t.p50[k], t.p99[k]);
    }
    sqlite3_finalize(q);
}

void BM_TextIndexBuildAndQuery(benchmark::State& state) {
    Timing a, b;
    for (auto _ : state) {
        // Generates the corpus up front, so that the first build does not carry that cost.
        corpus();
        std::vector<double> ta, tb;
        std::optional<tavri::TextIndex> idx;
        sqlite3* db = nullptr;
        for (int r = 0; r < kBuildRuns; ++r) {
            // Only the last round hands over its index and database, for the queries below;
            // earlier rounds free theirs.
            bool last = r + 1 == kBuildRuns;
            ta.push_back(tavri_build_s(last ? &idx : nullptr, last ? &a.added_kib : nullptr));
            tb.push_back(sqlite_build_s(last ? &db : nullptr));
        }
        a.build_s = median(ta);
        b.build_s = median(tb);
        // ru_maxrss is the peak of the whole process, in KiB on Linux, so it spans the builds of
        // both sides but not the queries or engine_side().
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        a.rss_kib = ru.ru_maxrss;
        tavri_queries(*idx, a);
        sqlite_queries(db, b);
        sqlite3_close(db);
        idx.reset();
        engine_side(a);
    }
    size_t n = corpus().size();
    std::printf("\nfull text over %zu documents (builds: median of %d, alternating)\n", n, kBuildRuns);
    std::printf("%-28s %14s %14s %10s\n", "measure", "tavri", "sqlite fts5", "ratio");
    // The ratio is SQLite's time over tavri's, so above 1 means tavri is faster: 6 s against 3 s
    // prints 2.00x. The latency rows below divide the same way.
    std::printf("%-28s %12.0f/s %12.0f/s %9.2fx\n", "index build rate", n / a.build_s, n / b.build_s, b.build_s / a.build_s);
    if (a.create_s > 0)
        std::printf("%-28s %12.0f/s %12.0f/s %9.2fx\n", "create_text_index (stored)", n / a.create_s, n / b.build_s,
                    b.build_s / a.create_s);
    // Both engine rows are set against the same FTS5 build time as the first row.
    if (a.insert_s > 0)
        std::printf("%-28s %12.0f/s %12.0f/s %9.2fx\n", "insert rate with the index", n / a.insert_s, n / b.build_s,
                    b.build_s / a.insert_s);
    const char* names[] = {"rare term", "common term", "three terms"};
    for (int q = 0; q < 3; ++q) {
        std::printf("%-28s %11.1fus %11.1fus %9.2fx\n", (std::string(names[q]) + " p50").c_str(), a.p50[q], b.p50[q], b.p50[q] / a.p50[q]);
        std::printf("%-28s %11.1fus %11.1fus %9.2fx\n", (std::string(names[q]) + " p99").c_str(), a.p99[q], b.p99[q], b.p99[q] / a.p99[q]);
    }
    std::printf("peak RSS after the builds: %ld KiB; resident growth of one tavri build: %ld KiB\n", a.rss_kib,
                a.added_kib);
    state.counters["docs"] = static_cast<double>(n);
}
// One iteration is enough, since the body repeats the builds and queries itself.
BENCHMARK(BM_TextIndexBuildAndQuery)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
