/*
 * Folds rows, one at a time, into the groups of a ScanAggregation that carries all the state
 * between rows. A row arrives either as values or as stored cells; both entries end in
 * accumulate_group_row, which filters it, finds or creates its group and updates that group's
 * states. Groups are looked up either by hashing key columns in place or by evaluating the key
 * expressions, depending on whether key_columns is set. Both indexes hold positions in the groups
 * vector, so groups may be appended but not moved or removed. Without GROUP BY, group 0 has to be
 * added before the first row that passes the filter.
 */
#include "sql/src/exec/agg/scan_aggregate.h"

#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/agg/grouping.h"

namespace sql::executor {

namespace {

using K = Value::Kind;

// The tag is chosen case by case, but every payload field is copied whatever the kind, so a reader
// must pick the field by the tag.
BorrowedKey borrowed(const CellRef& c) {
    BorrowedKey b;
    switch (c.kind) {
        case CellRef::Kind::Null: b.tag = BorrowedKey::Tag::Null; break;
        case CellRef::Kind::Int: b.tag = BorrowedKey::Tag::Int; break;
        case CellRef::Kind::Double: b.tag = BorrowedKey::Tag::Double; break;
        case CellRef::Kind::Bool: b.tag = BorrowedKey::Tag::Bool; break;
        case CellRef::Kind::Timestamp: b.tag = BorrowedKey::Tag::Timestamp; break;
        case CellRef::Kind::Text: b.tag = BorrowedKey::Tag::Text; break;
        case CellRef::Kind::Blob: b.tag = BorrowedKey::Tag::Blob; break;
    }
    b.i = c.i;
    b.d = c.d;
    b.b = c.b;
    b.bytes = c.bytes;
    return b;
}

// NULL, FALSE and values of any other kind all drop the row without raising an error.
bool scan_passes(const Value& v) { return v.kind() == K::Bool && v.as_bool(); }

// WHERE of the step: the compiled comparisons when present, else the expression.
SqlResult<bool> row_passes(const ScanAggregation& agg, std::span<const Value> row) {
    if (agg.compiled_filter) return CompiledFilter::eval_comparisons(*agg.compiled_filter, row);
    if (!agg.where) return true;
    auto v = eval_expr(*agg.where, agg.scope, row, agg.params);
    if (!v) return std::unexpected(v.error());
    return scan_passes(*v);
}

// Searches linearly while there are few groups, then through hash_index; the key is compared in
// full either way, so a hash match alone never joins two rows.
SqlResult<uint32_t> hashed_group(ScanAggregation& agg, const KeyColumns& keys) {
    const std::vector<size_t>& cols = *agg.key_columns;
    auto matches = [&](const ScanGroup& g) {
        // k walks the table positions and the stored key together, so a group's key must be in the
        // order of key_columns.
        for (size_t k = 0; k < cols.size(); ++k)
            if (!keys.key_equals(cols[k], g.key[k])) return false;
        return true;
    };
    uint64_t row_hash = 0;
    // With 32 groups the search is still linear; a new key then makes the 33rd, and the next row
    // builds the index over all 33.
    if (!agg.hash_index_built && agg.groups.size() <= kLinearGroupSearch) {
        for (size_t g = 0; g < agg.groups.size(); ++g)
            if (matches(agg.groups[g])) return static_cast<uint32_t>(g);
    } else {
        if (!agg.hash_index_built) {
            // These hashes come from owned values while later lookups hash the row through
            // KeyColumns. Both must give the same number for equal keys, or an existing group
            // would be missed and created twice.
            for (size_t g = 0; g < agg.groups.size(); ++g)
                agg.hash_index[group_hash_of(agg.groups[g].key)].push_back(static_cast<uint32_t>(g));
            agg.hash_index_built = true;
        }
        uint64_t state = 0;
        for (size_t c : cols) keys.hash_key(c, state);
        row_hash = finish_key_hash(state);
        if (auto it = agg.hash_index.find(row_hash); it != agg.hash_index.end()) {
            for (uint32_t g : it->second)
                if (matches(agg.groups[g])) return g;
        }
    }
    // The key is cloned only after a miss, so a row of a known group builds no key vector.
    std::vector<Value> key;
    key.reserve(cols.size());
    for (size_t c : cols) key.push_back(keys.clone_key(c));
    const uint32_t g = agg.add_group(std::move(key));
    // If the index is built here, the branch that computed row_hash has run in this same call, so
    // the initial 0 is never inserted by mistake.
    if (agg.hash_index_built) agg.hash_index[row_hash].push_back(g);
    return g;
}

// Builds the key in scratch_key, reused from row to row; find_or_add_group copies it when the
// group is new, so clearing it for the next row harms no stored key.
SqlResult<uint32_t> evaluated_group(ScanAggregation& agg, std::span<const Value> row) {
    agg.scratch_key.clear();
    for (const PlanExpr& e : agg.group_by) {
        if (const auto* c = e.as<PlanExpr::Col>(); c && c->pos < row.size()) {
            agg.scratch_key.push_back(row[c->pos]);
            continue;
        }
        auto v = eval_expr(e, agg.scope, row, agg.params);
        if (!v) return std::unexpected(v.error());
        agg.scratch_key.push_back(std::move(*v));
    }
    return find_or_add_group(agg.evaluated_keys, agg.groups, agg.items, agg.scratch_key);
}

}  // namespace

// ---- states ----

std::vector<AggState> initial_group_states(std::span<const AggItem> items) {
    std::vector<AggState> out(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const AggItem& it = items[i];
        AggState& s = out[i];
        if (it.kind == AggItem::Kind::KeyRef) continue;  // CountStar, never updated
        switch (it.func) {
            case parser::AggFunc::Count: s.kind = it.arg ? AggState::Count : AggState::CountStar; break;
            case parser::AggFunc::Sum: s.kind = AggState::Sum; break;
            case parser::AggFunc::Avg: s.kind = AggState::Avg; break;
            case parser::AggFunc::Min: s.kind = AggState::Min; break;
            case parser::AggFunc::Max: s.kind = AggState::Max; break;
            case parser::AggFunc::Mode: std::abort();  // the plans decline MODE before building items
        }
    }
    return out;
}

// Takes the states by value because they are used up here; a key reference whose index lies beyond
// the key yields NULL.
std::vector<Value> finish_group_states(std::vector<AggState> states, std::span<const AggItem> items,
                                       std::span<const Value> key) {
    std::vector<Value> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == AggItem::Kind::KeyRef) {
            out.push_back(items[i].key_index < key.size() ? key[items[i].key_index] : Value());
            continue;
        }
        AggState& s = states[i];
        // The best value is moved out instead of copied; a MIN or MAX that has none falls through
        // to result().
        if ((s.kind == AggState::Min || s.kind == AggState::Max) && s.best) out.push_back(std::move(*s.best));
        else out.push_back(s.result());
    }
    return out;
}

