#include "sql/src/storage/index_range.h"

#include <algorithm>
#include <span>

#include "sql/src/db/database.h"
#include "sql/src/storage/rows.h"

namespace sql {

bool RangeBound::admits_as_lower(const Value& v) const {
    switch (kind) {
        case Kind::None: return true;
        case Kind::Inclusive: return v.cmp(value) >= 0;
        case Kind::Exclusive: return v.cmp(value) > 0;
    }
    return true;
}

bool RangeBound::admits_as_upper(const Value& v) const {
    switch (kind) {
        case Kind::None: return true;
        case Kind::Inclusive: return v.cmp(value) <= 0;
        case Kind::Exclusive: return v.cmp(value) < 0;
    }
    return true;
}

uint64_t range_candidate_limit(uint64_t row_count) {
    return std::max<uint64_t>(4096, std::min<uint64_t>(row_count / 2, 1000000));
}

SqlResult<bool> SqlDatabase::index_range_rows(const std::string& table, const std::string& column,
                                              const RangeBound& lower, const RangeBound& upper,
                                              const std::vector<size_t>* projection, bool exhaustive,
                                              const RowVisitor& visit) {
    std::shared_lock lock(mu);
    auto st = state.stores.find(table);
    if (st == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    TableStore& store = st->second;

    // The narrowest named index led by the column; the smaller name on a tie. Without one, the
    // PRIMARY KEY when the column leads it: its map and file are ordered by the same key order.
    const IndexDef* chosen = nullptr;
    for (const auto& [name, def] : state.catalog.indexes) {
        if (def.table != table || def.columns.empty() || def.columns.front() != column) continue;
        if (!chosen || def.columns.size() < chosen->columns.size()) chosen = &def;
    }
    const SecondaryIndex* named = nullptr;
    const IndexFile* file = nullptr;
    std::span<const size_t> index_positions;
    if (chosen) {
        auto idx_it = store.secondary.find(chosen->name);
        if (idx_it == store.secondary.end()) return false;
        if (auto r = store.ensure_index_built(chosen->name); !r) return std::unexpected(r.error());
        named = &idx_it->second;
        if (named->file) file = &*named->file;
        index_positions = named->positions;
    } else {
        const auto& pk = store.primary_key_positions;
        if (pk.empty() || pk.front() >= store.definition.columns.size()) return false;
        const Column& lead = store.definition.columns[pk.front()];
        if (lead.dropped || lead.name != column) return false;
        if (store.pk_file) file = &*store.pk_file;
        index_positions = pk;
    }
    if (index_positions.empty()) return false;
    const size_t p = index_positions.front();
    const uint64_t limit = exhaustive ? UINT64_MAX : range_candidate_limit(store.live_rows());

    // Walks keys in order: whether to take the key, skip it or stop.
    enum class Step { Take, Skip, Stop };
    auto test = [&](const Value& k) {
        if (!upper.admits_as_upper(k)) return Step::Stop;
        if (!lower.admits_as_lower(k)) return Step::Skip;
        return Step::Take;
    };

    std::vector<uint64_t> candidates;
    if (file) {
        const IndexFile& f = *file;
        uint64_t lo = 0, hi = f.entry_count();
        if (lower.present()) {
            auto l = f.lower_bound(std::span<const Value>(&lower.value, 1));
            if (!l) return std::unexpected(l.error());
            lo = *l;
        }
        if (upper.present()) {
            auto h = f.lower_bound(std::span<const Value>(&upper.value, 1));
            if (!h) return std::unexpected(h.error());
            hi = *h;
        }
        if (hi > lo && hi - lo > limit) return false;
        for (uint64_t i = lo; i < f.entry_count(); ++i) {
            auto key = f.entry_key(i);
            if (!key) return std::unexpected(key.error());
            if (key->size() == 0) continue;
            Step s = test((*key)[0]);
            if (s == Step::Stop) break;
            if (s == Step::Skip) continue;
            auto ids = f.entry_row_ids(i);
            if (!ids) return std::unexpected(ids.error());
            candidates.insert(candidates.end(), ids->begin(), ids->end());
            if (candidates.size() > limit) return false;
        }
    }
    if (named) {
        auto it = lower.present() ? named->keys.lower_bound(IndexKey(lower.value)) : named->keys.begin();
        for (; it != named->keys.end(); ++it) {
            if (it->first.size() == 0) continue;
            Step s = test(it->first[0]);
            if (s == Step::Stop) break;
            if (s == Step::Skip) continue;
            for (uint64_t id : it->second.ids()) candidates.push_back(id);
            if (candidates.size() > limit) return false;
        }
    } else {
        bool over = false;
        store.pk.walk_from(lower.present() ? &lower.value : nullptr, [&](const Value& first, uint64_t id) {
            Step s = test(first);
            if (s == Step::Stop) return false;
            if (s == Step::Skip) return true;
            candidates.push_back(id);
            over = candidates.size() > limit;
            return !over;
        });
        if (over) return false;
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    // Each candidate against the current row: a stale entry finds no row or a value that no
    // longer lies in the range.
    auto in_range = [&](const Row& stored) {
        return stored.size() > p && lower.admits_as_lower(stored[p]) && upper.admits_as_upper(stored[p]);
    };
    if (auto r = visit_candidate_rows(store, candidates, projection, index_positions, in_range, visit); !r)
        return std::unexpected(r.error());
    return true;
}

}  // namespace sql
