// Statement dispatch: each parsed statement becomes one engine statement or a refusal. The forms
// that need no plan of their own (transactions, savepoints, DROP, CALL, SHOW, DESCRIBE) are
// built here.
#include "sql/src/plan/statement.h"

#include "sql/src/plan/ddl.h"
#include "sql/src/plan/dml.h"
#include "sql/src/plan/expr.h"
#include "sql/src/plan/procedure.h"
#include "sql/src/plan/query.h"
#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/display.h"
#include "sql/src/syntax/token.h"

namespace sql::parser {

namespace {

namespace sx = syntax;

// Returning std::unexpected rather than a full result lets the one helper serve functions with
// different value types: translate_drop returns a Statement and single_drop_name a string, and the
// error converts to either.
std::unexpected<SqlError> statement_unsupported(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, std::move(m)));
}

bool word_is(const sx::Ident& w, std::string_view upper_kw) { return sx::keyword_equals(w.value, upper_kw); }

// The error text carries the whole statement rendered back to SQL, so the caller sees which one
// was refused.
SqlResult<Statement> refuse_statement(const sx::Statement& s) { return statement_unsupported("statement: " + sx::to_sql(s)); }

SqlResult<Statement> translate_drop(const sx::DropStmt& d) {
    using OT = sx::ObjectType;
    // The kind is tested before the names, so an unsupported kind is reported as such even when
    // the list of names is wrong too. The test also leaves Index as the one kind that can reach
    // the default case of the switch below; a further kind needs a change in both places.
    if (d.object_type != OT::Table && d.object_type != OT::View && d.object_type != OT::Index)
        return statement_unsupported("DROP " + sx::to_sql(d.object_type));
    auto name = single_drop_name(d.names);
    if (!name) return std::unexpected(name.error());
    switch (d.object_type) {
        case OT::Table: return DropTable{std::move(*name), d.if_exists};
        case OT::View: return DropView{std::move(*name), d.if_exists};
        default: return DropIndex{std::move(*name), d.if_exists};
    }
}

SqlResult<Statement> translate_drop_procedure(const sx::DropProcedureStmt& d) {
    // The two size tests must come before the reads of procs[0]. An empty list is a Parse error,
    // while the forms that are merely not carried out are Unsupported.
    if (d.procs.size() > 1) return statement_unsupported("DROP PROCEDURE of multiple procedures");
    if (d.procs.empty()) return std::unexpected(SqlError::make(SqlErrorKind::Parse, "empty object name"));
    if (d.procs[0].args) return statement_unsupported("DROP PROCEDURE with an argument list");
    auto name = object_name_last(d.procs[0].name);
    if (!name) return std::unexpected(name.error());
    return DropProcedure{std::move(*name), d.if_exists};
}

// Arguments are translated left to right with the caller's counter, so in CALL p(?, ?) the first
// placeholder is numbered before the second. The first argument that fails ends the call with its
// error.
SqlResult<Statement> translate_call(const sx::CallStmt& c, uint64_t& placeholders) {
    auto name = object_name_last(c.func.name);
    if (!name) return std::unexpected(name.error());
    Call out{std::move(*name), {}};
    const sx::FunctionArguments& a = c.func.args;
    if (a.kind == sx::FunctionArgsKind::Subquery) return statement_unsupported("CALL arguments " + sx::to_sql(a));
    for (const sx::FunctionArg& arg : a.args) {
        // Arguments are positional plain expressions: a named one, or one that is not an
        // expression, is refused before arg.arg.expr is read.
        if (arg.name || arg.arg.kind != sx::ArgExprKind::Expr) return statement_unsupported("CALL argument " + sx::to_sql(arg));
        auto e = translate_expr(arg.arg.expr, placeholders);
        if (!e) return std::unexpected(e.error());
        out.args.push_back(std::move(*e));
    }
    return out;
}

