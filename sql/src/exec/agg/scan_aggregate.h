// Grouped aggregation folded into a table read: the group table, its two key indexes (a hash of
// borrowed key cells for plain INT, TEXT, BOOL and TIMESTAMP key columns, an index of evaluated
// keys compared in the SQL value order for everything else), the per-row step that filters a
// row, finds its group and folds it into the group's states, the visitors that feed it from
// value rows and from stored cells, and the creation and finishing of the states. The SELECT runner's fused aggregation
// plans (executor_fused_aggregate.cpp) build one ScanAggregation per statement; the join probe
// (executor_join_aggregate.h) shares the items, groups and states.
//
// Folding uses the accumulators of every other road (accumulate_stream_aggregate), so SUM and
// AVG stay exact and a plan choice never changes a result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "sql/src/exec/agg/aggregate.h"
#include "sql/src/exec/memory.h"
#include "sql/src/storage/rows.h"

namespace sql::executor {

// One select item of a fused plan: an aggregate call (COUNT, SUM, AVG, MIN or MAX, not DISTINCT;
// no argument only for COUNT(*)) or a repeat of the GROUP BY expression at `key_index`.
struct AggItem {
    enum class Kind : uint8_t { Call, KeyRef };
    Kind kind = Kind::Call;
    parser::AggFunc func = parser::AggFunc::Count;
    std::optional<PlanExpr> arg;
    size_t key_index = 0;
};

using AggState = AggregateState;

struct ScanGroup {
    std::vector<Value> key;  // one per GROUP BY expression; empty without GROUP BY
    std::vector<AggState> states;  // one per item
};

// The initial state of every item, in item order (a key reference holds an unused count).
std::vector<AggState> initial_group_states(std::span<const AggItem> items);
// A finished group's output values, one per item: key references copy the group's key value,
// calls give their state's value.
std::vector<Value> finish_group_states(std::vector<AggState> states, std::span<const AggItem> items,
                                       std::span<const Value> key);

// Read access to the key columns of the row being visited, by table column position.
class KeyColumns {
  public:
    virtual ~KeyColumns() = default;
    // Same kind and payload (NULL equals NULL; INT never equals TIMESTAMP, TEXT never BLOB).
    virtual bool key_equals(size_t pos, const Value& key) const = 0;
    // Mixes the column into `state` as hash_group_key mixes the equal Value.
    virtual void hash_key(size_t pos, uint64_t& state) const = 0;
    virtual Value clone_key(size_t pos) const = 0;
};

// Key columns of a row given as values.
class ValueKeyColumns final : public KeyColumns {
  public:
    explicit ValueKeyColumns(std::span<const Value> row) : row_(row) {}
    bool key_equals(size_t pos, const Value& key) const override;
    void hash_key(size_t pos, uint64_t& state) const override;
    Value clone_key(size_t pos) const override;

  private:
    const Value& at(size_t pos) const;
    std::span<const Value> row_;
};

// Key columns read in place from the stored cells of the current row.
class CellKeyColumns final : public KeyColumns {
  public:
    explicit CellKeyColumns(std::span<const CellRef> cells) : cells_(cells) {}
    bool key_equals(size_t pos, const Value& key) const override;
    void hash_key(size_t pos, uint64_t& state) const override;
    Value clone_key(size_t pos) const override;

  private:
    std::span<const CellRef> cells_;
};

// The group hash placed again through one mixing step, for the hash index's buckets.
struct GroupHashSpread {
    size_t operator()(uint64_t h) const;
};

// The groups of evaluated keys: keys are one group when the SQL value order calls them equal at
// every position (INT 1, DOUBLE 1.0 and DECIMAL 1.00 meet), so they are found through their
// group hash (equal values hash alike) and compared with that order.
class EvaluatedKeyIndex {
  public:
    std::optional<uint32_t> find(std::span<const ScanGroup> groups, std::span<const Value> key, uint64_t hash) const;
    void insert(uint64_t hash, uint32_t group) { map_[hash].push_back(group); }

  private:
    std::unordered_map<uint64_t, std::vector<uint32_t>, GroupHashSpread> map_;
};
// Finds the group of an evaluated key in `groups`, appending one with initial states for `items`
// when the key is new.
uint32_t find_or_add_group(EvaluatedKeyIndex& index, std::vector<ScanGroup>& groups, std::span<const AggItem> items,
                           std::span<const Value> key);

// The hash index is built once the group table holds this many groups; below it a row's key is
// compared with every group in creation order.
inline constexpr size_t kLinearGroupSearch = 32;

struct ScanAggregation {
    std::optional<std::vector<PushedPredicate>> compiled_filter;  // replaces `where` when present
    std::optional<PlanExpr> where;
    InputColumns scope;  // the table's full scope
    std::span<const Value> params;
    std::vector<PlanExpr> group_by;
    // Table positions of the GROUP BY columns (hashed mode); none: keys are evaluated (evaluated mode).
    std::optional<std::vector<size_t>> key_columns;
    std::vector<ScanGroup> groups;  // creation order, never reordered
    std::unordered_map<uint64_t, std::vector<uint32_t>, GroupHashSpread> hash_index;
    bool hash_index_built = false;
    std::vector<AggItem> items;
    std::vector<Value> scratch_key;
    EvaluatedKeyIndex evaluated_keys;
    MemoryTally held;  // the groups made so far, against the statement's memory bound

    // Appends a group with initial states (group 0 of a query without GROUP BY).
    uint32_t add_group(std::vector<Value> key);
};

// What one group holds, as the statement's memory bound counts it.
uint64_t group_bytes(const ScanGroup& g);

// The group hash of a key's values (GroupHasher over the values, then the finishing steps).
uint64_t group_hash_of(std::span<const Value> key);

// One row: WHERE (the compiled comparisons, else the expression; only BOOL true passes), the
// row's group (created when new), then every item's state. `row` holds one value per table
// column; `keys` is read only in hashed mode. Evaluation errors are returned unchanged.
SqlResult<void> accumulate_group_row(ScanAggregation& agg, std::span<const Value> row, const KeyColumns& keys);

// The visitor of reads that give rows as values: the row is both the row and the key source.
SqlResult<bool> accumulate_value_row(ScanAggregation& agg, std::span<const Value> row);

// The visitor of the stored-cell scan: decodes only `needed` (sorted table positions) into one
// reused row buffer, then runs the step with the cells as the key source.
class StoredRowAccumulator {
  public:
    StoredRowAccumulator(ScanAggregation& agg, std::vector<size_t> needed, size_t width)
        : agg_(agg), needed_(std::move(needed)), buffer_(width) {}
    SqlResult<bool> operator()(std::span<const CellRef> cells);

  private:
    ScanAggregation& agg_;
    std::vector<size_t> needed_;
    std::vector<Value> buffer_;
};

// An owned value of a stored cell.
Value cell_value(const CellRef& c);

}  // namespace sql::executor
