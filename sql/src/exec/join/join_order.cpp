// Driving-table swap and greedy join order.
#include "sql/src/exec/join/join_order.h"

#include <algorithm>
#include <optional>

#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/table_access.h"
#include "sql/src/exec/table_view.h"

namespace sql::executor {

namespace {

using parser::JoinKind;

// The column references of `e`; false when it holds a node whose columns cannot be read off the
// tree (a subquery, a window, an already bound position).
bool collect_join_columns(const PlanExpr& e, std::vector<const PlanExpr::Column*>& out) {
    // One flag serves the whole walk: once it is false no further child is visited. `out` may then
    // be partly filled, so callers must test the result before using it.
    bool ok = true;
    auto sub = [&](const PlanExpr* x) {
        if (x && ok) ok = collect_join_columns(*x, out);
    };
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, PlanExpr::Column>) {
                // The pointer leads into the tree, which must outlive `out`.
                out.push_back(&n);
            } else if constexpr (std::is_same_v<N, PlanExpr::Literal> || std::is_same_v<N, PlanExpr::Param>) {
            } else if constexpr (std::is_same_v<N, PlanExpr::Binary>) {
                sub(n.left.get());
                sub(n.right.get());
            } else if constexpr (std::is_same_v<N, PlanExpr::Unary> || std::is_same_v<N, PlanExpr::IsNull> ||
                                 std::is_same_v<N, PlanExpr::InSet>) {
                sub(n.expr.get());
            } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                sub(n.arg.get());
            } else if constexpr (std::is_same_v<N, PlanExpr::Func>) {
                for (const auto& a : n.args) sub(&a);
            } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
                sub(n.expr.get());
                for (const auto& a : n.list) sub(&a);
            } else {
                // Node kinds not named above are refused, so a new kind blocks reordering until it
                // gets a branch here.
                ok = false;
            }
        },
        e.node);
    return ok;
}

// Whether every column of `e` is qualified by a name accepted by `in` (at least one column).
template <class Pred>
bool side_reads_only(const PlanExpr& e, Pred in) {
    std::vector<const PlanExpr::Column*> refs;
    if (!collect_join_columns(e, refs) || refs.empty()) return false;
    for (const auto* c : refs)
        if (!c->table || !in(*c->table)) return false;
    return true;
}

// Splits on AND only, left to right: `a AND (b OR c) AND d` gives three conjuncts, the OR staying
// whole. The pointers lead into `e`, so it must stay alive and unmoved while they are used.
void conjuncts_of(const PlanExpr& e, std::vector<const PlanExpr*>& out) {
    if (const auto* b = e.as<PlanExpr::Binary>(); b && b->op == parser::BinOp::And) {
        conjuncts_of(*b->left, out);
        conjuncts_of(*b->right, out);
        return;
    }
    out.push_back(&e);
}

bool plain_inner(const parser::Join& j) {
    return j.kind == JoinKind::Inner && !j.table.subquery && !j.table.lateral;
}

// Binding names compared byte for byte: with two sources of one name the columns could not be
// regrouped in written order, so such statements keep it.
bool bindings_unique(const parser::SelectStmt& s) {
    std::vector<std::string> names = written_bindings(s);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// A derived table or a failed count gives nothing, and the error is dropped: callers then leave
// the order alone or pass over that table.
std::optional<uint64_t> row_count_of(TableAccess& db, const parser::TableRef& ref) {
    if (ref.subquery) return std::nullopt;
    auto n = db.row_count(ref.name);
    if (!n) return std::nullopt;
    return *n;
}

}  // namespace

std::string binding_name(const parser::TableRef& ref) { return ref.alias ? *ref.alias : ref.name; }

// Looks for a conjunct that sets a column of `binding` equal to a constant, on either side. For
// binding a, `a.id = 5` and `5 = a.id` count, while `a.id > 5` or an equality under OR does not.
// An unqualified `id = 5` counts for whichever binding is asked about.
bool where_has_equality_key(const PlanExpr& where, const std::string& binding, std::span<const Value> params) {
    std::vector<const PlanExpr*> conjuncts;
    conjuncts_of(where, conjuncts);
    for (const PlanExpr* c : conjuncts) {
        const auto* b = c->as<PlanExpr::Binary>();
        if (b == nullptr || b->op != parser::BinOp::Eq) continue;
        auto keyed = [&](const PlanExpr& column, const PlanExpr& constant) {
            const auto* col = column.as<PlanExpr::Column>();
            if (col == nullptr || (col->table && *col->table != binding)) return false;
            return constant_operand(constant, params).has_value();
        };
        if (keyed(*b->left, *b->right) || keyed(*b->right, *b->left)) return true;
    }
    return false;
}