// ---- key columns ----

// A position beyond a short row reads NULL, as it does in evaluation.
const Value& ValueKeyColumns::at(size_t pos) const {
    static const Value kNull;
    return pos < row_.size() ? row_[pos] : kNull;
}

bool ValueKeyColumns::key_equals(size_t pos, const Value& key) const { return at(pos).same_as(key); }

void ValueKeyColumns::hash_key(size_t pos, uint64_t& state) const { hash_group_key(at(pos), state); }

Value ValueKeyColumns::clone_key(size_t pos) const { return at(pos); }

// Compares without building a Value, except for DOUBLE, which is left to same_as. Kinds must agree
// first: an INT cell 5 does not match a TIMESTAMP key 5. A position past the cells matches only
// NULL, in step with clone_key.
bool CellKeyColumns::key_equals(size_t pos, const Value& key) const {
    if (pos >= cells_.size()) return key.is_null();
    const CellRef& c = cells_[pos];
    switch (c.kind) {
        case CellRef::Kind::Null: return key.is_null();
        case CellRef::Kind::Int: return key.kind() == K::Int && key.as_int() == c.i;
        case CellRef::Kind::Timestamp: return key.kind() == K::Timestamp && key.as_int() == c.i;
        case CellRef::Kind::Bool: return key.kind() == K::Bool && key.as_bool() == c.b;
        case CellRef::Kind::Text: return key.kind() == K::Text && key.as_text() == c.bytes;
        case CellRef::Kind::Blob: return key.kind() == K::Bytes && key.as_bytes() == c.bytes;
        case CellRef::Kind::Double: return cell_value(c).same_as(key);
    }
    return false;
}

// A position past the cells hashes a default BorrowedKey, which has to hash as the NULL that
// clone_key stores for it.
void CellKeyColumns::hash_key(size_t pos, uint64_t& state) const {
    const BorrowedKey b = pos < cells_.size() ? borrowed(cells_[pos]) : BorrowedKey{};
    BorrowedKeyColumn(std::span<const BorrowedKey>(&b, 1)).key_hash(0, state);
}

Value CellKeyColumns::clone_key(size_t pos) const { return pos < cells_.size() ? cell_value(cells_[pos]) : Value(); }

// TEXT and BLOB bytes are copied into a new string, so the result does not depend on the cell's
// memory.
Value cell_value(const CellRef& c) {
    switch (c.kind) {
        case CellRef::Kind::Null: return Value();
        case CellRef::Kind::Int: return Value::integer(c.i);
        case CellRef::Kind::Double: return Value::real(c.d);
        case CellRef::Kind::Bool: return Value::boolean(c.b);
        case CellRef::Kind::Timestamp: return Value::timestamp(c.i);
        case CellRef::Kind::Text: return Value::text(std::string(c.bytes));
        case CellRef::Kind::Blob: return Value::bytes(std::string(c.bytes));
    }
    return Value();
}

// ---- the group table ----

