// The probe step of a grouped aggregate over two tables joined by one INNER equi-join: the build
// side is one BuildRows partitioned by its join key (group_rows_by_key), the probe side is
// scanned once, and every matching (probe row, build row) pair is read in place as one combined
// row (JoinPairRow: nothing is copied per pair) and folded straight into the groups; the joined
// rows are never built. Groups are
// found through the evaluated-key index of executor_scan_aggregate.h, created at the first pair
// that carries their key (probe rows in scan order, each one's build rows ascending). The SELECT
// runner's fused join plan (executor_fused_aggregate.cpp) sets it up and reads the groups.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/src/exec/join/join.h"
#include "sql/src/exec/join/join_build.h"
#include "sql/src/exec/agg/scan_aggregate.h"

namespace sql::executor {

struct JoinAggregation {
    std::optional<std::vector<PushedPredicate>> compiled_filter;  // over the probe row; replaces `where`
    std::optional<PlanExpr> where;                                // over the probe row
    InputColumns probe_scope;
    std::span<const Value> params;
    std::optional<size_t> probe_key_column;  // the one probe key when it is a bare column
    KeyPartitions partition;
    std::vector<PlanExpr> probe_keys;  // bound to the probe row
    std::vector<size_t> probe_columns;  // read at the same position of the combined row
    BuildRows build_rows;
    std::vector<std::pair<size_t, size_t>> build_columns;  // (combined position, build row position)
    // Combined position -> build row position, -1 where the build side hands nothing over; one
    // entry per combined position (set_build_columns fills it from build_columns).
    std::vector<int64_t> build_source;
    std::vector<PlanExpr> group_by;  // bound to the combined scope
    std::vector<Value> scratch_key;
    InputColumns combined_scope;
    EvaluatedKeyIndex evaluated_keys;
    std::vector<ScanGroup> groups;
    std::vector<AggItem> items;  // arguments bound to the combined scope

    uint32_t add_group(std::vector<Value> key);
    // Fills build_source for a combined row of `combined_width` positions.
    void set_build_columns(size_t combined_width);
};

// One (probe row, build row) pair as the combined row the statement's expressions are bound to,
// read in place: positions below the probe width from the probe row, the others from the build
// row the aggregation's build_source names (a compact build cell is read into the pair's own
// copy when the build row is set); a position neither side hands over reads as NULL. Set the
// probe row, then the build row, before each evaluation; the rows must stay alive while they are
// set, and a pointer column() answered for a build position holds until the next set_build.
class JoinPairRow final : public EvalContext {
  public:
    explicit JoinPairRow(const JoinAggregation& agg)
        : EvalContext(agg.combined_scope, agg.params),
          agg_(agg),
          probe_width_(agg.probe_scope.size()),
          build_width_(agg.build_rows.width()) {
        if (build_width_ > kInline) {
            spill_values_.resize(build_width_);
            spill_cells_.resize(build_width_);
        }
    }
    void set_probe(std::span<const Value> row) { probe_ = row; }
    void set_build(size_t build_row) {
        Value* scratch = build_width_ > kInline ? spill_values_.data() : inline_values_;
        const Value** cells = build_width_ > kInline ? spill_cells_.data() : inline_cells_;
        for (size_t c = 0; c < build_width_; ++c) cells[c] = &agg_.build_rows.cell(build_row, c, scratch[c]);
    }
    const Value* column(size_t i) const override {
        static const Value kNull;
        if (i < probe_width_) return i < probe_.size() ? &probe_[i] : &kNull;
        if (i >= agg_.build_source.size()) return nullptr;
        const int64_t at = agg_.build_source[i];
        if (at < 0) return &kNull;
        return build_width_ > kInline ? spill_cells_[static_cast<size_t>(at)] : inline_cells_[at];
    }
    size_t width() const override { return agg_.build_source.size(); }

  private:
    static constexpr size_t kInline = 8;
    const JoinAggregation& agg_;
    size_t probe_width_;
    size_t build_width_;
    std::span<const Value> probe_;
    Value inline_values_[kInline];
    const Value* inline_cells_[kInline] = {};
    std::vector<Value> spill_values_;
    std::vector<const Value*> spill_cells_;
};

// The first build row whose key equals the probe row's (-1: none). A NULL or NaN key part
// matches nothing; a dense partition is addressed by the integer the first key stands for.
SqlResult<int32_t> find_join_chain(const KeyPartitions& partition, const std::vector<PlanExpr>& probe_keys,
                                   const InputColumns& probe_scope, std::span<const Value> probe_row,
                                   std::span<const Value> params);

// The first build row matching a probe row (-1: none): a bare INT probe key addresses a dense
// partition directly, anything else goes through find_join_chain.
SqlResult<int32_t> join_chain_head(const JoinAggregation& agg, std::span<const Value> probe_row);

// The visitor of the probe scan: filters the probe row and folds every matching pair. Never
// stops the scan; the first evaluation error is returned.
SqlResult<bool> probe_and_aggregate_row(JoinAggregation& agg, std::span<const Value> probe_row);

}  // namespace sql::executor
