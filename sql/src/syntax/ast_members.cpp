// The copies, moves and teardowns of the larger node kinds, defaulted here once (see
// SQL_SYNTAX_NODE_MEMBERS in ast.h) rather than inlined into every file that builds trees.
#include "sql/src/syntax/ast.h"

namespace sql::syntax {

#define SQL_SYNTAX_NODE_DEFAULTS(T)                 \
  T::T() = default;                                 \
  T::T(const T&) = default;                         \
  T::T(T&&) noexcept = default;                     \
  T& T::operator=(const T&) = default;              \
  T& T::operator=(T&&) noexcept = default;          \
  T::~T() = default;
SQL_SYNTAX_NODE_DEFAULTS(DataType)
SQL_SYNTAX_NODE_DEFAULTS(Function)
SQL_SYNTAX_NODE_DEFAULTS(FunctionArguments)
SQL_SYNTAX_NODE_DEFAULTS(WindowSpec)
SQL_SYNTAX_NODE_DEFAULTS(SelectItem)
SQL_SYNTAX_NODE_DEFAULTS(TableFactorDetail)
SQL_SYNTAX_NODE_DEFAULTS(TableFactor)
SQL_SYNTAX_NODE_DEFAULTS(TableWithJoins)
SQL_SYNTAX_NODE_DEFAULTS(Join)
SQL_SYNTAX_NODE_DEFAULTS(Select)
SQL_SYNTAX_NODE_DEFAULTS(Query)
SQL_SYNTAX_NODE_DEFAULTS(Cte)
SQL_SYNTAX_NODE_DEFAULTS(NamedWindow)
SQL_SYNTAX_NODE_DEFAULTS(MatchRecognize)
SQL_SYNTAX_NODE_DEFAULTS(JsonTableColumn)
SQL_SYNTAX_NODE_DEFAULTS(XmlTableColumn)
SQL_SYNTAX_NODE_DEFAULTS(InsertStmt)
SQL_SYNTAX_NODE_DEFAULTS(UpdateStmt)
SQL_SYNTAX_NODE_DEFAULTS(DeleteStmt)
SQL_SYNTAX_NODE_DEFAULTS(MergeStmt)
SQL_SYNTAX_NODE_DEFAULTS(CreateTableStmt)
SQL_SYNTAX_NODE_DEFAULTS(ColumnDef)
SQL_SYNTAX_NODE_DEFAULTS(ColumnOption)
SQL_SYNTAX_NODE_DEFAULTS(TableConstraint)
SQL_SYNTAX_NODE_DEFAULTS(AlterTableOperation)

}  // namespace sql::syntax
