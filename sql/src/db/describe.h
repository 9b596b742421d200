// What front ends learn of a statement without running it: its descriptor (the outcome kind and,
// for DDL, its command tag), the table names it mentions, and the tables a read gate must check,
// views expanded. The PostgreSQL front end describes prepared statements with it; the REST SQL
// endpoint gates read-only callers with touched_tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/value/error.h"
#include "sql/src/plan/statement.h"

namespace sql {

class SqlDatabase;
struct StatementList;
using PreparedSql = std::shared_ptr<const StatementList>;

// One statement as a front end announces it; `tag` is set for Tag (the DDL's words).
struct StatementDescriptor {
    enum class Kind : uint8_t { Select, Insert, Update, Delete, Begin, Commit, Rollback, Savepoint, Release, Call, Other, Tag };
    Kind kind = Kind::Select;
    std::string tag;
    bool operator==(const StatementDescriptor&) const = default;
};

StatementDescriptor describe_statement(const parser::Statement& st);

// Appends every table name the statement names (targets, FROM items, joins, names inside
// subqueries and common table expressions), in walk order, duplicates kept, empty names
// skipped. View names are appended as they are; nothing is checked against a catalog. Answers
// false when the statement can reach tables it does not name (CALL runs a procedure's body):
// such a statement must be treated as touching every table.
bool referenced_tables(const parser::Statement& st, std::vector<std::string>& out);

// The tables a text reads or writes, for access checks: the referenced names, and for each name
// that is a view (and not a table) the view's own name and every table its definition reaches,
// recursively. `everything` is set when some statement cannot be bounded (see
// referenced_tables). Names come sorted, without duplicates. A parse error of the text comes
// back unchanged; a view whose definition does not parse, or views nested deeper than
// kMaxViewDepth, are refused: a gate cannot vouch for what it cannot see.
struct TouchedTables {
    bool everything = false;
    std::vector<std::string> names;
};
inline constexpr size_t kMaxViewDepth = 32;
SqlResult<TouchedTables> touched_tables(SqlDatabase& db, std::string_view sql);
// The same for statements already parsed (a stored prepared statement).
SqlResult<TouchedTables> touched_tables(SqlDatabase& db, const PreparedSql& statements);

// What the statements' result shape can depend on, as one comparable text: every touched
// table's live columns (name, type and its limits) and every touched view's definition. A
// statement prepared under one stamp whose stamp has changed since must be described again
// before it runs: its columns or their types may not be the ones announced. Statements that
// cannot be bounded (CALL) and texts whose views cannot be expanded give a stamp of their own.
std::string schema_stamp(SqlDatabase& db, const PreparedSql& statements);

}  // namespace sql
