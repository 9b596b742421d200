// Query translation: WITH, locking clauses, ORDER BY, LIMIT and OFFSET, the SELECT with its FROM
// item and joins, set operations and VALUES.
//
// Clauses whose dropping would change a result are refused rather than passed over: TOP,
// QUALIFY, GROUP BY ... WITH ROLLUP/CUBE/TOTALS, wildcard options, NULLS FIRST/LAST against the
// place NULLs sort anyway, FETCH with PERCENT or WITH TIES, table functions, sampling and time
// travel, and WITH, FOR UPDATE or FETCH inside a parenthesised set-operation branch. A plain
// FETCH FIRST n ROWS ONLY runs as LIMIT n.
#include "sql/src/plan/query.h"

#include <charconv>

#include "sql/src/plan/cte.h"
#include "sql/src/plan/expr.h"
#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/display.h"

namespace sql::parser {

namespace {

namespace sx = syntax;

std::unexpected<SqlError> query_unsupported(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, std::move(m)));
}

// FETCH FIRST [n] ROW[S] ONLY as a limit; the other FETCH forms are refused.
SqlResult<LimitValue> fetch_limit(const sx::Fetch& f, uint64_t& ph) {
    // PERCENT depends on the size of the result and WITH TIES on the sort keys, and neither can be
    // expressed as a fixed row count.
    if (f.percent || f.with_ties) return query_unsupported("FETCH FIRST ... PERCENT / WITH TIES");
    // With no number written, FETCH FIRST ROW ONLY means one row.
    if (!f.quantity) return LimitValue{LimitValue::Kind::Count, 1};
    return translate_limit(*f.quantity, ph);
}

// Turns one chain of joins into plan joins in written order, which push_join_equalities relies on
// when it maps a table's position to its join. Stops at the first error and returns no partial
// list.
SqlResult<std::vector<Join>> translate_joins(const std::vector<sx::Join>& joins, uint64_t& ph) {
    std::vector<Join> out;
    out.reserve(joins.size());
    for (const sx::Join& j : joins) {
        auto table = translate_table_factor(j.relation, ph);
        if (!table) return std::unexpected(table.error());
        auto bad_type = [&] {
            // Indexed by the numeric value of sx::JoinKind, so the words must stand in the order
            // of the enumerators. A value past the end prints as "this join" instead of reading
            // beyond the array.
            static constexpr std::string_view kWords[] = {
                "INNER JOIN", "LEFT JOIN",  "RIGHT JOIN",  "FULL JOIN", "CROSS JOIN", "LEFT SEMI JOIN",
                "RIGHT SEMI JOIN", "LEFT ANTI JOIN", "RIGHT ANTI JOIN", "CROSS APPLY", "OUTER APPLY",
                "SEMI JOIN", "ANTI JOIN", "ASOF JOIN", "STRAIGHT_JOIN"};
            const size_t k = static_cast<size_t>(j.kind);
            return query_unsupported(std::string(k < std::size(kWords) ? kWords[k] : "this join") +
                                     " (INNER/LEFT/RIGHT/FULL ... ON and CROSS JOIN only)");
        };
        JoinKind kind;
        switch (j.kind) {
            case sx::JoinKind::Inner: kind = JoinKind::Inner; break;
            case sx::JoinKind::LeftOuter: kind = JoinKind::Left; break;
            case sx::JoinKind::RightOuter: kind = JoinKind::Right; break;
            case sx::JoinKind::FullOuter: kind = JoinKind::Full; break;
            case sx::JoinKind::Cross:
                if (j.constraint.kind != sx::JoinConstraintKind::None) return bad_type();
                // A cross join becomes an inner join on the literal TRUE. push_join_equalities
                // recognises that literal and replaces it when it finds an equality to put there.
                out.push_back(Join{std::move(*table), JoinKind::Inner, PlanExpr::literal(Value::boolean(true))});
                // Continues the loop, not the switch: a cross join has no ON and must skip the
                // check below.
                continue;
            default: return bad_type();
        }
        if (j.constraint.kind != sx::JoinConstraintKind::On || !j.constraint.on)
            return query_unsupported(std::string(j.constraint.kind == sx::JoinConstraintKind::Using     ? "JOIN ... USING"
                                                 : j.constraint.kind == sx::JoinConstraintKind::Natural ? "NATURAL JOIN"
                                                                                                        : "a join without ON") +
                                     " (only JOIN ... ON <expr> is supported)");
        auto on = translate_expr(*j.constraint.on, ph);
        if (!on) return std::unexpected(on.error());
        // A lateral item is evaluated for a given left row, but RIGHT and FULL joins must also
        // return right rows that match no left row, for which there would be nothing to evaluate
        // it with. This must be read before the table is moved below.
        if ((kind == JoinKind::Right || kind == JoinKind::Full) && table->lateral)
            return query_unsupported("RIGHT/FULL JOIN LATERAL");
        out.push_back(Join{std::move(*table), kind, std::move(*on)});
    }
    return out;
}

