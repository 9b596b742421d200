// The SQL planner and expression layer against SQLite in the same binary: parse and translate
// (point select, a 1000-row INSERT, a 1 KB join/CTE query) beside sqlite3_prepare_v2 of the same
// texts; a bound WHERE and projection over many rows beside SQLite over an in-memory table; and
// join key partitions (build and probe, INT and TEXT keys) at 1 and 8 threads.
// SQL_EXPR_BENCH_ROWS sets the evaluation row count (default 1,000,000) and
// SQL_EXPR_BENCH_JOIN_ROWS the rows per join side (default 1,000,000).
#include <sqlite3.h>

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sql/src/db/values.h"
#include "sql/src/exec/expr/eval.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/db/statements.h"

namespace {

using namespace sql;
using executor::InputColumns;

// Only an unset variable gives the fallback. Text that does not start with a number parses to 0
// and is used as it is.
size_t env_rows(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The text is a function-local static because the BENCHMARK_CAPTURE lines below take its address
// while the program's globals are still being initialized. It is built on the first call, whatever
// the order, and its address then stays valid for the whole run.
const std::string& point_select() {
    static const std::string k = "SELECT id, name, email FROM users WHERE id = ?";
    return k;
}

const std::string& insert_1000() {
    static const std::string k = [] {
        std::string s = "INSERT INTO t (a, b, s) VALUES ";
        // The first row gets no comma: i = 0 appends "(0, 0, 'row0')", i = 1 appends ", (1, 7,
        // 'row1')", and the last row is (999, 6993, 'row999').
        for (int i = 0; i < 1000; ++i) s += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i * 7) + ", 'row" + std::to_string(i) + "')";
        return s;
    }();
    return k;
}

// Every table and column named here must exist in schema_db(), or SQLite's prepare fails. The CTE
// recent is read twice, by big and by the EXISTS subquery.
const std::string& join_cte() {
    static const std::string k =
        "WITH recent AS (SELECT o.id, o.customer_id, o.total FROM orders o WHERE o.created_at > ? AND o.status IN "
        "('open', 'paid', 'shipped')), big AS (SELECT customer_id, sum(total) AS spent, count(*) AS n FROM recent "
        "GROUP BY customer_id HAVING sum(total) > 1000) SELECT c.id, c.name, c.email, b.spent, b.n, CASE WHEN "
        "b.spent > 10000 THEN 'gold' WHEN b.spent > 5000 THEN 'silver' ELSE 'bronze' END AS tier, lower(c.country) "
        "AS country, coalesce(c.phone, c.email, 'none') AS contact FROM customers c JOIN big b ON b.customer_id = c.id "
        "LEFT JOIN addresses a ON a.customer_id = c.id AND a.kind = 'billing' WHERE c.active = 1 AND (c.country = "
        "'DE' OR c.country = 'FR' OR c.country = 'IT') AND c.name LIKE '%son%' AND c.id NOT IN (SELECT customer_id "
        "FROM blocked WHERE reason <> 'test') AND EXISTS (SELECT 1 FROM recent r WHERE r.customer_id = c.id AND "
        "r.total > 100) ORDER BY b.spent DESC, c.name LIMIT 50 OFFSET 0";
    return k;
}

// SQLite resolves table and column names while preparing, so the tables must exist even though the
// prepare benchmarks never fill them; parse_sql is handed the text alone. Each call makes a
// separate in-memory database, which the caller must close.
sqlite3* schema_db() {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE users(id INTEGER, name TEXT, email TEXT);"
                 "CREATE TABLE t(a INTEGER, b INTEGER, s TEXT, m NUMERIC);"
                 "CREATE TABLE orders(id INTEGER, customer_id INTEGER, total REAL, created_at INTEGER, status TEXT);"
                 "CREATE TABLE customers(id INTEGER, name TEXT, email TEXT, country TEXT, phone TEXT, active INTEGER);"
                 "CREATE TABLE addresses(customer_id INTEGER, kind TEXT);"
                 "CREATE TABLE blocked(customer_id INTEGER, reason TEXT);",
                 nullptr, nullptr, nullptr);
    return db;
}

void BM_Translate(benchmark::State& st, const std::string* text) {
    for (auto _ : st) {
        auto r = parser::parse_sql(*text);
        if (!r) st.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text->size()));
}

void BM_SqlitePrepare(benchmark::State& st, const std::string* text) {
    // Opened before the loop so that creating the schema is not timed.
    sqlite3* db = schema_db();
    for (auto _ : st) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, text->c_str(), static_cast<int>(text->size()), &s, nullptr) != SQLITE_OK)
            st.SkipWithError(sqlite3_errmsg(db));
        // Finalizing is part of the timed work, as destroying the parse result is in BM_Translate.
        // After a failed prepare s is null, which sqlite3_finalize accepts as a no-op.
        sqlite3_finalize(s);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text->size()));
    sqlite3_close(db);
}

