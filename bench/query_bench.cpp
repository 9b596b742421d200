// Query and index benchmarks over 1M documents in a memory-mode and a disk-first collection:
// indexed and unindexed finds (equality, range, $in, with and without a limit), index-only counts,
// $near, batch append of 1k and 10k, delete by range, writer p99 latency while create_index runs,
// and vector top-10 search with its recall; the same equality, range and count workload on SQLite
// (JSON text column with expression indexes) with the ratios printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/collection/btree_storage_batch.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/index/geo.h"
#include "doc/index/index_persist.h"
#include "doc/index/vector.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

namespace {

// Must stay a multiple of 10000, the batch size of the Collection constructor, or the load would
// overshoot it.
constexpr int64_t kDocs = 1000000;
// Each value of a occurs in kDocs / kDistinctA = 1000 documents.
constexpr int64_t kDistinctA = 1000;

// Dereferences the parse result without a check, so it is only for text known to be valid JSON.
base::Document J(const std::string& t) { return *base::parse_json(t); }

// a and c: i % 1000 (a indexed, c not); b: i (indexed); loc: a point on a 1000 x 1000 grid of
// 0.01 degrees (geo index).
std::string doc_text(int64_t i) {
    // For i = 123456, a and c are 456, b is 123456, s is "name-123456" and loc is [4.56, 1.23].
    std::string a = std::to_string(i % kDistinctA);
    return "{\"a\":" + a + ",\"c\":" + a + ",\"b\":" + std::to_string(i) + ",\"s\":\"name-" + std::to_string(i) +
           "\",\"loc\":[" + std::to_string((i % 1000) * 0.01) + "," + std::to_string((i / 1000 % 1000) * 0.01) + "]}";
}

// Builds n ready-to-append items for documents from .. from + n - 1. The ids are taken from the
// given store, so the batch must be appended to that same store.
std::vector<btree_storage::BatchItem> make_batch(BtreeStorage& store, int64_t from, int64_t n) {
    std::vector<btree_storage::BatchItem> items;
    items.reserve(n);
    for (int64_t i = from; i < from + n; ++i) {
        uint64_t id = store.take_next_id();
        base::Document d = J(doc_text(i));
        // _id has to be set before encode, so that the payload, the document and the item all
        // carry the same id. The document is moved into its item only after it has been encoded.
        d.set("_id", base::Document::unsigned_integer(id));
        auto payload = doc_codec::encode(d);
        items.push_back({std::make_shared<const base::Document>(std::move(d)), id, std::move(*payload)});
    }
    return items;
}

// Owns a fresh directory under /tmp for the lifetime of the object. If mkdtemp fails the path
// stays empty and the destructor removes nothing.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tavri-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// The directory matters only for a disk-first store; a memory store is made from its name alone. A
// failed open ends the program, since no benchmark could go on without its store.
std::shared_ptr<BtreeStorage> open_store(const std::string& dir, const std::string& name, bool disk_first) {
    if (!disk_first) return BtreeStorage::new_empty(name);
    StorageOptions opts;
    opts.disk_first = true;
    auto s = BtreeStorage::open(name, dir, nullptr, nullptr, opts, {});
    if (!s) {
        std::fprintf(stderr, "open failed: %s\n", s.error().message().c_str());
        std::abort();
    }
    (*s)->set_lazy_sync(true);
    return *s;
}

void add_geo_index(BtreeStorage& store, bool disk_first) {
    IndexSets& sets = store.indexes();
    // The exclusive lock covers the change to the map of geo indexes. An index already held for
    // "loc" would be replaced.
    std::unique_lock l(sets.geo_lock);
    sets.geo.insert_or_assign(
        "loc", disk_first ? GeoIndex::with_path(index_persist::index_file_path(store.dir().string(), store.name(),
                                                                               "loc", ".geoidx"))
                          : GeoIndex::make_new());
}

// One loaded collection that several benchmarks share. Members are destroyed in reverse order, so
// dir has to come before store: the store is released before its directory is deleted.
struct Collection {
    TempDir dir;
    std::shared_ptr<BtreeStorage> store;
    int64_t next_b = kDocs;  // b values beyond the loaded ones, for writes