// Searches the expression for an aggregate belonging to this SELECT. Node types without a branch
// answer false, so a new type with child expressions needs one, or rewrite_exists_select would
// discard an aggregate it should have kept.
bool holds_aggregate(const PlanExpr& e) {
    return std::visit(
        [](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            using P = PlanExpr;
            if constexpr (std::is_same_v<T, P::Aggregate>) {
                return true;
            } else if constexpr (std::is_same_v<T, P::Binary>) {
                return holds_aggregate(*n.left) || holds_aggregate(*n.right);
            } else if constexpr (std::is_same_v<T, P::Unary> || std::is_same_v<T, P::IsNull> ||
                                 std::is_same_v<T, P::InSet>) {
                return holds_aggregate(*n.expr);
            } else if constexpr (std::is_same_v<T, P::Func>) {
                for (const auto& a : n.args)
                    if (holds_aggregate(a)) return true;
                return false;
            } else if constexpr (std::is_same_v<T, P::In>) {
                if (holds_aggregate(*n.expr)) return true;
                for (const auto& a : n.list)
                    if (holds_aggregate(a)) return true;
                return false;
            } else if constexpr (std::is_same_v<T, P::InSubquery> || std::is_same_v<T, P::CorrIn>) {
                // Only the tested expression on the left counts. Aggregates within the subquery
                // belong to that subquery and do not make the outer SELECT an aggregating one.
                return holds_aggregate(*n.expr);
            } else {
                return false;
            }
        },
        e.node);
}

// EXISTS asks only whether a row comes back, so the select list can become the constant 1 as long
// as the number of rows does not turn from zero to some or the reverse.
void rewrite_exists_select(Box<SelectStmt>& boxed) {
    SelectStmt& s = *boxed;
    // HAVING makes the SELECT grouped even with neither GROUP BY nor an aggregate in the select
    // list.
    bool aggregated = !s.group_by.empty() || s.having.has_value();
    for (const auto& item : s.projection)
        aggregated = aggregated || (item.kind == SelectItem::Kind::Expr && holds_aggregate(item.expr));
    SelectItem one;
    one.kind = SelectItem::Kind::Expr;
    one.expr = PlanExpr::literal(Value::integer(1));
    // A grouped or aggregating SELECT yields one row per group (one row at all without GROUP
    // BY, even over no input), and a DISTINCT one skipped by OFFSET counts its distinct rows:
    // those keep their select list inside a derived table and the outer SELECT reads 1.
    if (aggregated || ((s.distinct || !s.distinct_on.empty()) && s.offset)) {
        SelectQuery inner;
        // ORDER BY, LIMIT and OFFSET are stored in the SelectStmt and move along with it, so they
        // apply once, inside the derived table. From here on s must not be used.
        inner.body.node = std::move(boxed);
        TableRef from;
        from.name = "__exists";
        // Name and alias are both set, as translate_table_factor does for a derived table.
        from.alias = "__exists";
        from.subquery = std::move(inner);
        SelectStmt outer;
        outer.from = std::move(from);
        outer.projection.push_back(std::move(one));
        boxed = Box<SelectStmt>(std::move(outer));
        return;
    }
    s.projection.clear();
    s.projection.push_back(std::move(one));
}

}  // namespace

