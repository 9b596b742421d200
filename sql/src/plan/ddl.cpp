// Schema statement translation. Constraints the engine cannot enforce (UNIQUE or FOREIGN KEY over
// several columns, a partial UNIQUE index) and CREATE TABLE ... AS are refused rather than
// dropped: a statement that succeeds must leave the schema it names.
#include "sql/src/plan/ddl.h"

#include <limits>
#include <optional>

#include "sql/src/plan/expr.h"
#include "sql/src/value/cast.h"
#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/display.h"
#include "sql/src/syntax/token.h"

namespace sql::parser {

namespace {

namespace sx = syntax;

// Returns the bare std::unexpected rather than a full SqlResult, so the same helper serves
// functions that yield a Column, a Statement or a list of names: it converts to each of those
// results.
std::unexpected<SqlError> ddl_unsupported(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, std::move(m)));
}

// Shared by the two spellings of a foreign key, the table-level FOREIGN KEY and a column's own
// REFERENCES, so both refuse with the same words.
const char* kSeveralColumns = "FOREIGN KEY over several columns (only single-column foreign keys are enforced)";

ForeignKeyAction fk_action(const std::optional<sx::ReferentialAction>& a) {
    // A foreign key without an ON DELETE or ON UPDATE clause behaves as NO ACTION, the SQL
    // default.
    if (!a) return ForeignKeyAction::NoAction;
    switch (*a) {
        case sx::ReferentialAction::Cascade: return ForeignKeyAction::Cascade;
        case sx::ReferentialAction::SetNull: return ForeignKeyAction::SetNull;
        default: return ForeignKeyAction::NoAction;
    }
}

// A DEFAULT must be a literal or a minus directly on a numeric literal.
std::optional<Value> default_literal(const PlanExpr& e) {
    // Works on the translated expression and returns a finished value, so the catalog never has to
    // evaluate a default. For DEFAULT -5 the tree is a Neg over the literal 5, and the result is
    // the integer -5. Just one minus is looked through: a Neg over another Neg gives nullopt,
    // which the caller reports as a non-literal DEFAULT.
    if (auto* l = e.as<PlanExpr::Literal>()) return l->value;
    auto* u = e.as<PlanExpr::Unary>();
    if (!u || u->op != UnaryOp::Neg) return std::nullopt;
    auto* l = u->expr->as<PlanExpr::Literal>();
    if (!l) return std::nullopt;
    const Value& v = l->value;
    switch (v.kind()) {
        case Value::Kind::Int:
            // The smallest int64_t has no positive counterpart, so negating it would be signed
            // overflow, which is undefined behaviour in C++.
            if (v.as_int() == std::numeric_limits<int64_t>::min()) return std::nullopt;
            return Value::integer(-v.as_int());
        case Value::Kind::Double: return Value::real(-v.as_double());
        case Value::Kind::Decimal: {
            Decimal d = v.as_decimal();
            // Only the mantissa changes sign; the rest of the copied decimal stays as it was.
            d.mantissa = -d.mantissa;
            return Value::decimal(d);
        }
        // A minus on text, NULL or another non-numeric literal is not folded, so it ends in the
        // same refusal as a computed default.
        default: return std::nullopt;
    }
}

// The result points into the expression itself, so it must not outlive the syntax tree. Anything
// but a single bare name, such as a call or an arithmetic expression, gives nullptr, and callers
// turn that into their own refusal.
const sx::Ident* plain_column(const sx::Expr& e) {
    if (auto* id = e.as<sx::Identifier>()) return &id->ident;
    return nullptr;
}

}  // namespace

