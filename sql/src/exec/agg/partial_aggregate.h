// Partial aggregation for the parallel roads of the fused aggregation plans: every run of
// consecutive rows (a chunk of the parallel table scan) folds into its own group table and
// partial states, and the runs are then merged in run order into the plan's group table. Groups
// therefore come out in the order of their first row, each group keeps the key of that row, and
// every state equals the one a single pass in row order builds: counts add up, MIN and MAX keep
// the earliest of equal values, and an INT SUM keeps a 128-bit total with the lowest and highest
// running total of its run, so the merge tells whether the single pass would have left the
// 64-bit range at some row. A run that meets what partial states cannot reproduce exactly (an
// evaluation error, a SUM or AVG value that is not an INT or TIMESTAMP) gives up, and so does a
// merge that finds such an overflow: the plan then reads the table again in one pass, which
// answers exactly as it always does (the same error, from the same row).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/src/value/decimal.h"
#include "sql/src/exec/agg/scan_aggregate.h"

namespace sql {
class TableAccess;
}

namespace sql::executor {

struct PartialState {
    AggState::Kind kind = AggState::CountStar;
    uint64_t count = 0;   // COUNT(*), COUNT(expr), the values of AVG
    bool summed = false;  // SUM and AVG: a value was added
    i128 total = 0;       // SUM and AVG: the run's total
    i128 low = 0;         // the lowest and highest running total after each added value
    i128 high = 0;
    std::optional<Value> best;  // MIN, MAX
};

// Open-addressed slots from a 64-bit group hash to group indexes; groups with equal hashes take
// several slots and are told apart by the caller's comparison.
class GroupSlots {
  public:
    template <class Same>
    std::optional<uint32_t> find(uint64_t hash, Same&& same) const {
        if (slots_.empty()) return std::nullopt;
        const size_t mask = slots_.size() - 1;
        for (size_t i = spread(hash) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.group == kEmpty) return std::nullopt;
            if (s.hash == hash && same(s.group)) return s.group;
        }
    }
    void insert(uint64_t hash, uint32_t group);

  private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint64_t hash = 0;
        uint32_t group = kEmpty;
    };
    static size_t spread(uint64_t h) { return static_cast<size_t>(h ^ (h >> 29)); }
    void place(uint64_t hash, uint32_t group);
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

struct PartialGroup {
    std::vector<Value> key;
    std::vector<PartialState> states;
};

// The groups of one run. `same_kind` keys are one group when they hold the same variant and
// payload (the plan's hashed mode); otherwise when the SQL value order calls them equal.
class PartialGroupTable {
  public:
    PartialGroupTable(bool same_kind, std::span<const AggItem> items)
        : same_kind_(same_kind), items_(items) {}
    // The group of a key given by reference (hash: group_hash_of the values), added with its key
    // copied when new.
    uint32_t find_or_add(std::span<const Value* const> key, uint64_t hash);
    // The one group of a query without GROUP BY.
    uint32_t add_empty();
    std::vector<PartialGroup> groups;

  private:
    bool same_kind_;
    std::span<const AggItem> items_;
    GroupSlots slots_;
};

uint64_t group_hash_of(std::span<const Value* const> key);

// Folds one value into a partial state as accumulate_stream_aggregate folds it into a state;
// false (give up) for a SUM or AVG value that is not NULL, an INT or a TIMESTAMP.
bool fold_partial(PartialState& s, const Value& v);

// Merges the runs, in run order, into a new group table (starting from group 0 for a query
// without GROUP BY) and puts it in `out`. False when the single pass would have failed (an INT
// SUM overflow): `out` is then left as it was and the caller reads again in one pass.
bool merge_partial_groups(std::vector<ScanGroup>& out, bool grouped, bool same_kind, std::span<const AggItem> items,
                          std::vector<PartialGroupTable>& runs);

// Whether every item's partial state reproduces the single pass: SUM and AVG arguments of static
// type INT or TIMESTAMP (the others are folded in doubles or decimals, whose totals depend on
// the order of addition).
bool items_merge_exactly(std::span<const AggItem> items, const InputColumns& scope);

// Statements run on this thread take no parallel road while this is off (tests compare the
// parallel roads with the single pass).
void set_parallel_reads(bool enabled);
bool parallel_reads_enabled();
// Reads this thread's statements answered on a parallel road, for tests.
uint64_t& parallel_reads_served();

// The single-table plan's parallel road over the whole table: true when it served the read and
// `agg.groups` holds the result; false when the table is not scanned in parallel or a run gave up
// (the groups are then as they were and the caller reads in one pass); or the scan's error.
// `positions`: the live slots the aggregation reads (others may come as NULL).
SqlResult<bool> parallel_scan_aggregation(TableAccess& db, const std::string& table,
                                          const std::vector<size_t>& positions, ScanAggregation& agg);

// The join plan's parallel road over the whole probe table (rows of `probe_width` values), with
// the same answers as parallel_scan_aggregation; `positions` are the probe slots it reads.
struct JoinAggregation;
SqlResult<bool> parallel_join_aggregation(TableAccess& db, const std::string& probe_table, size_t probe_width,
                                          const std::vector<size_t>& positions, JoinAggregation& agg);

}  // namespace sql::executor