// The output keeps the order of the sort keys, and an empty list gives an empty result.
SqlResult<std::vector<OrderItem>> translate_order_by(const std::vector<syntax::OrderByExpr>& items, uint64_t& ph) {
    std::vector<OrderItem> out;
    out.reserve(items.size());
    for (const sx::OrderByExpr& o : items) {
        // Ascending is the default. ORDER BY x NULLS LAST compares false with true and is refused,
        // while ORDER BY x DESC NULLS LAST compares false with false and passes, since it asks for
        // what happens anyway.
        bool asc = o.asc.value_or(true);
        // NULL sorts first ascending and last descending; asking for the other place is refused
        // rather than ignored.
        if (o.nulls_first && *o.nulls_first != asc)
            return query_unsupported("ORDER BY " + sx::to_sql(o) + " (NULLs sort first ascending, last descending)");
        // A quoted constant orders nothing; PostgreSQL refuses it rather than ignore it.
        if (const auto* lit = o.expr.as<sx::Literal>(); lit && lit->value.kind == sx::ValueKind::SingleQuotedString)
            return std::unexpected(SqlError::make(SqlErrorKind::Parse, "non-integer constant in ORDER BY"));
        auto e = translate_expr(o.expr, ph);
        if (!e) return std::unexpected(e.error());
        out.push_back(OrderItem{std::move(*e), asc});
    }
    return out;
}

// Accepts a whole number, optionally with one plus sign, or a placeholder. It serves LIMIT, OFFSET
// and the FETCH quantity alike, so its messages say LIMIT for all three.
SqlResult<LimitValue> translate_limit(const syntax::Expr& e, uint64_t& ph) {
    const auto* lit = e.as<sx::Literal>();
    // The parser reads "+10" as a unary plus; the count keeps its written sign.
    if (const auto* u = e.as<sx::UnaryOp>(); u && u->op == sx::UnaryOperator::Plus) {
        const auto* inner = u->expr->as<sx::Literal>();
        // A literal that already begins with a plus is not given a second one, so a doubled sign
        // ends in the refusal below, where lit is null.
        if (inner && inner->value.kind == sx::ValueKind::Number && !inner->value.text.starts_with('+')) {
            sx::Literal plus = *inner;
            plus.value.text.insert(0, 1, '+');
            // For +10 the inner literal 10 is copied, becomes "+10" and is translated again; the
            // second pass takes the literal path and yields 10. The copy leaves the syntax tree
            // unchanged.
            return translate_limit(sx::Expr(std::move(plus)), ph);
        }
    }
    if (!lit) return query_unsupported("LIMIT expression " + sx::to_sql(e));
    const sx::Value& v = lit->value;
    if (v.kind == sx::ValueKind::Number) {
        std::string_view s = v.text;
        // A lone plus leaves an empty string here, which the digits test then rejects.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        uint64_t n = 0;
        bool digits = !s.empty();
        // Demands plain digits, so 1.5 and 1e3 are errors and not cut short to 1.
        for (char c : s) digits = digits && c >= '0' && c <= '9';
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // Overflow shows up in ec: 18446744073709551615 is accepted as the largest uint64_t, and
        // 18446744073709551616 is reported as a bad value and does not wrap round to 0.
        if (!digits || ec != std::errc() || p != s.data() + s.size())
            return std::unexpected(SqlError::make(SqlErrorKind::Parse, "bad LIMIT value " + v.text));
        return LimitValue{LimitValue::Kind::Count, n};
    }
    if (v.kind == sx::ValueKind::Placeholder) {
        auto p = translate_value(v, ph);
        if (!p) return std::unexpected(p.error());
        const auto* param = p->as<PlanExpr::Param>();
        if (!param) return query_unsupported("LIMIT value " + sx::to_sql(v));
        // The plan stores the parameter's index, not a count, so the kind must be checked before
        // the number is read as a number of rows.
        return LimitValue{LimitValue::Kind::Param, param->index};
    }
    return query_unsupported("LIMIT value " + sx::to_sql(v));
}

