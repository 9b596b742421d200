// Internal to the parser: the recursive-descent parser class shared by parser*.cpp.
// Errors are sticky: the first failure is kept and every routine returns at once after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/src/syntax/ast.h"
#include "sql/src/syntax/lexer.h"
#include "sql/src/syntax/parser.h"
#include "sql/src/syntax/token.h"

namespace sql::syntax::detail {

// Per-word facts looked up once per token: bit flags plus, in the high byte, 1 + the index of
// the builtin type name the word spells.
enum WordFlag : std::uint16_t {
  kReserved = 1, kNiladicWord = 2, kDateField = 4, kInfixWord = 8, kPrefixWord = 16, kJoinWord = 32,
};
std::uint16_t word_info(std::string_view word);   // for a bare word, any case
std::uint8_t punct_info(std::string_view text);   // 1 + index of the binary operator it spells, or 0

class Parser {
 public:
  // Reads `toks` (which the caller keeps alive) and fills in their word facts.
  explicit Parser(std::vector<Tok>& toks);

  std::vector<Statement> parse_statements();
  Expr parse_whole_expression();
  bool failed() const { return failed_; }
  ParserError take_error() { return std::move(error_); }

  // ---- token access ----
  [[gnu::always_inline]] const Tok& peek(std::size_t k = 0) const { return pos_ + k < toks_.size() ? toks_[pos_ + k] : eof_; }
  const Tok& next() {
    const Tok& t = peek();
    if (pos_ < toks_.size()) ++pos_;
    return t;
  }
  bool at_end() const { return peek().kind == TokenKind::Punct && peek().text.empty(); }
  [[gnu::always_inline]] bool kw(std::string_view k, std::size_t ahead = 0) const { return peek(ahead).is_keyword(k); }
  [[gnu::always_inline]] bool p(std::string_view s, std::size_t ahead = 0) const { return peek(ahead).is_punct(s); }
  [[gnu::always_inline]] bool eat_kw(std::string_view k) {
    if (!kw(k)) return false;
    ++pos_;
    return true;
  }
  bool eat_kws(std::initializer_list<std::string_view> ks);  // all in sequence, or nothing consumed
  [[gnu::always_inline]] bool eat_p(std::string_view s) {
    if (!p(s)) return false;
    ++pos_;
    return true;
  }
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
  bool is_reserved_for_alias(const Tok& t) const { return info(t) & kReserved; }
  std::uint16_t info(const Tok& t) const { return t.info; }
  std::optional<Ident> parse_optional_alias(bool table);
  std::optional<TableAlias> parse_optional_table_alias();  // [AS] name [( columns )]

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
  Expr parse_keyword_function(const Tok& t, bool& handled);
  OrderByExpr parse_order_by_expr();
  std::vector<OrderByExpr> parse_order_by_list();
  DataType parse_data_type();
  bool eat_close_angle();  // `>`, splitting a `>>` token of nested ARRAY<ARRAY<T>>
  bool eat_colon();        // `:`, splitting a `:name` placeholder token written without a space
  Expr parse_postfix_subscript(Expr left);
  Expr parse_bracket_array(bool named);
  Expr parse_map_literal(bool map_keyword);

  // ---- queries (parser_query.cpp) ----
  Query parse_query(bool dml_body = false);  // dml_body: an INSERT/UPDATE/DELETE/MERGE may stand as the body
  Box<SetExpr> parse_set_expr(int prec);
  SetExpr parse_set_primary();
  Select parse_select();
  SelectItem parse_select_item();
  WildcardOptions parse_wildcard_options();
  void set_wildcard_options(SelectItem& it);  // the options after a wildcard, kept only when written
  TableWithJoins parse_table_with_joins();
  TableFactor parse_table_factor();
  std::vector<Join> parse_joins();
  TableFactor parse_pivot(TableFactor source, bool unpivot);
  TableFactor parse_match_recognize(TableFactor source);
  MatchPattern parse_match_pattern();  // alternation of concatenations
  bool parse_pattern_primary(MatchPattern& out);
  void parse_openjson(TableFactor& f);
  void parse_xmltable(TableFactor& f);
  void parse_table_version(TableFactor& f);
  void parse_table_options(TableFactor& f);  // hints, index hints and TABLESAMPLE after the alias
  bool at_table_suffix() const;              // a word here starts a FROM-item clause, not an alias
  bool at_lambda() const;                    // x -> or (x, y) -> starting a lambda argument
  Expr parse_lambda();
  std::vector<ExprWithAlias> parse_exprs_with_alias();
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
  Statement parse_merge();
  Statement parse_copy();
  Statement parse_grant(bool revoke);
  Statement parse_create_function(bool or_replace, bool temporary);
  Statement parse_create_sequence(bool temporary);
  Statement parse_prepare();
  Statement parse_execute();
  Statement parse_deallocate();

 private:
  std::vector<Tok>& toks_;
  // For each anonymous '?' token: how many '?' tokens precede it in the text.
  std::vector<std::uint32_t> anon_ordinal_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  ParserError error_;
  Tok eof_;
};

#define SQLP_CHECK(...) \
  do {                  \
    if (failed()) return __VA_ARGS__; \
  } while (0)

}  // namespace sql::syntax::detail