// The data type fills in the starting column, then the options adjust it in written order. Rules
// that need the whole table, such as a single primary key or AUTO_INCREMENT only on a key, cannot
// be settled from one column and are left to translate_create_table.
SqlResult<Column> translate_column_def(const syntax::ColumnDef& c) {
    auto ty = translate_data_type(c.data_type);
    if (!ty) return std::unexpected(ty.error());
    Column col;
    col.name = c.name.value;
    col.type = ty->type;
    col.max_len = ty->max_len;
    col.int_width = ty->int_width;
    col.precision = ty->precision;
    col.scale = ty->scale;
    // A serial type brings two properties with it: the column starts out NOT NULL and
    // auto-incrementing. A column of any other type starts nullable, and its options may tighten
    // that.
    col.nullable = !ty->serial;
    col.auto_increment = ty->serial;
    using OK = sx::ColumnOptionKind;
    for (const sx::ColumnOptionDef& def : c.options) {
        const sx::ColumnOption& o = def.option;
        auto refuse = [&] { return ddl_unsupported("column option " + sx::to_sql(o) + " on " + quoted_name(col.name)); };
        switch (o.kind) {
            // An explicit NULL changes nothing, so a NOT NULL or PRIMARY KEY on the same column
            // holds whichever of them is written first.
            case OK::Null: break;
            case OK::NotNull: col.nullable = false; break;
            case OK::PrimaryKey: col.nullable = false; col.primary_key = true; break;
            case OK::Unique: col.unique = true; break;
            // A foreign key belongs to the table, and Column is all this function returns.
            // translate_create_table reads these options in a pass of its own, and
            // translate_alter_table refuses them before calling here; a new caller has to do one
            // or the other.
            case OK::References: break;
            case OK::DialectSpecific:
                // Other dialect words are refused instead of ignored, because the column would
                // then lack something the statement asked for.
                if (!sx::keyword_equals(o.word, "AUTO_INCREMENT") && !sx::keyword_equals(o.word, "AUTOINCREMENT"))
                    return refuse();
                col.auto_increment = true;
                break;
            case OK::Generated:
                // A column computed from an expression is refused; the other generated kinds are
                // taken as plain auto-increment.
                if (o.generated == sx::GeneratedKind::AlwaysExpr) return refuse();
                col.auto_increment = true;
                break;
            case OK::Default: {
                // A throwaway counter: translate_expr needs one, but nothing reads it afterwards.
                // A parameter in a DEFAULT cannot get through in any case, since default_literal
                // accepts only literals.
                uint64_t own = 0;
                auto e = translate_expr(*o.expr, own);
                if (!e) return std::unexpected(e.error());
                auto v = default_literal(*e);
                if (!v) return ddl_unsupported("non-literal DEFAULT on " + quoted_name(col.name));
                // A quoted literal of another type is cast once, here, as PostgreSQL casts it
                // when the table is created (k INTEGER DEFAULT '0').
                if (v->kind() == Value::Kind::Text && col.type != SqlType::Text && col.type != SqlType::Blob) {
                    // A failed cast refuses the whole statement, so a bad default shows up when
                    // the table is defined and not at some later INSERT. Text and Blob columns
                    // skip this step and keep the text as written.
                    auto cast = executor::cast_value(*v, col.type);
                    if (!cast)
                        return std::unexpected(SqlError::make(
                            SqlErrorKind::Evaluation, "invalid input syntax for type " +
                                                          std::string(sql_type_standard_name(col.type)) + ": " +
                                                          quoted_name(v->as_text())));
                    v = std::move(*cast);
                }
                col.default_value = std::move(*v);
                break;
            }
            default: return refuse();
        }
    }
    return col;
}

// Stops at the first item that is not a plain name, so the result is either complete or an error.
// Whether the columns exist is not known here: translate_create_table looks the names up once its
// columns are built.
SqlResult<std::vector<std::string>> constraint_column_names(const std::vector<syntax::OrderByExpr>& items,
                                                            std::string_view keyword) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        const sx::Ident* id = plain_column(item.expr);
        if (!id)
            return ddl_unsupported("table-level " + std::string(keyword) + " constraint on expression " + sx::to_sql(item.expr));
        out.push_back(id->value);
    }
    return out;
}

SqlResult<std::vector<std::string>> index_column_names(const std::vector<syntax::OrderByExpr>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        const sx::Ident* id = plain_column(item.expr);
        if (!id) return ddl_unsupported("index on expression " + sx::to_sql(item.expr) + " (columns only)");
        out.push_back(id->value);
    }
    return out;
}

std::string query_to_sql(const syntax::Query& q) { return sx::to_sql(q); }