// Translates a single FROM item: a named table or a derived table. Parenthesised joins are not
// handled here; translate_select unfolds the one form it supports before calling.
SqlResult<TableRef> translate_table_factor(const syntax::TableFactor& f, uint64_t& ph) {
    TableRef out;
    if (f.kind == sx::TableFactorKind::Table) {
        const sx::TableFactorDetail& x = f.x();
        // A table function, a sample or an earlier version reads other rows than the table's.
        if (x.args || x.version || x.sample) return query_unsupported("FROM item " + sx::to_sql(f));
        auto name = object_name_last(f.name);
        if (!name) return std::unexpected(name.error());
        out.name = std::move(*name);
        // Without an alias out.alias stays empty, and push_join_equalities then falls back on the
        // table's own name.
        if (f.alias) {
            out.alias = f.alias->name.value;
            for (const auto& c : f.alias->columns) out.alias_columns.push_back(c.value);
        }
        return out;
    }
    if (f.kind == sx::TableFactorKind::Derived) {
        if (!f.alias) return query_unsupported("derived table without an alias (add `AS name`)");
        // The subquery is translated as a full query, with its own WITH, ORDER BY and LIMIT.
        auto q = translate_query(*f.subquery, ph);
        if (!q) return std::unexpected(q.error());
        // A derived table has no name of its own, so the alias fills both fields.
        out.name = f.alias->name.value;
        out.alias = f.alias->name.value;
        out.subquery = std::move(*q);
        out.lateral = f.lateral;
        for (const auto& c : f.alias->columns) out.alias_columns.push_back(c.value);
        return out;
    }
    // A parenthesised join ends up here when it carries an alias or stands to the right of a JOIN,
    // as in a JOIN (b JOIN c ON ...) ON ..., and is refused.
    return query_unsupported("FROM item " + sx::to_sql(f));
}

SqlResult<SelectItem> translate_select_item(const syntax::SelectItem& item, uint64_t& ph) {
    SelectItem out;
    switch (item.kind) {
        case sx::SelectItemKind::Expr: {
            auto e = translate_expr(item.expr, ph);
            if (!e) return std::unexpected(e.error());
            out.kind = SelectItem::Kind::Expr;
            out.expr = std::move(*e);
            if (item.alias) out.alias = item.alias->value;
            return out;
        }
        case sx::SelectItemKind::ExprWildcard: return query_unsupported("expr.* wildcard");
        case sx::SelectItemKind::Wildcard:
        // Both remaining wildcard forms leave the switch to share the check on options below.
        case sx::SelectItemKind::QualifiedWildcard: break;
    }
    // EXCLUDE, REPLACE, RENAME and the like change the columns a wildcard yields.
    if (item.options && !(*item.options == sx::WildcardOptions{}))
        return query_unsupported("wildcard options in " + sx::to_sql(item));
    if (item.kind == sx::SelectItemKind::Wildcard) {
        out.kind = SelectItem::Kind::Wildcard;
        return out;
    }
    auto q = object_name_last(item.qualifier);
    if (!q) return std::unexpected(q.error());
    out.kind = SelectItem::Kind::QualifiedWildcard;
    out.qualifier = std::move(*q);
    return out;
}

