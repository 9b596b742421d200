// Statements the planner reads only to refuse them by their SQL text: MERGE, COPY, GRANT and
// REVOKE, CREATE FUNCTION, CREATE SEQUENCE, PREPARE, EXECUTE and DEALLOCATE.
#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax::detail {

namespace {
std::string upper_word(std::string_view s) {
  std::string out(s);
  // Only ASCII a to z is shifted, by the fixed gap of 32 ('a' is 97, 'A' is 65), so digits,
  // underscores and non-ASCII bytes pass through unchanged.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}
}  // namespace

// Reads the target, the source and the ON condition in that order, then one or more WHEN clauses.
// Target and source both go through parse_table_factor, so either may carry an alias or be a
// derived table.
Statement Parser::parse_merge() {
  ++pos_;  // MERGE
  MergeStmt s;
  s.into = eat_kw("INTO");
  s.table = parse_table_factor();
  expect_kw("USING");
  SQLP_CHECK({});
  s.source = parse_table_factor();
  expect_kw("ON");
  SQLP_CHECK({});
  s.on = parse_expr();
  SQLP_CHECK({});
  // The loop below would accept zero clauses, so the first WHEN is demanded here.
  if (!kw("WHEN")) {
    fail_expected("WHEN");
    return {};
  }
  while (!failed() && eat_kw("WHEN")) {
    MergeClause c;
    if (eat_kw("MATCHED")) c.matched = true;
    else if (eat_kws({"NOT", "MATCHED"})) c.matched = false;
    else {
      fail_expected("MATCHED or NOT MATCHED");
      return {};
    }
    // The extra condition sits between MATCHED and THEN. Without AND the predicate stays unset.
    if (eat_kw("AND")) c.predicate = parse_expr();
    expect_kw("THEN");
    SQLP_CHECK({});
    if (eat_kw("UPDATE")) {
      c.action = MergeAction::Update;
      expect_kw("SET");
      SQLP_CHECK({});
      c.assignments = parse_assignments();
    } else if (eat_kw("DELETE")) {
      c.action = MergeAction::Delete;
    } else if (eat_kw("INSERT")) {
      c.action = MergeAction::Insert;
      // The column list is optional, so INSERT VALUES (1) leaves columns unset, while INSERT (a)
      // VALUES (1) fills it.
      if (p("(")) c.columns = parse_paren_idents();
      expect_kw("VALUES");
      expect_p("(");
      SQLP_CHECK({});
      c.values = parse_expr_list();
      expect_p(")");
    } else {
      fail_expected("UPDATE, DELETE or INSERT");
      return {};
    }
    s.clauses.push_back(std::move(c));
  }
  return s;
}

// The source comes first, then the direction, the endpoint and the options. The direction must be
// settled before the endpoint, because it decides which standard stream is legal.
Statement Parser::parse_copy() {
  ++pos_;  // COPY
  CopyStmt s;
  if (eat_p("(")) {
    s.query = parse_query();
    expect_p(")");
  } else {
    s.table = parse_object_name();
    if (!failed() && p("(")) s.columns = parse_paren_idents();
  }
  SQLP_CHECK({});
  if (eat_kw("TO")) s.to = true;
  else if (!eat_kw("FROM")) {
    fail_expected("FROM or TO");
    return {};
  }
  // A query can only be copied out, so COPY (SELECT 1) FROM 'f' is refused here.
  if (s.query && !s.to) {
    fail_expected("TO after COPY (query)");
    return {};
  }
  // A file name fits both directions, while STDIN needs FROM and STDOUT needs TO.
  if (peek().kind == TokenKind::SingleQuotedString) {
    s.target = CopyTarget::File;
    s.file = next().text;
  } else if (!s.to && eat_kw("STDIN")) {
    s.target = CopyTarget::Stdin;
  } else if (s.to && eat_kw("STDOUT")) {
    s.target = CopyTarget::Stdout;
  } else {
    fail_expected(s.to ? "a file name or STDOUT" : "a file name or STDIN");
    return {};
  }
  // WITH is optional before the option list, but once written it must be followed by a
  // parenthesis.
  s.with_keyword = eat_kw("WITH");
  if (eat_p("(")) {
    do {
      Ident name = parse_ident();
      SQLP_CHECK({});
      Box<Expr> value;
      // An option may stand without a value. In (HEADER, DELIMITER ';') the comma after HEADER
      // leaves its value empty, and DELIMITER gets the string.
      if (!p(",") && !p(")")) value = parse_expr();
      s.options.emplace_back(std::move(name), std::move(value));
    } while (!failed() && eat_p(","));
    expect_p(")");
  } else if (s.with_keyword) {
    fail_expected("( after WITH");
  }
  return s;
}

// Handles GRANT and REVOKE with one shape. The flag selects the word before the grantees, TO or
// FROM, and which trailing clauses are accepted.
Statement Parser::parse_grant(bool revoke) {
  ++pos_;  // GRANT / REVOKE
  GrantStmt s;
  s.revoke = revoke;
  const char* to_word = revoke ? "FROM" : "TO";
  // A privilege may be several words long, so words are gathered until ON, the grantee word or a
  // token that is not a word. SELECT (a), UPDATE ON t gives two privileges, the first limited to
  // column a.
  do {
    Privilege pr;
    while (!failed() && peek().kind == TokenKind::Word && !kw("ON") && !kw(to_word)) pr.words.push_back(parse_ident());
    if (pr.words.empty()) {
      fail_expected("a privilege or role");
      return {};
    }
    if (p("(")) pr.columns = parse_paren_idents();
    s.privileges.push_back(std::move(pr));
  } while (!failed() && eat_p(","));
  SQLP_CHECK({});
  // Without ON the list names roles, as in GRANT r TO u, and s.on stays unset.
  if (eat_kw("ON")) {
    s.on = true;
    static constexpr std::string_view kKinds[] = {"TABLE", "DATABASE", "SCHEMA",   "SEQUENCE",
                                                  "VIEW",  "FUNCTION", "PROCEDURE"};
    for (auto k : kKinds) {
      // A kind word counts as one only when another word follows. In ON schema.t the next token is
      // a dot, so schema is read as part of the object name.
      if (kw(k) && peek(1).kind == TokenKind::Word) {
        s.object_kind = std::string(k);
        ++pos_;
        break;
      }
    }
    do {
      s.objects.push_back(parse_object_name());
    } while (!failed() && eat_p(","));
  }
  expect_kw(to_word);
  SQLP_CHECK({});
  do {
    s.grantees.push_back(parse_ident());
  } while (!failed() && eat_p(","));
  SQLP_CHECK({});
  // WITH GRANT OPTION is read only for GRANT, and CASCADE or RESTRICT only for REVOKE. In the
  // other statement these words are left unconsumed.
  if (!revoke && eat_kws({"WITH", "GRANT", "OPTION"})) s.with_grant_option = true;
  if (revoke) {
    if (eat_kw("CASCADE")) s.cascade = true;
    else if (eat_kw("RESTRICT")) s.restrict = true;
  }
  return s;
}

// Starts at the optional IF NOT EXISTS, so the caller must already have moved past CREATE and
// FUNCTION and passes what it saw there as flags.
Statement Parser::parse_create_function(bool or_replace, bool temporary) {
  CreateFunctionStmt s;
  s.or_replace = or_replace;
  s.temporary = temporary;
  s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
  s.name = parse_object_name();
  expect_p("(");
  SQLP_CHECK({});
  if (!p(")")) {
    do {
      FunctionParam prm;
      if (eat_kw("INOUT")) prm.mode = ArgMode::InOut;
      else if (eat_kw("IN")) prm.mode = ArgMode::In;
      else if (eat_kw("OUT")) prm.mode = ArgMode::Out;
      // A name comes first when two words follow, unless they spell one type (DOUBLE PRECISION ...).
      const Tok& a = peek();
      const Tok& b = peek(1);
      // Examples: x INT takes x as the name, DOUBLE PRECISION is a type with no name, and INT
      // DEFAULT 1 has no name because DEFAULT cannot be a type.
      bool two_word_type = (a.is_keyword("DOUBLE") && b.is_keyword("PRECISION")) ||
                           ((a.is_keyword("CHAR") || a.is_keyword("CHARACTER") || a.is_keyword("BIT")) &&
                            b.is_keyword("VARYING"));
      if (a.kind == TokenKind::Word && b.kind == TokenKind::Word && !b.is_keyword("DEFAULT") && !two_word_type)
        prm.name = parse_ident();
      prm.data_type = parse_data_type();
      if (!failed() && (eat_kw("DEFAULT") || eat_p("="))) prm.default_ = parse_expr();
      s.params.push_back(std::move(prm));
    } while (!failed() && eat_p(","));
  }
  expect_p(")");
  // The clauses may come in any order, each at most once. A repeated or unknown clause matches no
  // branch and ends the loop with its tokens unread. AS and RETURN exclude each other, since both
  // tests require that neither a body nor a return expression is set.
  while (!failed()) {
    if (!s.returns && eat_kw("RETURNS")) {
      s.returns = parse_data_type();
    } else if (!s.language && eat_kw("LANGUAGE")) {
      s.language = parse_ident();
    } else if (s.behavior.empty() && (kw("IMMUTABLE") || kw("STABLE") || kw("VOLATILE"))) {
      // Stored in upper case however it was typed, and the non-empty string also marks the clause
      // as seen.
      s.behavior = upper_word(next().text);
    } else if (!s.body && !s.return_expr && eat_kw("AS")) {
      const Tok& t = peek();
      if (t.kind != TokenKind::SingleQuotedString && t.kind != TokenKind::DollarQuotedString) {
        fail_expected("a quoted function body");
        return {};
      }
      s.body = parse_value_token();
    } else if (!s.body && !s.return_expr && eat_kw("RETURN")) {
      s.return_expr = parse_expr();
    } else {
      break;
    }
  }
  return s;
}

// Like parse_create_function, this begins after the CREATE keywords. Options are kept in written
// order, and repeats are kept too.
Statement Parser::parse_create_sequence(bool temporary) {
  CreateSequenceStmt s;
  s.temporary = temporary;
  s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
  s.name = parse_object_name();
  if (!failed() && eat_kw("AS")) s.data_type = parse_data_type();
  while (!failed()) {
    SequenceOption o;
    if (eat_kw("INCREMENT")) {
      o.kind = SequenceOptionKind::IncrementBy;
      // Records whether the optional BY was written, so INCREMENT 2 and INCREMENT BY 2 both parse
      // but stay distinguishable. START does the same with WITH.
      o.keyword = eat_kw("BY");
      o.value = parse_expr();
    } else if (eat_kw("MINVALUE")) {
      o.kind = SequenceOptionKind::MinValue;
      o.value = parse_expr();
    } else if (eat_kw("MAXVALUE")) {
      o.kind = SequenceOptionKind::MaxValue;
      o.value = parse_expr();
    } else if (eat_kws({"NO", "MINVALUE"})) {
      o.kind = SequenceOptionKind::NoMinValue;
    } else if (eat_kws({"NO", "MAXVALUE"})) {
      o.kind = SequenceOptionKind::NoMaxValue;
    } else if (eat_kws({"NO", "CYCLE"})) {
      o.kind = SequenceOptionKind::NoCycle;
    } else if (eat_kw("START")) {
      o.kind = SequenceOptionKind::StartWith;
      o.keyword = eat_kw("WITH");
      o.value = parse_expr();
    } else if (eat_kw("CACHE")) {
      o.kind = SequenceOptionKind::Cache;
      o.value = parse_expr();
    } else if (eat_kw("CYCLE")) {
      o.kind = SequenceOptionKind::Cycle;
    } else {
      break;
    }
    s.options.push_back(std::move(o));
  }
  return s;
}

Statement Parser::parse_prepare() {
  ++pos_;  // PREPARE
  PrepareStmt s;
  s.name = parse_ident();
  SQLP_CHECK({});
  if (eat_p("(")) {
    do {
      s.data_types.push_back(parse_data_type());
    } while (!failed() && eat_p(","));
    expect_p(")");
  }
  expect_kw("AS");
  SQLP_CHECK({});
  // The prepared text goes back through parse_statement, so it becomes a full statement tree of
  // its own.
  s.statement = parse_statement();
  return s;
}

Statement Parser::parse_execute() {
  ++pos_;  // EXECUTE
  ExecuteStmt s;
  s.name = parse_ident();
  if (!failed() && eat_p("(")) {
    // Tells EXECUTE p() from EXECUTE p, which both end with no parameters.
    s.has_parens = true;
    if (!p(")")) s.params = parse_expr_list();
    expect_p(")");
  }
  return s;
}

Statement Parser::parse_deallocate() {
  ++pos_;  // DEALLOCATE
  DeallocateStmt s;
  // PREPARE is optional here, and the flag keeps the spelling.
  s.prepare_keyword = eat_kw("PREPARE");
  s.name = parse_ident();
  return s;
}

}  // namespace sql::syntax::detail