// `s` is the SHOW part of `whole`; `whole` is needed only to render the refusal.
SqlResult<Statement> translate_show(const sx::Statement& whole, const sx::ShowStmt& s) {
    using K = ShowKind::Kind;
    switch (s.kind) {
        case sx::ShowKind::Tables: return Show{{K::Tables, std::nullopt}};
        case sx::ShowKind::Views: return Show{{K::Views, std::nullopt}};
        case sx::ShowKind::Columns: {
            if (!s.from) return statement_unsupported("SHOW COLUMNS without FROM <table>");
            auto t = object_name_last(*s.from);
            if (!t) return std::unexpected(t.error());
            return Show{{K::Columns, std::move(*t)}};
        }
        // The kinds above return at once; only a SHOW kept as a list of bare words goes on to be
        // matched by hand below.
        case sx::ShowKind::Words: break;
        default: return refuse_statement(whole);
    }
    const std::vector<sx::Ident>& w = s.words;
    // Guards the reads of w[0] that follow.
    if (w.empty()) return refuse_statement(whole);
    // PROCEDURES counts only when it stands alone; with a further word it fails the INDEX test
    // below and is refused as a whole statement.
    if (w.size() == 1 && word_is(w[0], "PROCEDURES")) return Show{{K::Procedures, std::nullopt}};
    if (!word_is(w[0], "INDEX") && !word_is(w[0], "INDEXES")) return refuse_statement(whole);
    if (w.size() == 1) return Show{{K::Indexes, std::nullopt}};
    // For SHOW INDEXES FROM t the words are INDEXES, FROM and t, so w[2] is the table. SHOW
    // INDEXES FROM has two words and gets the refusal below.
    if (w.size() == 3 && word_is(w[1], "FROM")) return Show{{K::Indexes, w[2].value}};
    return statement_unsupported("SHOW INDEXES takes an optional FROM <table>");
}

// The fields are listed by hand, so one added to Column must be added here too, or columns that
// differ only in it compare equal.
bool same_column(const Column& a, const Column& b) {
    // Presence is compared first: once both sides agree, a set default in `a` means `b` has one as
    // well, and the dereference of `b` is valid.
    bool same_default = a.default_value.has_value() == b.default_value.has_value() &&
                        (!a.default_value || a.default_value->same_as(*b.default_value));
    return a.name == b.name && a.type == b.type && a.nullable == b.nullable && a.primary_key == b.primary_key &&
           a.auto_increment == b.auto_increment && same_default && a.unique == b.unique && a.max_len == b.max_len &&
           a.int_width == b.int_width && a.precision == b.precision && a.scale == b.scale && a.dropped == b.dropped;
}

}  // namespace

// Columns are compared by position, so the same columns in another order are unequal. The size
// test must precede the loop, which indexes both lists with one counter.
bool CreateTable::operator==(const CreateTable& o) const {
    if (table.name != o.table.name || table.foreign_keys != o.table.foreign_keys || if_not_exists != o.if_not_exists ||
        table.columns.size() != o.table.columns.size())
        return false;
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (!same_column(table.columns[i], o.table.columns[i])) return false;
    return true;
}

// Each field listed is compared whatever the operation kind, including those a given kind may not
// use.
bool AlterTable::operator==(const AlterTable& o) const {
    return table == o.table && op.kind == o.op.kind && same_column(op.column, o.op.column) && op.name == o.op.name &&
           op.new_name == o.op.new_name && op.ty == o.op.ty && op.max_len == o.op.max_len &&
           op.int_width == o.op.int_width;
}

SqlResult<std::string> single_drop_name(const std::vector<syntax::ObjectName>& names) {
    if (names.size() != 1) return statement_unsupported("DROP of multiple objects");
    return object_name_last(names[0]);
}

std::vector<std::string> statements_to_sql(const std::vector<syntax::Statement>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(sx::to_sql(s));
    return out;
}

