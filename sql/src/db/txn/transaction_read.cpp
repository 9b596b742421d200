// Reads inside a transaction: the committed rows of the moment (one hold of the catalog mutex
// per read, never across the merge with the overlay) with the transaction's own rows laid over
// them.
#include <algorithm>

#include "sql/src/db/database.h"
#include "sql/src/storage/rows.h"
#include "sql/src/db/txn/transaction.h"

namespace sql {

namespace {

SqlError read_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

// A row as the store hands it (widened to the stored layout) in live-column order.
Row live_row(const TableStore& store, Row stored) {
    // Rows in the overlay hold live cells, so a stored row has to be projected to the same order
    // before the two can be merged. Without the remap flag the stored row is returned unchanged.
    if (store.remap) return rows::project_cells(store.live_positions, stored, store.defaults);
    return stored;
}

}  // namespace

// Own rows were built under the layout stamp bind_layout recorded at the first write. If the
// catalog now carries another stamp, their cells may no longer line up with committed rows, so the
// read is refused. A table created here, one without a recorded stamp and one with no own rows
// pass.
SqlResult<void> SqlTransaction::check_own_rows_layout(const std::string& table) {
    if (created_tables.contains(table)) return {};
    auto bound = write_layouts.find(table);
    auto ov = row_overlay.find(table);
    if (bound == write_layouts.end() || ov == row_overlay.end() || ov->second.empty()) return {};
    // The catalog mutex is taken here, so a caller has to end its own hold first, as rows_by_ids
    // does by closing its block before the check.
    std::shared_lock lock(db->mu);
    auto def = db->state.catalog.tables.find(table);
    // A table dropped meanwhile: the committed read answers NoSuchTable.
    if (def == db->state.catalog.tables.end() || def->second.layout == bound->second) return {};
    return std::unexpected(SqlError::layout_changed(table, "transaction was open"));
}

// Feeds visible rows to the sink one at a time until it answers false or fails. The column
// positions go to the plain committed scan; the other paths hand over whole rows.
SqlResult<void> SqlTransaction::view_scan(const std::string& table, const std::vector<size_t>& positions,
                                          const RowSink& sink) {
    if (dropped_tables.contains(table)) return std::unexpected(read_err(SqlErrorKind::NoSuchTable, table));
    // While the view is narrowed to locked rows, the merged scan is filtered by id, so own changes
    // to those rows still show.
    if (locked_only && locked_only->first == table) {
        auto rows = scan_table(table);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& [id, row] : *rows) {
            if (!locked_only->second.contains(id)) continue;
            auto go = sink(row);
            if (!go) return std::unexpected(go.error());
            if (!*go) break;
        }
        return {};
    }
    // Untouched committed table: the committed scan as it is.
    if (reads_committed(table)) return db->scan_table_chunks(table, positions, sink);
    auto ov = row_overlay.find(table);
    const RowOverlay* own = ov == row_overlay.end() ? nullptr : &ov->second;
    const bool local = created_tables.contains(table);
    if (auto fits = check_own_rows_layout(table); !fits) return fits;
    bool stopped = false;
    // Without own rows both iterators are value-initialized and compare equal, so the merge loops
    // below do nothing and every committed row passes through.
    auto cursor = own ? own->begin() : RowOverlay::const_iterator();
    auto end = own ? own->end() : RowOverlay::const_iterator();
    if (!local) {
        // A merge of two sequences that relies on committed rows arriving in ascending id order.
        // With committed ids 1, 2, 4 and own entries 2 (deleted), 3 (new), 4 (changed), the sink
        // gets committed 1, nothing for 2, own 3 just before 4 is handled, then the own version of
        // 4.
        auto scanned = db->visit_committed(table, [&](uint64_t id, const Row& row) -> SqlResult<bool> {
            for (; cursor != end && cursor->first < id; ++cursor) {
                if (!cursor->second) continue;
                auto go = sink(*cursor->second);
                if (!go) return std::unexpected(go.error());
                // The comma expression sets the flag and returns false. The flag is needed because
                // the scan's result does not tell the tail loop whether the sink asked to stop.
                if (!*go) return stopped = true, false;
            }
            const Row* r = &row;
            if (cursor != end && cursor->first == id) {
                const auto& entry = cursor->second;
                ++cursor;
                // An entry without a row marks a deletion: the committed row is skipped and the
                // scan goes on.
                if (!entry) return true;
                r = &*entry;
            }
            auto go = sink(*r);
            if (!go) return std::unexpected(go.error());
            if (!*go) stopped = true;
            return *go;
        });
        if (!scanned) return std::unexpected(scanned.error());
        // Checked a second time because the layout may have changed after the first check, while
        // the committed rows were being visited.
        if (auto fits = check_own_rows_layout(table); !fits) return fits;
    }
    // Own rows with ids above the last committed one are still waiting here. For a table created
    // in this transaction, this loop delivers all of its rows.
    for (; !stopped && cursor != end; ++cursor) {
        if (!cursor->second) continue;
        auto go = sink(*cursor->second);
        if (!go) return std::unexpected(go.error());
        if (!*go) break;
    }
    return {};
}