// Both benchmarks of a pair get the same pointer, so their bytes per second refer to identical
// text.
BENCHMARK_CAPTURE(BM_Translate, point_select, &point_select());
BENCHMARK_CAPTURE(BM_SqlitePrepare, point_select, &point_select());
BENCHMARK_CAPTURE(BM_Translate, insert_1000_rows, &insert_1000());
BENCHMARK_CAPTURE(BM_SqlitePrepare, insert_1000_rows, &insert_1000());
BENCHMARK_CAPTURE(BM_Translate, join_cte_1kb, &join_cte());
BENCHMARK_CAPTURE(BM_SqlitePrepare, join_cte_1kb, &join_cte());

// ---- evaluation over rows ----

constexpr const char* kWhere = "a * 2 + b > ? AND lower(s) LIKE '%ab%'";
// Both engines run these same two strings. Row i = 250 has a = 250, b = 28 and s = 'xxABcd50': 250
// * 2 + 28 = 528 exceeds the bound 500 and the lowered s contains 'ab', so the row is kept and
// yields 'y' (250 % 3 is 1), '28' and the square of m.
constexpr const char* kItems = "CASE WHEN a % 3 = 0 THEN 'x' ELSE 'y' END, CAST(b AS TEXT), m * m";

// Rows lie flat, four values each, so row r starts at values[r * 4]. The push order, cols and the
// column order of t in schema_db() must agree, since both benchmarks read the values by position.
struct Rows {
    size_t n;
    std::vector<Value> values;  // a, b, s, m per row
    InputColumns cols{{"t", "a", SqlType::Int}, {"t", "b", SqlType::Int}, {"t", "s", SqlType::Text},
                      {"t", "m", SqlType::Decimal}};
    explicit Rows(size_t count) : n(count) {
        values.reserve(n * 4);
        for (size_t i = 0; i < n; ++i) {
            values.push_back(Value::integer(static_cast<int64_t>(i % 1000)));
            values.push_back(Value::integer(static_cast<int64_t>(i % 37)));
            // Every fifth row can pass the LIKE, and its capitals make the result depend on
            // lower(): row 5 holds "xxABcd5", row 6 "plain6".
            values.push_back(Value::text((i % 5 == 0 ? "xxABcd" : "plain") + std::to_string(i % 100)));
            values.push_back(Value::decimal(Decimal{static_cast<sql::i128>(i % 10000), 2}));
        }
    }
};

// Built once and shared, so both engines see the same data and repeated calls of a benchmark
// function do not generate it again.
const Rows& eval_rows() {
    static const Rows r(env_rows("SQL_EXPR_BENCH_ROWS", 1'000'000));
    return r;
}

void BM_EvalWhereAndProjection(benchmark::State& st) {
    const Rows& rows = eval_rows();
    // Parsing and binding happen once, ahead of the timed loop. q and s are references into
    // parsed, which therefore has to stay alive while they are used.
    auto parsed = parser::parse_sql(std::string("SELECT ") + kItems + " FROM t WHERE " + kWhere);
    const auto& q = std::get<parser::Query>((*parsed)[0]).query;
    const auto& s = *std::get<parser::Box<parser::SelectStmt>>(q.body.node);
    auto where = executor::bind_expr(*s.filter, rows.cols);
    std::vector<parser::PlanExpr> items;
    for (const auto& i : s.projection) items.push_back(*executor::bind_expr(i.expr, rows.cols));
    std::vector<Value> params{Value::integer(500)};
    for (auto _ : st) {
        size_t kept = 0;
        for (size_t r = 0; r < rows.n; ++r) {
            std::span<const Value> row(rows.values.data() + r * 4, 4);
            executor::OwnedRowContext ctx(rows.cols, row, params);
            auto w = executor::eval(*where, ctx);
            // A row passes only on a true Bool. An evaluation error, NULL or any other kind drops
            // it, and the kind is tested before as_bool() reads the value.
            if (!w || w->kind() != Value::Kind::Bool || !w->as_bool()) continue;
            for (const auto& e : items) benchmark::DoNotOptimize(executor::eval(e, ctx));
            ++kept;
        }
        benchmark::DoNotOptimize(kept);
    }
    // Counts rows scanned, not rows kept: 1,000,000 rows in an iteration of 0.5 s show as
    // 2,000,000 rows/s.
    st.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows.n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EvalWhereAndProjection)->Unit(benchmark::kMillisecond);