// Tries each syntax type in turn; as<> gives null when the statement is of another type. The
// pointers refer into `s`, which therefore must stay unmoved until the branch is done. The counter
// is passed on only to queries, INSERT, UPDATE, DELETE and CALL, and is never reset here, so
// numbering continues from one statement to the next.
SqlResult<Statement> translate_statement(syntax::Statement s, uint64_t& placeholders) {
    if (auto* q = s.as<sx::Query>()) {
        auto query = translate_query(*q, placeholders);
        if (!query) return std::unexpected(query.error());
        return Query{std::move(*query)};
    }
    if (auto* i = s.as<sx::InsertStmt>()) return translate_insert(*i, placeholders);
    if (auto* u = s.as<sx::UpdateStmt>()) return translate_update(*u, placeholders);
    if (auto* d = s.as<sx::DeleteStmt>()) return translate_delete(*d, placeholders);
    if (auto* c = s.as<sx::CreateTableStmt>()) return translate_create_table(*c);
    if (auto* c = s.as<sx::CreateIndexStmt>()) return translate_create_index(*c);
    if (auto* c = s.as<sx::CreateViewStmt>()) return translate_create_view(*c);
    if (auto* a = s.as<sx::AlterTableStmt>()) return translate_alter_table(*a);
    if (auto* d = s.as<sx::DropStmt>()) return translate_drop(*d);
    if (auto* d = s.as<sx::DropProcedureStmt>()) return translate_drop_procedure(*d);
    if (auto* c = s.as<sx::CallStmt>()) return translate_call(*c, placeholders);
    if (auto* p = s.as<sx::CreateProcedureStmt>()) return translate_create_procedure(*p);
    if (auto* sh = s.as<sx::ShowStmt>()) return translate_show(s, *sh);
    // Gives the same plan as SHOW COLUMNS FROM the table, so both run alike.
    if (auto* e = s.as<sx::ExplainTableStmt>()) {
        auto t = object_name_last(e->table);
        if (!t) return std::unexpected(t.error());
        return Show{{ShowKind::Kind::Columns, std::move(*t)}};
    }
    if (auto* b = s.as<sx::StartTransactionStmt>()) {
        // Transactions run at READ COMMITTED (READ UNCOMMITTED reads the same, as in PostgreSQL);
        // a stronger level is refused rather than promised.
        Begin out;
        // Modes apply in the order written and the last access mode wins: READ ONLY followed by
        // READ WRITE leaves read_only false, as does an empty list.
        for (sx::TransactionMode m : b->modes) {
            switch (m) {
                case sx::TransactionMode::ReadOnly: out.read_only = true; break;
                case sx::TransactionMode::ReadWrite: out.read_only = false; break;
                case sx::TransactionMode::ReadUncommitted:
                case sx::TransactionMode::ReadCommitted: break;
                case sx::TransactionMode::RepeatableRead:
                    return statement_unsupported("ISOLATION LEVEL REPEATABLE READ (transactions run at READ COMMITTED)");
                case sx::TransactionMode::Serializable:
                    return statement_unsupported("ISOLATION LEVEL SERIALIZABLE (transactions run at READ COMMITTED)");
            }
        }
        return out;
    }
    if (s.as<sx::CommitStmt>()) return Commit{};
    if (auto* r = s.as<sx::RollbackStmt>()) {
        // A named savepoint must be told apart here, since a plain Rollback ends the whole
        // transaction instead of returning to a point within it.
        if (r->savepoint) return RollbackTo{r->savepoint->value};
        return Rollback{};
    }
    if (auto* sp = s.as<sx::SavepointStmt>()) return Savepoint{sp->name.value};
    if (auto* r = s.as<sx::ReleaseStmt>()) return Release{r->name.value};
    // Reached by every kind without a branch above, so a new statement type is refused until it
    // gets one.
    return refuse_statement(s);
}

}  // namespace sql::parser