// True when the committed rows alone are the answer. An overlay that exists but is empty counts as
// untouched; created, dropped and lock-narrowed tables do not qualify.
bool SqlTransaction::reads_committed(const std::string& table) {
    if (dropped_tables.contains(table) || created_tables.contains(table)) return false;
    if (locked_only && locked_only->first == table) return false;
    auto ov = row_overlay.find(table);
    return ov == row_overlay.end() || ov->second.empty();
}

// Collects the committed rows in a map by id and then lays the own entries over it, so the answer
// is in ascending id order. Committed 1 and 2 with own entries 2 (deleted) and 5 (new) give 1 and
// 5.
SqlResult<VisibleRows> SqlTransaction::scan_table(const std::string& table) {
    if (dropped_tables.contains(table)) return std::unexpected(read_err(SqlErrorKind::NoSuchTable, table));
    std::map<uint64_t, Row> rows;
    if (!created_tables.contains(table)) {
        auto scanned = db->visit_committed(table, [&](uint64_t id, const Row& row) -> SqlResult<bool> {
            rows.emplace(id, row);
            return true;
        });
        if (!scanned) return std::unexpected(scanned.error());
    }
    // The check follows the committed read: made before it, a layout change landing in between
    // would go unnoticed and rows of two layouts would be mixed.
    if (auto fits = check_own_rows_layout(table); !fits) return std::unexpected(fits.error());
    if (auto ov = row_overlay.find(table); ov != row_overlay.end()) {
        for (const auto& [id, entry] : ov->second) {
            if (entry) rows.insert_or_assign(id, *entry);
            else rows.erase(id);
        }
    }
    VisibleRows out;
    out.reserve(rows.size());
    for (auto& [id, row] : rows) out.emplace_back(id, std::move(row));
    return out;
}

// Answers in ascending id order with duplicates removed, so {5, 2, 5} is looked up as {2, 5}. Ids
// that are deleted or unknown are left out without an error. Callers must therefore not pair the
// answer with their id list by position, and insert_on_conflict reads an empty answer as "the row
// is gone".
SqlResult<VisibleRows> SqlTransaction::rows_by_ids(const std::string& table, std::vector<uint64_t> ids) {
    VisibleRows out;
    if (ids.empty()) return out;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (dropped_tables.contains(table)) return std::unexpected(read_err(SqlErrorKind::NoSuchTable, table));
    auto ov = row_overlay.find(table);
    const RowOverlay* own = ov == row_overlay.end() ? nullptr : &ov->second;
    std::vector<uint64_t> committed;
    if (!created_tables.contains(table))
        for (uint64_t id : ids)
            if (!own || !own->contains(id)) committed.push_back(id);
    std::map<uint64_t, Row> found;
    if (!committed.empty()) {
        // One shared hold covers all lookups, so the committed rows come from the same moment. It
        // ends with this block, before the layout check takes the mutex again.
        std::shared_lock lock(db->mu);
        auto it = db->state.stores.find(table);
        if (it == db->state.stores.end()) return std::unexpected(read_err(SqlErrorKind::NoSuchTable, table));
        for (uint64_t id : committed) {
            auto row = it->second.get_row(id);
            if (!row) return std::unexpected(row.error());
            if (*row) found.emplace(id, live_row(it->second, std::move(**row)));
        }
    }
    if (auto fits = check_own_rows_layout(table); !fits) return std::unexpected(fits.error());
    for (uint64_t id : ids) {
        if (own) {
            if (auto e = own->find(id); e != own->end()) {
                if (e->second) out.emplace_back(id, *e->second);
                continue;
            }
        }
        if (auto f = found.find(id); f != found.end()) out.emplace_back(id, std::move(f->second));
    }
    return out;
}