namespace {

// Flattens nested ANDs into their terms, left to right: a = 1 AND (b = 2 AND c = 3) gives three
// terms. An OR stays one term, since its halves cannot be applied separately. The pointers refer
// into e, which must stay alive and unmoved while they are in use.
void and_terms(const PlanExpr& e, std::vector<const PlanExpr*>& out) {
    if (const auto* b = e.as<PlanExpr::Binary>(); b && b->op == BinOp::And) {
        and_terms(*b->left, out);
        and_terms(*b->right, out);
        return;
    }
    out.push_back(&e);
}

// An equality in WHERE between a column of a joined table and one of an earlier table (FROM a
// CROSS JOIN b WHERE a.id = b.id) is moved into the condition of that inner join, so the join
// matches on it as an equi-join instead of building the whole product first. Sound while no RIGHT
// or FULL join follows that join: until then the rows the join drops are exactly those that would
// fail the equality in WHERE, with the same values. Only columns qualified by a source's name are
// placed; an unqualified one is left to WHERE.
void push_join_equalities(SelectStmt& out) {
    if (!out.filter || out.joins.empty() || !out.from) return;
    // Position 0 is the FROM table and position i is the table of joins[i - 1]. The index
    // arithmetic below depends on this offset of one.
    std::vector<std::string> names{out.from->alias.value_or(out.from->name)};
    for (const Join& j : out.joins) names.push_back(j.table.alias.value_or(j.table.name));
    // Finds the position of the source a column belongs to. Anything that cannot be placed for
    // certain gives nullopt: a non-column, an unqualified column, an unknown qualifier or one
    // shared by two sources.
    auto source_of = [&](const PlanExpr& e) -> std::optional<size_t> {
        const auto* c = e.as<PlanExpr::Column>();
        if (!c || !c->table) return std::nullopt;
        std::optional<size_t> found;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] != *c->table) continue;
            if (found) return std::nullopt;  // two sources of one name: left to WHERE
            found = i;
        }
        return found;
    };
    std::vector<const PlanExpr*> terms;
    and_terms(*out.filter, terms);
    std::vector<const PlanExpr*> kept;
    bool moved = false;
    for (const PlanExpr* t : terms) {
        // The term is kept at first and taken off again only once it has been moved, so each
        // continue below leaves it in WHERE.
        kept.push_back(t);
        const auto* b = t->as<PlanExpr::Binary>();
        if (!b || b->op != BinOp::Eq) continue;
        auto l = source_of(*b->left), r = source_of(*b->right);
        // Both sides must be columns of different sources. a.x = 3 and a.x = a.y are filters on
        // one table and connect nothing.
        if (!l || !r || *l == *r) continue;
        // The equality can be tested once the later of its two tables has been joined. In FROM a
        // CROSS JOIN b CROSS JOIN c WHERE a.id = c.id the positions are 0 and 2, so k is 2 and the
        // condition goes to joins[1], the one that adds c. The positions differ, so k is at least
        // 1.
        const size_t k = std::max(*l, *r);
        Join& j = out.joins[k - 1];
        // In a LEFT join a failed condition keeps the left row and fills the right side with
        // NULLs, whereas in WHERE it drops the row, so moving the term there would change the
        // result.
        if (j.kind != JoinKind::Inner) continue;
        bool outer_after = false;
        // Starts at k, the join right after j. A later RIGHT or FULL join would bring back
        // right-hand rows that lost their match, which WHERE would have removed.
        for (size_t m = k; m < out.joins.size(); ++m)
            outer_after = outer_after || out.joins[m].kind == JoinKind::Right || out.joins[m].kind == JoinKind::Full;
        if (outer_after) continue;
        const auto* lit = j.on.as<PlanExpr::Literal>();
        // A cross join's TRUE is replaced outright; with a real condition the term is added by
        // AND. In both cases the term is copied, because it still lives inside out.filter, where
        // other pointers in terms lead as well.
        if (lit && lit->value.kind() == Value::Kind::Bool && lit->value.as_bool())
            j.on = *t;
        else
            j.on = PlanExpr::binary(BinOp::And, std::move(j.on), *t);
        kept.pop_back();
        moved = true;
    }
    // Nothing moved means the filter keeps its original shape.
    if (!moved) return;
    // What is left of WHERE, its terms in their written order.
    std::optional<PlanExpr> rest;
    // Rebuilds the remaining terms as a left-leaning chain: p, q, r become (p AND q) AND r. With
    // no terms left, rest stays empty and the SELECT ends up with no filter.
    for (const PlanExpr* t : kept) rest = rest ? PlanExpr::binary(BinOp::And, std::move(*rest), *t) : *t;
    // Must come last: the pointers in kept lead into the old filter, which this assignment
    // destroys.
    out.filter = std::move(rest);
}

}  // namespace

