// SQL grouping, window and backup benchmark of the engine's own layers, beside SQLite on the
// same rows where it has a counterpart (PostgreSQL is compared by the native scripts):
// GROUP BY with SUM over INT, TEXT and DOUBLE keys through the aggregation pipeline;
// ROW_NUMBER and a running SUM over PARTITION BY; the backup archive's throughput in bytes per
// second; the same GROUP BY and a two-table join aggregate through SqlDatabase::execute, folded
// into the table read and forced through the general stages, over a memory-held table and a
// checkpointed disk-held one. Rows: TAVRI_BENCH_ROWS (default 1000000), keys drawn from 1000
// values.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "sql/src/exec/agg/fused_aggregate.h"
#include "sql/src/exec/agg/group_pipeline.h"
#include "sql/src/exec/window/window.h"
#include "sql/src/db/database.h"
#include "sql/src/db/backup.h"

using namespace sql;
using namespace sql::executor;
namespace fs = std::filesystem;

namespace {

// The environment is read on every call. The rows are built from one call and the rates come from
// later ones, so the variable has to keep its value for the whole run.
uint64_t row_count() {
    const char* v = std::getenv("TAVRI_BENCH_ROWS");
    return v ? std::strtoull(v, nullptr, 10) : 1000000;
}

// The plans built below hold only columns, sums and window calls, so a runner that answers with an
// error is enough for both contexts.
const RunSubquery kNoRunner = [](parser::SelectQuery, std::span<const Value>) -> SqlResult<SubqueryRows> {
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "no subqueries"));
};

// Columns (k_int, k_text, k_double, v), one tuple per row.
struct Source {
    // The order fixes the indices given to col(): 0 is ki, 1 is kt, 2 is kd and 3 is v. The value
    // pushes below and the loaders that walk the values in fours depend on the same order.
    InputColumns cols{{"t", "ki", SqlType::Int}, {"t", "kt", SqlType::Text}, {"t", "kd", SqlType::Double},
                      {"t", "v", SqlType::Int}};
    JoinedRowSet set;
    Source() {
        const uint64_t n = row_count();
        // The fixed seed gives the same rows in every run, so timings of separate runs compare the
        // same data.
        std::mt19937_64 rng(42);
        MaterializedSource s;
        s.width = 4;
        s.rows = n;
        s.values.reserve(n * 4);
        for (uint64_t i = 0; i < n; ++i) {
            // One draw feeds all three keys, so grouping by any of them yields the same groups and
            // only the key type differs: k = 7 becomes 7, "key7" and 7.5.
            const int64_t k = static_cast<int64_t>(rng() % 1000);
            s.values.push_back(Value::integer(k));
            s.values.push_back(Value::text("key" + std::to_string(k)));
            s.values.push_back(Value::real(static_cast<double>(k) + 0.5));
            s.values.push_back(Value::integer(static_cast<int64_t>(rng() % 100)));
        }
        push_join_source(set, std::move(s));
        set.rows.resize(n);
        // With a single source, a joined row is just an index into it, so entry r is r itself.
        for (uint32_t r = 0; r < n; ++r) set.rows[r] = r;
    }
};

// Built on the first call and shared afterwards. Callers fetch it before their timed loop, which
// keeps row generation out of the measurements.
const Source& source() {
    static const Source s;
    return s;
}

PlanExpr col(size_t i) { return PlanExpr(PlanExpr::Col{i}); }

PlanExpr sum_of(size_t i) {
    PlanExpr::Aggregate a;
    a.func = parser::AggFunc::Sum;
    a.arg = col(i);
    return PlanExpr(std::move(a));
}

// The argument is the column index itself, so 0, 1 and 2 group by the INT, TEXT and DOUBLE key.
// Column 3 is summed in each case.
void BM_GroupBySum(benchmark::State& state) {
    const Source& src = source();
    const size_t key = static_cast<size_t>(state.range(0));
    AggregationQuery q;
    q.group_by = {col(key)};
    std::vector<PlanExpr> items = {col(key), sum_of(3)};
    RowsContext ctx{kNoRunner, src.cols, src.set, {}};
    for (auto _ : state) {
        auto r = run_aggregation_pipeline(ctx, q, items);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    // Counting input rows rather than groups makes the reported rate rows per second, comparable
    // across the benchmarks here.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count()));
}
BENCHMARK(BM_GroupBySum)->Arg(0)->Arg(1)->Arg(2)->ArgName("key")->Unit(benchmark::kMillisecond);

void BM_Window(benchmark::State& state) {
    const Source& src = source();
    // Partitions follow ki and rows are ordered by v. As v has only 100 values, a partition of
    // about 1000 rows holds many ties.
    PlanExpr::Window w;
    w.partition_by = {col(0)};
    w.order_by = {parser::OrderItem{col(3), true}};
    if (state.range(0) == 0) {
        w.func.kind = parser::WindowKind::RowNumber;
    } else {
        w.func.kind = parser::WindowKind::Agg;
        w.func.agg = parser::AggFunc::Sum;
        w.func.arg = col(3);
    }
    const PlanExpr call(std::move(w));
    RowsContext ctx{kNoRunner, src.cols, src.set, {}};
    for (auto _ : state) {
        auto r = compute_window(ctx, call);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count()));
}
BENCHMARK(BM_Window)->Arg(0)->Arg(1)->ArgName("running_sum")->Unit(benchmark::kMillisecond);

