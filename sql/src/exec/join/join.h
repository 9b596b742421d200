// Join key partitions and probing: the inner rows of a join grouped by their key (a dense slot
// array for one narrow integer key, else a hash table), and the probe of outer joined rows
// against them. Key evaluation from 32768 rows and probing from 32768 outer rows run on the
// process-wide data-parallel pool; pieces are merged in input order, so every result equals the
// sequential one. Keys compare by the exact value order (Value::cmp): INT 1, DOUBLE 1.0 and
// DECIMAL 1.00 are one key in both forms, TEXT '1' is another. Also the join step itself: ON split
// into equality key pairs and a residual, then a hash join over the new source's rows or a
// nested loop. Called by the SELECT runner and the grouping driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql/src/exec/expr/eval.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/memory.h"

namespace sql::executor {

inline constexpr size_t kParallelRows = 32768;
inline constexpr size_t kProbeChunkTuples = 8192;
// Left tuples probed at a time when a sink takes the joined rows.
inline constexpr size_t kSinkBatchTuples = 65536;

struct MaterializedSource {
    std::vector<Value> values;  // row after row
    size_t width = 0;
    size_t rows = 0;
    MemoryTally held;  // what `values` holds, for as long as the source is kept
};

// The FROM sources joined so far: sources, the position map, and joined rows as tuples of one
// 32-bit row position per source (kAbsentRow for a NULL-extended side).
struct JoinedRowSet {
    std::vector<MaterializedSource> sources;
    std::vector<ColumnSource> map;
    std::vector<uint32_t> rows;  // flat tuples of sources.size() positions
    std::vector<JoinedSource> views;  // one view per source, kept by push_join_source
    MemoryTally rows_held;  // what `rows` holds