    explicit Collection(bool disk_first) {
        store = open_store(dir.path, "bench", disk_first);
        add_geo_index(*store, disk_first);
        // 100 batches of 10000, so the items of only one batch are held at a time. The geo index
        // is added before the documents, a and b are indexed after them.
        for (int64_t at = 0; at < kDocs; at += 10000)
            (void)btree_storage::append_batch(*store, make_batch(*store, at, 10000));
        (void)bc::create_index(*store, "a");
        (void)bc::create_index(*store, "b");
        store->flush_index_files();
    }
};

// Builds the memory or the disk-first collection on first use, so a filtered run loads only what
// it needs. Later callers get the same object, including the changes that the delete and writer
// benchmarks made to it. There is no lock around the creation, so call it from the benchmark
// thread only.
Collection& collection(bool disk_first) {
    static Collection* mem = nullptr;
    static Collection* disk = nullptr;
    Collection*& c = disk_first ? disk : mem;
    if (!c) c = new Collection(disk_first);
    return *c;
}

// Holds the same doc_text documents as the collections, loaded in one transaction, with the
// indexes built once the rows are in.
struct Sqlite {
    sqlite3* db = nullptr;
    Sqlite() {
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
        // The WHERE clauses in register_sqlite_benches must repeat these expressions exactly, or
        // SQLite falls back to scanning the table.
        sqlite3_exec(db, "CREATE INDEX ia ON docs(json_extract(body,'$.a'))", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE INDEX ib ON docs(json_extract(body,'$.b'))", nullptr, nullptr, nullptr);
    }
};

// A local static, so the million rows are loaded only if a SQLite benchmark really runs.
Sqlite& sqlite() {
    static Sqlite s;
    return s;
}

// ---- finds and counts ----

void find_bench(benchmark::State& state, bool disk, const std::string& filter, std::optional<uint64_t> limit) {
    // Fetched before the timing loop, so a first-time build of the collection is not measured. The
    // filter is parsed here for the same reason.
    auto& c = collection(disk);
    base::Document q = J(filter);
    bc::FindOptions opts;
    opts.limit = limit;
    size_t n = 0;
    for (auto _ : state) {
        auto r = bc::find(*c.store, q, opts);
        // A failed find shows up as 0 documents rather than stopping the run.
        n = r ? r->size() : 0;
        benchmark::DoNotOptimize(n);
    }
    // Lets the reader check the result: on a freshly loaded collection kEq gives 1000, kRange 200,
    // kIn 3000, and a limit of 10 caps it at 10.
    state.counters["docs"] = static_cast<double>(n);
}

// Works like find_bench but asks only for the number of matches. On a freshly loaded collection
// that is 1000 for kEq and 20000 for kCountRange; an error counts as 0.
void count_bench(benchmark::State& state, bool disk, const std::string& filter) {
    auto& c = collection(disk);
    base::Document q = J(filter);
    uint64_t n = 0;
    for (auto _ : state) {
        auto r = bc::count_matching(*c.store, q);
        n = r ? *r : 0;
        benchmark::DoNotOptimize(n);
    }
    state.counters["count"] = static_cast<double>(n);
}

// Matches documents 42, 1042, 2042 and so on up to 999042.
const char* const kEq = R"({"a":42})";
// c holds the same values as a, so this returns the same documents as kEq and the difference in
// time comes from the index.
const char* const kEqUnindexed = R"({"c":42})";
const char* const kRange = R"({"b":{"$gte":5000,"$lt":5200}})";
const char* const kIn = R"({"a":{"$in":[1,2,3]}})";
const char* const kInUnindexed = R"({"c":{"$in":[1,2,3]}})";
const char* const kCountRange = R"({"b":{"$gte":5000,"$lt":25000}})";
// The centre is itself a grid point, held by document 500500, near the middle of a grid that runs
// from 0 to 9.99 in both directions.
const char* const kNear = R"({"loc":{"$near":[5.0,5.0],"$maxDistance":5000}})";

// Registers the read-only benchmarks under "Mem/" or "Disk/". Nothing is loaded here; the lambdas
// run later, from RunSpecifiedBenchmarks.
void register_collection_benches(bool disk) {
    const std::string m = disk ? "Disk" : "Mem";
    struct Find {
        const char* name;
        const char* filter;
        std::optional<uint64_t> limit;
    };
    const Find finds[] = {
        {"FindEqIndexed", kEq, std::nullopt},        {"FindEqIndexedLimit10", kEq, 10},
        {"FindEqUnindexed", kEqUnindexed, std::nullopt}, {"FindEqUnindexedLimit10", kEqUnindexed, 10},
        {"FindRangeIndexed", kRange, std::nullopt},  {"FindRangeIndexedLimit10", kRange, 10},
        {"FindInIndexed", kIn, std::nullopt},        {"FindInUnindexed", kInUnindexed, std::nullopt},
        {"FindNear10", kNear, 10},
    };
    for (const auto& f : finds) {
        std::string filter = f.filter;
        auto limit = f.limit;
        // Captures by value, because filter and limit are gone by the time the lambda runs.
        benchmark::RegisterBenchmark((m + "/" + f.name).c_str(),
                                     [=](benchmark::State& s) { find_bench(s, disk, filter, limit); })
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.3);
    }
    benchmark::RegisterBenchmark((m + "/CountEqIndexed").c_str(), [=](benchmark::State& s) { count_bench(s, disk, kEq); })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
    benchmark::RegisterBenchmark((m + "/CountRangeIndexed").c_str(),
                                 [=](benchmark::State& s) { count_bench(s, disk, kCountRange); })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
}

// ---- SQLite ----

void sqlite_bench(benchmark::State& state, const char* sql, bool bind_a) {
    // The statement is prepared once before the loop, so the times cover binding, stepping and
    // reading but not SQL parsing.
    auto& s = sqlite();
    sqlite3_stmt* st;
    sqlite3_prepare_v2(s.db, sql, -1, &st, nullptr);
    size_t rows = 0;
    for (auto _ : state) {
        // The same value as in kEq, so both sides look up the same 1000 documents.
        if (bind_a) sqlite3_bind_int(st, 1, 42);
        // Restarted on each pass, so the counter shows the rows of one execution: 1000 for the
        // equality find, 200 for the range and 1 for a count query.
        rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Reading the column makes SQLite hand over the text, as a caller using the result
            // would need.
            benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
            ++rows;
        }
        // A statement that has been stepped must be reset before it can be bound and run again.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.counters["rows"] = static_cast<double>(rows);
}

void register_sqlite_benches() {
    struct Q {
        const char* name;
        const char* sql;
        bool bind;
    };
    // Static because the lambdas below keep references to these entries and run after this
    // function has returned.
    static const Q qs[] = {
        {"Sqlite/FindEqIndexed", "SELECT body FROM docs WHERE json_extract(body,'$.a') = ?", true},
        {"Sqlite/FindRangeIndexed",
         "SELECT body FROM docs WHERE json_extract(body,'$.b') >= 5000 AND json_extract(body,'$.b') < 5200", false},
        {"Sqlite/CountEqIndexed", "SELECT count(*) FROM docs WHERE json_extract(body,'$.a') = ?", true},
        {"Sqlite/CountRangeIndexed",
         "SELECT count(*) FROM docs WHERE json_extract(body,'$.b') >= 5000 AND json_extract(body,'$.b') < 25000",
         false},
    };
    for (const auto& q : qs)
        benchmark::RegisterBenchmark(q.name, [&q](benchmark::State& s) { sqlite_bench(s, q.sql, q.bind); })
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.3);
}

