// Storage benchmark: our collection store (memory mode and disk-first) against SQLite (table of
// id and JSON text, WAL mode, 1000 rows per transaction) on the same workload of 1 KB documents.
//
// Durability pairs: our lazy-sync writes (log written, flushed by the engine's periodic sync)
// against SQLite synchronous=NORMAL (WAL mode: no flush per commit); our batch of 1000 with one
// flushed log append against SQLite synchronous=FULL (one flush per 1000-row commit).
// Before the timed runs each side inserts into a throwaway store or table, so that the
// process-wide document cache (ours) and the page cache (SQLite's) start in their steady state.
// Resident bytes per document: the anonymous memory a reopened disk-first store holds once its
// open is done (caches empty), measured in a fresh process. TAVRI_BENCH_DOCS sets the document
// count (default 100000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/collection/btree_storage_batch.h"
#include "doc/common/doc_codec.h"
#include "doc/index/query.h"

using namespace tavri;
namespace fs = std::filesystem;

namespace {

size_t doc_count() {
    const char* v = std::getenv("TAVRI_BENCH_DOCS");
    return v ? std::strtoull(v, nullptr, 10) : 100000;
}

base::Document make_doc(uint64_t i) {
    base::Object o;
    o.push_back_unchecked("k", base::Document::integer(static_cast<int64_t>(i % 100)));
    o.push_back_unchecked("name", base::Document("user-" + std::to_string(i)));
    o.push_back_unchecked("text", base::Document(std::string(960, static_cast<char>('a' + i % 26))));
    return base::Document(std::move(o));
}

std::string temp_dir() {
    char t[] = "/tmp/tavri_bench_XXXXXX";
    return mkdtemp(t);
}

std::map<std::string, double> g_results;  // "workload|engine" -> ops/s

void record(benchmark::State& st, const std::string& key, double ops, double secs) {
    st.counters["ops/s"] = ops / secs;
    g_results[key] = ops / secs;
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

uint64_t rss_anon_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
    return 0;
}

// ---- ours ----

// Resident anonymous memory a disk-first store's open adds, per document, measured by a fresh
// run of this binary ("--open-cost DIR N").
double open_cost_in_child(const std::string& dir, size_t n) {
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return -1;
    std::string cmd = "'" + self + "' --open-cost '" + dir + "' " + std::to_string(n);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    double v = -1;
    if (std::fscanf(p, "%lf", &v) != 1) v = -1;
    ::pclose(p);
    return v;
}

int open_cost_main(const char* dir, size_t n) {
    (void)DocCache::attach();  // the process-wide caches exist before the measurement, empty
    (void)DocBytesCache::attach();
    const uint64_t before = rss_anon_kib();
    auto s = BtreeStorage::open("bench", dir, nullptr, nullptr, std::nullopt, {});
    if (!s) return 1;
    const uint64_t after = rss_anon_kib();
    std::printf("%.1f\n", (static_cast<double>(after) - static_cast<double>(before)) * 1024.0 / static_cast<double>(n));
    return 0;
}

struct Ours {
    std::string dir = temp_dir();
    std::shared_ptr<BtreeStorage> store;
    explicit Ours(bool disk_first) {
        StorageOptions o{disk_first, false, false, 4194304, 0.5};
        store = *BtreeStorage::open("bench", dir, nullptr, nullptr, o, {});
        store->set_lazy_sync(true);
    }
    ~Ours() {
        store.reset();
        fs::remove_all(dir);
    }
};

void fill_ours(Ours& o, size_t n) {
    for (size_t i = 0; i < n; ++i) (void)btree_collection::insert_one(*o.store, make_doc(i));
}

void BM_Ours(benchmark::State& st, bool disk_first) {
    const size_t n = doc_count();
    const std::string mode = disk_first ? "disk-first" : "memory";
    for (auto _ : st) {
        Ours o(disk_first);
        double t = now_s();
        fill_ours(o, n);
        record(st, "insert one by one|" + mode, n, now_s() - t);

        Ours b(disk_first);
        b.store->set_lazy_sync(false);
        t = now_s();
        for (size_t i = 0; i < n; i += 1000) {
            std::vector<btree_storage::BatchItem> items;
            for (size_t j = i; j < std::min(n, i + 1000); ++j) {
                uint64_t id = b.store->take_next_id();
                // As the engine's batch insert stamps a document.
                base::Document d = make_doc(j);
                d.as_object().reserve(d.as_object().size() + 2);
                d.as_object().insert_or_assign("_id", base::Document::unsigned_integer(id));
                d.as_object().insert_or_assign("_version", base::Document::integer(1));
                items.push_back({nullptr, id, *doc_codec::encode(d)});
            }
            (void)btree_storage::append_batch(*b.store, std::move(items));
        }
        record(st, "insert batches of 1000 (durable)|" + mode, n, now_s() - t);

        std::mt19937_64 rng(7);
        const size_t reads = std::min<size_t>(n, 100000);
        // Hits: ids in a window that fits the cache, read once to warm it.
        const size_t window = 16384;
        for (size_t i = 0; i < window; ++i) (void)o.store->get_document(1 + i % n);
        t = now_s();
        for (size_t i = 0; i < reads; ++i) benchmark::DoNotOptimize(o.store->get_document(1 + rng() % std::min(n, window)));
        record(st, "read by id (cache hit)|" + mode, reads, now_s() - t);
        o.store->doc_cache().set_capacity(16);
        t = now_s();
        for (size_t i = 0; i < reads; ++i) benchmark::DoNotOptimize(o.store->get_document(1 + rng() % n));
        record(st, "read by id (cache miss)|" + mode, reads, now_s() - t);
        o.store->doc_cache().set_capacity(DocCache::size_setting());

        auto filter = *Filter::compile(*base::parse_json(R"({"k": 7})"));
        t = now_s();
        uint64_t matched = 0;
        (void)o.store->for_each_document([&](uint64_t, std::string_view p) -> EngineResult<void> {
            auto m = filter.matches_payload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
            if (m == PayloadMatch::Yes) ++matched;
            else if (m == PayloadMatch::Undecided) {
                auto d = doc_codec::decode(p);
                if (d && filter.matches(*d)) ++matched;
            }
            return {};
        });
        benchmark::DoNotOptimize(matched);
        record(st, "full scan with filter|" + mode, n, now_s() - t);

        const size_t updates = std::min<size_t>(n, 100000);
        t = now_s();
        for (size_t i = 0; i < updates; ++i) {
            uint64_t id = 1 + rng() % n;
            base::Document d = make_doc(id + 1);
            d.set("_id", base::Document::unsigned_integer(id));
            auto payload = *doc_codec::encode(d);
            DocWalEntry e;
            e.kind = DocWalEntry::Kind::Update;
            e.doc_id = id;
            e.payload = payload;
            (void)o.store->log_entries({e});
            (void)o.store->append_document(id, std::move(payload));
            o.store->doc_cache().remove(id);
        }
        record(st, "update by id|" + mode, updates, now_s() - t);

        if (disk_first) {
            // Resident anonymous memory of a reopened disk-first store (caches empty).
            o.store->doc_cache().set_capacity(16);
            // A checkpoint: the record file is durable and the log empty, so the reopen only walks
            // the record file.
            (void)o.store->save_btree_snapshot(false);
            (void)o.store->wal()->truncate();
            std::string dir = o.dir;
            o.store.reset();
            b.store.reset();
            // Measured in a fresh process: in this one the allocator keeps the memory of the
            // stores freed above resident, and the open would reuse it unseen.
            double per_doc = open_cost_in_child(dir, n);
            st.counters["bytes/doc"] = per_doc;
            g_results["resident bytes per document|disk-first"] = per_doc;
            auto again = *BtreeStorage::open("bench", dir, nullptr, nullptr, std::nullopt, {});
            o.store = again;
            o.store->doc_cache().set_capacity(DocCache::size_setting());
        }
    }
}

// ---- SQLite ----

struct Lite {
    std::string dir = temp_dir();
    sqlite3* db = nullptr;
    explicit Lite(const char* sync) {
        sqlite3_open((dir + "/bench.db").c_str(), &db);
        exec("PRAGMA journal_mode=WAL");
        exec(std::string("PRAGMA synchronous=") + sync);
        exec("CREATE TABLE docs (id INTEGER PRIMARY KEY, doc TEXT NOT NULL)");
    }
    ~Lite() {
        sqlite3_close(db);
        fs::remove_all(dir);
    }
    void exec(const std::string& sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    }
};

void insert_lite(Lite& l, size_t n) {
    sqlite3_stmt* ins = l.prepare("INSERT INTO docs (id, doc) VALUES (?, ?)");
    for (size_t i = 0; i < n; ++i) {
        if (i % 1000 == 0) l.exec("BEGIN");
        std::string text = make_doc(i).to_json();
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_text(ins, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        if (i % 1000 == 999 || i + 1 == n) l.exec("COMMIT");
    }
    sqlite3_finalize(ins);
}

void BM_Sqlite(benchmark::State& st) {
    const size_t n = doc_count();
    for (auto _ : st) {
        Lite l("NORMAL");
        double t = now_s();
        insert_lite(l, n);
        record(st, "insert one by one|sqlite", n, now_s() - t);
        {
            Lite full("FULL");
            t = now_s();
            insert_lite(full, n);
            record(st, "insert batches of 1000 (durable)|sqlite", n, now_s() - t);
        }
        std::mt19937_64 rng(7);
        const size_t reads = std::min<size_t>(n, 100000);
        sqlite3_stmt* sel = l.prepare("SELECT doc FROM docs WHERE id = ?");
        auto read = [&](uint64_t id) {
            sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(id));
            if (sqlite3_step(sel) == SQLITE_ROW) {
                auto d = base::parse_json(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
                benchmark::DoNotOptimize(d);
            }
            sqlite3_reset(sel);
        };
        const size_t window = 16384;
        for (size_t i = 0; i < window; ++i) read(1 + i % n);
        t = now_s();
        for (size_t i = 0; i < reads; ++i) read(1 + rng() % std::min(n, window));
        record(st, "read by id (cache hit)|sqlite", reads, now_s() - t);
        t = now_s();
        for (size_t i = 0; i < reads; ++i) read(1 + rng() % n);
        record(st, "read by id (cache miss)|sqlite", reads, now_s() - t);
        sqlite3_finalize(sel);

        sqlite3_stmt* scan = l.prepare("SELECT count(*) FROM docs WHERE json_extract(doc, '$.k') = 7");
        t = now_s();
        sqlite3_step(scan);
        benchmark::DoNotOptimize(sqlite3_column_int64(scan, 0));
        sqlite3_finalize(scan);
        record(st, "full scan with filter|sqlite", n, now_s() - t);

        const size_t updates = std::min<size_t>(n, 100000);
        sqlite3_stmt* up = l.prepare("UPDATE docs SET doc = ? WHERE id = ?");
        t = now_s();
        for (size_t i = 0; i < updates; ++i) {
            if (i % 1000 == 0) l.exec("BEGIN");
            uint64_t id = 1 + rng() % n;
            std::string text = make_doc(id + 1).to_json();
            sqlite3_bind_text(up, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(up, 2, static_cast<sqlite3_int64>(id));
            sqlite3_step(up);
            sqlite3_reset(up);
            if (i % 1000 == 999 || i + 1 == updates) l.exec("COMMIT");
        }
        sqlite3_finalize(up);
        record(st, "update by id|sqlite", updates, now_s() - t);
    }
}

// Untimed: fills the document cache once (a disk-first store keeps no payloads in memory, so
// only the cache's memory stays behind for the timed runs), and runs SQLite's insert once.
void warm_up() {
    const size_t n = DocCache::size_setting() + 8192;
    {
        Ours o(true);
        fill_ours(o, n);
    }
    Lite l("NORMAL");
    insert_lite(l, n);
}

BENCHMARK_CAPTURE(BM_Ours, memory, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, disk_first, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--open-cost") return open_cost_main(argv[2], std::strtoull(argv[3], nullptr, 10));
    benchmark::Initialize(&argc, argv);
    warm_up();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const char* workloads[] = {"insert one by one", "insert batches of 1000 (durable)", "read by id (cache hit)",
                               "read by id (cache miss)", "full scan with filter", "update by id"};
    std::printf("\n%-34s %14s %14s %14s %8s %8s\n", "workload (ops/s)", "memory", "disk-first", "sqlite", "mem/sq",
                "disk/sq");
    for (const char* w : workloads) {
        double m = g_results[std::string(w) + "|memory"], d = g_results[std::string(w) + "|disk-first"],
               s = g_results[std::string(w) + "|sqlite"];
        std::printf("%-34s %14.0f %14.0f %14.0f %8.2f %8.2f\n", w, m, d, s, s > 0 ? m / s : 0, s > 0 ? d / s : 0);
    }
    std::printf("resident bytes per document (disk-first, caches empty): %.1f\n",
                g_results["resident bytes per document|disk-first"]);
    return 0;
}
