// The query runner: a plain SELECT goes to the SELECT runner; set operations and VALUES are
// evaluated as bodies and then ordered and limited at the query level.
#include <algorithm>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/query/row_lists.h"
#include "sql/src/exec/query/select.h"
#include "sql/src/exec/cancel.h"
#include "sql/src/exec/memory.h"
#include "sql/src/value/cast.h"

namespace sql::executor {

namespace {

SqlError query_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

std::string_view set_op_name(parser::SetOpKind k) {
    switch (k) {
        case parser::SetOpKind::Union: return "UNION";
        case parser::SetOpKind::Except: return "EXCEPT";
        case parser::SetOpKind::Intersect: return "INTERSECT";
    }
    return "UNION";
}

// Left rows combined with right rows by the set operation; every operation keeps left order.
std::vector<Row> combine(parser::SetOpKind op, bool all, std::vector<Row> left, std::vector<Row> right) {
    using K = parser::SetOpKind;
    // UNION appends the right rows behind the left ones before deduplicating, so when both arms
    // hold a row it is the left copy, at its left place, that survives. The EXCEPT and INTERSECT
    // calls only read the right rows and thin out the left list.
    switch (op) {
        case K::Union:
            for (Row& r : right) left.push_back(std::move(r));
            if (!all) dedupe_rows(left);
            break;
        case K::Except: all ? except_all_rows(left, right) : except_rows(left, right); break;
        case K::Intersect: all ? intersect_all_rows(left, right) : intersect_rows(left, right); break;
    }
    return left;
}

// Finds the 0-based output column that a query-level ORDER BY key names. An unqualified name is
// matched against the output names, and the first match wins when two columns share it. A
// qualified column or any larger expression falls through to the Unsupported error, because no
// FROM columns exist at this level to evaluate it over.
SqlResult<size_t> setop_order_position(const PlanExpr& e, const std::vector<std::string>& names) {
    if (const auto* c = e.as<PlanExpr::Column>(); c && !c->table) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == c->name) return i;
        return std::unexpected(query_err(SqlErrorKind::NoSuchColumn, c->name));
    }
    if (const auto* l = e.as<PlanExpr::Literal>(); l && l->value.kind() == Value::Kind::Int) {
        int64_t p = l->value.as_int();
        // The lower bound is tested first, so a negative number never reaches the unsigned cast.
        // With two output columns, ORDER BY 2 gives index 1, while 0 and 3 both end in the error
        // below.
        if (p >= 1 && static_cast<uint64_t>(p) <= names.size()) return static_cast<size_t>(p - 1);
    }
    return std::unexpected(
        query_err(SqlErrorKind::Unsupported, "set-operation ORDER BY must be an output column name or 1-based position"));
}

// Whether column `i` of a set operation's arm holds only quoted literals and NULLs: values of a
// type still unknown, which take the other arm's type as in PostgreSQL.
bool literal_column(const parser::QueryBody& b, size_t i) {
    auto literal = [](const PlanExpr& e) {
        const auto* l = e.as<PlanExpr::Literal>();
        return l && (l->value.is_null() || l->value.kind() == Value::Kind::Text);
    };
    if (const auto* s = std::get_if<parser::Box<parser::SelectStmt>>(&b.node)) {
        if (!*s || i >= (*s)->projection.size()) return false;
        const auto& item = (*s)->projection[i];
        return item.kind == parser::SelectItem::Kind::Expr && literal(item.expr);
    }
    if (const auto* v = std::get_if<parser::QueryBody::Values>(&b.node)) {
        // One row with another kind of expression at this place settles the whole column: VALUES
        // (1, 'a'), (2, 3) is literal in neither column.
        for (const auto& row : v->rows)
            if (i >= row.size() || !literal(row[i])) return false;
        // Without rows the loop has checked nothing, so an empty list must not pass as a literal
        // column.
        return !v->rows.empty();
    }
    return false;
}

