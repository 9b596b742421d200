// The rows a LIMIT can use, kept while the last join of a SELECT streams: without ORDER BY the
// first OFFSET + LIMIT joined rows WHERE holds for, after which the join stops; with ORDER BY the
// first k of their stable order, held as at most k row-position tuples whatever the join's size
// (from kParallelRows rows in one batch, pieces are evaluated on the data-parallel pool, each
// keeping its own first k, merged in order).
// The runner then filters, projects and sorts these rows alone, which gives the rows it would
// give over the whole join. Called by the SELECT runner through JoinedRowSink.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sql/src/exec/join/join.h"
#include "sql/src/exec/query/correlated.h"
#include "sql/src/exec/scan/topk.h"

namespace sql::executor {

// The statement's expressions bound over the joined scope.
struct JoinLimitPlan {
    std::optional<PlanExpr> where;
    std::vector<PlanExpr> keys;  // ORDER BY
    std::vector<bool> ascending;
    // Select items that are no bare column: evaluated for every row that passes WHERE, as the
    // projection of every row would, so an item that fails on some row fails the statement.
    std::vector<PlanExpr> checked;
};

// Binds the plan once the scope is known; an error or nothing leaves every row to the runner
// (nothing kept and the join ended on an error, which the runner's own binding gives again; every
// row kept when nothing).
using PrepareJoinLimit = std::function<SqlResult<std::optional<JoinLimitPlan>>(const InputColumns& cols)>;

class JoinLimitSink : public JoinedRowSink {
  public:
    // `ordered`: the statement has ORDER BY.
    JoinLimitSink(RunSubquery runner, std::span<const Value> params, size_t k, bool ordered, PrepareJoinLimit prepare)
        : runner_(std::move(runner)), params_(params), k_(k), ordered_(ordered), prepare_(std::move(prepare)) {}

    SqlResult<bool> take(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> rows) override;
    std::vector<uint32_t> kept() override;
    // Without ORDER BY the first OFFSET + LIMIT rows are kept, or the plan failed to bind (the
    // runner reports why).
    bool filled() const override { return failed_ || full_; }
    std::optional<size_t> first_rows() const override {
        return ordered_ ? std::nullopt : std::optional<size_t>(k_);
    }
    std::unique_ptr<JoinedRowSink> restarted() const override {
        return std::make_unique<JoinLimitSink>(runner_, params_, k_, ordered_, prepare_);
    }
    // Under ORDER BY whose leading keys are columns of the sources before the last: drops the left
    // tuples whose leading keys already sort after the k-th kept row (none of their rows could be
    // kept). Not while select items are evaluated for their errors.
    void prune_left(const JoinedRowSet& set, std::vector<uint32_t>& left, size_t width) override;

  private:
    SqlResult<Value> value_of(const PlanExpr& e, bool correlated, const JoinedRowSet& set, const InputColumns& cols,
                              std::span<const uint32_t> tuple) const;
    // Whether the tuple passes WHERE and its checked items evaluate; its ORDER BY keys in `keys`.
    SqlResult<bool> evaluate(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> tuple,
                             Row& keys) const;
    // Offers the tuples of `rows` (the first numbered `first`) to `top`; the first error in order.
    SqlResult<void> offer_all(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> rows,
                              uint64_t first, OrderedTopRows& top) const;

    RunSubquery runner_;
    std::span<const Value> params_;
    size_t k_;
    bool ordered_;
    PrepareJoinLimit prepare_;
    bool prepared_ = false;
    bool all_rows_ = false;  // the plan declined: every row is kept
    bool failed_ = false;
    bool full_ = false;  // without ORDER BY: OFFSET + LIMIT rows kept
    std::optional<JoinLimitPlan> plan_;
    bool where_correlated_ = false;
    bool any_correlated_ = false;  // subqueries per row or volatile calls: no parallel offers
    size_t left_keys_ = 0;  // leading ORDER BY keys that read a source before the last
    size_t width_ = 0;
    uint64_t ordinal_ = 0;  // joined rows seen so far
    std::vector<uint32_t> rows_;        // without ORDER BY, or when every row is kept
    std::optional<OrderedTopRows> top_;  // with ORDER BY: values hold the ordinal, then the tuple
    MemoryTally held_;                   // what `rows_` holds
};

}  // namespace sql::executor
