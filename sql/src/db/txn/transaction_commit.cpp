// Row selection and row locking inside a transaction (UPDATE, DELETE, SELECT ... FOR UPDATE),
// the query runner of a transaction, and COMMIT: one re-check and one logged batch under the
// catalog mutex, one durability wait outside it, then the row locks released.
#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/query/correlated.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/exec/query/select.h"
#include "sql/src/exec/query/subquery.h"
#include "sql/src/db/database.h"
#include "sql/src/db/txn/transaction.h"

namespace sql {

namespace {

SqlError commit_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

bool is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

// The last LSN written: every commit raises it inside its append, before its rows are applied,
// so a change tells a commit landed. Read without the catalog mutex, which every statement of a
// busy database would otherwise queue for several times over.
uint64_t wal_position(SqlDatabase& db) { return db.sync->written_lsn.load(); }

constexpr int kLockPasses = 10;

// A key value that the column's index compares like the WHERE clause does.
bool same_family(SqlType column, const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Int:
        case K::Double:
        case K::Decimal:
            return column == SqlType::Int || column == SqlType::Double || column == SqlType::Decimal;
        case K::Text:
            return column == SqlType::Text;
        case K::Bool:
            return column == SqlType::Bool;
        default:
            return false;
    }
}

}  // namespace

SqlResult<Value> SqlTransaction::eval_for_row(const parser::PlanExpr& e, bool correlated,
                                              const executor::InputColumns& scope, const Row& row,
                                              std::span<const Value> params) {
    if (!correlated) return executor::eval_expr(e, scope, row, params);
    executor::JoinedRowSet set;
    executor::MaterializedSource source;
    source.values = row;
    source.width = row.size();
    source.rows = 1;
    executor::push_join_source(set, std::move(source));
    set.rows = {0};
    // The subqueries read the tables through this transaction.
    ActiveTransactionView view(this);
    auto resolved =
        executor::resolve_correlated_subqueries(executor::subquery_runner(*db), scope, set, set.rows, params, e);
    if (!resolved) return std::unexpected(resolved.error());
    return executor::eval_expr(*resolved, scope, row, params);
}

SqlResult<std::vector<uint64_t>> SqlTransaction::select_row_ids(const std::string& table,
                                                                const std::vector<Column>& columns,
                                                                const std::string& binding,
                                                                const parser::PlanExpr* where,
                                                                std::span<const Value> params,
                                                                std::optional<uint64_t> limit) {
    std::vector<uint64_t> out;
    if (limit && *limit == 0) return out;
    executor::InputColumns scope;
    for (const Column& c : columns) scope.push_back({binding, c.name, c.type});
    // Equalities that an index answers turn the selection into a key lookup; the whole WHERE is
    // tested again on every candidate.
    std::optional<VisibleRows> candidates;
    if (where) {
        if (auto preds = executor::pushdown_predicates(*where, params)) {
            std::vector<std::pair<std::string, Value>> keys;
            for (const auto& p : *preds)
                if (p.op == parser::BinOp::Eq && p.column < columns.size() && same_family(columns[p.column].type, p.value))
                    keys.emplace_back(columns[p.column].name, p.value);
            if (!keys.empty()) {
                auto keyed = visible_rows(table, keys);
                if (!keyed) return std::unexpected(keyed.error());
                candidates = std::move(*keyed);
            }
        }
    }
    if (!candidates) {
        auto all = scan_table(table);
        if (!all) return std::unexpected(all.error());
        candidates = std::move(*all);
    }
    const VisibleRows& rows = *candidates;
    const bool correlated = where && executor::contains_correlated_subquery(*where);
    for (const auto& [id, row] : rows) {
        if (where) {
            auto v = eval_for_row(*where, correlated, scope, row, params);
            if (!v) return std::unexpected(v.error());
            if (!is_true(*v)) continue;
        }
        out.push_back(id);
        if (limit && out.size() >= *limit) break;
    }
    return out;
}