// Tables g (ki INT, kt TEXT, kd DOUBLE, v INT) with the source's rows, dim (id INT PRIMARY KEY,
// region TEXT) with 1000 rows, and fact (cust INT, total INT) with one row per source row.
struct Database {
    std::string root;
    std::shared_ptr<SqlDatabase> db;
    explicit Database(bool disk) {
        // The process id keeps concurrent runs apart, and the suffix separates the two databases
        // that live side by side in one process.
        root = fs::temp_directory_path().string() + "/sql_grouping_bench_db_" + std::to_string(::getpid()) +
               (disk ? "_disk" : "_mem");
        fs::remove_all(root);
        SqlOpenOptions o;
        o.disk_first = disk;
        o.checkpoint_bytes = 0;
        auto opened = SqlDatabase::open(root + "/db", o);
        // On failure db stays null. run_statement tests for that before it touches the database.
        if (!opened) return;
        db = *opened;
        std::optional<uint64_t> slot;
        // The tables have to exist before the insert records below name them.
        for (const char* ddl : {"CREATE TABLE g (ki INT, kt TEXT, kd DOUBLE, v INT)",
                                "CREATE TABLE dim (id INT PRIMARY KEY, region TEXT)",
                                "CREATE TABLE fact (cust INT, total INT)"})
            (void)db->execute(ddl, {}, slot);
        const auto& v = source().set.sources[0].values;
        std::vector<WalRecord> batch;
        // std::exchange hands over the records and leaves an empty batch behind, so the same
        // vector can be filled again.
        auto flush = [&] { (void)db->append_durable(WalRecord::batch(std::exchange(batch, {}))); };
        uint64_t id = 1;
        // Four consecutive values make one row, and the bound i + 3 keeps the last read inside the
        // vector. Row ids start at 1 and advance once per source row, shared by g and fact.
        for (size_t i = 0; i + 3 < v.size(); i += 4, ++id) {
            batch.push_back(WalRecord::insert("g", id, {v[i], v[i + 1], v[i + 2], v[i + 3]}));
            batch.push_back(WalRecord::insert("fact", id, {v[i], v[i + 3]}));
            // Each source row adds two records, so a batch goes out after 10000 rows. What remains
            // is sent with the dim rows by the flush after the loops.
            if (batch.size() >= 20000) flush();
        }
        // Ids 0 to 999 cover every key the source can draw, so each fact row finds exactly one dim
        // row. k % 10 spreads them over ten regions: ids 3, 13 and 993 all get "r3".
        for (int64_t k = 0; k < 1000; ++k)
            batch.push_back(WalRecord::insert("dim", static_cast<uint64_t>(k + 1),
                                              {Value::integer(k), Value::text("r" + std::to_string(k % 10))}));
        flush();
        if (disk) (void)db->checkpoint_now();
    }
    ~Database() {
        // The handle is dropped before its directory is deleted, so the database is not still held
        // here while its files go.
        db.reset();
        fs::remove_all(root);
    }
};

// Both statics are initialized on the first call whichever flag it passes, so that call loads both
// databases. Later statements reuse them.
Database& database(bool disk) {
    static Database mem(false);
    static Database dsk(true);
    return disk ? dsk : mem;
}

// Shared by the SQL benchmarks, which must register their arguments in this order: range(0) is the
// fused switch and range(1) the disk switch.
void run_statement(benchmark::State& state, const std::string& sql) {
    Database& d = database(state.range(1) != 0);
    if (!d.db) {
        state.SkipWithError("database did not open");
        return;
    }
    executor::set_fused_aggregation(state.range(0) != 0);
    std::optional<uint64_t> slot;
    for (auto _ : state) {
        auto r = d.db->execute(sql, {}, slot);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            // Leaving by break rather than return still reaches the line that turns fused
            // aggregation back on, so a failed statement does not change the setting for later
            // benchmarks.
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    executor::set_fused_aggregation(true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count()));
}

