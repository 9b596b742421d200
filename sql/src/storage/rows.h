// Rows and row cursors: widening short rows with column defaults, selecting live slots, the
// cursor interface over a table store (MemoryRows and MergedRows come from TableStore::row_iter;
// PaddedRows and RemappedRows wrap them) and the borrowed cell views of grouping scans.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/src/value/error.h"
#include "sql/src/value/types.h"

namespace sql {

namespace rows {
// `row` itself when it has at least as many values as there are defaults, else a copy widened
// with the trailing defaults in `scratch`.
const Row& pad_with_defaults(const Row& row, const Row& defaults, Row& scratch);
Row padded_copy(const Row& row, const Row& defaults);
// For each position: the row's value there, else the default there.
Row project_cells(std::span<const size_t> positions, const Row& row, const Row& defaults);
}  // namespace rows

// One item of a cursor: a row borrowed from the store (valid while the database mutex is held)
// or owned by the item.
struct RowItem {
    uint64_t id = 0;
    const Row* borrowed = nullptr;
    Row owned;
    const Row& row() const { return borrowed ? *borrowed : owned; }
};

class RowCursor {
  public:
    virtual ~RowCursor() = default;
    // True with an item, false at the end; a storage corruption is returned as the error.
    virtual SqlResult<bool> next(RowItem& out) = 0;
    virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
    // Calls next n times; the number of steps missing when the cursor ended early.
    SqlResult<size_t> advance_by(size_t n);
    SqlResult<bool> nth(size_t n, RowItem& out);
};

class PaddedRows : public RowCursor {
  public:
    PaddedRows(std::unique_ptr<RowCursor> inner, const Row& defaults) : inner_(std::move(inner)), defaults_(defaults) {}
    SqlResult<bool> next(RowItem& out) override;
    std::pair<size_t, std::optional<size_t>> size_hint() const override { return inner_->size_hint(); }

  private:
    std::unique_ptr<RowCursor> inner_;
    const Row& defaults_;
};

class RemappedRows : public RowCursor {
  public:
    RemappedRows(std::unique_ptr<RowCursor> inner, const Row& defaults, const std::vector<size_t>& live)
        : inner_(std::move(inner)), defaults_(defaults), live_(live) {}
    SqlResult<bool> next(RowItem& out) override;
    std::pair<size_t, std::optional<size_t>> size_hint() const override { return inner_->size_hint(); }

  private:
    std::unique_ptr<RowCursor> inner_;
    const Row& defaults_;
    const std::vector<size_t>& live_;
};

// A column value without ownership, for the grouping step of a scan (no DECIMAL kind).
struct CellRef {
    enum class Kind : uint8_t { Null, Int, Double, Bool, Timestamp, Text, Blob };
    Kind kind = Kind::Null;
    int64_t i = 0;
    double d = 0;
    bool b = false;
    std::string_view bytes;
    static CellRef of(const Value& v);
};

}  // namespace sql
