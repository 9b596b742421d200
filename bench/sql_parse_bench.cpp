// Parse throughput of the SQL syntax layer on OLTP statements and large analytic queries,
// beside libpg_query's pg_query_parse on the same corpus when that library is installed
// (benchmark only; loaded at run time, so no link flag is needed).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sql/src/syntax/display.h"
#include "sql/src/syntax/parser.h"

#if __has_include(<pg_query.h>) && __has_include(<dlfcn.h>)
#include <dlfcn.h>
#include <pg_query.h>
// Set only when both headers are present. It guards the whole comparison below, so without them
// those benchmarks are not registered at all.
#define TAVRI_BENCH_PG_QUERY 1
#endif

namespace {

// The ten statements are built once and kept, so the loops time parsing and not string
// construction. One pass over them counts as ten items.
const std::vector<std::string>& oltp() {
  static const std::vector<std::string> k = {
      "SELECT id, name, email FROM users WHERE id = $1",
      "SELECT * FROM orders WHERE customer_id = $1 AND status = 'open' ORDER BY created_at DESC LIMIT 20",
      "SELECT balance FROM accounts WHERE account_id = 42 FOR UPDATE",
      "INSERT INTO orders (customer_id, total, status, created_at) VALUES ($1, $2, 'new', now())",
      "INSERT INTO events (kind, payload) VALUES ('click', '{\"x\": 1}'), ('view', '{\"y\": 2}') RETURNING id",
      "UPDATE accounts SET balance = balance - 100 WHERE account_id = $1 AND balance >= 100",
      "UPDATE users SET last_login = now(), login_count = login_count + 1 WHERE id = $1",
      "DELETE FROM sessions WHERE expires_at < now() - INTERVAL '1 day'",
      "SELECT count(*) FROM items WHERE category IN (1, 2, 3) AND price BETWEEN 10 AND 100",
      "SELECT u.name, o.total FROM users u JOIN orders o ON o.user_id = u.id WHERE u.id = 7",
  };
  return k;
}

const std::vector<std::string>& analytic() {
  // Adjacent literals join into one string and only a comma starts the next query, giving four
  // entries. A dropped comma would merge two queries and change both the item count and the input.
  static const std::vector<std::string> k = {
      "SELECT l_returnflag, l_linestatus, sum(l_quantity) AS sum_qty, sum(l_extendedprice) AS sum_base_price, "
      "sum(l_extendedprice * (1 - l_discount)) AS sum_disc_price, sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)) "
      "AS sum_charge, avg(l_quantity) AS avg_qty, avg(l_extendedprice) AS avg_price, avg(l_discount) AS avg_disc, "
      "count(*) AS count_order FROM lineitem WHERE l_shipdate <= DATE '1998-12-01' - INTERVAL '90' DAY "
      "GROUP BY l_returnflag, l_linestatus ORDER BY l_returnflag, l_linestatus",
      "SELECT s_acctbal, s_name, n_name, p_partkey, p_mfgr, s_address, s_phone, s_comment FROM part "
      "JOIN partsupp ON p_partkey = ps_partkey JOIN supplier ON s_suppkey = ps_suppkey JOIN nation ON s_nationkey = "
      "n_nationkey JOIN region ON n_regionkey = r_regionkey WHERE p_size = 15 AND p_type LIKE '%BRASS' AND r_name = "
      "'EUROPE' AND ps_supplycost = (SELECT min(ps_supplycost) FROM partsupp JOIN supplier ON s_suppkey = ps_suppkey "
      "JOIN nation ON s_nationkey = n_nationkey JOIN region ON n_regionkey = r_regionkey WHERE p_partkey = ps_partkey "
      "AND r_name = 'EUROPE') ORDER BY s_acctbal DESC, n_name, s_name, p_partkey LIMIT 100",
      "WITH revenue AS (SELECT l_suppkey AS supplier_no, sum(l_extendedprice * (1 - l_discount)) AS total_revenue "
      "FROM lineitem WHERE l_shipdate >= DATE '1996-01-01' AND l_shipdate < DATE '1996-04-01' GROUP BY l_suppkey) "
      "SELECT s_suppkey, s_name, s_address, s_phone, total_revenue FROM supplier JOIN revenue ON s_suppkey = "
      "supplier_no WHERE total_revenue = (SELECT max(total_revenue) FROM revenue) ORDER BY s_suppkey",
      "SELECT c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) AS revenue, c_acctbal, n_name, "
      "CASE WHEN c_acctbal > 1000 THEN 'high' WHEN c_acctbal > 100 THEN 'mid' ELSE 'low' END AS band, "
      "row_number() OVER (PARTITION BY n_name ORDER BY c_acctbal DESC) AS rn FROM customer JOIN orders ON c_custkey = "
      "o_custkey JOIN lineitem ON l_orderkey = o_orderkey JOIN nation ON c_nationkey = n_nationkey WHERE o_orderdate "
      ">= DATE '1993-10-01' AND o_orderdate < DATE '1994-01-01' AND l_returnflag = 'R' AND EXISTS (SELECT 1 FROM "
      "lineitem l2 WHERE l2.l_orderkey = o_orderkey AND l2.l_suppkey <> l_suppkey) AND c_mktsegment NOT IN "
      "('AUTOMOBILE', 'MACHINERY') GROUP BY c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment "
      "HAVING sum(l_extendedprice) > 1000 ORDER BY revenue DESC LIMIT 20",
  };
  return k;
}

// Lengths exclude the terminating zero, so both parsers are credited with the same SQL text.
std::size_t total_bytes(const std::vector<std::string>& c) {
  std::size_t n = 0;
  for (const auto& s : c) n += s.size();
  return n;
}

// One iteration parses the whole corpus. The result is destroyed at the end of each inner pass, so
// releasing the syntax tree is timed too, as the explicit free is in run_pg.
void run_ours(benchmark::State& state, const std::vector<std::string>& corpus) {
  for (auto _ : state) {
    for (const auto& sql : corpus) {
      auto r = sql::syntax::parse(sql);
      if (!r) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(r);
    }
  }
  // Items are statements: 1000 iterations over the ten OLTP entries report 10000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(corpus)));
}

void BM_ParseOltp(benchmark::State& state) { run_ours(state, oltp()); }
void BM_ParseAnalytic(benchmark::State& state) { run_ours(state, analytic()); }

// Times parsing and printing back to SQL together. Set against BM_ParseOltp, the difference shows
// the cost of the printing.
void BM_ParseAndDisplayOltp(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& sql : oltp()) {
      auto r = sql::syntax::parse(sql);
      // Each corpus entry holds a single statement, so element 0 is all there is to print.
      benchmark::DoNotOptimize(sql::syntax::to_sql((*r)[0]));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * oltp().size()));
}