// An empty optional means that no index could answer and the caller has to scan; an answer holding
// zero rows means that nothing matched. The rows may be more than the keys ask for, so callers
// filter them again.
SqlResult<std::optional<VisibleRows>> SqlTransaction::visible_rows(
    const std::string& table, const std::vector<std::pair<std::string, Value>>& keys) {
    if (dropped_tables.contains(table) || created_tables.contains(table)) return std::optional<VisibleRows>();
    // The committed side through whichever index answers the keys (PRIMARY KEY or secondary).
    auto committed = db->collect_rows(table, keys);
    if (!committed) return std::unexpected(committed.error());
    if (!*committed) return std::optional<VisibleRows>();
    if (auto fits = check_own_rows_layout(table); !fits) return std::unexpected(fits.error());
    auto ov = row_overlay.find(table);
    const RowOverlay* own = ov == row_overlay.end() ? nullptr : &ov->second;
    VisibleRows out;
    out.reserve((*committed)->size());
    for (auto& [id, row] : **committed)
        if (!own || !own->contains(id)) out.emplace_back(id, std::move(row));
    auto def = table_def(table);
    if (!own || own->empty() || !def) return std::optional<VisibleRows>(std::move(out));
    Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
    auto value_of = [&](const std::string& name) -> const Value* {
        for (const auto& [k, v] : keys)
            if (k == name) return &v;
        return nullptr;
    };
    // Own rows through the first key set the keys cover: one probe of its key map.
    if (auto states = unique_keys.find(table); states != unique_keys.end()) {
        // A set is usable when the keys name each of its columns. With PRIMARY KEY (a, b), keys a
        // = 1 and b = 2 cover it, while a = 1 alone does not and the next set is tried.
        for (const UniqueKeyState& set : unique_key_sets(live.columns)) {
            Row probe(live.columns.size());
            bool covered = true;
            for (size_t p : set.key_columns) {
                const Value* v = value_of(live.columns[p].name);
                if (!v) {
                    covered = false;
                    break;
                }
                probe[p] = *v;
            }
            if (!covered) continue;
            for (const UniqueKeyState& st : states->second) {
                if (st.key_columns != set.key_columns) continue;
                if (auto k = st.key_to_row.find(IndexKey::from_row(st.key_columns, probe)); k != st.key_to_row.end())
                    if (auto e = own->find(k->second); e != own->end() && e->second) out.emplace_back(k->second, *e->second);
                break;
            }
            // Returned even when the probe found nothing: the key map covers the own rows, so a
            // miss means that none of them holds this key and no pass over them is needed.
            return std::optional<VisibleRows>(std::move(out));
        }
    }
    // Otherwise one pass over the own rows, matching every key by value order; callers re-apply
    // their whole filter. A key naming no column matches every own row.
    std::vector<std::pair<size_t, const Value*>> wanted;
    bool unknown = false;
    for (const auto& [name, v] : keys) {
        auto p = live.live_column(name);
        if (!p) unknown = true;
        else wanted.emplace_back(*p, &v);
    }
    for (const auto& [id, entry] : *own) {
        if (!entry) continue;
        bool match = true;
        for (const auto& [p, v] : wanted) {
            if (unknown) break;
            if (p >= entry->size() || (*entry)[p].cmp(*v) != 0) {
                match = false;
                break;
            }
        }
        if (match) out.emplace_back(id, *entry);
    }
    return std::optional<VisibleRows>(std::move(out));
}

