// Row widening, projection and the wrapping cursors.
#include "sql/src/storage/rows.h"

namespace sql {

namespace rows {

// The result refers to either row or scratch, so both must outlive its use; scratch is written
// only when row is short.
const Row& pad_with_defaults(const Row& row, const Row& defaults, Row& scratch) {
    if (row.size() >= defaults.size()) return row;
    scratch = padded_copy(row, defaults);
    return scratch;
}

Row padded_copy(const Row& row, const Row& defaults) {
    Row out;
    out.reserve(std::max(row.size(), defaults.size()));
    out = row;
    // A row of 2 cells with 4 defaults gains defaults[2] and defaults[3]; a longer row keeps its
    // extra cells.
    for (size_t i = row.size(); i < defaults.size(); ++i) out.push_back(defaults[i]);
    return out;
}

Row project_cells(std::span<const size_t> positions, const Row& row, const Row& defaults) {
    Row out;
    out.reserve(positions.size());
    // Output follows the order of positions, repeats included: {2, 0} over a 1-cell row with 3
    // defaults gives defaults[2], then row[0].
    for (size_t p : positions) {
        if (p < row.size()) {
            out.push_back(row[p]);
        } else if (p < defaults.size()) {
            out.push_back(defaults[p]);
        } else {
            // Definition and rows disagree; no valid record sequence gets here.
            out.emplace_back();
        }
    }
    return out;
}

}  // namespace rows

SqlResult<size_t> RowCursor::advance_by(size_t n) {
    RowItem item;
    for (size_t i = 0; i < n; ++i) {
        auto r = next(item);
        if (!r) return std::unexpected(r.error());
        // With n = 5 and three items left, the fourth call finds the end at i = 3 and 2 is
        // returned.
        if (!*r) return n - i;
    }
    return 0;
}

SqlResult<bool> RowCursor::nth(size_t n, RowItem& out) {
    auto missing = advance_by(n);
    if (!missing) return std::unexpected(missing.error());
    // n counts from zero, so nth(0) is a plain next; an early end returns here without calling
    // next again.
    if (*missing > 0) return false;
    return next(out);
}

SqlResult<bool> PaddedRows::next(RowItem& out) {
    auto r = inner_->next(out);
    if (!r || !*r) return r;
    if (out.row().size() < defaults_.size()) {
        // Built apart from out because out.row() may be out.owned itself; borrowed is then
        // cleared, as row() prefers it over owned.
        Row widened = rows::padded_copy(out.row(), defaults_);
        out.borrowed = nullptr;
        out.owned = std::move(widened);
    }
    return true;
}

SqlResult<bool> RemappedRows::next(RowItem& out) {
    auto r = inner_->next(out);
    if (!r || !*r) return r;
    Row projected = rows::project_cells(live_, out.row(), defaults_);
    out.borrowed = nullptr;
    out.owned = std::move(projected);
    return true;
}

CellRef CellRef::of(const Value& v) {
    CellRef c;
    switch (v.kind()) {
        case Value::Kind::Null: break;
        case Value::Kind::Int: c.kind = Kind::Int; c.i = v.as_int(); break;
        case Value::Kind::Timestamp: c.kind = Kind::Timestamp; c.i = v.as_int(); break;
        case Value::Kind::Double: c.kind = Kind::Double; c.d = v.as_double(); break;
        case Value::Kind::Bool: c.kind = Kind::Bool; c.b = v.as_bool(); break;
        case Value::Kind::Text: c.kind = Kind::Text; c.bytes = v.as_text(); break;
        case Value::Kind::Bytes: c.kind = Kind::Blob; c.bytes = v.as_bytes(); break;
        // Leaves Kind::Null, so the result alone cannot tell a decimal from a NULL.
        case Value::Kind::Decimal: break;
    }
    return c;
}

}  // namespace sql
