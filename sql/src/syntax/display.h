// SQL-text display of syntax-tree nodes: upper-case keywords, single spaces, identifiers in
// their own quote style, strings re-quoted, numbers and placeholders verbatim, parentheses
// exactly where the tree has them. parse(to_sql(s)) gives a tree equal to s; views and
// procedure bodies are stored as this text. Refusal messages embed it.
#pragma once

#include <string>

#include "sql/src/syntax/ast.h"

namespace sql::syntax {

std::string to_sql(const Statement& s);
std::string to_sql(const Query& q);
std::string to_sql(const SetExpr& s);
std::string to_sql(const Select& s);
std::string to_sql(const Expr& e);
std::string to_sql(const DataType& t);
std::string to_sql(const Ident& i);
std::string to_sql(const ObjectName& n);
std::string to_sql(const Value& v);
std::string to_sql(const SelectItem& i);
std::string to_sql(const TableFactor& f);
std::string to_sql(const TableWithJoins& t);
std::string to_sql(const FunctionArg& a);
std::string to_sql(const FunctionArguments& a);  // "(...)", empty for a call without parentheses
std::string to_sql(const LockClause& l);
std::string to_sql(const DateTimeField& f);
std::string to_sql(const OrderByExpr& o);
std::string to_sql(const ColumnDef& c);
std::string to_sql(const ColumnOption& o);
std::string to_sql(const TableConstraint& c);
std::string to_sql(const AlterTableOperation& op);
std::string to_sql(SetOperator op);       // UNION, EXCEPT, INTERSECT, MINUS
std::string to_sql(ObjectType t);         // TABLE, MATERIALIZED VIEW, SCHEMA, ...
std::string to_sql(BinaryOperator op);    // +, <=>, <<, ...
std::string to_sql(SetQuantifier q);      // ALL, DISTINCT, BY NAME, ... ("" for none)

}  // namespace sql::syntax
