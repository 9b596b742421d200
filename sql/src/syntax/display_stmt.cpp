// SQL-text display of statements: the dispatch on the statement's kind, and one writer for each
// kind other than CREATE, ALTER and DROP (those are in display_stmt_ddl.cpp).
#include "sql/src/syntax/display.h"
#include "sql/src/syntax/display_impl.h"

namespace sql::syntax {

namespace detail {

namespace {
std::string_view transaction_mode_sql(TransactionMode m) {
  switch (m) {
    case TransactionMode::ReadOnly: return "READ ONLY";
    case TransactionMode::ReadWrite: return "READ WRITE";
    case TransactionMode::ReadUncommitted: return "ISOLATION LEVEL READ UNCOMMITTED";
    case TransactionMode::ReadCommitted: return "ISOLATION LEVEL READ COMMITTED";
    case TransactionMode::RepeatableRead: return "ISOLATION LEVEL REPEATABLE READ";
    case TransactionMode::Serializable: return "ISOLATION LEVEL SERIALIZABLE";
  }
  return "";
}

std::string_view describe_word_sql(DescribeAlias a) {
  switch (a) {
    case DescribeAlias::Describe: return "DESCRIBE ";
    case DescribeAlias::Desc: return "DESC ";
    case DescribeAlias::Explain: return "EXPLAIN ";
  }
  return "";
}
}  // namespace

void Writer::statement(const Statement& st) {
  std::visit(
      [&](const auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Query>) query(s);
        else node(s);
      },
      st.node);
}

// target = value, or (a, b) = value
void Writer::part(const Assignment& a) {
  if (a.tuple) parens(a.targets);
  else if (!a.targets.empty()) name(a.targets[0]);
  out += " = ";
  expr(a.value);
}

// " RETURNING items", when the statement has the clause.
void Writer::returning(const std::optional<std::vector<SelectItem>>& r) { clause(" RETURNING ", r); }

// INSERT | REPLACE [OR word] [IGNORE] [INTO] [TABLE] target [AS alias] [(columns)]
//   DEFAULT VALUES | SET assignments | query  [ON DUPLICATE KEY UPDATE ... | ON CONFLICT ...] [RETURNING ...]
void Writer::node(const InsertStmt& s) {
  out += s.replace_into ? "REPLACE" : "INSERT";
  if (s.or_) out += " OR " + *s.or_;
  if (s.ignore) out += " IGNORE";
  if (s.into) out += " INTO";
  out.push_back(' ');
  if (s.table_function) {
    out += "TABLE FUNCTION ";
    function(s.function.func);
  } else {
    if (s.table_keyword) out += "TABLE ";
    name(s.table);
  }
  clause(" AS ", s.alias);
  column_list(s.columns);
  if (s.default_values) out += " DEFAULT VALUES";
  else if (!s.set.empty()) clause(" SET ", s.set);
  else if (s.source) clause(" ", s.source);
  if (s.on && s.on->duplicate_key) {
    out += " ON DUPLICATE KEY UPDATE ";
    list(s.on->assignments);
  } else if (s.on) {
    out += " ON CONFLICT";
    column_list(s.on->conflict_target);
    if (s.on->conflict_target.empty()) clause(" ON CONSTRAINT ", s.on->on_constraint);
    if (s.on->action == OnConflictAction::DoNothing) {
      out += " DO NOTHING";
    } else {
      out += " DO UPDATE SET ";
      list(s.on->assignments);
      clause(" WHERE ", s.on->selection);
    }
  }
  returning(s.returning);
}

// UPDATE [OR word] table [FROM tables] SET assignments [FROM tables] [WHERE ...] [RETURNING ...]
void Writer::node(const UpdateStmt& s) {
  out += "UPDATE ";
  if (s.or_) out += "OR " + *s.or_ + " ";
  table_with_joins(s.table);
  if (s.from_before_set) {
    out += " FROM ";
    list(s.from);
  }
  out += " SET ";
  list(s.assignments);
  if (!s.from_before_set) clause(" FROM ", s.from);
  clause(" WHERE ", s.selection);
  returning(s.returning);
}

// DELETE [tables] [FROM] tables [USING tables] [WHERE ...] [RETURNING ...] [ORDER BY ...] [LIMIT ...]
void Writer::node(const DeleteStmt& s) {
  out += "DELETE ";
  list(s.tables);
  if (!s.tables.empty()) out.push_back(' ');
  if (s.from_keyword || !s.tables.empty()) out += "FROM ";
  list(s.from);
  clause(" USING ", s.using_);
  clause(" WHERE ", s.selection);
  returning(s.returning);
  clause(" ORDER BY ", s.order_by);
  clause(" LIMIT ", s.limit);
}

// MERGE [INTO] target USING source ON condition, then each WHEN [NOT] MATCHED [AND ...] THEN action
void Writer::node(const MergeStmt& s) {
  out += s.into ? "MERGE INTO " : "MERGE ";
  table_factor(s.table);
  out += " USING ";
  table_factor(s.source);
  out += " ON ";
  expr(s.on);
  for (const auto& c : s.clauses) {
    out += c.matched ? " WHEN MATCHED" : " WHEN NOT MATCHED";
    clause(" AND ", c.predicate);
    out += " THEN ";
    switch (c.action) {
      case MergeAction::Update: out += "UPDATE SET "; list(c.assignments); break;
      case MergeAction::Delete: out += "DELETE"; break;
      case MergeAction::Insert:
        out += "INSERT";
        column_list(c.columns);
        out += " VALUES ";
        parens(c.values);
        break;
    }
  }
}

// COPY table [(columns)] | (query)  FROM | TO  'file' | STDIN | STDOUT  [WITH] [(option [value], ...)]
void Writer::node(const CopyStmt& s) {
  out += "COPY ";
  if (s.query) {
    parens(*s.query);
  } else {
    name(s.table);
    column_list(s.columns);
  }
  out += s.to ? " TO " : " FROM ";
  switch (s.target) {
    case CopyTarget::File: quoted(s.file, '\''); break;
    case CopyTarget::Stdin: out += "STDIN"; break;
    case CopyTarget::Stdout: out += "STDOUT"; break;
  }
  if (s.with_keyword) out += " WITH";
  if (s.options.empty()) return;
  out += " (";
  list(s.options, ", ", [&](const auto& o) {
    ident(o.first);
    clause(" ", o.second);
  });
  out.push_back(')');
}

// CALL procedure(arguments)
void Writer::node(const CallStmt& s) {
  out += "CALL ";
  function(s.func);
}

// SHOW words ..., or SHOW [TERSE] [EXTENDED] [FULL] [MATERIALIZED] kind [FROM | IN name] [LIKE 'p' | WHERE ...]
void Writer::node(const ShowStmt& s) {
  out += "SHOW";
  if (s.kind == ShowKind::Words) {
    if (!s.words.empty()) out.push_back(' ');
    list(s.words, " ");
    return;
  }
  if (s.terse) out += " TERSE";
  if (s.extended) out += " EXTENDED";
  if (s.full) out += " FULL";
  if (s.materialized) out += " MATERIALIZED";
  switch (s.kind) {
    case ShowKind::Tables: out += " TABLES"; break;
    case ShowKind::Views: out += " VIEWS"; break;
    case ShowKind::Columns: out += " COLUMNS"; break;
    case ShowKind::Databases: out += " DATABASES"; break;
    case ShowKind::Words: break;
  }
  clause(s.in_keyword ? " IN " : " FROM ", s.from);
  if (s.filter.kind == ShowFilterKind::Like) {
    out += " LIKE ";
    quoted(s.filter.pattern, '\'');
  } else if (s.filter.kind == ShowFilterKind::Where) {
    out += " WHERE ";
    expr(*s.filter.where);
  }
}

// DESCRIBE | DESC | EXPLAIN [TABLE] table
void Writer::node(const ExplainTableStmt& s) {
  out += describe_word_sql(s.alias);
  if (s.table_keyword) out += "TABLE ";
  name(s.table);
}

// DESCRIBE | DESC | EXPLAIN [ANALYZE] [VERBOSE] statement
void Writer::node(const ExplainStmt& s) {
  out += describe_word_sql(s.alias);
  if (s.analyze) out += "ANALYZE ";
  if (s.verbose) out += "VERBOSE ";
  statement(*s.statement);
}

// BEGIN [TRANSACTION | WORK] | START TRANSACTION, then the modes
void Writer::node(const StartTransactionStmt& s) {
  out += s.begin ? "BEGIN" : "START TRANSACTION";
  if (!s.modifier.empty()) out += " " + s.modifier;
  if (!s.modes.empty()) out.push_back(' ');
  list(s.modes, ", ", [&](TransactionMode m) { out += transaction_mode_sql(m); });
}

// COMMIT | END [AND [NO] CHAIN]
void Writer::node(const CommitStmt& s) {
  out += s.end ? "END" : "COMMIT";
  if (s.chain) out += *s.chain ? " AND CHAIN" : " AND NO CHAIN";
}

// ROLLBACK [AND [NO] CHAIN] [TO [SAVEPOINT] name]
void Writer::node(const RollbackStmt& s) {
  out += "ROLLBACK";
  if (s.chain) out += *s.chain ? " AND CHAIN" : " AND NO CHAIN";
  clause(s.savepoint_keyword ? " TO SAVEPOINT " : " TO ", s.savepoint);
}

// SAVEPOINT name
void Writer::node(const SavepointStmt& s) {
  out += "SAVEPOINT ";
  ident(s.name);
}

// RELEASE [SAVEPOINT] name
void Writer::node(const ReleaseStmt& s) {
  out += s.savepoint_keyword ? "RELEASE SAVEPOINT " : "RELEASE ";
  ident(s.name);
}

// USE name
void Writer::node(const UseStmt& s) {
  out += "USE ";
  name(s.name);
}

// TRUNCATE [TABLE] name
void Writer::node(const TruncateStmt& s) {
  out += s.table_keyword ? "TRUNCATE TABLE " : "TRUNCATE ";
  name(s.name);
}

// SET name = values
void Writer::node(const SetVariableStmt& s) {
  out += "SET ";
  name(s.name);
  out += " = ";
  list(s.values);
}

// GRANT | REVOKE privileges [ON [kind] objects] TO | FROM grantees [WITH GRANT OPTION] [CASCADE] [RESTRICT]
void Writer::node(const GrantStmt& s) {
  out += s.revoke ? "REVOKE " : "GRANT ";
  list(s.privileges, ", ", [&](const Privilege& p) {
    list(p.words, " ");
    if (p.columns) {
      out.push_back(' ');
      parens(*p.columns);
    }
  });
  if (s.on) {
    out += " ON ";
    if (!s.object_kind.empty()) out += s.object_kind + " ";
    list(s.objects);
  }
  out += s.revoke ? " FROM " : " TO ";
  list(s.grantees);
  if (s.with_grant_option) out += " WITH GRANT OPTION";
  cascade_restrict(s.cascade, s.restrict);
}

// PREPARE name [(types)] AS statement
void Writer::node(const PrepareStmt& s) {
  out += "PREPARE ";
  ident(s.name);
  if (!s.data_types.empty()) {
    out.push_back(' ');
    parens(s.data_types);
  }
  out += " AS ";
  if (s.statement) statement(*s.statement);
}

// EXECUTE name [(parameters)]
void Writer::node(const ExecuteStmt& s) {
  out += "EXECUTE ";
  ident(s.name);
  if (s.has_parens) {
    out.push_back(' ');
    parens(s.params);
  }
}

// DEALLOCATE [PREPARE] name
void Writer::node(const DeallocateStmt& s) {
  out += s.prepare_keyword ? "DEALLOCATE PREPARE " : "DEALLOCATE ";
  ident(s.name);
}

}  // namespace detail

std::string to_sql(const Statement& s) {
  detail::Writer w;
  w.statement(s);
  return std::move(w.out);
}

}  // namespace sql::syntax