BENCHMARK(BM_ParseOltp);
BENCHMARK(BM_ParseAnalytic);
BENCHMARK(BM_ParseAndDisplayOltp);

#ifdef TAVRI_BENCH_PG_QUERY
struct PgQuery {
  // decltype takes the signature from the header without using the function, so nothing refers to
  // the library at link time. Null means it could not be loaded.
  decltype(&pg_query_parse) parse = nullptr;
  decltype(&pg_query_free_parse_result) free = nullptr;
  PgQuery() {
    // RTLD_NOW resolves the library's symbols during the load, not in the middle of a timed call,
    // and RTLD_LOCAL keeps them from serving lookups by libraries loaded later.
    void* h = dlopen("libpg_query.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    // dlsym returns null for a name it cannot find, so either pointer can be null even when the
    // library did load. The handle is never closed, which keeps the pointers valid until the
    // process ends.
    parse = reinterpret_cast<decltype(parse)>(dlsym(h, "pg_query_parse"));
    free = reinterpret_cast<decltype(free)>(dlsym(h, "pg_query_free_parse_result"));
  }
};

// The load is tried once, on the first call. run_pg makes that call in its check ahead of the
// loop, so loading is not timed.
const PgQuery& pg() {
  static const PgQuery p;
  return p;
}

void run_pg(benchmark::State& state, const std::vector<std::string>& corpus) {
  // Both functions are required, since each parse result has to be given back through the
  // library's own free function.
  if (!pg().parse || !pg().free) {
    state.SkipWithError("libpg_query.so not found");
    return;
  }
  for (auto _ : state) {
    for (const auto& sql : corpus) {
      // The C interface takes no length and reads up to the terminating zero, hence c_str().
      PgQueryParseResult r = pg().parse(sql.c_str());
      if (r.error) state.SkipWithError("pg_query_parse failed");
      benchmark::DoNotOptimize(r.parse_tree);
      // The result is freed last, after its error and tree have been read, and failed parses are
      // freed as well.
      pg().free(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(corpus)));
}

void BM_PgQueryOltp(benchmark::State& state) { run_pg(state, oltp()); }
void BM_PgQueryAnalytic(benchmark::State& state) { run_pg(state, analytic()); }
// With the headers installed but no library to load, these two still appear in the report, marked
// with the error from run_pg.
BENCHMARK(BM_PgQueryOltp);
BENCHMARK(BM_PgQueryAnalytic);
#endif

}  // namespace

BENCHMARK_MAIN();
