// The working memory of one statement, bounded by TAVRI_SQL_STATEMENT_MEMORY_MB (MiB, default 256,
// read once). The bound is the statement's as a whole: the statement layer installs one
// StatementMemory per statement on its thread (a parallel loop installs it on its workers), every
// holder made under it charges it, and the sum of what they hold at any moment is what the bound
// limits; a holder gives its charge back when its rows go: with the holder itself, or, for rows
// that leave their function in a result, with that result (charge_rows), or at the statement's
// end for rows put into its plan. A join keeps the index of its joined rows (one row id per source per joined row),
// checked by the join runner as it grows; every other holder that grows with the rows a statement
// reads or answers counts what it holds in a MemoryTally: the row collectors every table read
// fills, derived tables and views, result and sort rows, the group tables of every grouping
// road, window columns and typed window arrays, recursive CTE rows, set operations and the fused
// join's build rows. A holder that would pass the bound stops and fails the statement with
// `statement_memory_error`; what it held is freed with it. Nothing spills to disk. Each count is
// also a poll of the statement's cancel token (poll_cancel), so a road that grows a holder row by
// row stops at a cancel or time-out as its rows are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>

#include <span>

#include "sql/src/value/error.h"
#include "sql/src/value/statement_result.h"
#include "sql/src/value/types.h"

namespace sql::executor {

// The bound in bytes.
uint64_t statement_memory_limit();
// Replaces the setting's bound for the whole process (every thread, the scan workers included);
// 0 puts the setting's back. For tests, which need a small bound beside the default one.
void set_statement_memory_limit(uint64_t bytes);
// How many row ids (uint32) a joined-row index may hold within the bound.
size_t statement_row_id_limit();
// "statement needs more than N MiB of working memory (TAVRI_SQL_STATEMENT_MEMORY_MB)".
SqlError statement_memory_error();

// What the holders of one statement hold together.
struct StatementMemory {
    std::atomic<uint64_t> used{0};
};
// Installs `account` as this thread's statement account for the scope when the thread has none
// (a statement run inside another, as a view's or a procedure's, counts towards the outer one);
// nullptr installs nothing.
class StatementMemoryScope {
  public:
    explicit StatementMemoryScope(std::shared_ptr<StatementMemory> account);
    ~StatementMemoryScope();
    StatementMemoryScope(const StatementMemoryScope&) = delete;
    StatementMemoryScope& operator=(const StatementMemoryScope&) = delete;

  private:
    bool installed_ = false;
};
// Installs the account of the statement a parallel loop runs for on the worker running one of its
// tasks, whatever the worker held before (a worker waiting on one loop may take another
// statement's task), and puts the worker's own back after.
class WorkerMemoryScope {
  public:
    explicit WorkerMemoryScope(std::shared_ptr<StatementMemory> account);
    ~WorkerMemoryScope();
    WorkerMemoryScope(const WorkerMemoryScope&) = delete;
    WorkerMemoryScope& operator=(const WorkerMemoryScope&) = delete;

  private:
    std::shared_ptr<StatementMemory> outer_;
};
// This thread's statement account (null outside a statement), for a parallel loop to install
// on its workers.
std::shared_ptr<StatementMemory> current_statement_memory();
// How many more row ids (uint32) a joined-row index may take now, within what the statement's
// holders leave of the bound.
size_t statement_row_ids_left();

// The bytes one holder of a statement's rows has grown to. Values are counted at their own size
// plus the text they own; the count is an estimate that errs on the low side. A holder charges
// the statement account of the thread it was made on (outside a statement it is held against the
// bound alone) and gives its charge back when it goes; a copy starts with nothing charged, a move
// takes the charge along.
class MemoryTally {
  public:
    MemoryTally();
    ~MemoryTally();
    MemoryTally(const MemoryTally& o);
    MemoryTally& operator=(const MemoryTally& o);
    MemoryTally(MemoryTally&& o) noexcept;
    MemoryTally& operator=(MemoryTally&& o) noexcept;

    // Counts `bytes` more; statement_memory_error() once the total passes the bound, the Canceled
    // error once the thread's cancel token has tripped (seen as poll_cancel sees it).
    SqlResult<void> add(uint64_t bytes);
    SqlResult<void> add_row(std::span<const Value> row);
    uint64_t used() const { return used_; }
    // Takes what `o` holds (rows moved from its holder into this one's), charging nothing twice;
    // `o` is left holding nothing.
    SqlResult<void> absorb(MemoryTally&& o);
    // Gives the charge back and holds nothing (the rows were freed).
    void clear() noexcept;
    // Leaves the charge on the statement's account until the statement ends and holds nothing:
    // for rows put where no holder follows them (into the statement's own plan), which live
    // until then.
    void keep_for_statement() noexcept;

    // What `row` is counted at by add_row.
    static uint64_t row_bytes(std::span<const Value> row);
    // What values are counted at, without a row's own header.
    static uint64_t value_bytes(std::span<const Value> values);

  private:
    void release() noexcept;
    uint64_t used_ = 0;
    uint64_t charged_ = 0;  // what this holder added to account_
    std::shared_ptr<StatementMemory> account_;
};

// Hands `held` to the rows of `out`, which carry the charge from then on (a copy of `out` shares
// it; it is given back when the last copy goes).
void charge_rows(StatementResult& out, MemoryTally held);
// A consumer about to count the rows of `out` in a holder of its own takes their charge off them
// first, so that no row is counted twice.
inline void uncharge_rows(StatementResult& out) { out.charge.reset(); }

}  // namespace sql::executor
