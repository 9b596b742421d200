// The engine's own SQL statement (Statement) and the planner's entry points: parse_sql turns a
// text into statements, translate_statement one parsed statement. The SQL database core, view
// expansion, procedure calls and the other front ends call parse_sql; the statement runner reads
// the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/src/catalog/alter_op.h"
#include "sql/src/catalog/catalog.h"
#include "sql/src/value/error.h"
#include "sql/src/plan/plan.h"
#include "sql/src/syntax/ast.h"

namespace sql::parser {

// Equality of the plan statements compares columns field by field, default values by same_as.
struct CreateTable { Table table; bool if_not_exists = false; bool operator==(const CreateTable&) const; };
struct DropTable { std::string name; bool if_exists = false; bool operator==(const DropTable&) const = default; };
struct CreateIndex {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
    bool if_not_exists = false;
    bool unique = false;
    bool operator==(const CreateIndex&) const = default;
};
struct DropIndex { std::string name; bool if_exists = false; bool operator==(const DropIndex&) const = default; };
struct CreateView {
    std::string name;
    std::string sql;
    bool or_replace = false;
    bool if_not_exists = false;  // an existing view of that name is kept and nothing is done
    bool operator==(const CreateView&) const = default;
};
struct DropView { std::string name; bool if_exists = false; bool operator==(const DropView&) const = default; };
struct CreateProcedure {
    std::string name;
    ProcedureDef def;
    bool or_alter = false;
    bool operator==(const CreateProcedure&) const = default;
};
struct DropProcedure { std::string name; bool if_exists = false; bool operator==(const DropProcedure&) const = default; };
struct Call { std::string name; std::vector<PlanExpr> args; bool operator==(const Call&) const = default; };
// INSERT ... ON CONFLICT: what a row does whose key a PRIMARY KEY or UNIQUE key already holds
// (in the table or among the statement's earlier rows). The DO UPDATE expressions read the
// table's row under the table's name and the refused row under `excluded`.
struct OnConflict {
    std::optional<std::vector<std::string>> target;  // the key's columns; absent: every key
    bool update = false;                              // DO UPDATE, else DO NOTHING
    std::vector<std::pair<std::string, PlanExpr>> assignments;
    std::optional<PlanExpr> filter;  // DO UPDATE ... WHERE
    bool operator==(const OnConflict&) const = default;
};
inline constexpr std::string_view kExcluded = "excluded";
struct Insert {
    std::string table;
    std::optional<std::vector<std::string>> columns;
    std::vector<std::vector<PlanExpr>> rows;
    std::optional<std::vector<SelectItem>> returning;
    std::optional<OnConflict> on_conflict;
    bool operator==(const Insert&) const = default;
};
struct AlterTable { std::string table; AlterOp op; bool operator==(const AlterTable&) const; };
struct Query { SelectQuery query; bool operator==(const Query&) const = default; };
struct Update {
    std::string table;
    std::optional<std::string> alias;
    std::vector<std::pair<std::string, PlanExpr>> assignments;
    std::optional<PlanExpr> filter;
    std::optional<std::vector<SelectItem>> returning;
    bool operator==(const Update&) const = default;
};
struct Delete {
    std::string table;
    std::optional<std::string> alias;
    std::optional<PlanExpr> filter;
    std::optional<std::vector<SelectItem>> returning;
    std::optional<LimitValue> limit;
    bool operator==(const Delete&) const = default;
};
// BEGIN; READ ONLY makes every statement of the transaction that would write fail.
struct Begin {
    bool read_only = false;
    bool operator==(const Begin&) const = default;
};
struct Commit { bool operator==(const Commit&) const = default; };
struct Rollback { bool operator==(const Rollback&) const = default; };
struct Savepoint { std::string name; bool operator==(const Savepoint&) const = default; };
struct RollbackTo { std::string name; bool operator==(const RollbackTo&) const = default; };
struct Release { std::string name; bool operator==(const Release&) const = default; };

// What a SHOW or DESCRIBE lists; `table` is set for Columns and optional for Indexes.
struct ShowKind {
    enum class Kind : uint8_t { Tables, Views, Procedures, Indexes, Columns };
    Kind kind = Kind::Tables;
    std::optional<std::string> table;
    bool operator==(const ShowKind&) const = default;
};
struct Show { ShowKind what; bool operator==(const Show&) const = default; };

// One statement of a text; the alternative's index is the statement kind's number.
using Statement = std::variant<CreateTable, DropTable, CreateIndex, DropIndex, CreateView, DropView, CreateProcedure,
                               DropProcedure, Call, Insert, AlterTable, Query, Update, Delete, Begin, Commit, Rollback,
                               Savepoint, RollbackTo, Release, Show>;

// Every statement of `text` in text order (possibly none), or the first error: the parser's
// ("sql parser error: ..."), a compiled-procedure form's, or the translator's. Anonymous `?`
// placeholders are numbered across the whole text. Pure: no catalog, no state between calls.
SqlResult<std::vector<Statement>> parse_sql(std::string_view text);

// One parsed statement as the engine's statement; `placeholders` numbers anonymous `?`.
SqlResult<Statement> translate_statement(syntax::Statement s, uint64_t& placeholders);

// The one name of a DROP, by its last part; "DROP of multiple objects" for any other count.
SqlResult<std::string> single_drop_name(const std::vector<syntax::ObjectName>& names);

// Each statement as the syntax layer renders it (normalised SQL).
std::vector<std::string> statements_to_sql(const std::vector<syntax::Statement>& list);

}  // namespace sql::parser