std::optional<uint32_t> EvaluatedKeyIndex::find(std::span<const ScanGroup> groups, std::span<const Value> key,
                                                 uint64_t hash) const {
    auto it = map_.find(hash);
    if (it == map_.end()) return std::nullopt;
    for (uint32_t g : it->second) {
        const std::vector<Value>& k = groups[g].key;
        // Keys of another length are skipped before the loop, which indexes both by the same i.
        if (k.size() != key.size()) continue;
        bool equal = true;
        for (size_t i = 0; i < k.size() && equal; ++i) equal = k[i].cmp(key[i]) == 0;
        if (equal) return g;
    }
    return std::nullopt;
}

// The index stores only hashes and group numbers, so it must always be used with the same groups
// vector it was filled from.
uint32_t find_or_add_group(EvaluatedKeyIndex& index, std::vector<ScanGroup>& groups, std::span<const AggItem> items,
                           std::span<const Value> key) {
    const uint64_t h = group_hash_of(key);
    if (auto g = index.find(groups, key, h)) return *g;
    groups.push_back(ScanGroup{std::vector<Value>(key.begin(), key.end()), initial_group_states(items)});
    const auto g = static_cast<uint32_t>(groups.size() - 1);
    index.insert(h, g);
    return g;
}

// Affects only bucket placement; the map still compares the unmixed hash.
size_t GroupHashSpread::operator()(uint64_t h) const { return static_cast<size_t>(finish_key_hash(mix_key_word(0, h))); }

// Neither index nor the memory tally is updated here; that is left to the caller.
uint32_t ScanAggregation::add_group(std::vector<Value> key) {
    groups.push_back(ScanGroup{std::move(key), initial_group_states(items)});
    return static_cast<uint32_t>(groups.size() - 1);
}

uint64_t group_bytes(const ScanGroup& g) {
    return sizeof(ScanGroup) + MemoryTally::value_bytes(g.key) + g.states.size() * sizeof(AggState);
}

// The state runs through the values in order, so the same values in another order are hashed as a
// different sequence.
uint64_t group_hash_of(std::span<const Value> key) {
    uint64_t state = 0;
    for (const Value& v : key) hash_group_key(v, state);
    return finish_key_hash(state);
}

// ---- the per-row step ----

SqlResult<void> accumulate_group_row(ScanAggregation& agg, std::span<const Value> row, const KeyColumns& keys) {
    // Filtering comes first, so a rejected row creates no group.
    auto pass = row_passes(agg, row);
    if (!pass) return std::unexpected(pass.error());
    if (!*pass) return {};
    uint32_t g = 0;
    if (!agg.group_by.empty()) {
        const size_t groups_before = agg.groups.size();
        auto found = agg.key_columns ? hashed_group(agg, keys) : evaluated_group(agg, row);
        if (!found) return std::unexpected(found.error());
        g = *found;
        // A grown vector means this row made a group, and it is the last one; each group is thus
        // charged once, at creation. If the charge fails, the group stays in the table with its
        // initial states.
        if (agg.groups.size() != groups_before)
            if (auto m = agg.held.add(group_bytes(agg.groups.back())); !m) return m;
    }
    // The reference stays valid because no group is added during the loop. An error at a later
    // item leaves the earlier items already updated, so a failed row is not undone.
    std::vector<AggState>& states = agg.groups[g].states;
    static const Value kNull;
    for (size_t i = 0; i < agg.items.size(); ++i) {
        const AggItem& it = agg.items[i];
        if (it.kind == AggItem::Kind::KeyRef) continue;
        // COUNT(*) has no argument, so a NULL placeholder is passed and the row itself is what
        // counts.
        if (!it.arg) {
            if (auto r = accumulate_stream_aggregate(states[i], kNull); !r) return r;
            continue;
        }
        // A bare column is folded straight from the row, without evaluation or a temporary value.
        if (const auto* c = it.arg->as<PlanExpr::Col>(); c && c->pos < row.size()) {
            if (auto r = accumulate_stream_aggregate(states[i], row[c->pos]); !r) return r;
            continue;
        }
        auto v = eval_expr(*it.arg, agg.scope, row, agg.params);
        if (!v) return std::unexpected(v.error());
        if (auto r = accumulate_stream_aggregate(states[i], *v); !r) return r;
    }
    return {};
}

SqlResult<bool> accumulate_value_row(ScanAggregation& agg, std::span<const Value> row) {
    if (auto r = accumulate_group_row(agg, row, ValueKeyColumns(row)); !r) return std::unexpected(r.error());
    return true;
}

// Positions outside needed_ stay NULL in the buffer, so needed_ must cover every column the filter
// and the arguments read, and those of the keys in evaluated mode. Hashed keys are read from the
// cells instead.
SqlResult<bool> StoredRowAccumulator::operator()(std::span<const CellRef> cells) {
    for (size_t p : needed_) {
        if (p >= cells.size() || p >= buffer_.size()) continue;
        buffer_[p] = cell_value(cells[p]);
    }
    if (auto r = accumulate_group_row(agg_, buffer_, CellKeyColumns(cells)); !r) return std::unexpected(r.error());
    return true;
}

}  // namespace sql::executor
