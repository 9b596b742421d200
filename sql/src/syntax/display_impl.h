// Internal to the display: the text writer shared by display*.cpp. Each writer appends the SQL
// text of one node to `out`; the clause helpers below hold the spacing and separators that many
// node kinds share, so a node's writer lists only its own words.
#pragma once

#include <string>
#include <string_view>

#include "sql/src/syntax/ast.h"

namespace sql::syntax::detail {

std::string_view binary_op_sql(BinaryOperator op);
std::string_view type_name_sql(TypeName n);

// The optional words of a CREATE statement's head, in the order they are written.
struct CreateHead {
  bool or_replace = false;
  bool or_alter = false;
  bool temporary = false;
  bool materialized = false;
  bool if_not_exists = false;
};

struct Writer {
  std::string out;

  // ---- clause helpers ----

  // The items with `sep` between them, each written by `each`.
  template <class T, class Each>
  void list(const std::vector<T>& v, std::string_view sep, Each&& each) {
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += sep;
      each(v[k]);
    }
  }
  // The items with `sep` between them, each written by its own writer.
  template <class T>
  void list(const std::vector<T>& v, std::string_view sep = ", ") {
    list(v, sep, [this](const T& x) { part(x); });
  }
  // "(a, b)", also when there are no items.
  template <class T>
  void parens(const std::vector<T>& v) {
    out.push_back('(');
    list(v);
    out.push_back(')');
  }
  void parens(const Expr& e);
  void parens(const Query& q);
  // " (a, b)" after a name; nothing when there are no columns.
  void column_list(const std::vector<Ident>& v);
  // `keyword` and the part when it is present (a Box or an optional); nothing otherwise.
  template <class Opt>
  void clause(std::string_view keyword, const Opt& o) {
    if (!o) return;
    out += keyword;
    part(*o);
  }
  // `keyword` and the items when there are any; nothing otherwise.
  template <class T>
  void clause(std::string_view keyword, const std::vector<T>& v) {
    if (v.empty()) return;
    out += keyword;
    list(v);
  }
  // The writer of each kind of part that a list or clause holds.
  void part(const Expr& e) { expr(e); }
  void part(const Ident& i) { ident(i); }
  void part(const ObjectName& n) { name(n); }
  void part(const Value& v) { value(v); }
  void part(const DataType& t) { data_type(t); }
  void part(const DateTimeField& f) { field(f); }
  void part(const OrderByExpr& o) { order_by(o); }
  void part(const FunctionArg& a) { function_arg(a); }
  void part(const SelectItem& i) { select_item(i); }
  void part(const TableWithJoins& t) { table_with_joins(t); }
  void part(const Query& q) { query(q); }
  void part(const ExprWithAlias& e);
  void part(const Assignment& a);
  void part(const ProcedureParam& p);
  template <class T>
  void part(const std::vector<T>& v) {
    list(v);
  }

  // ---- display.cpp: names, literals, types, expressions ----

  void ident(const Ident& i);
  void name(const ObjectName& n);
  void quoted(std::string_view text, char q);
  void value(const Value& v);
  void data_type(const DataType& t);
  void field(const DateTimeField& f);
  void order_by(const OrderByExpr& o);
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

  // ---- display_query.cpp: queries, FROM items, joins ----

  void query(const Query& q);
  void set_expr(const SetExpr& s);
  void select(const Select& s);
  void select_item(const SelectItem& i);
  void wildcard_options(const WildcardOptions& o);
  void table_factor(const TableFactor& f);
  void table_with_joins(const TableWithJoins& t);
  void join(const Join& j);
  void lock(const LockClause& l);
  void match_pattern(const MatchPattern& p);
  void match_recognize(const MatchRecognize& m);

  // ---- display_stmt.cpp: statements other than CREATE, ALTER and DROP ----

  void statement(const Statement& s);  // the writer of the statement's kind
  void returning(const std::optional<std::vector<SelectItem>>& r);
  void node(const InsertStmt& s);
  void node(const UpdateStmt& s);
  void node(const DeleteStmt& s);
  void node(const MergeStmt& s);
  void node(const CopyStmt& s);
  void node(const CallStmt& s);
  void node(const ShowStmt& s);
  void node(const ExplainTableStmt& s);
  void node(const ExplainStmt& s);
  void node(const StartTransactionStmt& s);
  void node(const CommitStmt& s);
  void node(const RollbackStmt& s);
  void node(const SavepointStmt& s);
  void node(const ReleaseStmt& s);
  void node(const UseStmt& s);
  void node(const TruncateStmt& s);
  void node(const SetVariableStmt& s);
  void node(const GrantStmt& s);
  void node(const PrepareStmt& s);
  void node(const ExecuteStmt& s);
  void node(const DeallocateStmt& s);

  // ---- display_stmt_ddl.cpp: CREATE, ALTER and DROP, with their column and constraint parts ----

  void column_def(const ColumnDef& c);
  void column_option(const ColumnOption& o);
  void table_constraint(const TableConstraint& c);
  void alter_op(const AlterTableOperation& op);
  // "CREATE [OR REPLACE] [OR ALTER] [TEMPORARY] [MATERIALIZED] kind [IF NOT EXISTS] name"; `kind` ends in a space.
  void create_head(std::string_view kind, const CreateHead& h, const ObjectName& n);
  // " CASCADE" and " RESTRICT", each where it was written (DROP, REVOKE).
  void cascade_restrict(bool cascade, bool restrict);
  // "REFERENCES table [(columns)] [ON DELETE action] [ON UPDATE action]", of a column or a table constraint.
  void references(const ObjectName& table, const std::vector<Ident>& columns,
                  const std::optional<ReferentialAction>& on_delete, const std::optional<ReferentialAction>& on_update);
  void node(const CreateTableStmt& s);
  void node(const CreateIndexStmt& s);
  void node(const CreateViewStmt& s);
  void node(const CreateDatabaseStmt& s);
  void node(const CreateSchemaStmt& s);
  void node(const CreateProcedureStmt& s);
  void node(const CreateFunctionStmt& s);
  void node(const CreateSequenceStmt& s);
  void node(const AlterTableStmt& s);
  void node(const DropStmt& s);
  void node(const DropProcedureStmt& s);
};

}  // namespace sql::syntax::detail