// The column types of a set operation: per column the type both arms meet in (the arms' values
// converted to it), a column of quoted literals taking the other arm's type; types that do not
// meet are refused as PostgreSQL refuses them ("UNION types integer and text cannot be matched").
SqlResult<std::vector<uint8_t>> set_op_types(const parser::QueryBody::SetOp& op, QueryOutcome& left,
                                             QueryOutcome& right) {
    conform_result_types(left.types, left.rows);
    conform_result_types(right.types, right.rows);
    std::vector<uint8_t> types(left.columns.size(), kNoTypeCode);
    for (size_t c = 0; c < types.size(); ++c) {
        // A types list shorter than the column list reads as "no type" for the columns it lacks,
        // rather than being indexed past its end.
        const uint8_t a = c < left.types.size() ? left.types[c] : kNoTypeCode;
        const uint8_t b = c < right.types.size() ? right.types[c] : kNoTypeCode;
        // An untyped side takes the other side's type and no value is converted. When both sides
        // are untyped, the result column stays untyped too.
        if (a >= kNoTypeCode || b >= kNoTypeCode) {
            types[c] = a >= kNoTypeCode ? b : a;
            continue;
        }
        const SqlType ta = static_cast<SqlType>(a), tb = static_cast<SqlType>(b);
        std::optional<SqlType> met = common_supertype(ta, tb);
        QueryOutcome* cast_side = nullptr;
        // The literal rule applies only after the ordinary supertype lookup has failed. For an INT
        // column against a right arm of SELECT '2', the column meets in INT and the text '2' is
        // cast to a number. A Text column that is not made of literals leaves `met` empty and is
        // refused below.
        if (!met && tb == SqlType::Text && literal_column(*op.right, c)) {
            met = ta;
            cast_side = &right;
        } else if (!met && ta == SqlType::Text && literal_column(*op.left, c)) {
            met = tb;
            cast_side = &left;
        }
        if (!met)
            return std::unexpected(query_err(SqlErrorKind::SchemaMismatch,
                                             std::string(set_op_name(op.op)) + " types " +
                                                 std::string(sql_type_standard_name(ta)) + " and " +
                                                 std::string(sql_type_standard_name(tb)) + " cannot be matched"));
        types[c] = static_cast<uint8_t>(*met);
        // Values of both arms are rewritten in place, so the set operation that follows compares
        // and returns them in the result type. NULLs and cells missing from a short row are passed
        // over.
        for (QueryOutcome* side : {&left, &right}) {
            for (Row& r : side->rows) {
                if (c >= r.size() || r[c].is_null()) continue;
                auto v = cast_value(r[c], *met);
                if (!v) {
                    // Only text from the side chosen by the literal rule gets the "invalid input
                    // syntax" wording, for instance 'abc' against an INT column. When a common
                    // supertype was found, `cast_side` is null, matches neither arm, and the
                    // cast's own error is passed on.
                    if (side != cast_side || r[c].kind() != Value::Kind::Text) return std::unexpected(v.error());
                    return std::unexpected(query_err(SqlErrorKind::Evaluation,
                                                     "invalid input syntax for type " +
                                                         std::string(sql_type_standard_name(*met)) + ": " +
                                                         quoted_name(r[c].as_text())));
                }
                r[c] = std::move(*v);
            }
        }
    }
    return types;
}

bool is_plain_select(const parser::SelectQuery& q) {
    return std::holds_alternative<parser::Box<parser::SelectStmt>>(q.body.node) && q.order_by.empty() && !q.limit &&
           !q.offset;
}

}  // namespace

