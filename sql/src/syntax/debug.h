// Debug notation of syntax-tree nodes: a stable structural rendering (`Kind`, `Kind(x)`,
// `Kind { field: value }`) that the planner's refusal messages embed, e.g.
// "data type " + debug(type) or "LIMIT expression " + debug(expr). Queries and statements
// inside a node are shown as Query("<SQL text>").
#pragma once

#include <string>

#include "sql/src/syntax/ast.h"

namespace sql::syntax {

std::string debug(const Expr& e);
std::string debug(const Value& v);
std::string debug(const DataType& t);
std::string debug(const Ident& i);
std::string debug(const ObjectName& n);
std::string debug(const ColumnOption& o);
std::string debug(const TableConstraint& c);
std::string debug(const AlterTableOperation& op);
std::string debug(const TableFactor& f);
std::string debug(const FunctionArg& a);
std::string debug(const Function& f);
std::string debug(const DateTimeField& f);
std::string debug(const Query& q);
std::string debug(ObjectType t);       // Table, View, MaterializedView, Schema, Database, ...
std::string debug(BinaryOperator op);  // Plus, Spaceship, ShiftLeft, ...
std::string debug(UnaryOperator op);   // Plus, Minus, Not, BitwiseNot
// A join's operator with its constraint, e.g. LeftSemi(On(...)), CrossApply, Inner(Natural).
std::string debug_join_operator(const Join& j);
std::string debug(const JoinConstraint& c);  // On(...), Using([...]), Natural, None

}  // namespace sql::syntax
