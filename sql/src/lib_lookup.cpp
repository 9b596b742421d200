// Equality lookups of committed rows through the primary key or a secondary index, for point
// reads that need not visit the other rows of a table.
#include <set>

#include "sql/src/lib.h"

namespace sql {

namespace {

// A probe value of the column's own kind: the integer form of a one-INT primary key (and any
// index) then finds exactly the rows the SQL comparison would.
bool probe_kind_matches(const Column& c, const Value& v) {
    using K = Value::Kind;
    switch (c.type) {
        case SqlType::Int: return v.kind() == K::Int;
        case SqlType::Text: return v.kind() == K::Text;
        case SqlType::Bool: return v.kind() == K::Bool;
        case SqlType::Timestamp: return v.kind() == K::Timestamp;
        default: return false;
    }
}

Row live_cells(const TableStore& store, const Row& stored) {
    if (!store.remap) return stored;
    Row out;
    out.reserve(store.live_positions.size());
    for (size_t p : store.live_positions) out.push_back(p < stored.size() ? stored[p] : Value());
    return out;
}

}  // namespace

SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> SqlDatabase::collect_rows(
    const std::string& table, const std::vector<std::pair<std::string, Value>>& keys) {
    std::lock_guard lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    return lookup_rows(it->second, keys);
}

SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> lookup_rows(
    TableStore& store, const std::vector<std::pair<std::string, Value>>& keys) {
    using Answer = std::optional<std::vector<std::pair<uint64_t, Row>>>;
    const Table& def = store.definition;
    auto keyed = [&](size_t pos) -> const Value* {
        for (const auto& [name, v] : keys) {
            auto p = def.live_column(name);
            if (p && *p == pos && !v.is_null() && probe_kind_matches(def.columns[pos], v)) return &v;
        }
        return nullptr;
    };
    std::vector<std::pair<uint64_t, Row>> out;
    // The primary key, when every key column is given.
    if (!store.primary_key_positions.empty()) {
        std::vector<Value> parts;
        for (size_t p : store.primary_key_positions) {
            const Value* v = keyed(p);
            if (v == nullptr) break;
            parts.push_back(*v);
        }
        if (parts.size() == store.primary_key_positions.size()) {
            IndexKey key = parts.size() == 1 ? IndexKey(parts[0]) : IndexKey(std::move(parts));
            auto id = store.find_by_primary_key(key);
            if (!id) return std::unexpected(id.error());
            if (*id) {
                auto row = store.get_row(**id);
                if (!row) return std::unexpected(row.error());
                if (*row) out.emplace_back(**id, live_cells(store, **row));
            }
            return Answer(std::move(out));
        }
    }
    // A secondary index whose every column is given; candidates are confirmed on the row.
    for (auto& [name, idx] : store.secondary) {
        std::vector<Value> parts;
        for (size_t p : idx.positions) {
            const Value* v = keyed(p);
            if (v == nullptr) break;
            parts.push_back(*v);
        }
        if (parts.size() != idx.positions.size() || parts.empty()) continue;
        if (auto b = store.ensure_index_built(name); !b) return std::unexpected(b.error());
        IndexKey key = parts.size() == 1 ? IndexKey(parts[0]) : IndexKey(parts);
        std::set<uint64_t> ids;
        if (auto k = idx.keys.find(key); k != idx.keys.end())
            for (uint64_t id : k->second.ids()) ids.insert(id);
        if (idx.file) {
            auto more = idx.file->lookup(key.values());
            if (!more) return std::unexpected(more.error());
            ids.insert(more->begin(), more->end());
        }
        for (uint64_t id : ids) {
            auto row = store.get_row(id);
            if (!row) return std::unexpected(row.error());
            if (!*row) continue;
            if (IndexKey::from_row(idx.positions, **row).cmp(key) != 0) continue;
            out.emplace_back(id, live_cells(store, **row));
        }
        return Answer(std::move(out));
    }
    return Answer();
}

}  // namespace sql
