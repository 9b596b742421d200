// SQL single-table read benchmark through SqlDatabase::execute (statement cache, runner, read
// planner), beside SQLite on the same rows: a point select by primary key, an index range scan
// of about 100 rows, and ORDER BY ... LIMIT 10 (over the whole table, and over an index range).
// Table acct (id INT PRIMARY KEY, grp INT, bal INT indexed, note TEXT) of TAVRI_BENCH_ROWS rows
// (default 1000000), checkpointed, in both storage layouts (argument 1: disk-first). The
// "Scanning" variants switch the key or index road off, for the figure a table scan gives.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "sql/src/exec/scan/read_plan.h"
#include "sql/src/db/database.h"

using namespace sql;
namespace fs = std::filesystem;

namespace {

// The environment is read again on each call, and any_id calls this for every key, so the variable
// must keep one value through the process: the tables are filled to the count seen when they were
// built. It must also be above zero, since any_id takes a remainder by it.
uint64_t row_count() {
    const char* v = std::getenv("TAVRI_BENCH_ROWS");
    return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

// bal repeats every 100000 rows: ten rows per value at 1M rows.
int64_t bal_of(uint64_t i) { return static_cast<int64_t>((i * 7919) % 100000); }

// A failed statement ends the whole run, so an error that returns early can't pass for a fast
// query in the figures.
void check(const SqlResult<std::vector<QueryOutcome>>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
        std::abort();
    }
}

// Builds the table at the first call for a layout and hands out the same open database afterwards.
// The library may call a benchmark function several times while it settles the iteration count,
// and the scanning variants share the data too, so the load must happen once.
std::shared_ptr<SqlDatabase> database(bool disk_first) {
    static std::map<bool, std::shared_ptr<SqlDatabase>> open;
    if (auto it = open.find(disk_first); it != open.end()) return it->second;
    const std::string dir = fs::temp_directory_path().string() + "/sql_read_bench_" + std::to_string(::getpid()) +
                            (disk_first ? "_disk" : "_mem");
    fs::remove_all(dir);
    SqlOpenOptions o;
    o.disk_first = disk_first;
    // Zero turns off checkpoints by log size; the explicit checkpoint after the load is the one
    // that counts.
    o.checkpoint_bytes = 0;
    auto db = SqlDatabase::open(dir, o);
    if (!db) std::abort();
    std::optional<uint64_t> slot;
    check((*db)->execute("CREATE TABLE acct (id INT PRIMARY KEY, grp INT, bal INT, note TEXT)", {}, slot), "create");
    check((*db)->execute("CREATE INDEX acct_bal ON acct (bal)", {}, slot), "index");
    const uint64_t n = row_count();
    std::vector<Row> batch;
    for (uint64_t i = 1; i <= n; ++i) {
        batch.push_back({Value::integer(static_cast<int64_t>(i)), Value::integer(static_cast<int64_t>(i % 100)),
                         Value::integer(bal_of(i)), Value::text("note " + std::to_string(i))});
        // The second condition sends the short last batch: 25000 rows go in as 10000, 10000 and
        // 5000.
        if (batch.size() == 10000 || i == n) {
            if (!(*db)->insert_rows("acct", std::move(batch))) std::abort();
            // A moved-from vector has no specified content, so it is emptied before it is filled
            // again.
            batch.clear();
        }
    }
    if (!(*db)->checkpoint_now()) std::abort();
    // Stored after the load and the checkpoint, so the map never holds a half-built table.
    open[disk_first] = *db;
    return *db;
}

// Built once, on first use, with the same ids and the same bal_of values as database(), so equal
// parameters select equal rows on both sides.
sqlite3* lite() {
    static sqlite3* db = [] {
        sqlite3* d = nullptr;
        sqlite3_open(":memory:", &d);
        // INTEGER PRIMARY KEY, spelled in full, makes id the rowid itself, so a lookup by id needs
        // no separate index.
        sqlite3_exec(d, "CREATE TABLE acct (id INTEGER PRIMARY KEY, grp INT, bal INT, note TEXT)", nullptr, nullptr, nullptr);
        // One transaction around the load; otherwise every insert would commit by itself.
        sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(d, "INSERT INTO acct VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
        for (uint64_t i = 1; i <= row_count(); ++i) {
            const std::string note = "note " + std::to_string(i);
            sqlite3_bind_int64(ins, 1, static_cast<int64_t>(i));
            sqlite3_bind_int64(ins, 2, static_cast<int64_t>(i % 100));
            sqlite3_bind_int64(ins, 3, bal_of(i));
            // SQLITE_TRANSIENT makes SQLite copy the text, because note is destroyed at the end of
            // each turn.
            sqlite3_bind_text(ins, 4, note.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(d, "CREATE INDEX acct_bal ON acct (bal)", nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

// Runs `sql` with the parameters `next` gives per iteration; counts rows returned.
template <typename Params>
void run(benchmark::State& state, const char* sql, Params next) {
    // Fetched before the timed loop, so building the table is not measured.
    auto db = database(state.range(0) != 0);
    // The fixed seed, shared with run_sqlite, gives both engines the same sequence of parameters.
    std::mt19937_64 rng(7);
    uint64_t rows = 0;
    for (auto _ : state) {
        std::vector<Value> params = next(rng);
        std::optional<uint64_t> slot;
        auto r = db->execute(sql, params, slot);
        check(r, sql);
        rows += r->back().rows.size();
    }
    state.counters["rows/query"] = benchmark::Counter(static_cast<double>(rows) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Prepares the statement once and rebinds it per iteration, where run() passes the SQL text to
// execute each time. Rows are counted as they are stepped; their columns are not fetched.
template <typename Bind>
void run_sqlite(benchmark::State& state, const char* sql, Bind bind) {
    sqlite3* d = lite();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d, sql, -1, &st, nullptr);
    std::mt19937_64 rng(7);
    uint64_t rows = 0;
    for (auto _ : state) {
        bind(st, rng);
        while (sqlite3_step(st) == SQLITE_ROW) ++rows;
        // A stepped statement must be reset before bind can set new values for the next iteration.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.counters["rows/query"] = benchmark::Counter(static_cast<double>(rows) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The remainder is 0 to n-1 and ids start at 1, so adding one makes every lookup hit a row.
int64_t any_id(std::mt19937_64& rng) { return static_cast<int64_t>(rng() % row_count()) + 1; }
// The largest result is 99989, so a range of ten values from there ends at 99998, still inside the
// 0 to 99999 that bal_of produces.
int64_t any_bal(std::mt19937_64& rng) { return static_cast<int64_t>(rng() % 99990); }

constexpr const char* kPoint = "SELECT bal, note FROM acct WHERE id = ?";
constexpr const char* kRange = "SELECT id, bal FROM acct WHERE bal >= ? AND bal < ?";
constexpr const char* kTop = "SELECT id, bal FROM acct ORDER BY bal DESC LIMIT 10";
constexpr const char* kRangeTop = "SELECT id, bal FROM acct WHERE bal > ? ORDER BY bal LIMIT 10";

void BM_PointSelect(benchmark::State& state) {
    run(state, kPoint, [](std::mt19937_64& rng) { return std::vector<Value>{Value::integer(any_id(rng))}; });
}
void BM_RangeScan100(benchmark::State& state) {
    run(state, kRange, [](std::mt19937_64& rng) {
        const int64_t lo = any_bal(rng);
        // Ten values of bal, upper bound excluded: lo = 500 selects 500 to 509, about 100 rows at
        // the default size.
        return std::vector<Value>{Value::integer(lo), Value::integer(lo + 10)};
    });
}
void BM_OrderByLimit10(benchmark::State& state) {
    run(state, kTop, [](std::mt19937_64&) { return std::vector<Value>{}; });
}
void BM_RangeOrderByLimit10(benchmark::State& state) {
    // The bound falls between 99401 and 99900. Even at 99900, the 99 values above it hold 990 rows
    // at the default size, so LIMIT 10 is filled.
    run(state, kRangeTop, [](std::mt19937_64& rng) { return std::vector<Value>{Value::integer(99900 - any_bal(rng) % 500)}; });
}

// Restores the read roads when a variant ends.
struct Roads {
    // Writes through the reference read_roads() returns, so the setting outlives this object
    // unless the destructor resets it.
    explicit Roads(executor::ReadRoads r) { executor::read_roads() = r; }
    // Goes back to the defaults, not to the values found at construction, so these objects must
    // not be nested.
    ~Roads() { executor::read_roads() = executor::ReadRoads{}; }
};
void BM_PointSelectScanning(benchmark::State& state) {
    executor::ReadRoads off;
    off.key_lookup = false;
    // Must be a named local: a temporary would restore the roads before the benchmark body runs.
    Roads roads(off);
    BM_PointSelect(state);
}
void BM_RangeScan100Scanning(benchmark::State& state) {
    executor::ReadRoads off;
    off.index_range = false;
    Roads roads(off);
    BM_RangeScan100(state);
}

void BM_SqlitePointSelect(benchmark::State& state) {
    run_sqlite(state, "SELECT bal, note FROM acct WHERE id = ?",
               [](sqlite3_stmt* st, std::mt19937_64& rng) { sqlite3_bind_int64(st, 1, any_id(rng)); });
}
void BM_SqliteRangeScan100(benchmark::State& state) {
    // The same text as kRange, written out again; a change to one must be made in the other or the
    // pair no longer compares.
    run_sqlite(state, "SELECT id, bal FROM acct WHERE bal >= ? AND bal < ?", [](sqlite3_stmt* st, std::mt19937_64& rng) {
        const int64_t lo = any_bal(rng);
        sqlite3_bind_int64(st, 1, lo);
        sqlite3_bind_int64(st, 2, lo + 10);
    });
}
void BM_SqliteOrderByLimit10(benchmark::State& state) {
    // NOT INDEXED: the same whole-table top-k work as ours (SQLite would otherwise walk its index).
    run_sqlite(state, "SELECT id, bal FROM acct NOT INDEXED ORDER BY bal DESC LIMIT 10",
               [](sqlite3_stmt*, std::mt19937_64&) {});
}
void BM_SqliteRangeOrderByLimit10(benchmark::State& state) {
    run_sqlite(state, "SELECT id, bal FROM acct WHERE bal > ? ORDER BY bal LIMIT 10",
               [](sqlite3_stmt* st, std::mt19937_64& rng) { sqlite3_bind_int64(st, 1, 99900 - any_bal(rng) % 500); });
}

// Argument 0 runs the memory layout and 1 the disk-first one.
BENCHMARK(BM_PointSelect)->Arg(0)->Arg(1);
BENCHMARK(BM_RangeScan100)->Arg(0)->Arg(1);
BENCHMARK(BM_OrderByLimit10)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeOrderByLimit10)->Arg(0)->Arg(1);
BENCHMARK(BM_PointSelectScanning)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeScan100Scanning)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePointSelect);
BENCHMARK(BM_SqliteRangeScan100);
BENCHMARK(BM_SqliteOrderByLimit10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRangeOrderByLimit10);

}  // namespace

BENCHMARK_MAIN();