// Works in an order that matters. Table constraints are first gathered as names, because the
// columns they point at are not built yet. Then the columns are translated, the gathered keys are
// applied to them, and only then is AUTO_INCREMENT checked. With id INT AUTO_INCREMENT, PRIMARY
// KEY (id), the column becomes a key only in the third step, so an earlier check would refuse a
// valid table.
SqlResult<Statement> translate_create_table(const syntax::CreateTableStmt& s) {
    using TK = sx::TableConstraintKind;
    if (s.query) return ddl_unsupported("CREATE TABLE ... AS a query (create the table, then INSERT ... SELECT)");
    // Tables are permanent and seen by every session; a temporary one would be neither.
    if (s.temporary) return ddl_unsupported("CREATE TEMPORARY TABLE (tables are permanent and shared by every session)");
    if (s.or_replace) return ddl_unsupported("CREATE OR REPLACE TABLE");
    if (s.like) return ddl_unsupported("CREATE TABLE ... LIKE");
    // One option is enough to refuse the statement; the message names the first.
    if (!s.options.empty()) return ddl_unsupported("table option " + s.options.front().first);
    std::vector<std::string> unique_names;
    // Unset means that no table-level key has been seen, which is how a second PRIMARY KEY
    // constraint is noticed below.
    std::optional<std::vector<std::string>> table_key;
    std::vector<ForeignKey> fks;
    for (const sx::TableConstraint& tc : s.constraints) {
        switch (tc.kind) {
            case TK::Unique: {
                if (tc.columns.size() > 1)
                    return ddl_unsupported("UNIQUE constraint over several columns (only single-column UNIQUE is enforced)");
                auto names = constraint_column_names(tc.columns, "UNIQUE");
                if (!names) return std::unexpected(names.error());
                for (auto& n : *names) unique_names.push_back(std::move(n));
                break;
            }
            case TK::PrimaryKey: {
                // Catches two table-level keys only. A clash with a key written on a column is
                // found further down, when the columns are known.
                if (table_key) return ddl_unsupported("multiple PRIMARY KEY constraints (a table has at most one primary key)");
                if (tc.columns.empty()) return ddl_unsupported("table-level PRIMARY KEY constraint without columns");
                auto names = constraint_column_names(tc.columns, "PRIMARY KEY");
                if (!names) return std::unexpected(names.error());
                table_key = std::move(*names);
                break;
            }
            case TK::ForeignKey: {
                // The two counts are tested differently because the referred column may be left
                // out: FOREIGN KEY (a) REFERENCES p has one column on this side and none on the
                // other, and is accepted.
                if (tc.fk_columns.size() != 1 || tc.referred_columns.size() > 1) return ddl_unsupported(kSeveralColumns);
                auto parent = object_name_last(tc.foreign_table);
                if (!parent) return std::unexpected(parent.error());
                fks.push_back(ForeignKey{tc.fk_columns[0].value, std::move(*parent),
                                         tc.referred_columns.empty() ? std::string() : tc.referred_columns[0].value,
                                         fk_action(tc.on_delete), fk_action(tc.on_update)});
                break;
            }
            default: return ddl_unsupported("table constraint " + sx::to_sql(tc));
        }
    }
    auto name = object_name_last(s.name);
    if (!name) return std::unexpected(name.error());
    CreateTable out;
    out.table.name = std::move(*name);
    out.if_not_exists = s.if_not_exists;
    for (const sx::ColumnDef& cd : s.columns) {
        auto col = translate_column_def(cd);
        if (!col) return std::unexpected(col.error());
        out.table.columns.push_back(std::move(*col));
    }
    std::vector<Column>& cols = out.table.columns;
    // Counts the keys written on the columns themselves, so a INT PRIMARY KEY, b INT PRIMARY KEY
    // gives 2 and is refused. This must run before the table-level key is applied: PRIMARY KEY (a,
    // b) sets the same flag on two columns, which is a valid composite key.
    size_t column_keys = 0;
    for (const Column& c : cols) column_keys += c.primary_key ? 1 : 0;
    if (column_keys > 1) return ddl_unsupported("multiple PRIMARY KEY columns (a table has at most one primary key)");
    // Names are compared exactly, with no case folding. The pointer leads into the column vector
    // and stays valid because no column is added after this point.
    auto find = [&](const std::string& n) -> Column* {
        for (Column& c : cols)
            if (c.name == n) return &c;
        return nullptr;
    };
    if (table_key && !table_key->empty()) {
        if (column_keys > 0)
            return ddl_unsupported("both a column-level and a table-level PRIMARY KEY (a table has at most one primary key)");
        // A key may span several columns, but each at most once. For PRIMARY KEY (a, b, a), i = 2
        // meets the same name at j = 0 and the statement is refused.
        for (size_t i = 0; i < table_key->size(); ++i) {
            const std::string& k = (*table_key)[i];
            for (size_t j = 0; j < i; ++j)
                if ((*table_key)[j] == k) return ddl_unsupported("column " + k + " appears twice in the PRIMARY KEY");
            Column* c = find(k);
            if (!c) return ddl_unsupported("table constraint on unknown column " + k);
            // Primary key columns cannot hold NULL, so the table-level form sets the same two
            // flags as PRIMARY KEY on a column.
            c->nullable = false;
            c->primary_key = true;
        }
    }
    // Setting a flag makes repeats harmless: a column that is UNIQUE both in its own definition
    // and in a constraint ends up the same as with one of them.
    for (const std::string& u : unique_names) {
        Column* c = find(u);
        if (!c) return ddl_unsupported("table constraint on unknown column " + u);
        c->unique = true;
    }
    // Serial types set auto_increment too, so they fall under this rule: id SERIAL without a
    // PRIMARY KEY is refused here.
    for (const Column& c : cols)
        if (c.auto_increment && (!c.primary_key || c.type != SqlType::Int))
            return ddl_unsupported("AUTO_INCREMENT on " + quoted_name(c.name) +
                               " \xE2\x80\x94 only an INT PRIMARY KEY column can auto-increment");
    // Second pass over the column options, for the REFERENCES that translate_column_def skipped. A
    // column written pid INT REFERENCES p(id) gives the same ForeignKey as FOREIGN KEY (pid)
    // REFERENCES p(id). These entries follow the table-level ones in the list.
    for (const sx::ColumnDef& cd : s.columns)
        for (const sx::ColumnOptionDef& def : cd.options) {
            const sx::ColumnOption& o = def.option;
            if (o.kind != sx::ColumnOptionKind::References) continue;
            if (o.referred_columns.size() > 1) return ddl_unsupported(kSeveralColumns);
            auto parent = object_name_last(o.foreign_table);
            if (!parent) return std::unexpected(parent.error());
            fks.push_back(ForeignKey{cd.name.value, std::move(*parent),
                                     o.referred_columns.empty() ? std::string() : o.referred_columns[0].value,
                                     fk_action(o.on_delete), fk_action(o.on_update)});
        }
    out.table.foreign_keys = std::move(fks);
    return out;
}