void BM_SqlGroupBy(benchmark::State& state) {
    const char* key = state.range(2) == 0 ? "ki" : state.range(2) == 1 ? "kt" : "kd";
    run_statement(state, std::string("SELECT ") + key + ", count(*), sum(v) FROM g GROUP BY " + key);
}
// The product gives twelve runs: two plans, two storage kinds and three keys.
BENCHMARK(BM_SqlGroupBy)
    ->ArgsProduct({{1, 0}, {0, 1}, {0, 1, 2}})
    ->ArgNames({"fused", "disk", "key"})
    ->Unit(benchmark::kMillisecond);

void BM_SqlJoinAggregate(benchmark::State& state) {
    run_statement(state, "SELECT d.region, count(*), sum(f.total) FROM fact f JOIN dim d ON f.cust = d.id GROUP BY d.region");
}
BENCHMARK(BM_SqlJoinAggregate)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"fused", "disk"})->Unit(benchmark::kMillisecond);

void BM_SqliteGroupBy(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (ki INTEGER, kt TEXT, kd REAL, v INTEGER)", nullptr, nullptr, nullptr);
    // One transaction spans the whole load; otherwise SQLite would commit after each insert.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    const auto& v = source().set.sources[0].values;
    for (size_t i = 0; i + 3 < v.size(); i += 4) {
        sqlite3_bind_int64(ins, 1, v[i].as_int());
        // SQLITE_STATIC makes SQLite use the text in place without copying it. The bytes must stay
        // unchanged until the next bind or the finalize, which holds because the source rows are
        // not modified after they are built.
        sqlite3_bind_text(ins, 2, v[i + 1].as_text().data(), static_cast<int>(v[i + 1].as_text().size()), SQLITE_STATIC);
        sqlite3_bind_double(ins, 3, v[i + 2].as_double());
        sqlite3_bind_int64(ins, 4, v[i + 3].as_int());
        sqlite3_step(ins);
        // A stepped statement must be reset before it can take new bindings for the next row.
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const char* key = state.range(0) == 0 ? "ki" : state.range(0) == 1 ? "kt" : "kd";
    const std::string sql = std::string("SELECT ") + key + ", SUM(v) FROM t GROUP BY " + key;
    // Preparing is part of the timed work, as the engine's own runs also start from SQL text each
    // time. SQLite yields rows as it is stepped, so the loop has to drain them all to finish the
    // query.
    for (auto _ : state) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
        int64_t n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) ++n;
        sqlite3_finalize(q);
        benchmark::DoNotOptimize(n);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count()));
}
BENCHMARK(BM_SqliteGroupBy)->Arg(0)->Arg(1)->Arg(2)->ArgName("key")->Unit(benchmark::kMillisecond);

void BM_Backup(benchmark::State& state) {
    const std::string root = fs::temp_directory_path().string() + "/sql_grouping_bench_" + std::to_string(::getpid());
    fs::remove_all(root);
    auto db = SqlDatabase::open(root + "/db", {});
    if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return;
    }
    Column id;
    id.name = "id";
    id.primary_key = true;
    Column text;
    text.name = "t";
    text.type = SqlType::Text;
    text.nullable = true;
    (void)(*db)->append_durable(WalRecord::create_table(Table{"t", {id, text}, {}}));
    std::vector<WalRecord> batch;
    for (uint64_t i = 1; i <= row_count(); ++i) {
        batch.push_back(WalRecord::insert("t", i, {Value::integer(static_cast<int64_t>(i)), Value::text("row " + std::to_string(i))}));
        // The batch goes out at 10000 rows and the remainder after the loop: 25000 rows make two
        // full batches and a last one of 5000.
        if (batch.size() == 10000) (void)(*db)->append_durable(WalRecord::batch(std::exchange(batch, {})));
    }
    if (!batch.empty()) (void)(*db)->append_durable(WalRecord::batch(std::move(batch)));
    (void)(*db)->checkpoint_now();
    // The size is taken from the database files after the checkpoint, so the throughput counts
    // what is backed up and not the size of the compressed archive.
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root + "/db")) {
        if (e.is_regular_file()) bytes += e.file_size();
    }
    int k = 0;
    for (auto _ : state) {
        // The archive gets a new name each time (b0, b1, b2) and lies beside the db directory, not
        // inside it, so it does not become part of what is backed up.
        const std::string out = root + "/b" + std::to_string(k++) + ".tar.gz";
        auto r = (*db)->backup(out);
        if (!r) state.SkipWithError(r.error().message().c_str());
        fs::remove(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    fs::remove_all(root);
}
// The count is fixed at three, so the library does not search for an iteration count by repeating
// whole backups.
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
