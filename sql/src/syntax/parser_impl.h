// Internal to the parser: the recursive-descent parser class shared by parser*.cpp.
// Errors are sticky: the first failure is kept and every routine returns at once after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/src/syntax/ast.h"
#include "sql/src/syntax/parser.h"
#include "sql/src/syntax/token.h"

namespace sql::syntax::detail {

// Per-word facts looked up once per token: bit flags plus, in the high byte, 1 + the index of
// the builtin type name the word spells.
enum WordFlag : std::uint16_t { kReserved = 1, kNiladicWord = 2, kDateField = 4, kInfixWord = 8, kPrefixWord = 16 };
std::uint16_t word_info(std::string_view word);  // for a bare word, any case

class Parser {
 public:
  explicit Parser(std::vector<Token> toks);

  std::vector<Statement> parse_statements();
  Expr parse_whole_expression();
  bool failed() const { return failed_; }
  ParserError take_error() { return std::move(error_); }

  // ---- token access ----
  const Token& peek(std::size_t k = 0) const;
  const Token& next();
  bool at_end() const { return peek().kind == TokenKind::Punct && peek().text.empty(); }
  bool kw(std::string_view k, std::size_t ahead = 0) const { return peek(ahead).is_keyword(k); }
  bool p(std::string_view s, std::size_t ahead = 0) const { return peek(ahead).is_punct(s); }
  bool eat_kw(std::string_view k);
  bool eat_kws(std::initializer_list<std::string_view> ks);  // all in sequence, or nothing consumed
  bool eat_p(std::string_view s);
  void expect_kw(std::string_view k);
  void expect_p(std::string_view s);
  void fail_expected(std::string_view what);
  void fail(std::string msg);

  // One nesting level; fails with "recursion limit exceeded" past kRecursionLimit.
  struct Depth {
    explicit Depth(Parser& p);
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  // ---- names ----
  Ident parse_ident();
  ObjectName parse_object_name();
  std::vector<Ident> parse_paren_idents();  // ( a, b )
  bool is_reserved_for_alias(const Token& t) const { return info(t) & kReserved; }
  std::uint16_t info(const Token& t) const {
    std::size_t i = static_cast<std::size_t>(&t - toks_.data());
    return i < info_.size() ? info_[i] : 0;
  }
  std::optional<Ident> parse_optional_alias(bool table);

  // ---- expressions (parser_expr.cpp) ----
  Expr parse_expr();
  Expr parse_subexpr(int prec);
  Expr parse_prefix();
  Expr parse_infix(Expr left, int prec);
  int next_precedence() const;
  std::vector<Expr> parse_expr_list();  // e1, e2, ... (at least one)
  Value parse_value_token();
  DateTimeField parse_date_time_field();
  Expr parse_function(ObjectName name);
  Expr parse_function_tail(Function f);
  FunctionArguments parse_function_args();
  WindowSpec parse_window_spec();
  Expr parse_case();
  Expr parse_interval();
  Expr parse_keyword_function(const Token& t, bool& handled);
  OrderByExpr parse_order_by_expr();
  std::vector<OrderByExpr> parse_order_by_list();
  DataType parse_data_type();

  // ---- queries (parser_query.cpp) ----
  Query parse_query();
  Box<SetExpr> parse_set_expr(int prec);
  SetExpr parse_set_primary();
  Select parse_select();
  SelectItem parse_select_item();
  WildcardOptions parse_wildcard_options();
  TableWithJoins parse_table_with_joins();
  TableFactor parse_table_factor();
  std::vector<Join> parse_joins();
  bool starts_query() const;

  // ---- statements (parser_stmt.cpp, parser_ddl.cpp) ----
  Statement parse_statement();
  Statement parse_insert(bool replace);
  Statement parse_update();
  Statement parse_delete();
  std::vector<Assignment> parse_assignments();
  std::vector<SelectItem> parse_returning_items();
  Statement parse_create();
  Statement parse_create_table(bool or_replace, bool temporary);
  Statement parse_create_index(bool unique);
  Statement parse_create_view(bool or_replace, bool or_alter, bool materialized, bool temporary);
  Statement parse_create_procedure(bool or_alter);
  Statement parse_alter();
  Statement parse_drop();
  Statement parse_show();
  Statement parse_describe(DescribeAlias alias);
  Statement parse_begin_like();
  ColumnDef parse_column_def();
  bool parse_column_option(ColumnOptionDef& out);
  bool parse_table_constraint(TableConstraint& out);
  std::optional<ReferentialAction> parse_referential_action();
  void parse_references(ObjectName& table, std::vector<Ident>& cols, std::optional<ReferentialAction>& on_delete,
                        std::optional<ReferentialAction>& on_update);
  std::vector<ProcedureParam> parse_procedure_params();

 private:
  std::vector<Token> toks_;
  std::vector<std::uint16_t> info_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  ParserError error_;
  Token eof_;
};

#define SQLP_CHECK(...) \
  do {                  \
    if (failed()) return __VA_ARGS__; \
  } while (0)

}  // namespace sql::syntax::detail
