#include "sql/src/exec/query/positions.h"

#include <optional>
#include <string>

#include "sql/src/exec/query/select.h"
#include "sql/src/exec/table_view.h"

namespace sql::executor {

namespace {

using parser::SelectItem;
using parser::SelectStmt;
using parser::TableRef;

SqlError position_error(const char* clause, int64_t p) {
    return SqlError::make(SqlErrorKind::Evaluation,
                          std::string(clause) + " position " + std::to_string(p) + " is not in select list");
}

// One FROM source as the expansion of * sees it: its binding and, for a stored table, its live
// columns; nothing for a source whose columns only its rows tell (derived table, view).
struct SourceColumns {
    std::string binding;
    std::optional<std::vector<std::string>> columns;
};

SourceColumns source_columns(TableAccess& db, const TableRef& ref) {
    SourceColumns out;
    out.binding = ref.alias ? *ref.alias : ref.name;
    if (ref.subquery || ref.lateral) return out;
    auto def = visible_table_def(db, ref.name);
    if (!def) return out;
    Table live = def->has_dropped_columns() ? def->without_dropped_columns() : *def;
    std::vector<std::string> names;
    for (const Column& c : live.columns) names.push_back(c.name);
    out.columns = std::move(names);
    return out;
}

// The expression at 1-based position p of the select list, when the list can be expanded that
// far from the catalog: Unknown when a * of an opaque source comes first, OutOfRange past the end.
struct Lookup {
    enum class Kind : uint8_t { Found, Unknown, OutOfRange };
    Kind kind = Kind::Unknown;
    PlanExpr expr;
};

Lookup item_at(TableAccess& db, const SelectStmt& s, int64_t p, std::optional<std::vector<SourceColumns>>& sources) {
    if (p < 1) return {Lookup::Kind::OutOfRange, {}};
    auto load = [&]() -> const std::vector<SourceColumns>& {
        if (!sources) {
            sources.emplace();
            if (s.from) sources->push_back(source_columns(db, *s.from));
            for (const auto& j : s.joins) sources->push_back(source_columns(db, j.table));
        }
        return *sources;
    };
    uint64_t left = static_cast<uint64_t>(p);
    for (const SelectItem& item : s.projection) {
        if (item.kind == SelectItem::Kind::Expr) {
            if (--left == 0) return {Lookup::Kind::Found, item.expr};
            continue;
        }
        for (const SourceColumns& src : load()) {
            if (item.kind == SelectItem::Kind::QualifiedWildcard && src.binding != item.qualifier) continue;
            if (!src.columns) return {};
            if (left <= src.columns->size()) {
                return {Lookup::Kind::Found, PlanExpr::column((*src.columns)[left - 1], src.binding)};
            }
            left -= src.columns->size();
        }
    }
    return {Lookup::Kind::OutOfRange, {}};
}

SqlResult<void> check_group_key(const PlanExpr& e) {
    if (expr_contains_aggregate(e))
        return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "aggregate functions are not allowed in GROUP BY"));
    return {};
}

}  // namespace

bool is_output_position(const PlanExpr& e) {
    const auto* l = e.as<PlanExpr::Literal>();
    return l && l->value.kind() == Value::Kind::Int;
}

SqlResult<bool> resolve_positions_early(TableAccess& db, SelectStmt& s) {
    bool pending = false;
    std::optional<std::vector<SourceColumns>> sources;
    auto resolve = [&](PlanExpr& key, const char* clause, bool group) -> SqlResult<void> {
        if (!is_output_position(key)) return {};
        const int64_t p = key.as<PlanExpr::Literal>()->value.as_int();
        Lookup found = item_at(db, s, p, sources);
        switch (found.kind) {
            case Lookup::Kind::OutOfRange: return std::unexpected(position_error(clause, p));
            case Lookup::Kind::Unknown: pending = true; return {};
            case Lookup::Kind::Found: break;
        }
        if (group) {
            if (auto r = check_group_key(found.expr); !r) return r;
        }
        key = std::move(found.expr);
        return {};
    };
    for (auto& g : s.group_by) {
        if (auto r = resolve(g, "GROUP BY", true); !r) return std::unexpected(r.error());
    }
    for (auto& o : s.order_by) {
        if (auto r = resolve(o.expr, "ORDER BY", false); !r) return std::unexpected(r.error());
    }
    return pending;
}

SqlResult<void> resolve_positions(SelectStmt& s, const std::vector<ProjectionItem>& items) {
    auto resolve = [&](PlanExpr& key, const char* clause, bool group) -> SqlResult<void> {
        if (!is_output_position(key)) return {};
        const int64_t p = key.as<PlanExpr::Literal>()->value.as_int();
        if (p < 1 || static_cast<uint64_t>(p) > items.size()) return std::unexpected(position_error(clause, p));
        PlanExpr e = items[static_cast<size_t>(p - 1)].expr;
        if (group) {
            if (auto r = check_group_key(e); !r) return r;
        }
        key = std::move(e);
        return {};
    };
    for (auto& g : s.group_by) {
        if (auto r = resolve(g, "GROUP BY", true); !r) return r;
    }
    for (auto& o : s.order_by) {
        if (auto r = resolve(o.expr, "ORDER BY", false); !r) return r;
    }
    return {};
}

}  // namespace sql::executor