void BM_SqliteWhereAndProjection(benchmark::State& st) {
    const Rows& rows = eval_rows();
    sqlite3* db = schema_db();
    // One transaction around the whole load spares a commit per inserted row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (size_t r = 0; r < rows.n; ++r) {
        const Value* v = &rows.values[r * 4];
        sqlite3_bind_int64(ins, 1, v[0].as_int());
        sqlite3_bind_int64(ins, 2, v[1].as_int());
        sqlite3_bind_text(ins, 3, v[2].as_text().c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT makes SQLite copy the text at once, which is needed because the string
        // from to_string() is gone when this statement ends. The NUMERIC column m turns the text
        // back into a number.
        sqlite3_bind_text(ins, 4, v[3].as_decimal().to_string().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        // A stepped statement must be reset before its parameters can be bound again.
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::string sql = std::string("SELECT ") + kItems + " FROM t WHERE " + kWhere;
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &sel, nullptr);
    for (auto _ : st) {
        sqlite3_bind_int64(sel, 1, 500);
        size_t kept = 0;
        while (sqlite3_step(sel) == SQLITE_ROW) ++kept;
        // Rewinds the query so that the next iteration can bind and scan from the first row.
        sqlite3_reset(sel);
        benchmark::DoNotOptimize(kept);
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
    st.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows.n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SqliteWhereAndProjection)->Unit(benchmark::kMillisecond);

// ---- join key partitions ----

executor::MaterializedSource key_source(size_t n, bool text) {
    // 7919 is prime, so unless n is a multiple of it the keys are 0 to n - 1, each once, in
    // scattered order. With n = 1,000,000, row 1 gets 7919 and row 127 gets 1,005,713 % n = 5713.
    executor::MaterializedSource s;
    s.width = 1;
    s.rows = n;
    s.values.reserve(n);
    for (size_t i = 0; i < n; ++i)
        s.values.push_back(text ? Value::text("key" + std::to_string((i * 7919) % n)) : Value::integer(static_cast<int64_t>((i * 7919) % n)));
    return s;
}

void BM_BuildAndProbe(benchmark::State& st) {
    const bool text = st.range(0) != 0;
    const int threads = static_cast<int>(st.range(1));
    const size_t n = env_rows("SQL_EXPR_BENCH_JOIN_ROWS", 1'000'000);
    // outer holds the probing side alone; combined holds both sides, with the outer source at
    // index 0 and the inner one at index 1. combined_cols follows the same order.
    executor::JoinedRowSet outer, combined;
    executor::push_join_source(outer, key_source(n, text));
    executor::push_join_source(combined, key_source(n, text));
    executor::push_join_source(combined, key_source(n, text));
    // The outer row set lists its rows by index, here all of them in order. Indexes are 32 bits
    // wide, which bounds the usable n.
    for (size_t i = 0; i < n; ++i) outer.rows.push_back(static_cast<uint32_t>(i));
    InputColumns cols{{"o", "k", text ? SqlType::Text : SqlType::Int}};
    InputColumns inner_cols{{"i", "k", text ? SqlType::Text : SqlType::Int}};
    InputColumns combined_cols{cols[0], inner_cols[0]};
    // The key is column 0 on either side, so one list serves both the build and the probe.
    std::vector<parser::PlanExpr> keys{parser::PlanExpr(parser::PlanExpr::Col{0})};
    // TBB work started inside this arena uses at most this many threads, so the limit covers build
    // and probe alike.
    tbb::task_arena arena(threads);
    for (auto _ : st) {
        arena.execute([&] {
            auto parts = executor::group_rows_by_key(keys, inner_cols, {}, combined.sources[1]);
            executor::ProbeJob job;
            job.outer = &outer;
            job.outer_cols = &cols;
            job.outer_keys = keys;
            // The job only points at the partitions, row sets and column lists, so parts must
            // outlive the probe call.
            job.partitions = &*parts;
            job.combined = &combined;
            job.combined_cols = &combined_cols;
            job.inner_rows = n;
            auto r = executor::probe_join_rows_chunked(job, outer.rows);
            // Both sides hold the same distinct keys, so each outer row meets exactly one inner
            // row. A joined row takes two entries, one per source: 1,000,000 rows a side give
            // 2,000,000 entries.
            if (!r || r->rows.size() != 2 * n) st.SkipWithError("probe lost rows");
            benchmark::DoNotOptimize(r);
        });
    }
    st.SetLabel(std::string(text ? "TEXT hash" : "INT dense") + ", " + std::to_string(threads) + " threads");
}
// The first argument picks the key type (0 INT, 1 TEXT), the second the thread count.
BENCHMARK(BM_BuildAndProbe)->Args({0, 1})->Args({0, 8})->Args({1, 1})->Args({1, 8})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