// Evaluates a body recursively, the left arm before the right, and returns its rows without any
// query-level ordering or limit; run_query applies those once, to the outermost result.
SqlResult<QueryOutcome> run_query_body(TableAccess& db, const parser::QueryBody& body, std::span<const Value> params) {
    if (const auto* s = std::get_if<parser::Box<parser::SelectStmt>>(&body.node)) {
        if (!*s) return std::unexpected(query_err(SqlErrorKind::Unsupported, "empty SELECT"));
        return run_select(db, **s, params);
    }
    if (const auto* op = std::get_if<parser::QueryBody::SetOp>(&body.node)) {
        auto left = run_query_body(db, *op->left, params);
        if (!left) return left;
        // The operation holds the left arm's rows while the right arm runs, then both, then its
        // answer, whose rows carry the charge on.
        MemoryTally held;
        // The arm's own charge is given back before its rows are added to `held`; otherwise the
        // same rows would count twice against the memory bound.
        uncharge_rows(*left);
        for (const Row& r : left->rows)
            if (auto m = held.add_row(r); !m) return std::unexpected(m.error());
        auto right = run_query_body(db, *op->right, params);
        if (!right) return right;
        uncharge_rows(*right);
        for (const Row& r : right->rows)
            if (auto m = held.add_row(r); !m) return std::unexpected(m.error());
        // This has to come before set_op_types, which sizes its work by the left arm's columns
        // alone.
        if (left->columns.size() != right->columns.size()) {
            return std::unexpected(query_err(SqlErrorKind::SchemaMismatch,
                                       std::string(set_op_name(op->op)) + " arms have " +
                                           std::to_string(left->columns.size()) + " and " +
                                           std::to_string(right->columns.size()) + " columns"));
        }
        auto types = set_op_types(*op, *left, *right);
        if (!types) return std::unexpected(types.error());
        // Counted now because the next line moves both row lists away. UNION ALL of 3 and 2 rows
        // returns 5, so the tally already fits; if UNION drops one duplicate, 4 differs from 5 and
        // the tally is rebuilt from the kept rows.
        const size_t arms = left->rows.size() + right->rows.size();
        auto rows = combine(op->op, op->all, std::move(left->rows), std::move(right->rows));
        if (rows.size() != arms) {
            // Only the rows kept stay held.
            held.clear();
            for (const Row& r : rows)
                if (auto m = held.add_row(r); !m) return std::unexpected(m.error());
        }
        // The result takes its column names from the left arm; those of the right arm are dropped.
        auto out = QueryOutcome::make_rows(std::move(left->columns), std::move(*types), std::move(rows));
        charge_rows(out, std::move(held));
        return out;
    }
    const auto& values = std::get<parser::QueryBody::Values>(body.node);
    // The first row sets the width, and the names count from 1: two expressions give column1 and
    // column2. An empty list has no columns.
    const size_t width = values.rows.empty() ? 0 : values.rows[0].size();
    std::vector<std::string> names;
    for (size_t i = 0; i < width; ++i) names.push_back("column" + std::to_string(i + 1));
    auto rows = eval_values_rows(values.rows, params);
    if (!rows) return std::unexpected(rows.error());
    std::vector<uint8_t> types(width, kNoTypeCode);
    conform_result_types(types, *rows);
    return QueryOutcome::make_rows(std::move(names), std::move(types), std::move(*rows));
}

SqlResult<QueryOutcome> run_query(TableAccess& db, const parser::SelectQuery& q, std::span<const Value> params) {
    if (!q.ctes.empty()) return std::unexpected(query_err(SqlErrorKind::Unsupported, "WITH RECURSIVE"));
    if (is_plain_select(q)) {
        auto out = run_select(db, *std::get<parser::Box<parser::SelectStmt>>(q.body.node), params);
        if (out && out->kind == QueryOutcome::Kind::Rows) conform_result_types(out->types, out->rows);
        return out;
    }
    auto body = run_query_body(db, q.body, params);
    if (!body) return body;
    std::vector<std::pair<size_t, bool>> keys;
    // Keys are resolved even when there are too few rows to sort, so a wrong ORDER BY fails on an
    // empty result as well.
    for (const auto& o : q.order_by) {
        auto p = setop_order_position(o.expr, body->columns);
        if (!p) return std::unexpected(p.error());
        keys.emplace_back(*p, o.asc);
    }
    if (!keys.empty() && body->rows.size() >= 2) {
        std::optional<SqlError> stopped;
        // The first key that differs decides, and full ties keep the order the body produced.
        // ORDER BY 2 DESC, 1 over (2,5), (1,5), (3,9) gives (3,9), (1,5), (2,5). A comparator
        // cannot return an error, so an interruption is left in `stopped`, which must be checked
        // before the rows are used.
        std::stable_sort(body->rows.begin(), body->rows.end(), polling_less([&](const Row& a, const Row& b) {
            for (auto [p, asc] : keys) {
                auto c = a[p].cmp(b[p]);
                if (c == 0) continue;
                return asc ? c < 0 : c > 0;
            }
            return false;
        }, stopped));
        if (stopped) return std::unexpected(std::move(*stopped));
    }
    // Runs after the sort, since the limit counts sorted rows. OFFSET is taken off first: 10 rows
    // with OFFSET 8 LIMIT 5 leave 2.
    auto rows = apply_offset_limit(std::move(body->rows), q.offset, q.limit, params);
    if (!rows) return std::unexpected(rows.error());
    auto out = QueryOutcome::make_rows(std::move(body->columns), std::move(body->types), std::move(*rows));
    // The outcome is built anew from the body's parts, so the memory charge has to be handed over
    // explicitly.
    out.charge = std::move(body->charge);
    return out;
}

}  // namespace sql::executor