SqlResult<std::vector<uint64_t>> SqlTransaction::lock_matching_rows(const std::string& table,
                                                                    const std::vector<Column>& columns,
                                                                    const std::string& binding,
                                                                    const parser::PlanExpr* where,
                                                                    std::span<const Value> params,
                                                                    std::optional<uint64_t> limit,
                                                                    std::set<uint64_t>& locked) {
    const uint64_t start = wal_position(*db);
    for (int pass = 0; pass < kLockPasses; ++pass) {
        auto ids = select_row_ids(table, columns, binding, where, params, limit);
        if (!ids) return std::unexpected(ids.error());
        std::vector<uint64_t> fresh;
        for (uint64_t id : *ids)
            if (!locked.contains(id)) fresh.push_back(id);
        if (fresh.empty() && (pass > 0 || wal_position(*db) == start)) return ids;
        if (!fresh.empty()) {
            std::sort(fresh.begin(), fresh.end());
            fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
            if (auto ok = db->row_locks.acquire(table, fresh, id, db->lock_timeout); !ok)
                return std::unexpected(ok.error());
            locked.insert(fresh.begin(), fresh.end());
        }
        // Nobody committed while the rows were selected and locked: the selection stands.
        if (pass == 0 && wal_position(*db) == start) return ids;
    }
    return select_row_ids(table, columns, binding, where, params, limit);
}

SqlResult<void> SqlTransaction::lock_rows(const std::string& table, const std::vector<uint64_t>& ids,
                                          std::set<uint64_t>& locked) {
    std::vector<uint64_t> fresh;
    for (uint64_t i : ids)
        if (!locked.contains(i)) fresh.push_back(i);
    if (fresh.empty()) return {};
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    if (auto ok = db->row_locks.acquire(table, fresh, id, db->lock_timeout); !ok) return std::unexpected(ok.error());
    locked.insert(fresh.begin(), fresh.end());
    return {};
}

SqlResult<StatementResult> SqlTransaction::run_query(const parser::SelectQuery& q, std::span<const Value> params) {
    if (q.for_update) {
        auto refuse = [](std::string_view kind) {
            return std::unexpected(commit_err(SqlErrorKind::Unsupported, "FOR UPDATE on " + std::string(kind) +
                                                                      " (only a plain single-table SELECT can lock rows)"));
        };
        if (!q.ctes.empty()) return refuse("a recursive CTE query");
        const auto* box = std::get_if<parser::Box<parser::SelectStmt>>(&q.body.node);
        if (!box || !*box) return refuse("a set operation or VALUES");
        const parser::SelectStmt& s = **box;
        if (!s.joins.empty()) return refuse("a join");
        if (!s.group_by.empty() || s.having) return refuse("a grouped query");
        if (s.distinct || !s.distinct_on.empty()) return refuse("SELECT DISTINCT");
        for (const auto& item : s.projection)
            if (item.kind == parser::SelectItem::Kind::Expr && executor::expr_contains_aggregate(item.expr))
                return refuse("an aggregate query");
        if (!s.from) return refuse("a FROM-less SELECT");
        if (s.from->subquery) return refuse("a derived table");
        if (!table_def(s.from->name) && db->view_sql(s.from->name)) return refuse("a view");
        auto def = table_def(s.from->name);
        if (!def) return std::unexpected(commit_err(SqlErrorKind::NoSuchTable, s.from->name));
        Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
        const std::string binding = s.from->alias ? *s.from->alias : s.from->name;
        std::optional<parser::PlanExpr> where;
        if (s.filter) {
            executor::InputColumns scope;
            for (const Column& c : live.columns) scope.push_back({binding, c.name, c.type});
            auto b = executor::bind_expr(*s.filter, scope);
            if (!b) return std::unexpected(b.error());
            where = std::move(*b);
        }
        std::set<uint64_t> locked;
        auto ids = lock_matching_rows(s.from->name, live.columns, binding, where ? &*where : nullptr, params,
                                      std::nullopt, locked);
        if (!ids) return std::unexpected(ids.error());
        // The answer is read after the locks are held and holds only locked rows: a row another
        // writer committed after the last locking pass is not answered unlocked.
        parser::SelectQuery plain = q;
        plain.for_update = false;
        locked_only.emplace(s.from->name, std::move(locked));
        ActiveTransactionView view(this);
        auto r = executor::run_query(*db, plain, params);
        locked_only.reset();
        return r;
    }
    ActiveTransactionView view(this);
    return executor::run_query(*db, q, params);
}

