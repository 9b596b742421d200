// Equality lookups of committed rows through the primary key or a named secondary index, for
// point reads that need not visit the other rows of a table. A lookup either answers (every row
// holding the keys is handed to the visitor, possibly none) or reports that no key column is
// indexed, and the caller falls back to a scan. Also the row cursor of a store's live slots.
#include <algorithm>
#include <cmath>

#include "sql/src/storage/committed_tables.h"
#include "sql/src/storage/rows.h"

namespace sql {

namespace {

using K = Value::Kind;

// What a probe value means for one column: its form in the column's own kind, a value no cell of
// the column can equal (the lookup answers with no rows), or a value only the evaluator can
// judge (a comparison that fails, NaN): then no key answers and the caller scans.
struct Probe {
    enum class Kind : uint8_t { Use, NoMatch, Decline };
    Kind kind = Kind::Decline;
    Value value;
};

std::optional<int64_t> exact_integer(const Value& v) {
    switch (v.kind()) {
        case K::Int:
        case K::Timestamp: return v.as_int();
        case K::Double: {
            const double d = v.as_double();
            if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
            return static_cast<int64_t>(d);
        }
        case K::Decimal: {
            const Decimal& dec = v.as_decimal();
            __int128 m = dec.mantissa;
            for (uint32_t s = 0; s < dec.scale; ++s) {
                if (m % 10 != 0) return std::nullopt;
                m /= 10;
            }
            if (m < INT64_MIN || m > INT64_MAX) return std::nullopt;
            return static_cast<int64_t>(m);
        }
        default: return std::nullopt;
    }
}

bool numeric(const Value& v) {
    return v.kind() == K::Int || v.kind() == K::Timestamp || v.kind() == K::Double || v.kind() == K::Decimal;
}

Probe probe_for(const Column& c, const Value& v) {
    if (v.is_null()) return {Probe::Kind::NoMatch, {}};
    if (v.kind() == K::Double && std::isnan(v.as_double())) return {};
    switch (c.type) {
        case SqlType::Int:
        case SqlType::Timestamp: {
            if (!numeric(v)) return {};
            // From 2^53 on a DOUBLE equals several integers: only a scan finds them all.
            if (v.kind() == K::Double && std::fabs(v.as_double()) >= 9007199254740992.0) return {};
            auto i = exact_integer(v);
            if (!i) return {Probe::Kind::NoMatch, {}};
            return {Probe::Kind::Use, c.type == SqlType::Int ? Value::integer(*i) : Value::timestamp(*i)};
        }
        case SqlType::Double:
        case SqlType::Decimal:
            if (!numeric(v)) return {};
            return {Probe::Kind::Use, v};
        case SqlType::Text:
            if (v.kind() != K::Text) return {};
            return {Probe::Kind::Use, v};
        case SqlType::Bool:
            if (v.kind() != K::Bool) return {};
            return {Probe::Kind::Use, v};
        default: return {};
    }
}

// The value of the first equality key naming the column (exact bytes), if any.
const Value* key_for(const EqualityKeys& keys, const std::string& name) {
    for (const auto& [k, v] : keys)
        if (k == name) return &v;
    return nullptr;
}

// Probe values for `positions`, in order; nothing when a position has no key or a key only the
// evaluator can judge; `no_match` set when some key can equal no cell.
std::optional<std::vector<Value>> probe_key(const TableStore& store, std::span<const size_t> positions,
                                            const EqualityKeys& keys, bool& no_match) {
    std::vector<Value> out;
    for (size_t p : positions) {
        if (p >= store.definition.columns.size()) return std::nullopt;
        const Column& col = store.definition.columns[p];
        if (col.dropped) return std::nullopt;
        const Value* v = key_for(keys, col.name);
        if (v == nullptr) return std::nullopt;
        Probe probe = probe_for(col, *v);
        if (probe.kind == Probe::Kind::Decline) return std::nullopt;
        if (probe.kind == Probe::Kind::NoMatch) no_match = true;
        out.push_back(std::move(probe.value));
    }
    return out;
}

IndexKey make_key(std::vector<Value> parts) {
    return parts.size() == 1 ? IndexKey(std::move(parts[0])) : IndexKey(std::move(parts));
}

}  // namespace

std::vector<bool> projection_mask(const TableStore& store, const std::vector<size_t>& projection,
                                  std::span<const size_t> index_positions) {
    size_t len = store.definition.columns.size();
    for (size_t p : projection) len = std::max(len, p + 1);
    for (size_t p : index_positions) len = std::max(len, p + 1);
    std::vector<bool> mask(len, false);
    for (size_t p : projection) mask[p] = true;
    for (size_t p : index_positions) mask[p] = true;
    return mask;
}

SqlResult<void> visit_candidate_rows(TableStore& store, const std::vector<uint64_t>& ids,
                                     const std::vector<size_t>* projection, std::span<const size_t> index_positions,
                                     const std::function<bool(const Row&)>& holds, const RowVisitor& visit) {
    std::optional<std::vector<bool>> mask;
    if (projection) mask = projection_mask(store, *projection, index_positions);
    ReadTally tally(store.rows_read);
    if (mask) {
        auto handled = store.visit_rows_by_ids(ids, *mask, [&](uint64_t id, const Row& stored) -> SqlResult<ScanStep> {
            if (!holds(stored)) return ScanStep::Continue;
            return visit(id, stored);
        });
        if (handled) {
            if (!*handled) return std::unexpected(handled->error());
            return {};
        }
    }
    Row scratch;
    // The ids ascend: the overlay is walked along them.
    Overlay::const_iterator walk = store.overlay.begin();
    for (uint64_t id : ids) {
        auto row = store.stored_row_view(id, mask ? &*mask : nullptr, scratch, &walk);
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;
        ++tally;
        if (!holds(**row)) continue;
        SqlResult<ScanStep> step = ScanStep::Continue;
        if (store.remap) {
            step = visit(id, rows::project_cells(store.live_positions, **row, store.defaults));
        } else {
            step = visit(id, **row);
        }
        if (!step) return std::unexpected(step.error());
        if (*step == ScanStep::Stop) break;
    }
    return {};
}

SqlResult<bool> visit_rows_by_key_locked(TableStore& store, const EqualityKeys& keys,
                                         const std::vector<size_t>* projection, const RowVisitor& visit) {
    if (keys.empty()) return false;
    // The primary key, when every key column is given: at most one row.
    if (!store.primary_key_positions.empty()) {
        bool no_match = false;
        if (auto parts = probe_key(store, store.primary_key_positions, keys, no_match)) {
            if (no_match) return true;
            // Only the asked columns (and the key's) are decoded from the snapshot, and a row held
            // in memory is visited where it lies; the row read to check its key is the one visited.
            std::optional<std::vector<bool>> mask;
            if (projection && !store.remap) mask = projection_mask(store, *projection, store.primary_key_positions);
            Row scratch;
            auto found = store.find_row_by_primary_key(make_key(std::move(*parts)), mask ? &*mask : nullptr, scratch);
            if (!found) return std::unexpected(found.error());
            if (!*found) return true;
            const auto [id, row] = **found;
            store.rows_read.add(1);
            auto step = store.remap ? visit(id, rows::project_cells(store.live_positions, *row, store.defaults))
                                    : visit(id, *row);
            if (!step) return std::unexpected(step.error());
            return true;
        }
    }
    // The named index with the most columns, all of them keyed; the smaller name on a tie.
    SecondaryIndex* chosen = nullptr;
    std::string chosen_name;
    std::vector<Value> parts;
    bool no_match = false;
    for (auto& [name, idx] : store.secondary) {
        if (idx.positions.empty() || (chosen && idx.positions.size() <= chosen->positions.size())) continue;
        bool nm = false;
        auto p = probe_key(store, idx.positions, keys, nm);
        if (!p) continue;
        chosen = &idx;
        chosen_name = name;
        parts = std::move(*p);
        no_match = nm;
    }
    if (!chosen) return false;
    if (no_match) return true;
    if (auto b = store.ensure_index_built(chosen_name); !b) return std::unexpected(b.error());
    const SecondaryIndex& idx = *chosen;
    IndexKey key = make_key(parts);
    std::vector<uint64_t> ids;
    if (idx.file) {
        auto more = idx.file->lookup(key.values());
        if (!more) return std::unexpected(more.error());
        ids = std::move(*more);
    }
    if (auto k = idx.keys.find(key); k != idx.keys.end())
        for (uint64_t id : k->second.ids()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // A file entry may name a row that is gone or now holds another key: re-check each row.
    auto holds_key = [&](const Row& stored) { return IndexKey::from_row(idx.positions, stored).equals(key); };
    if (auto r = visit_candidate_rows(store, ids, projection, idx.positions, holds_key, visit); !r)
        return std::unexpected(r.error());
    return true;
}

SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> lookup_rows(TableStore& store,
                                                                            const EqualityKeys& keys) {
    using Answer = std::optional<std::vector<std::pair<uint64_t, Row>>>;
    std::vector<std::pair<uint64_t, Row>> out;
    auto answered = visit_rows_by_key_locked(store, keys, nullptr, [&](uint64_t id, const Row& row) -> SqlResult<ScanStep> {
        out.emplace_back(id, row);
        return ScanStep::Continue;
    });
    if (!answered) return std::unexpected(answered.error());
    if (!*answered) return Answer();
    return Answer(std::move(out));
}

namespace storage {
std::unique_ptr<RowCursor> open_row_cursor(const TableStore& store) {
    if (store.remap) return std::make_unique<RemappedRows>(store.row_iter(), store.defaults, store.live_positions);
    return std::make_unique<PaddedRows>(store.row_iter(), store.defaults);
}
}  // namespace storage

}  // namespace sql
