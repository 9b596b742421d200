// SQL storage benchmark: group commit, snapshot loads, checkpoints, index probes and log replay
// of our SQL storage layer, against SQLite on the same rows where it has a counterpart.
//
// Group commit: 1, 8 and 64 writers each commit one-row batches with TAVRI_SQL_SYNC=data
// (fdatasync); the counters give commits per second and commits per flush. Loads: a table of one
// column of each type (TAVRI_BENCH_ROWS rows, default 1000000) reopened disk-first and in memory
// and read whole, against SQLite stepping SELECT * over the same rows. Checkpoint of that table
// with a key and a secondary index, against SQLite VACUUM INTO. IndexFile::lookup against an
// indexed point select. Replay of a 64 MiB log at open. PostgreSQL is not part of this binary.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "sql/src/storage/file_ops.h"
#include "sql/src/db/database.h"

using namespace sql;
namespace fs = std::filesystem;

namespace {

uint64_t row_count() {
    const char* v = std::getenv("TAVRI_BENCH_ROWS");
    return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

// Clears the path but does not create it. A second call with the same name would wipe the first
// caller's directory, so each benchmark passes a name of its own.
std::string scratch(const std::string& name) {
    std::string d = fs::temp_directory_path().string() + "/sql_storage_bench_" + std::to_string(::getpid()) + "_" + name;
    fs::remove_all(d);
    return d;
}

// The column order is a contract with wide_row, which fills its values by position, and with the
// binds in wide_sqlite.
Table wide_table() {
    Table t{"wide", {}, {}};
    const std::pair<const char*, SqlType> cols[] = {{"id", SqlType::Int},       {"d", SqlType::Double},
                                                    {"t", SqlType::Text},       {"b", SqlType::Bool},
                                                    {"ts", SqlType::Timestamp}, {"bl", SqlType::Blob},
                                                    {"dec", SqlType::Decimal}};
    for (const auto& [name, type] : cols) {
        Column c;
        c.name = name;
        c.type = type;
        c.nullable = true;
        // Wrapped in std::string so the characters are compared, not the two pointers.
        c.primary_key = std::string(name) == "id";
        t.columns.push_back(c);
    }
    return t;
}

// Everything derives from i, so both engines can rebuild the same row. For i = 3: 3, 1.5,
// "name-3", false, 1700000000003, eight bytes of value 3, and Decimal{399, 2}. The text repeats
// every 1000 rows, so by_t holds many rows per key.
Row wide_row(int64_t i) {
    return Row{Value::integer(i),          Value::real(static_cast<double>(i) * 0.5),
               Value::text("name-" + std::to_string(i % 1000)), Value::boolean(i % 2 == 0),
               Value::timestamp(1700000000000 + i), Value::bytes(std::string(8, static_cast<char>(i))),
               Value::decimal(Decimal{i * 100 + 99, 2})};
}

// A checkpointed wide table in `dir` (built once per process).
const std::string& wide_database() {
    static const std::string dir = [] {
        std::string d = scratch("wide");
        auto db = *SqlDatabase::open(d, {});
        (void)db->append_durable(WalRecord::create_table(wide_table()));
        (void)db->append_durable(WalRecord::create_index(IndexDef{"by_t", "wide", {"t"}, false}));
        const uint64_t n = row_count();
        // Batches start at 1, 10001, 20001 and so on; the inner test on n cuts the last one short
        // when the count is no multiple of 10000.
        for (uint64_t from = 1; from <= n; from += 10000) {
            std::vector<WalRecord> batch;
            for (uint64_t i = from; i < from + 10000 && i <= n; ++i) {
                batch.push_back(WalRecord::insert("wide", i, wide_row(static_cast<int64_t>(i))));
            }
            (void)db->append_durable(WalRecord::batch(std::move(batch)));
        }
        (void)db->checkpoint_now();
        // db goes out of scope here, which closes the database before a benchmark opens the same
        // directory.
        return d;
    }();
    return dir;
}

sqlite3* wide_sqlite() {
    static sqlite3* db = [] {
        sqlite3* s = nullptr;
        std::string path = scratch("sqlite") + ".db";
        sqlite3_open(path.c_str(), &s);
        sqlite3_exec(s, "PRAGMA journal_mode=WAL; CREATE TABLE wide(id INTEGER PRIMARY KEY, d REAL, t TEXT, b INT, ts INT, "
                        "bl BLOB, dec TEXT); CREATE INDEX by_t ON wide(t);",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(s, "INSERT INTO wide VALUES (?,?,?,?,?,?,?)", -1, &ins, nullptr);
        for (uint64_t i = 1; i <= row_count(); ++i) {
            // Taking the values from wide_row keeps the SQLite table equal to ours without a
            // second set of formulas.
            Row r = wide_row(static_cast<int64_t>(i));
            sqlite3_bind_int64(ins, 1, r[0].as_int());
            sqlite3_bind_double(ins, 2, r[1].as_double());
            sqlite3_bind_text(ins, 3, r[2].as_text().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 4, r[3].as_bool());
            sqlite3_bind_int64(ins, 5, r[4].as_int());
            // The length 8 repeats the blob size set in wide_row; the two must change together.
            sqlite3_bind_blob(ins, 6, r[5].as_bytes().data(), 8, SQLITE_TRANSIENT);
            // SQLite has no decimal type, so the value is stored as its text.
            std::string dec = r[6].as_decimal().to_string();
            sqlite3_bind_text(ins, 7, dec.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
        return s;
    }();
    return db;
}

void BM_GroupCommit(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    ::setenv("TAVRI_SQL_SYNC", "data", 1);
    // The writer count is part of the name, so each variant starts with a new, empty log.
    std::string dir = scratch("commit" + std::to_string(writers));
    auto db = *SqlDatabase::open(dir, {});
    Table t{"c", {}, {}};
    Column id;
    id.name = "id";
    t.columns.push_back(id);
    (void)db->append_durable(WalRecord::create_table(t));
    std::atomic<uint64_t> flushes{0};
    // Installed after the open and the table creation, so their flushes are not counted. The hook
    // returns true for every operation: it counts and does not interfere.
    fileio::set_fault_hook([&](fileio::FileOp op, const std::string& path) {
        if (op == fileio::FileOp::Flush && path.empty()) flushes.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
    // Shared by all writers and kept across iterations, so no two inserts get the same id.
    std::atomic<uint64_t> next_id{1};
    // Keeps the total work of an iteration near 2000 commits while giving every writer at least
    // 20: one writer makes 2020, eight make 270 each (2160), and 64 make 51 each (3264).
    const uint64_t per_writer = 2000 / static_cast<uint64_t>(writers) + 20;
    uint64_t commits = 0;
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (int w = 0; w < writers; ++w) {
            ts.emplace_back([&] {
                for (uint64_t k = 0; k < per_writer; ++k) {
                    uint64_t id = next_id.fetch_add(1);
                    (void)db->append_durable(WalRecord::batch({WalRecord::insert("c", id, {Value::integer(static_cast<int64_t>(id))})}));
                }
            });
        }
        // Joined inside the timed loop, so an iteration lasts until the slowest writer's last
        // commit; starting the threads is included.
        for (auto& th : ts) th.join();
        commits += per_writer * static_cast<uint64_t>(writers);
    }
    // The hook refers to the local flushes, so it must be gone before this function returns.
    // Removing it here also keeps flushes made while closing out of the count.
    fileio::set_fault_hook(nullptr);
    state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kIsRate);
    // The lower bound of 1 avoids a division by zero when no flush was seen.
    state.counters["commits_per_flush"] = static_cast<double>(commits) / static_cast<double>(std::max<uint64_t>(flushes, 1));
    db.reset();
    fs::remove_all(dir);
    ::unsetenv("TAVRI_SQL_SYNC");
}
// Wall time is used because the main thread spends the loop waiting in join, which costs it hardly
// any CPU time.
BENCHMARK(BM_GroupCommit)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LoadAndRead(benchmark::State& state) {
    const std::string& dir = wide_database();
    SqlOpenOptions o;
    o.disk_first = state.range(0) == 1;
    uint64_t rows = 0;
    for (auto _ : state) {
        // The open is part of the measured time: the figure covers loading the store as well as
        // reading it.
        auto db = *SqlDatabase::open(dir, o);
        // Held for the whole read, since the cursor works on the shared state. Locals are
        // destroyed in reverse order, so the cursor goes first, then the lock, then the database
        // that owns the mutex.
        std::lock_guard lock(db->mu);
        auto cur = storage::open_row_cursor(db->state.stores.at("wide"));
        RowItem item;
        while (*cur->next(item)) ++rows;
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    state.SetLabel(o.disk_first ? "disk-first" : "in memory");
}
BENCHMARK(BM_LoadAndRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SqliteSelectAll(benchmark::State& state) {
    sqlite3* s = wide_sqlite();
    uint64_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(s, "SELECT * FROM wide", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Touches all seven columns of the row; DoNotOptimize keeps the compiler from dropping
            // the unused results.
            for (int c = 0; c < 7; ++c) benchmark::DoNotOptimize(sqlite3_column_value(st, c));
            ++rows;
        }
        sqlite3_finalize(st);
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteSelectAll)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Checkpoint(benchmark::State& state) {
    const std::string& dir = wide_database();
    // The values are positional, so reordering the fields of SqlOpenOptions would change what this
    // line sets.
    auto db = *SqlDatabase::open(dir, SqlOpenOptions{std::nullopt, 64ull << 20, 5000, false});
    for (auto _ : state) {
        // A memory-held store is written again at every checkpoint (nothing is carried over).
        benchmark::DoNotOptimize(db->checkpoint_now());
    }
}
BENCHMARK(BM_Checkpoint)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SqliteVacuumInto(benchmark::State& state) {
    sqlite3* s = wide_sqlite();
    std::string out = scratch("vacuum") + ".db";
    for (auto _ : state) {
        // VACUUM INTO refuses a target that already has content, so the previous iteration's copy
        // is deleted first, within the timed loop.
        fs::remove(out);
        sqlite3_exec(s, ("VACUUM INTO '" + out + "'").c_str(), nullptr, nullptr, nullptr);
    }
    fs::remove(out);
}
BENCHMARK(BM_SqliteVacuumInto)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_IndexFileLookup(benchmark::State& state) {
    const std::string& dir = wide_database();
    auto db = *SqlDatabase::open(dir, {});
    // A reference into the open database, so db must stay alive through the loop. The lookup goes
    // straight to the primary key's index file, with no SQL in between.
    const IndexFile& f = *db->state.stores.at("wide").pk_file;
    std::mt19937_64 rng(1);
    const uint64_t n = row_count();
    for (auto _ : state) {
        Value k = Value::integer(static_cast<int64_t>(rng() % n + 1));
        // The key is passed as a span of one value because the primary key has a single column.
        benchmark::DoNotOptimize(f.lookup(std::span<const Value>(&k, 1)));
    }
}
BENCHMARK(BM_IndexFileLookup);

void BM_SqlitePointSelect(benchmark::State& state) {
    sqlite3* s = wide_sqlite();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, "SELECT id FROM wide WHERE id = ?", -1, &st, nullptr);
    // The same seed and formula as in BM_IndexFileLookup, so both probe the same ids in the same
    // order.
    std::mt19937_64 rng(1);
    const uint64_t n = row_count();
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, static_cast<int64_t>(rng() % n + 1));
        // One step is enough: id is unique and every drawn value from 1 to n exists.
        benchmark::DoNotOptimize(sqlite3_step(st));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}
BENCHMARK(BM_SqlitePointSelect);

void BM_Replay64MiB(benchmark::State& state) {
    std::string dir = scratch("replay");
    {
        SqlOpenOptions o;
        o.checkpoint_bytes = 0;  // keep the whole log
        auto db = *SqlDatabase::open(dir, o);
        (void)db->append_durable(WalRecord::create_table(wide_table()));
        int64_t id = 1;
        while (true) {
            std::vector<WalRecord> batch;
            for (int k = 0; k < 1000; ++k, ++id) batch.push_back(WalRecord::insert("wide", static_cast<uint64_t>(id), wide_row(id)));
            (void)db->append_durable(WalRecord::batch(std::move(batch)));
            // Scoped to this turn of the loop, so the lock is released before the next append.
            std::lock_guard lock(db->mu);
            // Checked after a whole batch, so the log ends at 64 MiB or up to one batch beyond it.
            if (db->state.wal.tail >= (64ull << 20)) break;
        }
    }
    SqlOpenOptions o;
    // Set for the timed opens too, so the log stays whole and every iteration replays the same
    // records.
    o.checkpoint_bytes = 0;
    // The opened database is a temporary, destroyed at the end of the statement, so each iteration
    // closes it before the next one opens the directory.
    for (auto _ : state) benchmark::DoNotOptimize(SqlDatabase::open(dir, o));
    fs::remove_all(dir);
}
BENCHMARK(BM_Replay64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