// A clause is ready when every column it reads belongs to its own table or a placed one, and at
// least one equality has its own columns alone on one side and placed columns alone on the other.
// With a placed, the clause of c is ready on `c.x = a.y`, but not on `c.x > a.y` or `c.x = b.y`.
bool join_clause_ready(const parser::Join& clause, std::span<const std::string> placed) {
    const std::string own = binding_name(clause.table);
    auto is_placed = [&](const std::string& q) { return std::find(placed.begin(), placed.end(), q) != placed.end(); };
    std::vector<const PlanExpr::Column*> refs;
    if (!collect_join_columns(clause.on, refs)) return false;
    for (const auto* c : refs)
        if (!c->table || (*c->table != own && !is_placed(*c->table))) return false;
    std::vector<const PlanExpr*> conjuncts;
    conjuncts_of(clause.on, conjuncts);
    auto mine = [&](const std::string& q) { return q == own; };
    auto earlier = [&](const std::string& q) { return q != own && is_placed(q); };
    for (const PlanExpr* c : conjuncts) {
        const auto* b = c->as<PlanExpr::Binary>();
        if (b == nullptr || b->op != parser::BinOp::Eq) continue;
        if ((side_reads_only(*b->left, mine) && side_reads_only(*b->right, earlier)) ||
            (side_reads_only(*b->right, mine) && side_reads_only(*b->left, earlier)))
            return true;
    }
    return false;
}

// Simulates placing the clauses without changing them. Taking the first ready one is enough, with
// no backtracking: placing a table only adds names, so it cannot make another clause unready.
bool joins_orderable(const std::string& start, std::span<const parser::Join> clauses) {
    std::vector<std::string> placed{start};
    std::vector<const parser::Join*> rest;
    for (const auto& j : clauses) rest.push_back(&j);
    while (!rest.empty()) {
        auto it = std::find_if(rest.begin(), rest.end(), [&](const parser::Join* j) { return join_clause_ready(*j, placed); });
        if (it == rest.end()) return false;
        placed.push_back(binding_name((*it)->table));
        rest.erase(it);
    }
    return true;
}

std::vector<std::string> written_bindings(const parser::SelectStmt& s) {
    std::vector<std::string> out;
    if (s.from) out.push_back(binding_name(*s.from));
    for (const auto& j : s.joins) out.push_back(binding_name(j.table));
    return out;
}

// Exchanges the FROM table with a smaller joined table that WHERE pins by an equality. Given `FROM
// big JOIN small ON big.id = small.ref WHERE small.code = 3`, with 1000 and 10 rows, small becomes
// the FROM table and big the joined one. The ON conditions stay at their positions, so the written
// binding order must be taken before the call if it is needed later.
bool swap_driving_table(TableAccess& db, parser::SelectStmt& s, std::span<const Value> params) {
    if (!s.from || s.from->subquery || s.joins.empty() || !s.filter) return false;
    if (!std::all_of(s.joins.begin(), s.joins.end(), plain_inner) || !bindings_unique(s)) return false;
    auto from_rows = row_count_of(db, *s.from);
    if (!from_rows) return false;
    // A FROM table that already has such a key keeps its place.
    if (where_has_equality_key(*s.filter, binding_name(*s.from), params)) return false;
    std::optional<size_t> winner;
    uint64_t best = 0;
    for (size_t i = 0; i < s.joins.size(); ++i) {
        if (!where_has_equality_key(*s.filter, binding_name(s.joins[i].table), params)) continue;
        auto n = row_count_of(db, s.joins[i].table);
        if (!n) continue;
        // The strict comparison leaves a tie with the table written first.
        if (!winner || *n < best) {
            winner = i;
            best = *n;
        }
    }
    if (!winner || best >= *from_rows) return false;
    std::swap(*s.from, s.joins[*winner].table);
    // Whether the remaining clauses can follow the new start is known only after the swap, so it
    // is made first and undone when they cannot.
    if (joins_orderable(binding_name(*s.from), s.joins)) return true;
    std::swap(*s.from, s.joins[*winner].table);
    return false;
}