// Builds the plan for one SELECT. Its order_by, limit and offset are not set here; translate_query
// fills them in for a SELECT that is the whole query, and for a set-operation branch they stay
// empty.
SqlResult<SelectStmt> translate_select(const syntax::Select& s, uint64_t& ph) {
    // An empty FROM is allowed and leaves out.from unset, so SELECT 1 works; a comma-separated
    // list is refused.
    if (s.from.size() > 1) return query_unsupported("SELECT must reference exactly one table in FROM (use JOIN)");
    if (s.top) return query_unsupported("TOP (use LIMIT)");
    if (s.qualify) return query_unsupported("QUALIFY");
    if (!s.group_by.modifiers.empty()) return query_unsupported("GROUP BY ... WITH ROLLUP / CUBE / TOTALS");
    SelectStmt out;
    if (s.distinct == sx::DistinctKind::Distinct) {
        out.distinct = true;
    } else if (s.distinct == sx::DistinctKind::On) {
        if (s.distinct_on.empty()) return query_unsupported("DISTINCT ON () with no expressions");
        auto on = translate_expr_list(s.distinct_on, ph);
        if (!on) return std::unexpected(on.error());
        out.distinct_on = std::move(*on);
    }
    if (!s.from.empty()) {
        // A parenthesised join without an alias as the first FROM item, FROM (a CROSS JOIN b)
        // JOIN c ON ..., is the same left-deep chain written without the parentheses.
        const sx::TableWithJoins* first = &s.from[0];
        // Collects the join lists from the outermost parentheses inwards, as pointers into s.
        std::vector<const std::vector<sx::Join>*> chains{&first->joins};
        // An alias on the parentheses stops the unfolding, since it renames the join as a whole;
        // the item then goes to translate_table_factor and is refused.
        while (first->relation.kind == sx::TableFactorKind::NestedJoin && !first->relation.alias &&
               first->relation.more && first->relation.more->nested) {
            first = &*first->relation.more->nested;
            chains.push_back(&first->joins);
        }
        auto from = translate_table_factor(first->relation, ph);
        if (!from) return std::unexpected(from.error());
        out.from = std::move(*from);
        // Read backwards, because the innermost joins run first. FROM (a CROSS JOIN b) JOIN c ON p
        // collects [JOIN c] and then [CROSS JOIN b]; reversed, out.from is a and the joins are b,
        // then c.
        for (auto it = chains.rbegin(); it != chains.rend(); ++it) {
            auto joins = translate_joins(**it, ph);
            if (!joins) return std::unexpected(joins.error());
            for (auto& j : *joins) out.joins.push_back(std::move(j));
        }
    }
    out.projection.reserve(s.projection.size());
    for (const sx::SelectItem& item : s.projection) {
        auto i = translate_select_item(item, ph);
        if (!i) return std::unexpected(i.error());
        out.projection.push_back(std::move(*i));
    }
    if (s.selection) {
        auto w = translate_expr(*s.selection, ph);
        if (!w) return std::unexpected(w.error());
        out.filter = std::move(*w);
        // Needs out.from, out.joins and out.filter in place, so it has to follow the translation
        // of both FROM and WHERE.
        push_join_equalities(out);
    }
    if (s.group_by.all) return query_unsupported("GROUP BY ALL");
    auto groups = translate_expr_list(s.group_by.exprs, ph);
    if (!groups) return std::unexpected(groups.error());
    out.group_by = std::move(*groups);
    if (s.having) {
        auto h = translate_expr(*s.having, ph);
        if (!h) return std::unexpected(h.error());
        out.having = std::move(*h);
    }
    return out;
}