SqlResult<Statement> translate_create_index(const syntax::CreateIndexStmt& s) {
    auto table = object_name_last(s.table);
    if (!table) return std::unexpected(table.error());
    // PostgreSQL would make up a name here; CreateIndex always carries one, so the statement must
    // supply it.
    if (!s.name) return ddl_unsupported("CREATE INDEX without a name");
    auto name = object_name_last(*s.name);
    if (!name) return std::unexpected(name.error());
    if (s.columns.empty()) return ddl_unsupported("CREATE INDEX without columns");
    // The names are passed on unchecked against the table, since translation has no catalog at
    // hand.
    auto cols = index_column_names(s.columns);
    if (!cols) return std::unexpected(cols.error());
    // A UNIQUE index over all rows would refuse rows the predicate leaves out.
    if (s.unique && s.predicate) return ddl_unsupported("partial UNIQUE index (UNIQUE ... WHERE)");
    return CreateIndex{std::move(*name), std::move(*table), std::move(*cols), s.if_not_exists, s.unique};
}

SqlResult<Statement> translate_create_view(const syntax::CreateViewStmt& s) {
    if (s.materialized) return ddl_unsupported("MATERIALIZED VIEW");
    if (s.temporary) return ddl_unsupported("CREATE TEMPORARY VIEW (views are permanent and shared by every session)");
    if (s.or_alter) return ddl_unsupported("CREATE OR ALTER VIEW");
    // The two clauses contradict each other when the view exists: one replaces it, the other keeps
    // it.
    if (s.or_replace && s.if_not_exists) return ddl_unsupported("CREATE OR REPLACE VIEW IF NOT EXISTS");
    if (!s.columns.empty()) return ddl_unsupported("CREATE VIEW with a column list (alias in the SELECT instead)");
    auto name = object_name_last(s.name);
    if (!name) return std::unexpected(name.error());
    // The view carries its query as text rendered from the syntax tree, not as a plan, and the
    // query is not translated at this point.
    return CreateView{std::move(*name), query_to_sql(*s.query), s.or_replace, s.if_not_exists};
}