    std::span<const JoinedSource> sources_view() const { return views; }
};

void push_join_source(JoinedRowSet& set, MaterializedSource source);

// The integer an INT, TIMESTAMP, whole-number DECIMAL in the INT range or whole-number DOUBLE
// below 2^53 stands for.
std::optional<int64_t> whole_number(const Value& v);

// One key part: a non-NULL value that is not NaN; numbers are canonical for hashing.
struct GroupKey {
    Value value;
    size_t hash = 0;
};
std::optional<GroupKey> group_key(const Value& v);

struct RowKey {
    std::vector<GroupKey> parts;
    size_t hash = 0;
    bool operator==(const RowKey& o) const;
};
struct RowKeyHash {
    size_t operator()(const RowKey& k) const { return k.hash; }
};

// Nothing when some part has no group key (NULL, NaN).
SqlResult<std::optional<RowKey>> row_key(const std::vector<PlanExpr>& keys, const EvalContext& ctx);

struct DensePartitions {
    int64_t min = 0;
    std::vector<int32_t> first;
    std::vector<int32_t> next;
};
struct HashPartitions {
    std::unordered_map<RowKey, std::pair<int32_t, int32_t>, RowKeyHash> chains;  // first, last
    std::vector<int32_t> next;
};
using KeyPartitions = std::variant<DensePartitions, HashPartitions>;

// Keys are evaluated over each row of `source` with `cols` as its input columns.
SqlResult<KeyPartitions> group_rows_by_key(const std::vector<PlanExpr>& keys, const InputColumns& cols,
                                           std::span<const Value> params, const MaterializedSource& source);
// The same over the fused join's build rows: chains and slots hold their indexes, and the
// indexes that hold no row are in no chain (`next` spans index_end()).
class BuildRows;
SqlResult<KeyPartitions> group_rows_by_key(const std::vector<PlanExpr>& keys, const InputColumns& cols,
                                           std::span<const Value> params, const BuildRows& source);

struct ProbeJob {
    const JoinedRowSet* outer = nullptr;  // sources and map of the outer side
    const InputColumns* outer_cols = nullptr;
    std::vector<PlanExpr> outer_keys;
    const KeyPartitions* partitions = nullptr;
    // The combined joined row (outer sources followed by the inner one) for the residual test.
    const JoinedRowSet* combined = nullptr;
    const InputColumns* combined_cols = nullptr;
    const PlanExpr* residual = nullptr;
    bool keep_unmatched = false;
    bool track_matched = false;
    size_t inner_rows = 0;
    std::span<const Value> params;
    // The row ids the joined rows may take (the statement's working memory); past it the probe
    // fails with statement_memory_error.
    size_t row_id_limit = SIZE_MAX;
};

struct ProbeResult {
    std::vector<uint32_t> rows;  // tuples of w + 1 positions
    std::vector<bool> matched;   // per inner row, when tracked
};

// Probes the outer tuples of `batch` (w = outer source count positions each) on this thread.
SqlResult<ProbeResult> probe_join_rows(const ProbeJob& job, std::span<const uint32_t> batch);
// As probe_join_rows; from kParallelRows outer tuples on, chunks of kProbeChunkTuples are probed
// in parallel and merged in chunk order.
SqlResult<ProbeResult> probe_join_rows_chunked(const ProbeJob& job, std::span<const uint32_t> batch);

// The equality conjuncts of an ON condition that compare an expression of the sources joined so
// far (`left`) with one of the new source (`right`), oriented left/right and bound against their
// sides, and the AND of every other conjunct (unbound), if any.
struct EquiKeys {
    std::vector<PlanExpr> left;
    std::vector<PlanExpr> right;
    // The unbound right-hand expression of each pair, for reads that bind it to the full table.
    std::vector<PlanExpr> right_unbound;
    std::optional<PlanExpr> residual;
};
EquiKeys extract_equi_keys(const PlanExpr& on, const InputColumns& left, const InputColumns& right);

// The top-level AND chain of `e`, in order.
void and_conjuncts(const PlanExpr& e, std::vector<const PlanExpr*>& out);

// Takes the joined rows of a join as they are probed, in join order, in place of building their
// whole index: the SELECT runner's LIMIT, or ORDER BY ... LIMIT, over its last join keeps only the
// rows the limit can use, and a join with later ones hands its rows to the chain that streams
// them through those (join_chain.h).
class JoinedRowSink {
  public:
    virtual ~JoinedRowSink() = default;
    // The next joined rows (`set.sources.size()` positions each, over `set`, whose scope is
    // `cols`); false once no further row is needed, which ends the join.
    virtual SqlResult<bool> take(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> rows) = 0;
    // The rows kept, in join order; they become the join's result.
    virtual std::vector<uint32_t> kept() = 0;
    // Drops from `left` (tuples of the `width` sources before the new one, over `set`) those
    // whose joined rows the sink would all refuse now, before they are probed.
    virtual void prune_left(const JoinedRowSet& set, std::vector<uint32_t>& left, size_t width) {
        (void)set, (void)left, (void)width;
    }
    // With LIMIT and no ORDER BY: the first joined rows it keeps (OFFSET + LIMIT); nothing else.
    virtual std::optional<size_t> first_rows() const { return std::nullopt; }
    // A sink of the same statement that has taken nothing yet, for a trial over part of the rows.
    virtual std::unique_ptr<JoinedRowSink> restarted() const { return nullptr; }
    // Whether the rows taken so far decide what the sink keeps: no further row would change it.
    virtual bool filled() const { return false; }
};

// Joins a new source (`right_cols`, `right`) into the row set and appends its columns to `cols`.
// With key pairs a hash join over the new rows, the residual deciding each candidate; without
// them (or with `nested_loop`) every tuple meets every row under the whole ON. Output order: each
// left tuple's matches in row order, its NULL-extended form for LEFT and FULL, then the unmatched
// rows of the new source for RIGHT and FULL. With a `sink` the joined rows go to it a batch of
// left tuples at a time and the row set ends up holding what it kept.
SqlResult<void> join_rows(JoinedRowSet& set, InputColumns& cols, const InputColumns& right_cols,
                          MaterializedSource right, const parser::Join& j, const EquiKeys& keys,
                          std::span<const Value> params, bool nested_loop = false, JoinedRowSink* sink = nullptr);

// ---- small steps shared with the two-table join aggregation ----

// Copies of the scope entries at `positions`, in list order.
InputColumns copy_scope_columns(const InputColumns& scope, std::span<const size_t> positions);
// The build-side expression of every (probe, build) key pair bound against the build scope, in
// pair order; the first binding error instead.
SqlResult<std::vector<PlanExpr>> bind_build_keys(std::span<const std::pair<PlanExpr, PlanExpr>> pairs,
                                                 const InputColumns& build_scope);
// For every used position of the combined scope (ascending) at or beyond the probe width: the
// pair (used position, index in `kept_build` of used position - probe width). `kept_build` (build
// table positions) is made from the same used positions, so a missing one is a fault that stops
// the process.
std::vector<std::pair<size_t, size_t>> map_build_columns(std::span<const size_t> used, size_t probe_width,
                                                         std::span<const size_t> kept_build);
// The output names of expanded select items, in order.
std::vector<std::string> output_column_names(std::span<const ProjectionItem> items);
// The SqlType code of every item over `scope` (kNoTypeCode when only a value can tell), in order.
std::vector<uint8_t> output_column_types(std::span<const ProjectionItem> items, const InputColumns& scope);

}  // namespace sql::executor