// Translates a body without the clauses that belong to a whole query. translate_query calls it for
// set operations and VALUES, and it calls itself for their arms.
SqlResult<QueryBody> translate_query_body(const syntax::SetExpr& body, uint64_t& ph) {
    // Taken before the recursion starts and held until the call returns. A chain such as a UNION b
    // UNION c goes one level deeper for each operator.
    NestingGuard guard;  // set operations chain without parentheses
    if (!guard.ok()) return NestingGuard::refusal();
    QueryBody out;
    if (const auto* s = body.as<sx::Select>()) {
        auto stmt = translate_select(*s, ph);
        if (!stmt) return std::unexpected(stmt.error());
        out.node = Box<SelectStmt>(std::move(*stmt));
        return out;
    }
    if (const auto* p = body.as<sx::ParenQuery>()) {
        const sx::Query& q = *p->query;
        // A clause on a branch has no place in QueryBody, so it must be refused here; passing on
        // just the body would drop it without notice.
        if (!q.order_by.empty() || q.order_by_all || q.limit || q.offset || q.fetch || !q.limit_by.empty())
            return query_unsupported("ORDER BY / LIMIT inside a set-operation branch");
        // The branch's CTEs would be defined nowhere and its lock would lock nothing.
        if (q.with) return query_unsupported("WITH inside a set-operation branch");
        if (!q.locks.empty()) return query_unsupported("FOR UPDATE inside a set-operation branch");
        // With those clauses ruled out the parentheses carry nothing more, and the inner body
        // stands in for them.
        return translate_query_body(*q.body, ph);
    }
    if (const auto* op = body.as<sx::SetOperation>()) {
        // Checked before the switch, whose default stands for INTERSECT and would otherwise take
        // in MINUS as well.
        if (op->op == sx::SetOperator::Minus) return query_unsupported("set operation " + sx::to_sql(op->op));
        QueryBody::SetOp out_op;
        switch (op->op) {
            case sx::SetOperator::Union: out_op.op = SetOpKind::Union; break;
            case sx::SetOperator::Except: out_op.op = SetOpKind::Except; break;
            default: out_op.op = SetOpKind::Intersect; break;
        }
        switch (op->quantifier) {
            case sx::SetQuantifier::All: out_op.all = true; break;
            // UNION and UNION DISTINCT mean the same and leave all as it was; only ALL sets it.
            case sx::SetQuantifier::None:
            case sx::SetQuantifier::Distinct: break;
            default: return query_unsupported(sx::to_sql(op->op) + " quantifier " + sx::to_sql(op->quantifier));
        }
        auto l = translate_query_body(*op->left, ph);
        if (!l) return std::unexpected(l.error());
        auto r = translate_query_body(*op->right, ph);
        if (!r) return std::unexpected(r.error());
        out_op.left = std::move(*l);
        out_op.right = std::move(*r);
        out.node = std::move(out_op);
        return out;
    }
    if (const auto* v = body.as<sx::Values>()) {
        QueryBody::Values values;
        values.rows.reserve(v->rows.size());
        for (const auto& row : v->rows) {
            // Every row is measured against the first, so the plan's rows have equal width. The
            // loop body runs only if there is a row, which makes rows[0] valid.
            if (row.size() != v->rows[0].size()) return query_unsupported("VALUES rows with different widths");
            auto r = translate_expr_list(row, ph);
            if (!r) return std::unexpected(r.error());
            values.rows.push_back(std::move(*r));
        }
        out.node = std::move(values);
        return out;
    }
    return query_unsupported("query body " + sx::to_sql(body));
}