// ---- writes ----

void insert_many_bench(benchmark::State& state, bool disk) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        // The clock is stopped while an empty store, its index on a and the items are prepared, so
        // each iteration times one append into a fresh store.
        state.PauseTiming();
        TempDir dir;
        auto store = open_store(dir.path, "ins", disk);
        (void)bc::create_index(*store, "a");
        auto items = make_batch(*store, 0, n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(btree_storage::append_batch(*store, std::move(items)));
        state.PauseTiming();
        // Drops the store while the clock is stopped, which keeps its teardown out of the append
        // time.
        store.reset();
        state.ResumeTiming();
    }
    // Turns the time into documents per second: 50 iterations of 1000 count as 50000 items.
    state.SetItemsProcessed(state.iterations() * n);
}

// Deletes 1000 documents by a range on the indexed b per iteration, from the top of the range.
void delete_range_bench(benchmark::State& state, bool disk) {
    auto& c = collection(disk);
    // The first iteration deletes b from 999000 to 999999, the next one the 1000 below, so each
    // meets documents that are still there. Twenty iterations end at 980000, far above the b
    // ranges that the find and count filters use.
    int64_t hi = kDocs;
    uint64_t deleted = 0;
    for (auto _ : state) {
        int64_t lo = hi - 1000;
        auto r = bc::delete_by_query(
            *c.store, J("{\"b\":{\"$gte\":" + std::to_string(lo) + ",\"$lt\":" + std::to_string(hi) + "}}"),
            std::nullopt, false);
        deleted += r ? r->deleted_ids.size() : 0;
        hi = lo;
    }
    // Should read 1000; a lower value means that deletes failed or met documents already gone.
    state.counters["deleted/iter"] = static_cast<double>(deleted) / static_cast<double>(state.iterations());
}