namespace transaction {

namespace {

// Where a live column of a definition sits in the stored layout.
std::optional<size_t> stored_position(const Table& t, std::string_view name) {
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (!t.columns[i].dropped && t.columns[i].name == name) return i;
    return std::nullopt;
}

std::optional<std::string> parent_column(const std::map<std::string, Table>& defs, const ForeignKey& fk) {
    if (!fk.parent_column.empty()) return fk.parent_column;
    auto it = defs.find(fk.parent_table);
    if (it == defs.end()) return std::nullopt;
    auto pk = it->second.primary_key_positions();
    if (pk.size() != 1) return std::nullopt;
    return it->second.columns[pk[0]].name;
}

// The checks that only hold against the committed state of the moment of COMMIT, made under the
// catalog mutex: names created in the transaction are still free (and the table limit still
// holds), every committed row the transaction rewrote still exists, and every foreign-key value
// it wrote still has a parent row.
SqlResult<void> recheck_against_committed(SqlDatabase& db, const SqlTransaction& tx, DbState& st) {
    // The definitions as the batch leaves them: the committed ones, copied only when the batch
    // creates or drops a table (the copy would otherwise be made by every COMMIT, under the mutex).
    std::optional<std::map<std::string, Table>> own_defs;
    auto edit_defs = [&]() -> std::map<std::string, Table>& {
        if (!own_defs) own_defs = st.catalog.tables;
        return *own_defs;
    };
    auto current_defs = [&]() -> const std::map<std::string, Table>& {
        return own_defs ? *own_defs : st.catalog.tables;
    };
    std::set<std::string> indexes;
    for (const auto& [name, d] : st.catalog.indexes) indexes.insert(name);
    const uint64_t limit = db.table_limit.load();
    // The last version of each row the batch writes: a row, or absent when deleted.
    std::map<std::pair<std::string, uint64_t>, const Row*> final_rows;
    std::set<std::string> created;
    for (const WalRecord& r : tx.writes) {
        switch (r.kind) {
            case WalRecord::Kind::CreateTable: {
                const Table& t = std::get<Table>(r.body);
                if (current_defs().contains(t.name) || st.catalog.views.contains(t.name))
                    return std::unexpected(commit_err(SqlErrorKind::TableExists, t.name));
                if (!is_valid_table_name(t.name))
                    return std::unexpected(
                        commit_err(SqlErrorKind::Unsupported, "table name " + quoted_name(t.name) + " cannot name a file"));
                edit_defs().emplace(t.name, t);
                created.insert(t.name);
                if (limit != 0 && current_defs().size() > limit) return std::unexpected(SqlError::table_limit(limit));
                break;
            }
            case WalRecord::Kind::DropTable: {
                const std::string& name = std::get<std::string>(r.body);
                edit_defs().erase(name);
                created.erase(name);
                std::erase_if(final_rows, [&](const auto& e) { return e.first.first == name; });
                break;
            }
            case WalRecord::Kind::CreateIndex: {
                const IndexDef& d = std::get<IndexDef>(r.body);
                if (indexes.contains(d.name)) return std::unexpected(commit_err(SqlErrorKind::IndexExists, d.name));
                if (!is_valid_index_name(d.name))
                    return std::unexpected(
                        commit_err(SqlErrorKind::Unsupported, "index name " + quoted_name(d.name) + " cannot name a file"));
                if (!current_defs().contains(d.table)) return std::unexpected(commit_err(SqlErrorKind::NoSuchTable, d.table));
                indexes.insert(d.name);
                break;
            }
            case WalRecord::Kind::DropIndex:
                indexes.erase(std::get<std::string>(r.body));
                break;
            case WalRecord::Kind::Insert: {
                const auto& ins = std::get<WalRecord::InsertRow>(r.body);
                if (!current_defs().contains(ins.table)) return std::unexpected(commit_err(SqlErrorKind::NoSuchTable, ins.table));
                const bool mine = created.contains(ins.table) || tx.inserted_rows.contains({ins.table, ins.row_id});
                if (!mine && !final_rows.contains({ins.table, ins.row_id})) {
                    auto s = st.stores.find(ins.table);
                    bool present = false;
                    if (s != st.stores.end()) {
                        auto row = s->second.get_row(ins.row_id);
                        if (!row) return std::unexpected(row.error());
                        present = row->has_value();
                    }
                    if (!present)
                        return std::unexpected(commit_err(SqlErrorKind::SchemaMismatch, "row " + std::to_string(ins.row_id) +
                                                                                     " does not exist in " + ins.table));
                }
                final_rows[{ins.table, ins.row_id}] = &ins.cells;
                break;
            }
            case WalRecord::Kind::Delete: {
                const auto& del = std::get<WalRecord::DeleteRow>(r.body);
                final_rows[{del.table, del.row_id}] = nullptr;
                break;
            }
            default:
                break;
        }
    }
    const std::map<std::string, Table>& defs = current_defs();
    // The values the batch's own final rows hold at one position of a table, built on first use.
    std::map<std::pair<std::string, size_t>, std::set<Value, ValueLess>> final_values;
    auto held_by_batch = [&](const std::string& table, size_t pos, const Value& v) {
        auto [at, fresh] = final_values.try_emplace({table, pos});
        if (fresh)
            for (auto it = final_rows.lower_bound({table, 0}); it != final_rows.end() && it->first.first == table; ++it)
                if (it->second && pos < it->second->size() && !(*it->second)[pos].is_null())
                    at->second.insert((*it->second)[pos]);
        return at->second.contains(v);
    };
    // The ids of the committed rows of `table` whose column holds `v`, through an index when one
    // answers (else a scan); rows the batch writes are left out, their final cells count instead.
    auto committed_holders = [&](const std::string& table, const std::string& column, size_t pos,
                                 const Value& v, bool first_only) -> SqlResult<std::vector<uint64_t>> {
        std::vector<uint64_t> out;
        auto s = st.stores.find(table);
        if (s == st.stores.end()) return out;
        auto keyed = lookup_rows(s->second, {{column, v}});
        if (!keyed) return std::unexpected(keyed.error());
        if (*keyed) {
            for (const auto& [id, row] : **keyed)
                if (!final_rows.contains({table, id})) {
                    out.push_back(id);
                    if (first_only) break;
                }
            return out;
        }
        auto scanned = s->second.scan_with_callback([&](uint64_t id, const Row& row) -> SqlResult<ScanStep> {
            if (pos < row.size() && row[pos].cmp(v) == 0 && !final_rows.contains({table, id})) {
                out.push_back(id);
                if (first_only) return ScanStep::Stop;
            }
            return ScanStep::Continue;
        });
        if (!scanned) return std::unexpected(scanned.error());
        return out;
    };
    // Parents of the rows written: in the batch's own final rows, or committed and not written
    // by the batch.
    auto parent_exists = [&](const std::string& parent, const std::string& column, size_t pos,
                             const Value& v) -> SqlResult<bool> {
        if (held_by_batch(parent, pos, v)) return true;
        if (created.contains(parent)) return false;
        auto found = committed_holders(parent, column, pos, v, true);
        if (!found) return std::unexpected(found.error());
        return !found->empty();
    };
    // Children of the committed parent values the batch removes (a deleted row, or a rewritten
    // one whose referenced value changed): a child another writer committed after this
    // transaction's ON DELETE walk would otherwise be left without its parent.
    for (const auto& [child_name, child] : defs) {
        for (const ForeignKey& fk : child.foreign_keys) {
            auto parent = std::find_if(defs.begin(), defs.end(),
                                       [&](const auto& d) { return base::iequals_ascii(d.first, fk.parent_table); });
            if (parent == defs.end() || created.contains(parent->first)) continue;
            auto pc = parent_column(defs, fk);
            if (!pc) continue;
            auto pp = stored_position(parent->second, *pc);
            auto cp = stored_position(child, fk.column);
            auto ps = st.stores.find(parent->first);
            if (!pp || !cp || ps == st.stores.end() || created.contains(child_name)) continue;
            std::set<Value, ValueLess> removed;
            for (auto it = final_rows.lower_bound({parent->first, 0});
                 it != final_rows.end() && it->first.first == parent->first; ++it) {
                if (tx.inserted_rows.contains(it->first)) continue;
                auto old = ps->second.get_row(it->first.second);
                if (!old) return std::unexpected(old.error());
                if (!*old || *pp >= (*old)->size() || (**old)[*pp].is_null()) continue;
                const Value& v = (**old)[*pp];
                if (it->second && *pp < it->second->size() && (*it->second)[*pp].cmp(v) == 0) continue;
                auto still = parent_exists(parent->first, *pc, *pp, v);
                if (!still) return std::unexpected(still.error());
                if (!*still) removed.insert(v);
            }
            // Child rows the batch deletes or rewrites were checked below with their final cells.
            auto orphans = [&](size_t n, const Value& v) {
                return std::unexpected(commit_err(SqlErrorKind::ForeignKey, std::to_string(n) + " row(s) in " + child_name +
                                                                         " still reference " + parent->first + "." +
                                                                         *pc + " = " + v.debug()));
            };
            auto cs = st.stores.find(child_name);
            if (removed.empty() || cs == st.stores.end()) continue;
            if (auto probe = lookup_rows(cs->second, {{fk.column, *removed.begin()}}); probe && *probe) {
                // An index answers: one probe per removed value.
                for (const Value& v : removed) {
                    auto held = committed_holders(child_name, fk.column, *cp, v, false);
                    if (!held) return std::unexpected(held.error());
                    if (!held->empty()) return orphans(held->size(), v);
                }
                continue;
            }
            // Otherwise one scan of the child for every removed value.
            std::map<Value, size_t, ValueLess> held;
            auto scanned = cs->second.scan_with_callback([&](uint64_t cid, const Row& row) -> SqlResult<ScanStep> {
                if (*cp < row.size() && !row[*cp].is_null() && removed.contains(row[*cp]) &&
                    !final_rows.contains({child_name, cid}))
                    ++held[row[*cp]];
                return ScanStep::Continue;
            });
            if (!scanned) return std::unexpected(scanned.error());
            if (!held.empty()) return orphans(held.begin()->second, held.begin()->first);
        }
    }
    for (const auto& [key, cells] : final_rows) {
        if (!cells) continue;
        auto d = defs.find(key.first);
        if (d == defs.end()) continue;
        for (const ForeignKey& fk : d->second.foreign_keys) {
            auto cp = stored_position(d->second, fk.column);
            if (!cp || *cp >= cells->size() || (*cells)[*cp].is_null()) continue;
            auto pc = parent_column(defs, fk);
            auto parent = defs.find(fk.parent_table);
            if (!pc || parent == defs.end())
                return std::unexpected(commit_err(SqlErrorKind::ForeignKey, key.first + "." + fk.column + " = " +
                                                                         (*cells)[*cp].debug() + " has no matching row in " +
                                                                         fk.parent_table));
            auto pp = stored_position(parent->second, *pc);
            if (!pp) return std::unexpected(commit_err(SqlErrorKind::NoSuchColumn, *pc));
            auto ok = parent_exists(fk.parent_table, *pc, *pp, (*cells)[*cp]);
            if (!ok) return std::unexpected(ok.error());
            if (!*ok)
                return std::unexpected(commit_err(SqlErrorKind::ForeignKey, key.first + "." + fk.column + " = " +
                                                                         (*cells)[*cp].debug() + " has no matching row in " +
                                                                         fk.parent_table + "." + *pc));
        }
    }
    return {};
}

// The rows the transaction wrote into committed tables hold live cells built under the layout
// stamp they were bound to: each is spread over the stored layout its table has at this moment
// (dropped slots NULL, columns added since taking their defaults), which a checkpoint may have
// compacted while the transaction was open. A table whose stamp changed (a column dropped, a type
// change that rewrote values, the table dropped and created again) refuses the whole COMMIT.
SqlResult<void> spread_over_committed_layouts(const DbState& st, SqlTransaction& tx) {
    // Rows chosen by a WHERE bound to another layout count as much as rows written in one.
    for (const auto& [table, stamp] : tx.write_layouts) {
        auto def = st.catalog.tables.find(table);
        if (def != st.catalog.tables.end() && def->second.layout != stamp)
            return std::unexpected(SqlError::layout_changed(table, "transaction was open"));
    }
    std::set<std::string> own;  // tables the batch has created up to the record at hand
    for (WalRecord& r : tx.writes) {
        switch (r.kind) {
            case WalRecord::Kind::CreateTable: own.insert(std::get<Table>(r.body).name); break;
            case WalRecord::Kind::DropTable: own.erase(std::get<std::string>(r.body)); break;
            case WalRecord::Kind::Insert: {
                auto& ins = std::get<WalRecord::InsertRow>(r.body);
                if (own.contains(ins.table)) break;
                auto def = st.catalog.tables.find(ins.table);
                if (def == st.catalog.tables.end()) break;  // the re-check answers NoSuchTable
                const Table& t = def->second;
                auto bound = tx.write_layouts.find(ins.table);
                const auto live = t.live_column_positions();
                if (bound == tx.write_layouts.end() || bound->second != t.layout || ins.cells.size() > live.size())
                    return std::unexpected(SqlError::layout_changed(ins.table, "transaction was open"));
                if (live.size() == t.columns.size() && ins.cells.size() == live.size()) break;
                Row stored(t.columns.size());
                for (size_t i = 0; i < live.size(); ++i) {
                    const Column& c = t.columns[live[i]];
                    if (i < ins.cells.size()) {
                        stored[live[i]] = std::move(ins.cells[i]);
                    } else if (c.default_value) {
                        stored[live[i]] = *c.default_value;
                    }
                }
                ins.cells = std::move(stored);
                break;
            }
            default: break;
        }
    }
    return {};
}

}  // namespace

SqlResult<void> commit(std::unique_ptr<SqlTransaction> tx) {
    if (!tx) return {};
    SqlDatabase& db = *tx->db;
    SqlResult<void> result;
    if (!tx->writes.empty()) {
        result = db.commit_checked([&](DbState& st) -> SqlResult<std::optional<WalRecord>> {
            if (auto ok = spread_over_committed_layouts(st, *tx); !ok) return std::unexpected(ok.error());
            if (auto ok = recheck_against_committed(db, *tx, st); !ok) return std::unexpected(ok.error());
            if (auto ok = SqlDatabase::recheck_unique(st.stores, tx->writes); !ok) return std::unexpected(ok.error());
            return std::optional<WalRecord>(WalRecord::batch(std::move(tx->writes)));
        });
    }
    db.row_locks.release_all(tx->id);
    return result;
}

}  // namespace transaction

}  // namespace sql