// Finds the visible rows whose column equals the value, through an index if one answers, else by a
// scan. The scan path orders by id, while the index path lists committed matches before own ones,
// so callers that need an order must sort.
SqlResult<VisibleRows> SqlTransaction::rows_with_value(const std::string& table, const std::string& column,
                                                       const Value& v) {
    auto def = table_def(table);
    if (!def) return std::unexpected(read_err(SqlErrorKind::NoSuchTable, table));
    Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
    auto p = live.live_column(column);
    if (!p) return std::unexpected(read_err(SqlErrorKind::NoSuchColumn, column));
    auto keyed = visible_rows(table, {{column, v}});
    if (!keyed) return std::unexpected(keyed.error());
    VisibleRows out;
    if (*keyed) {
        for (auto& [id, row] : **keyed)
            if (*p < row.size() && structurally_equal(row[*p], v)) out.emplace_back(id, std::move(row));
        return out;
    }
    // No index answers: one pass over the committed rows keeping the matches, merged with the
    // own rows (an own version hides the committed one whether it matches or not).
    if (dropped_tables.contains(table)) return std::unexpected(read_err(SqlErrorKind::NoSuchTable, table));
    auto ov = row_overlay.find(table);
    const RowOverlay* own = ov == row_overlay.end() ? nullptr : &ov->second;
    std::map<uint64_t, Row> rows;
    if (!created_tables.contains(table)) {
        auto scanned = db->visit_committed(table, [&](uint64_t id, const Row& row) -> SqlResult<bool> {
            // Filtering inside the visitor means that only matching rows are copied, not the whole
            // table.
            if (*p < row.size() && structurally_equal(row[*p], v) && !(own && own->contains(id))) rows.emplace(id, row);
            return true;
        });
        if (!scanned) return std::unexpected(scanned.error());
    }
    if (auto fits = check_own_rows_layout(table); !fits) return std::unexpected(fits.error());
    if (own)
        for (const auto& [id, entry] : *own)
            if (entry && *p < entry->size() && structurally_equal((*entry)[*p], v)) rows.insert_or_assign(id, *entry);
    out.reserve(rows.size());
    for (auto& [id, row] : rows) out.emplace_back(id, std::move(row));
    return out;
}

// An empty optional sends the caller to a scan. That is also the answer for a table without a
// definition, which leaves reporting the error to the scan.
SqlResult<std::optional<VisibleRows>> SqlTransaction::view_rows_by_keys(
    const std::string& table, const std::vector<std::pair<std::string, Value>>& keys) {
    using Answer = std::optional<VisibleRows>;
    // A FOR UPDATE answer holds only its locked rows: the scan knows them.
    if (locked_only && locked_only->first == table) return Answer();
    auto def = table_def(table);
    if (!def) return Answer();
    // Only keys of their column's own kind: the committed key then finds exactly what the SQL
    // comparison would.
    for (const auto& [name, v] : keys) {
        auto p = def->live_column(name);
        if (!p) continue;
        const SqlType t = def->columns[*p].type;
        const Value::Kind k = v.kind();
        const bool same = (t == SqlType::Int && k == Value::Kind::Int) || (t == SqlType::Text && k == Value::Kind::Text) ||
                          (t == SqlType::Bool && k == Value::Kind::Bool) ||
                          (t == SqlType::Timestamp && k == Value::Kind::Timestamp);
        // A single key of another kind, such as text against an Int column, gives up the index for
        // the whole lookup, as does a column type outside the four listed.
        if (!same) return Answer();
    }
    return visible_rows(table, keys);
}

}  // namespace sql