// Single inserts on the caller's thread while another thread builds an index over every document.
void writer_latency_bench(benchmark::State& state, bool disk) {
    auto& c = collection(disk);
    std::vector<double> micros;
    double build_ms = 0;
    for (auto _ : state) {
        // Set by the builder once create_index has returned, and the only signal that ends the
        // insert loop. It is atomic because two threads use it.
        std::atomic<bool> done{false};
        auto t0 = std::chrono::steady_clock::now();
        // s is different in each loaded document, so the new index gets a million distinct values.
        std::thread builder([&] {
            (void)bc::create_index(*c.store, "s");
            done = true;
        });
        while (!done) {
            // The document is built before the clock starts, so only insert_one is measured.
            // next_b starts at kDocs and only grows, so the new b values never repeat loaded ones.
            auto d = J(doc_text(c.next_b++));
            auto w0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(bc::insert_one(*c.store, std::move(d)));
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count());
        }
        builder.join();
        // Runs from before the thread starts until after the join, with the competing inserts
        // going on, so it is the build time under write load.
        build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    std::sort(micros.begin(), micros.end());
    // Takes the element at the rounded-down position of the sorted times: with 1000 samples, p99
    // is element 989. The empty case can occur if the build ends before the first insert.
    auto pct = [&](double p) { return micros.empty() ? 0 : micros[static_cast<size_t>(p * (micros.size() - 1))]; };
    state.counters["writes"] = static_cast<double>(micros.size());
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = micros.empty() ? 0 : micros.back();
    state.counters["build_ms"] = build_ms;
}

// Registers the benchmarks that write. All but InsertMany, which makes its own stores, change the
// shared collection.
void register_write_benches(bool disk) {
    const std::string m = disk ? "Disk" : "Mem";
    benchmark::RegisterBenchmark((m + "/InsertMany").c_str(), [=](benchmark::State& s) { insert_many_bench(s, disk); })
        ->Arg(1000)
        ->Arg(10000)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
    // The iteration count is fixed because each call starts again at the top of the range; with a
    // count chosen by the library, repeated calls would meet ranges already deleted.
    benchmark::RegisterBenchmark((m + "/DeleteRange1000").c_str(),
                                 [=](benchmark::State& s) { delete_range_bench(s, disk); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    // One iteration only: a second would ask for an index on s that already exists.
    benchmark::RegisterBenchmark((m + "/WriterLatencyDuringCreateIndex").c_str(),
                                 [=](benchmark::State& s) { writer_latency_bench(s, disk); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

// ---- vectors ----

void vector_bench(benchmark::State& state) {
    static const uint64_t dim = 32, n = 10000;
    // Built once and shared by both registered arguments, so 50 and 100 are compared on the same
    // index. The fixed seed makes its vectors repeatable, and ids start at 1.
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
    const uint64_t ef = static_cast<uint64_t>(state.range(0));
    // Seeded anew in each call, so both arguments get the same sequence of query vectors.
    std::mt19937 rng(9);
    std::normal_distribution<float> nd;
    double hits = 0, total = 0;
    for (auto _ : state) {
        std::vector<float> q(dim);
        for (auto& x : q) x = nd(rng);
        auto got = ix->search(q, 10, ef);
        // The exact answer comes from comparing the query with all stored vectors, which would
        // swamp the search time if the clock ran.
        state.PauseTiming();
        std::vector<std::pair<float, uint64_t>> exact;
        for (const auto& [id, v] : ix->vectors) exact.emplace_back(vector::distance(q, v, ix->metric), id);
        // Only the first ten need to be in order. The index must hold at least ten vectors, which
        // n guarantees.
        std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
        std::set<uint64_t> truth;
        for (int k = 0; k < 10; ++k) truth.insert(exact[k].second);
        // Counts the results that are among the true ten: 9 in one query and 10 in the next give a
        // recall of 19 / 20 = 0.95.
        for (const auto& [d, id] : got) hits += truth.count(id);
        total += 10;
        state.ResumeTiming();
    }
    state.counters["recall@10"] = total > 0 ? hits / total : 0;
}

// Keeps each run's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates such as means are left out, and so are runs without iterations, which would
        // divide by zero. The accumulated time is in seconds for the whole run: 0.3 s over 1000
        // iterations is stored as 300000 ns.
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
        // Passes the runs on, so the normal console output still appears.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The read benchmarks are registered before the write ones because they run in that order by
    // default and share their collections: deletes and inserts made first would change the counts.
    for (bool disk : {false, true}) register_collection_benches(disk);
    register_sqlite_benches();
    for (bool disk : {false, true}) register_write_benches(disk);
    benchmark::RegisterBenchmark("Vector/Top10", vector_bench)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nSQLite time / our time (higher is better for us):\n");
    for (const char* q : {"FindEqIndexed", "FindRangeIndexed", "CountEqIndexed", "CountRangeIndexed"})
        for (const char* m : {"Mem", "Disk"}) {
            auto ours = reporter.ns.find(std::string(m) + "/" + q);
            auto theirs = reporter.ns.find(std::string("Sqlite/") + q);
            // A pair is printed only if both names have an entry, since a command-line filter can
            // leave either side out.
            if (ours != reporter.ns.end() && theirs != reporter.ns.end() && ours->second > 0)
                std::printf("  %-4s %-20s %8.2fx\n", m, q, theirs->second / ours->second);
        }
    benchmark::Shutdown();
    return 0;
}