SqlResult<SelectQuery> translate_query(const syntax::Query& q, uint64_t& ph) {
    SelectQuery out;
    // CTEs that do not refer to themselves. They are not kept as plan nodes: resolve_cte_refs puts
    // their queries in the places that name them, so a CTE read twice is there twice.
    std::vector<CteBinding> ordinary;
    auto too_large = [] {
        return query_unsupported("query plan too large (its CTE copies pass " + std::to_string(kMaxPlanNodes) + " nodes)");
    };
    if (q.with) {
        for (const sx::Cte& cte : q.with->ctes) {
            std::string name = cte.alias.name.value;
            std::vector<std::string> columns;
            for (const auto& c : cte.alias.columns) columns.push_back(c.value);
            auto sub = translate_query(*cte.query, ph);
            if (!sub) return std::unexpected(sub.error());
            // Earlier CTEs are resolved into this one before it is stored, so a binding taken from
            // ordinary already has its own references to earlier bindings filled in.
            resolve_cte_refs(*sub, ordinary);
            // Measured after each CTE and not just at the end, because copies multiply: if each
            // CTE reads the one before it twice, ten steps make about 1024 copies of the first.
            if (!ordinary.empty() && query_plan_size(*sub, kMaxPlanNodes) > kMaxPlanNodes) return too_large();
            // The RECURSIVE keyword alone is not enough. A CTE under WITH RECURSIVE that does not
            // mention its own name is handled as an ordinary one.
            if (q.with->recursive && body_references_name(sub->body, name)) {
                if (!sub->order_by.empty() || sub->limit || sub->offset)
                    return query_unsupported("ORDER BY / LIMIT / OFFSET in a recursive CTE body");
                if (!sub->ctes.empty()) return query_unsupported("nested WITH RECURSIVE inside a recursive CTE body");
                // The plan keeps anchor and recursive term apart, so the body has to be a UNION at
                // its top level; a plain SELECT that reads itself has no anchor to start from.
                auto* set = std::get_if<QueryBody::SetOp>(&sub->body.node);
                if (!set || set->op != SetOpKind::Union)
                    return query_unsupported("recursive CTE " + name + " must be `anchor UNION [ALL] recursive-term`");
                // The anchor supplies the first rows and is evaluated before there is anything to
                // read under the CTE's name.
                if (body_references_name(*set->left, name))
                    return query_unsupported("recursive CTE " + name + ": self-reference in the anchor (first UNION arm)");
                // The arms are moved out of sub, and set->all keeps UNION, which removes
                // duplicates, apart from UNION ALL.
                out.ctes.push_back(RecursiveCte{std::move(name), std::move(columns), std::move(*set->left),
                                                std::move(*set->right), set->all});
                // name, columns and the arms have been moved from, so this CTE must not reach the
                // push_back below.
                continue;
            }
            ordinary.push_back(CteBinding{std::move(name), std::move(columns), std::move(*sub)});
        }
    }
    for (const sx::LockClause& l : q.locks) {
        if (l.type != sx::LockType::Update || l.of || l.wait != sx::LockWait::None)
            return query_unsupported("locking clause '" + sx::to_sql(l) + "' (only plain FOR UPDATE is supported)");
    }
    // Repeated FOR UPDATE clauses collapse into one flag, as the loop has let through nothing but
    // the plain form.
    out.for_update = !q.locks.empty();
    if (q.order_by_all) return query_unsupported("ORDER BY ALL");
    auto order = translate_order_by(q.order_by, ph);
    if (!order) return std::unexpected(order.error());
    std::optional<LimitValue> limit, offset;
    if (q.limit_comma) return query_unsupported("MySQL LIMIT offset,count");
    if (!q.limit_by.empty()) return query_unsupported("LIMIT BY");
    if (q.limit) {
        auto l = translate_limit(*q.limit, ph);
        if (!l) return std::unexpected(l.error());
        limit = *l;
    }
    if (q.offset) {
        auto o = translate_limit(*q.offset, ph);
        if (!o) return std::unexpected(o.error());
        offset = *o;
    }
    if (q.fetch) {
        // FETCH is stored in the same limit as LIMIT, so one would overwrite the other. OFFSET 5
        // ROWS FETCH FIRST ROW ONLY gives offset 5 and limit 1.
        if (limit) return query_unsupported("LIMIT together with FETCH FIRST");
        auto f = fetch_limit(*q.fetch, ph);
        if (!f) return std::unexpected(f.error());
        limit = *f;
    }
    const sx::SetExpr& body = *q.body;
    if (const auto* s = body.as<sx::Select>()) {
        auto stmt = translate_select(*s, ph);
        if (!stmt) return std::unexpected(stmt.error());
        // For a single SELECT these clauses go into the SelectStmt, whereas a set operation or
        // VALUES keeps them on the SelectQuery below. Code reading a plan has to look in the place
        // that fits the body; rewrite_exists_select takes the offset from the SelectStmt.
        stmt->order_by = std::move(*order);
        stmt->limit = limit;
        stmt->offset = offset;
        out.body.node = Box<SelectStmt>(std::move(*stmt));
    } else if (body.as<sx::SetOperation>() || body.as<sx::Values>()) {
        // A row of a set operation or VALUES does not stand for one stored table row that could be
        // locked.
        if (out.for_update) return query_unsupported("FOR UPDATE on a set operation or VALUES");
        auto b = translate_query_body(body, ph);
        if (!b) return std::unexpected(b.error());
        out.body = std::move(*b);
        out.order_by = std::move(*order);
        out.limit = limit;
        out.offset = offset;
    } else {
        // A query whose whole body is a parenthesised query is refused here too; parentheses are
        // accepted only around the arms of a set operation.
        return query_unsupported("query body " + sx::to_sql(body));
    }
    if (!ordinary.empty()) {
        // Runs once the body is in place, so that references in it are replaced as well. The size
        // is then measured again, as the main query may read a large CTE several times.
        resolve_cte_refs(out, ordinary);
        if (query_plan_size(out, kMaxPlanNodes) > kMaxPlanNodes) return too_large();
    }
    return out;
}

// Works in place on a translated body and descends to the SELECTs at its leaves. VALUES has no
// select list to replace and is left as it is.
void rewrite_exists_query(QueryBody& body) {
    if (auto* s = std::get_if<QueryBody::SetOp>(&body.node)) {
        rewrite_exists_query(*s->left);
        rewrite_exists_query(*s->right);
        return;
    }
    if (auto* s = std::get_if<Box<SelectStmt>>(&body.node)) rewrite_exists_select(*s);
}

}  // namespace sql::parser