// Reorders the joined tables greedily by row count, the FROM table staying first. A single unknown
// count gives up the whole attempt. True means the order changed.
bool order_joins(TableAccess& db, parser::SelectStmt& s) {
    if (!s.from || s.joins.size() < 2) return false;
    if (!std::all_of(s.joins.begin(), s.joins.end(), [](const parser::Join& j) {
            return j.kind == JoinKind::Inner && !j.table.lateral;
        }))
        return false;
    if (!bindings_unique(s)) return false;
    std::vector<uint64_t> counts;
    for (const auto& j : s.joins) {
        auto n = row_count_of(db, j.table);
        if (!n) return false;
        counts.push_back(*n);
    }
    std::vector<std::string> placed{binding_name(*s.from)};
    std::vector<size_t> rest(s.joins.size());
    for (size_t i = 0; i < rest.size(); ++i) rest[i] = i;
    std::vector<size_t> order;
    while (!rest.empty()) {
        auto take = rest.end();
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            if (!join_clause_ready(s.joins[*it], placed)) continue;
            // The smallest ready table wins: with counts 500, 20, 80 and only the first and third
            // ready, the third is taken.
            if (take == rest.end() || counts[*it] < counts[*take]) take = it;
        }
        // With nothing ready the earliest written clause is taken. Everything written before it is
        // already placed, so the sources it could read as written are available, and the loop
        // always advances.
        if (take == rest.end()) take = rest.begin();
        placed.push_back(binding_name(s.joins[*take].table));
        order.push_back(*take);
        rest.erase(take);
    }
    // Ascending positions mean the written order came out again; the clauses have not been moved
    // yet, so the statement is untouched.
    if (std::is_sorted(order.begin(), order.end())) return false;
    std::vector<parser::Join> placed_joins;
    placed_joins.reserve(order.size());
    for (size_t i : order) placed_joins.push_back(std::move(s.joins[i]));
    s.joins = std::move(placed_joins);
    return true;
}

namespace {

// One source's column names and types, known when it is a stored table.
struct JoinSourceColumns {
    std::string binding;
    // Empty when no stored definition was found, which is not the same as a table with an empty
    // column list.
    std::optional<std::vector<std::pair<std::string, SqlType>>> columns;
};

// A column of one source, as one side of an equality.
struct JoinSideColumn {
    size_t source = 0;  // written position
    // Empty when the source's columns are unknown, which keeps a WHERE equality on it from
    // becoming a join key.
    std::optional<SqlType> type;
};

// Finds the one source a plain column belongs to, or nothing. ON conditions ask for qualified
// columns only; WHERE may also name a column bare if exactly one source has it.
std::optional<JoinSideColumn> join_side_column(const PlanExpr& e, std::span<const JoinSourceColumns> sources, bool qualified_only) {
    const auto* c = e.as<PlanExpr::Column>();
    if (c == nullptr || (qualified_only && !c->table)) return std::nullopt;
    std::optional<JoinSideColumn> found;
    for (size_t i = 0; i < sources.size(); ++i) {
        const JoinSourceColumns& src = sources[i];
        if (c->table && src.binding != *c->table) continue;
        if (!src.columns) {
            // A derived table or view: a qualified column is taken as its own (binding checks it);
            // an unqualified one could be any source's.
            if (!c->table) return std::nullopt;
            return JoinSideColumn{i, std::nullopt};
        }
        for (const auto& [name, type] : *src.columns) {
            if (name != c->name) continue;
            if (found) return std::nullopt;  // ambiguous: binding reports it
            found = JoinSideColumn{i, type};
        }
        // Bindings are unique here, so a qualified name needs no further source; the result is
        // empty when this one lacks the column.
        if (c->table) return found;
    }
    return found;
}

// Types in this family may be paired with one another in a join key; other types must match
// exactly.
bool numeric_type(SqlType t) { return t == SqlType::Int || t == SqlType::Double || t == SqlType::Decimal; }

// An equality between the columns of two sources, its columns qualified.
struct JoinLink {
    PlanExpr expr;
    // Position 0 is the FROM table and position k + 1 the table of joins[k]; the code below shifts
    // between the two numberings by one.
    size_t a = 0, b = 0;  // written positions of the two sources
};

PlanExpr and_of(std::optional<PlanExpr> left, PlanExpr right) {
    if (!left) return right;
    // A literal TRUE on the left is dropped, so `ON TRUE` plus an equality becomes the equality
    // alone.
    if (const auto* l = left->as<PlanExpr::Literal>(); l && l->value.kind() == Value::Kind::Bool && l->value.as_bool())
        return right;
    return PlanExpr::binary(parser::BinOp::And, std::move(*left), std::move(right));
}

}  // namespace

