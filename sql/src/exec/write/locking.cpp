// Row locking of the statements that change or claim committed rows: the search-and-lock loop
// that FOR UPDATE, UPDATE and DELETE run before they read their targets, and the shape test of
// SELECT ... FOR UPDATE.
#include <algorithm>
#include <set>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/write/locking.h"
#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/query/select.h"

namespace sql::executor {

namespace {

SqlError locking_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

// SQL truth for a filter: a row counts only when the value is Boolean true. NULL (an unknown
// comparison) and non-Boolean values such as the integer 1 do not match.
bool locking_is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

// Limit on search-and-lock rounds: passes 0 to 9 run in the loop of lock_matching_rows, then one
// closing search ends it.
constexpr int kLockPasses = 10;

}  // namespace

namespace {

// Walks the AND tree of a bound filter and appends a (column name, value) pair for each usable
// equality. From `a = 1 AND (b = 2 OR c = 3) AND 5 = d` it collects a=1 and d=5. The OR is not
// entered, since neither of its sides has to hold for a matching row. The pairs are therefore
// necessary conditions, not the whole filter.
void equality_keys(const PlanExpr& e, const InputColumns& scope, std::span<const Value> params,
                   std::vector<std::pair<std::string, Value>>& out) {
    const auto* b = e.as<PlanExpr::Binary>();
    if (b == nullptr) return;
    if (b->op == parser::BinOp::And) {
        equality_keys(*b->left, scope, params, out);
        equality_keys(*b->right, scope, params, out);
        return;
    }
    if (b->op != parser::BinOp::Eq) return;
    // Takes c as the column and k as the constant, and appends nothing unless both fit. The
    // position check keeps the name lookup inside the scope.
    auto side = [&](const PlanExpr& c, const PlanExpr& k) {
        const auto* col = c.as<PlanExpr::Col>();
        if (col == nullptr || col->pos >= scope.size()) return false;
        auto v = constant_operand(k, params);
        if (!v) return false;
        out.emplace_back(scope[col->pos].name, std::move(*v));
        return true;
    };
    // The swapped order is tried only when the first fails, so `5 = d` works like `d = 5` and one
    // equality never yields two keys.
    if (!side(*b->left, *b->right)) side(*b->right, *b->left);
}

}  // namespace

// `where` must be bound against this same `scope`, because column positions are turned back into
// names through it. An empty result means that no equality can narrow the search.
std::vector<std::pair<std::string, Value>> bound_equality_keys(const PlanExpr& where, const InputColumns& scope,
                                                               std::span<const Value> params) {
    std::vector<std::pair<std::string, Value>> out;
    equality_keys(where, scope, params, out);
    return out;
}

// Collects the ids of rows matching the filter, at most `limit` of them, by key lookup if one is
// possible and by a full scan otherwise. It locks no rows, so the answer may be outdated once
// search_locked returns. A limit of 0 returns before the table is even looked up.
SqlResult<std::vector<uint64_t>> matching_row_ids(TableAccess& db, const DmlTarget& t, std::optional<uint64_t> limit) {
    std::vector<uint64_t> ids;
    if (limit && *limit == 0) return ids;
    auto searched = db.search_locked([&](CommittedTables& st, uint64_t) -> SqlResult<void> {
        auto it = st.stores.find(t.table);
        if (it == st.stores.end()) return std::unexpected(locking_err(SqlErrorKind::NoSuchTable, t.table));
        if (t.where) {
            auto keys = bound_equality_keys(*t.where, t.scope, t.params);
            if (!keys.empty()) {
                auto found = lookup_rows(it->second, keys);
                if (!found) return std::unexpected(found.error());
                // An empty optional means the lookup gave no answer for these keys, and the scan
                // below runs. An engaged but empty list is an answer: no row matches.
                if (*found) {
                    for (const auto& [id, row] : **found) {
                        // The whole filter is evaluated again, because the keys cover only its
                        // equalities: with `a = 1 AND b > 5` the lookup knows only a=1.
                        auto v = eval_expr(*t.where, t.scope, row, t.params);
                        if (!v) return std::unexpected(v.error());
                        if (!locking_is_true(*v)) continue;
                        ids.push_back(id);
                        if (limit && ids.size() >= *limit) break;
                    }
                    // Leaves before the scan, which would otherwise add the same ids a second
                    // time.
                    return {};
                }
            }
        }
        auto cur = storage::open_row_cursor(it->second);
        RowItem item;
        while (true) {
            auto more = cur->next(item);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            if (t.where) {
                auto v = eval_expr(*t.where, t.scope, item.row(), t.params);
                if (!v) return std::unexpected(v.error());
                if (!locking_is_true(*v)) continue;
            }
            ids.push_back(item.id);
            if (limit && ids.size() >= *limit) break;
        }
        return {};
    });
    if (!searched) return std::unexpected(searched.error());
    return ids;
}

// Repeats search and lock until a search finds only rows that were already locked before it began.
// Example: pass 0 finds 3 and 7 and locks them, but a write landed meanwhile; pass 1 finds 3 and 9
// and locks 9; pass 2 finds 3 and 9 again and returns them as `matched`. Row 7 stays in `locked`,
// which can thus hold more rows than `matched` and more than `limit`.
SqlResult<LockResult> lock_matching_rows(TableAccess& db, const DmlTarget& t, std::optional<uint64_t> limit) {
    LockResult out;
    // Read before the first search, so that any write during the search or the wait for locks
    // shows up as a different number.
    const uint64_t p0 = db.written_lsn();
    for (int pass = 0;; ++pass) {
        auto found = matching_row_ids(db, t, limit);
        if (!found) return std::unexpected(found.error());
        std::vector<uint64_t> fresh;
        for (uint64_t id : *found)
            if (!out.locked.contains(id)) fresh.push_back(id);
        // Only pass 0 compares the written position. In later passes an empty `fresh` is enough,
        // as each row found was locked before that search started.
        const bool stable = pass == 0 ? db.written_lsn() == p0 : true;
        if (fresh.empty() && stable) {
            out.matched = std::move(*found);
            return out;
        }
        if (!fresh.empty()) {
            // Ascending order makes statements that lock overlapping batches request the shared
            // rows in the same sequence.
            std::sort(fresh.begin(), fresh.end());
            const uint64_t owner = statement_lock_owner();
            // Checked only when there is something to lock, so a search without matches can
            // succeed outside a statement scope.
            if (owner == 0) return std::unexpected(locking_err(SqlErrorKind::Unsupported, "row locking outside a statement scope"));
            if (auto a = db.lock_rows(t.table, fresh, owner); !a)
                return std::unexpected(a.error());
            out.locked.insert(fresh.begin(), fresh.end());
        }
        // Shortcut for the quiet case: nothing was written from before the search until after the
        // locks were granted, so the result still holds and a second search is saved.
        if (pass == 0 && db.written_lsn() == p0) {
            out.matched = std::move(*found);
            return out;
        }
        if (pass + 1 >= kLockPasses) {
            // The rows kept changing under the search: lock what the last search found too, so
            // that every row answered is locked.
            auto last = matching_row_ids(db, t, limit);
            if (!last) return std::unexpected(last.error());
            std::vector<uint64_t> rest;
            for (uint64_t id : *last)
                if (!out.locked.contains(id)) rest.push_back(id);
            std::sort(rest.begin(), rest.end());
            if (!rest.empty()) {
                if (auto a = db.lock_rows(t.table, rest, statement_lock_owner()); !a)
                    return std::unexpected(a.error());
                out.locked.insert(rest.begin(), rest.end());
            }
            out.matched = std::move(*last);
            return out;
        }
    }
}

// Refuses query shapes whose result rows do not correspond one to one to rows of a single stored
// table, then locks the matching rows. It returns no ids, only success or the first error.
SqlResult<void> lock_for_update(TableAccess& db, const parser::SelectQuery& q, std::span<const Value> params) {
    auto refuse = [](std::string_view shape) {
        return std::unexpected(locking_err(SqlErrorKind::Unsupported, "FOR UPDATE on " + std::string(shape) +
                                                                  " (only a plain single-table SELECT can lock rows)"));
    };
    if (!q.ctes.empty()) return refuse("a recursive CTE query");
    const auto* boxed = std::get_if<parser::Box<parser::SelectStmt>>(&q.body.node);
    if (boxed == nullptr || !*boxed) return refuse("a set operation or VALUES");
    const parser::SelectStmt& s = **boxed;
    if (!s.joins.empty()) return refuse("a join");
    if (!s.group_by.empty() || s.having) return refuse("a grouped query");
    if (s.distinct || !s.distinct_on.empty()) return refuse("SELECT DISTINCT");
    for (const auto& item : s.projection)
        if (item.kind == parser::SelectItem::Kind::Expr && expr_contains_aggregate(item.expr))
            return refuse("an aggregate query");
    if (!s.from) return refuse("a FROM-less SELECT");
    if (s.from->subquery) return refuse("a derived table");
    if (db.view_sql(s.from->name)) return refuse("a view");
    auto def = db.table_def(s.from->name);
    if (!def) return std::unexpected(locking_err(SqlErrorKind::NoSuchTable, s.from->name));
    DmlTarget t;
    t.table = s.from->name;
    const std::string binding = s.from->alias ? *s.from->alias : s.from->name;
    // Dropped columns are left out, so positions in the bound filter count live columns only. The
    // alias, if given, replaces the table name as qualifier.
    for (const Column& c : def->columns)
        if (!c.dropped) t.scope.push_back({binding, c.name, c.type});
    if (s.filter) {
        auto b = bind_expr(*s.filter, t.scope);
        if (!b) return std::unexpected(b.error());
        // A correlated subquery reads tables under the catalog mutex the search holds: lock
        // every row instead, so that every row the query then answers is locked.
        if (!contains_correlated_subquery(*b)) t.where = std::move(*b);
    }
    t.params = params;
    // Without a limit every matching row is locked. With `t.where` unset, that is every row of the
    // table.
    auto locked = lock_matching_rows(db, t, std::nullopt);
    if (!locked) return std::unexpected(locked.error());
    return {};
}

}  // namespace sql::executor
