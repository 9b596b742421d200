// Internal to the display: the text writer shared by display*.cpp.
#pragma once

#include <string>
#include <string_view>

#include "sql/src/syntax/ast.h"

namespace sql::syntax::detail {

std::string_view binary_op_sql(BinaryOperator op);
std::string_view type_name_sql(TypeName n);

struct Writer {
  std::string out;

  void ident(const Ident& i);
  void name(const ObjectName& n);
  void idents(const std::vector<Ident>& v);
  void quoted(std::string_view text, char q);
  void value(const Value& v);
  void data_type(const DataType& t);
  void field(const DateTimeField& f);
  void exprs(const std::vector<Expr>& v);
  void order_by(const OrderByExpr& o);
  void order_bys(const std::vector<OrderByExpr>& v);
  void function_args(const FunctionArguments& a);
  void function_arg(const FunctionArg& a);
  void window_spec(const WindowSpec& w);
  void function(const Function& f);
  void binary_chain(const BinaryOp& top);
  void expr(const Expr& e);

  void node(const Identifier& n);
  void node(const CompoundIdentifier& n);
  void node(const Literal& n);
  void node(const TypedString& n);
  void node(const Nested& n);
  void node(const IsExpr& n);
  void node(const IsDistinctFrom& n);
  void node(const InList& n);
  void node(const InSubquery& n);
  void node(const Between& n);
  void node(const BinaryOp& n);
  void node(const UnaryOp& n);
  void node(const Like& n);
  void node(const Cast& n);
  void node(const AtTimeZone& n);
  void node(const Extract& n);
  void node(const CeilFloor& n);
  void node(const Position& n);
  void node(const Substring& n);
  void node(const Trim& n);
  void node(const Collate& n);
  void node(const FunctionCall& n);
  void node(const Case& n);
  void node(const Exists& n);
  void node(const Subquery& n);
  void node(const Interval& n);
  void node(const Tuple& n);
  void node(const Grouping& n);
  void node(const Subscript& n);
  void node(const Array& n);
  void node(const Struct& n);
  void node(const Map& n);
  void node(const CompositeAccess& n);
  void node(const AnyAllOp& n);
  void node(const InUnnest& n);
  void node(const Convert& n);
  void node(const Overlay& n);
  void node(const MatchAgainst& n);
  void node(const IntroducedString& n);
  void node(const MemberOf& n);
  void node(const Prior& n);
  void node(const OuterJoinMarker& n);
  void node(const Lambda& n);
  void match_pattern(const MatchPattern& p);
  void match_recognize(const MatchRecognize& m);

  // display_query.cpp
  void query(const Query& q);
  void set_expr(const SetExpr& s);
  void select(const Select& s);
  void select_item(const SelectItem& i);
  void select_items(const std::vector<SelectItem>& v);
  void wildcard_options(const WildcardOptions& o);
  void table_factor(const TableFactor& f);
  void table_with_joins(const TableWithJoins& t);
  void join(const Join& j);
  void lock(const LockClause& l);

  // display_stmt.cpp
  void statement(const Statement& s);
  void column_def(const ColumnDef& c);
  void column_option(const ColumnOption& o);
  void table_constraint(const TableConstraint& c);
  void alter_op(const AlterTableOperation& op);
  void referential(const std::optional<ReferentialAction>& on_delete, const std::optional<ReferentialAction>& on_update);
  void assignments(const std::vector<Assignment>& v);
  void procedure_params(const std::vector<ProcedureParam>& v);
  void exprs_with_alias(const std::vector<ExprWithAlias>& v);
};

}  // namespace sql::syntax::detail