// Pulls two-source equalities out of ON and copies them from WHERE, may choose a new join order,
// then gives each equality to the first clause where both its sources are placed. Nothing is
// returned when there is no such equality or the joins do not qualify, and the statement is then
// unchanged. Inner joins are required because an outer join's ON condition cannot be moved to
// another clause without changing the result.
std::optional<bool> place_join_equalities(TableAccess& db, parser::SelectStmt& s, std::span<const std::string> written,
                                          bool reorder) {
    if (!s.from || s.from->lateral || s.joins.empty() || !bindings_unique(s)) return std::nullopt;
    if (!std::all_of(s.joins.begin(), s.joins.end(), [](const parser::Join& j) {
            return j.kind == JoinKind::Inner && !j.table.lateral;
        }))
        return std::nullopt;
    std::vector<JoinSourceColumns> sources;
    auto add_source = [&](const parser::TableRef& ref) {
        JoinSourceColumns src{binding_name(ref), std::nullopt};
        if (!ref.subquery)
            if (auto def = visible_table_def(db, ref.name)) {
                // Dropped columns are removed first, so that a name in the query cannot match one.
                Table live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
                src.columns.emplace();
                for (const Column& c : live.columns) src.columns->emplace_back(c.name, c.type);
            }
        sources.push_back(std::move(src));
    };
    add_source(*s.from);
    for (const auto& j : s.joins) add_source(j.table);

    auto column_pair = [&](const PlanExpr& e, bool from_where) -> std::optional<std::pair<JoinSideColumn, JoinSideColumn>> {
        const auto* b = e.as<PlanExpr::Binary>();
        if (b == nullptr || b->op != parser::BinOp::Eq) return std::nullopt;
        auto l = join_side_column(*b->left, sources, !from_where);
        auto r = join_side_column(*b->right, sources, !from_where);
        // Both sides on one source, as in `a.x = a.y`, is a filter and no link.
        if (!l || !r || l->source == r->source) return std::nullopt;
        // A WHERE equality becomes a join key, which matches values as equal grouping keys do: it
        // is taken only where the comparison means the same, between columns of one type family.
        if (from_where && (!l->type || !r->type || (*l->type != *r->type && !(numeric_type(*l->type) && numeric_type(*r->type)))))
            return std::nullopt;
        return std::make_pair(*l, *r);
    };

    // Clause k, as written, could read the sources at written positions 0 to k + 1: clause 0 sees
    // the first two. `written` is searched by name because a swap may have changed where the
    // tables stand now.
    auto readable = [&](size_t source, size_t clause) {
        auto at = std::find(written.begin(), written.end(), sources[source].binding);
        return at != written.end() && static_cast<size_t>(at - written.begin()) <= clause + 1;
    };
    std::vector<JoinLink> links;
    // What is left of each clause's condition once its links are taken out; it stays with its own
    // table when the order changes.
    std::vector<std::optional<PlanExpr>> kept(s.joins.size());
    for (size_t k = 0; k < s.joins.size(); ++k) {
        std::vector<const PlanExpr*> conjuncts;
        conjuncts_of(s.joins[k].on, conjuncts);
        for (const PlanExpr* c : conjuncts) {
            auto p = column_pair(*c, false);
            // Only an equality with the clause's own source, which its join matches as a key
            // already, and only what the clause could read where it was written (a driving-table
            // swap exchanges the tables, not the conditions): a column of a later source stays,
            // for binding to refuse.
            const bool own = p && (p->first.source == k + 1 || p->second.source == k + 1);
            if (own && readable(p->first.source, k) && readable(p->second.source, k)) {
                // The conjunct is copied because `c` points into a clause that is rebuilt below.
                links.push_back(JoinLink{*c, p->first.source, p->second.source});
                continue;
            }
            kept[k] = kept[k] ? and_of(std::move(kept[k]), *c) : *c;
        }
    }
    // The filter itself is left as it is: its equalities are only added as join keys, and WHERE
    // still tests them.
    if (s.filter) {
        std::vector<const PlanExpr*> conjuncts;
        conjuncts_of(*s.filter, conjuncts);
        for (const PlanExpr* c : conjuncts) {
            auto p = column_pair(*c, true);
            if (!p) continue;
            const auto* b = c->as<PlanExpr::Binary>();
            auto qualified = [&](const PlanExpr& side, size_t source) {
                // Bare names gain their source's binding, since join_clause_ready refuses
                // unqualified columns: `id` found in b becomes `b.id`.
                return PlanExpr::column(side.as<PlanExpr::Column>()->name, sources[source].binding);
            };
            links.push_back(JoinLink{PlanExpr::binary(parser::BinOp::Eq, qualified(*b->left, p->first.source),
                                                      qualified(*b->right, p->second.source)),
                                     p->first.source, p->second.source});
        }
    }
    // Nothing in the statement has been changed up to this point.
    if (links.empty()) return std::nullopt;

    std::vector<size_t> order(s.joins.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<uint64_t> counts;
    if (reorder && s.joins.size() >= 2) {
        for (const auto& j : s.joins) {
            auto n = row_count_of(db, j.table);
            if (!n) {
                // One unknown count cancels the reordering alone; the links are still attached, in
                // the present order.
                counts.clear();
                break;
            }
            counts.push_back(*n);
        }
    }
    if (!counts.empty()) {
        std::vector<bool> placed(sources.size(), false);
        placed[0] = true;
        std::vector<std::string> placed_names{sources[0].binding};
        std::vector<size_t> rest = order;
        order.clear();
        // Ready: the clause's own condition can be read and some equality links it to a placed source.
        auto ready = [&](size_t k) {
            // The clause is tried as it would look if placed next: its own leftover condition plus
            // the links to sources already placed. Copies are used, because later rounds and the
            // final rebuild need the originals.
            parser::Join probe;
            probe.table = s.joins[k].table;
            probe.kind = JoinKind::Inner;
            std::optional<PlanExpr> on = kept[k];
            for (const JoinLink& l : links) {
                const size_t own = k + 1;
                if ((l.a == own && placed[l.b]) || (l.b == own && placed[l.a])) on = and_of(std::move(on), l.expr);
            }
            // A clause with no condition yet would multiply rows, so it waits until nothing else
            // is ready.
            if (!on) return false;
            probe.on = std::move(*on);
            return join_clause_ready(probe, placed_names);
        };
        while (!rest.empty()) {
            auto take = rest.end();
            for (auto it = rest.begin(); it != rest.end(); ++it) {
                if (!ready(*it)) continue;
                if (take == rest.end() || counts[*it] < counts[*take]) take = it;
            }
            // As in order_joins, the earliest remaining clause is the fallback, which keeps the
            // loop finite.
            if (take == rest.end()) take = rest.begin();
            placed[*take + 1] = true;
            placed_names.push_back(sources[*take + 1].binding);
            order.push_back(*take);
            rest.erase(take);
        }
    }

    // Tracks which links are used, so each is attached once. By the last clause every source is
    // placed, so no equality taken out of an ON condition is lost.
    std::vector<bool> placed(sources.size(), false), attached(links.size(), false);
    placed[0] = true;
    std::vector<parser::Join> placed_joins;
    placed_joins.reserve(order.size());
    for (size_t k : order) {
        placed[k + 1] = true;
        std::optional<PlanExpr> on = std::move(kept[k]);
        for (size_t i = 0; i < links.size(); ++i) {
            // With sources a, b, c joined in the order a, c, b, a link between b and c waits for
            // the clause of b, while one between a and c goes to the clause of c.
            if (attached[i] || !placed[links[i].a] || !placed[links[i].b]) continue;
            on = and_of(std::move(on), links[i].expr);
            attached[i] = true;
        }
        parser::Join j = std::move(s.joins[k]);
        // A clause left without any condition still needs one, and TRUE makes it a plain cross
        // join.
        j.on = on ? std::move(*on) : PlanExpr::literal(Value::boolean(true));
        placed_joins.push_back(std::move(j));
    }
    s.joins = std::move(placed_joins);
    // False means the order is unchanged, though the ON conditions may have been rewritten.
    return !std::is_sorted(order.begin(), order.end());
}

// Regroups columns by source after a reorder, so that output follows the written order: `b.x, a.y,
// a.z` with a written before b becomes `a.y, a.z, b.x`. Columns of one source keep their relative
// order. A qualifier absent from `written` loses its columns, and a name listed twice would repeat
// them.
InputColumns columns_in_written_order(const InputColumns& cols, const std::vector<std::string>& written) {
    InputColumns out;
    out.reserve(cols.size());
    for (const auto& b : written)
        for (const auto& c : cols)
            if (c.qualifier == b) out.push_back(c);
    return out;
}

}  // namespace sql::executor