SqlResult<Statement> translate_alter_table(const syntax::AlterTableStmt& s) {
    auto table = object_name_last(s.name);
    if (!table) return std::unexpected(table.error());
    if (s.operations.size() != 1) return ddl_unsupported("ALTER TABLE with multiple operations (send one per statement)");
    const sx::AlterTableOperation& op = s.operations[0];
    // AlterTable holds one operation, hence the limit of one per statement above. The switch below
    // fills it in, either directly or through type_change, which writes to this same object by
    // reference.
    AlterTable out{std::move(*table), {}};
    auto type_change = [&](const std::string& column, const sx::DataType& t) -> SqlResult<Statement> {
        auto ty = translate_data_type(t);
        if (!ty) return std::unexpected(ty.error());
        // The operation is given the type, length and integer width only. A precision would be
        // lost on the way, so it is refused.
        if (ty->precision) return ddl_unsupported("ALTER COLUMN ... TYPE with a DECIMAL precision (DECIMAL(p,s))");
        if (ty->serial) return ddl_unsupported("ALTER COLUMN ... TYPE SERIAL");
        out.op.kind = AlterOp::Kind::AlterColumnType;
        out.op.name = column;
        out.op.ty = ty->type;
        out.op.max_len = ty->max_len;
        out.op.int_width = ty->int_width;
        return out;
    };
    using AK = sx::AlterTableOpKind;
    switch (op.kind) {
        case AK::AddColumn: {
            // A foreign key comes with the table's definition only; an added column's REFERENCES
            // would otherwise be dropped unchecked.
            for (const sx::ColumnOptionDef& def : op.column_def.options)
                if (def.option.kind == sx::ColumnOptionKind::References)
                    return ddl_unsupported("ADD COLUMN ... REFERENCES (foreign keys are declared in CREATE TABLE)");
            auto col = translate_column_def(op.column_def);
            if (!col) return std::unexpected(col.error());
            out.op.kind = AlterOp::Kind::AddColumn;
            out.op.column = std::move(*col);
            return out;
        }
        case AK::DropColumn:
            if (op.names.size() != 1) return ddl_unsupported("DROP COLUMN with multiple columns");
            out.op.kind = AlterOp::Kind::DropColumn;
            out.op.name = op.names[0].value;
            return out;
        case AK::RenameColumn:
            // A break in this switch leads to the general refusal after it, which shows the
            // operation as written. For a rename, the first name is the current one and the second
            // the new one.
            if (op.names.size() != 2) break;
            out.op.kind = AlterOp::Kind::RenameColumn;
            out.op.name = op.names[0].value;
            out.op.new_name = op.names[1].value;
            return out;
        case AK::ModifyColumn:
            // MODIFY may restate the whole column, but type_change carries only the type. Running
            // it with a NOT NULL or DEFAULT attached would lose that part.
            if (!op.column_def.options.empty()) break;
            return type_change(op.column_def.name.value, op.column_def.data_type);
        case AK::AlterColumn:
            // Accepts only a bare type change of one column. Other ALTER COLUMN forms, such as SET
            // DEFAULT, and a type change that brings an expression along go to the refusal below.
            if (op.alter != sx::AlterColumnOpKind::SetDataType || op.expr || op.names.size() != 1) break;
            return type_change(op.names[0].value, op.column_def.data_type);
        default: break;
    }
    return ddl_unsupported("ALTER TABLE operation " + sx::to_sql(op));
}

}  // namespace sql::parser
