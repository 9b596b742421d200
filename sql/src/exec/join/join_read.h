// Reading a stored table that a join adds, and the join itself. Only the columns the statement
// uses are read, by the first road the join allows:
//   - key lookups: an INNER or LEFT join on one equality with a plain column of the table, from
//     at most 8192 left tuples; the distinct non-NULL left keys are looked up one by one through
//     an index, and any key no index can answer drops the road;
//   - a bitmap of the left INT keys (every join of the statement inner, one equality, dense
//     keys): the scan keeps only rows whose key can equal one of them;
//   - the WHERE conjuncts of the table tested while scanning (every join inner);
//   - a plain scan.
// Before them, for an INNER join whose rows go to a LIMIT without ORDER BY: the first left tuple's
// rows come first, in the table's row order, so when the first kFirstPartRows (then
// kSecondPartRows) rows of the table give it enough of them for a trial sink, those rows are the
// answer and the rest of the table is never read. Only rows whose keys equal that tuple's are
// kept from the part. (The SELECT runner does the same for the first join of a chain, the trial
// running the later joins.)
// The rows then join by hash on ON's equalities, or by nested loop without any. Every road
// answers the same rows in the same order. Called by the SELECT runner.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/exec/join/join_chain.h"

namespace sql {
class TableAccess;
}

namespace sql::executor {

struct UsedColumns;

inline constexpr size_t kLookupJoinMaxTuples = kLookupJoinTuples;
// The parts of a table an inner join under LIMIT without ORDER BY tries before reading it whole.
inline constexpr uint64_t kFirstPartRows = 1024;
inline constexpr uint64_t kSecondPartRows = 16384;
inline constexpr uint64_t kBitmapMaxSpan = uint64_t{1} << 26;
inline constexpr uint64_t kBitmapSpanPerKey = 64;

enum class JoinRoad : uint8_t { KeyLookup, Bitmap, FilteredScan, PlainScan, FirstPart };

// The roads this thread's joins take; tests and benchmarks force one (a road that does not apply
// falls to the plain scan), force the nested loop, keep the written join order, set the row ids
// after which a chain streams (join_chain.h), and, with `record`, read which roads were taken.
struct JoinRoadControl {
    std::optional<JoinRoad> force;
    bool nested_loop = false;
    bool written_order = false;
    std::optional<size_t> chain_stream_ids;
    bool record = false;
    std::vector<JoinRoad> taken;
};
JoinRoadControl& join_road_control();

// The WHERE conjuncts that can be tested on one table's rows alone (row-local and bound against
// `table_cols`), as one bound AND; nothing when none can.
std::optional<PlanExpr> pushable_filter(const PlanExpr& where, const InputColumns& table_cols, size_t param_count);

// Joins stored table `live` under clause `j` into the row set. `where` is the statement's WHERE
// (unbound); `all_inner` says every join of the statement is INNER; a `sink` takes the joined
// rows (join_rows). With `first_part` (the row set holds one tuple) the table is read by its
// first that many rows alone, whatever the other roads.
SqlResult<void> join_stored_table(TableAccess& db, JoinedRowSet& set, InputColumns& cols, const parser::Join& j,
                                  const Table& live, const UsedColumns& used, std::span<const Value> params,
                                  const PlanExpr* where, bool all_inner, JoinedRowSink* sink = nullptr,
                                  std::optional<uint64_t> first_part = std::nullopt);

// The first tuple of `set` alone: each source reduced to that tuple's row.
JoinedRowSet first_tuple(const JoinedRowSet& set);

// Stored table `live` of clause `j` read whole for a streamed join after `left_cols`: its used
// columns, by the filtered scan (its WHERE conjuncts, every join inner) or the plain scan.
SqlResult<JoinBuild> read_join_build(TableAccess& db, const InputColumns& left_cols, const parser::Join& j,
                                     const Table& live, const UsedColumns& used, std::span<const Value> params,
                                     const PlanExpr* where, bool all_inner);

}  // namespace sql::executor
