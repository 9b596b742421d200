#include "server/src/pg/sql_backend.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <variant>

#include "server/src/pg/catalog_relations.h"
#include "server/src/pg/param_types.h"
#include "server/src/engines/sql_engines.h"
#include "server/src/engines/sql_session.h"
#include "sql/src/db/describe.h"
#include "sql/src/db/database.h"
#include "sql/src/plan/statement_list.h"
#include "sql/src/db/txn/transaction.h"

namespace tavri::pg {

namespace {

namespace p = sql::parser;

// The engine's descriptor in the front end's terms: SHOW answers rows like a SELECT, and
// ROLLBACK TO SAVEPOINT is tagged ROLLBACK as PostgreSQL tags it.
StatementDescriptor describe(const p::Statement& st) {
    using K = StatementDescriptor::Kind;
    using E = sql::StatementDescriptor::Kind;
    if (std::holds_alternative<p::RollbackTo>(st)) return {K::Rollback, ""};
    sql::StatementDescriptor d = sql::describe_statement(st);
    switch (d.kind) {
        case E::Select: case E::Other: return {K::Select, ""};
        case E::Insert: return {K::Insert, ""};
        case E::Update: return {K::Update, ""};
        case E::Delete: return {K::Delete, ""};
        case E::Begin: return {K::Begin, ""};
        case E::Commit: return {K::Commit, ""};
        case E::Rollback: return {K::Rollback, ""};
        case E::Savepoint: return {K::Savepoint, ""};
        case E::Release: return {K::Release, ""};
        case E::Call: return {K::Call, ""};
        case E::Tag: return {K::Ddl, std::move(d.tag)};
    }
    return {K::Select, ""};
}

bool transaction_control(const p::Statement& st) {
    return std::holds_alternative<p::Begin>(st) || std::holds_alternative<p::Commit>(st) ||
           std::holds_alternative<p::Rollback>(st) || std::holds_alternative<p::RollbackTo>(st) ||
           std::holds_alternative<p::Savepoint>(st) || std::holds_alternative<p::Release>(st);
}

// The translations of the texts this thread asked about last. One request asks about the same
// text several times in a row (a simple query is described, then run; an extended one is
// parsed, typed, bound and executed), and a connection's thread usually runs the same few texts
// over and over, in turn (a transaction of several prepared statements). The memo holds the
// thread's own copy of each translation, so repeated requests neither take the engine's
// statement cache latch nor touch a reference count that every connection running the same text
// shares, nor copy the translation again. It keeps the last kMemoTexts short texts, and of the
// long ones (many-row INSERTs, which the engine's cache does not keep at all) only the last. A
// translation depends on the text alone, so it serves every database.
sql::SqlResult<sql::PreparedSql> translated(sql::SqlDatabase& db, const std::string& text) {
    struct Memo {
        std::string text;
        sql::PreparedSql handle;
    };
    constexpr size_t kMemoTexts = 16;
    thread_local std::vector<Memo> memos;
    thread_local size_t next_slot = 0;
    thread_local Memo long_memo;
    const bool shared = text.size() <= sql::SqlDatabase::kCacheMaxText;
    if (!shared) {
        if (long_memo.handle && long_memo.text == text) return long_memo.handle;
    } else {
        for (const Memo& m : memos)
            if (m.text == text) return m.handle;
    }
    auto prepared = db.prepare_cached(text);
    if (!prepared || !*prepared) return prepared;
    if (!shared) {
        // A long text's translation is already this thread's alone.
        long_memo = Memo{text, *prepared};
        return long_memo.handle;
    }
    Memo m{text, std::make_shared<const sql::StatementList>(**prepared)};
    if (memos.size() < kMemoTexts) {
        memos.push_back(std::move(m));
        return memos.back().handle;
    }
    Memo& slot = memos[next_slot];
    next_slot = (next_slot + 1) % kMemoTexts;
    slot = std::move(m);
    return slot.handle;
}

// A read that answers the statement's columns and no rows, or nothing when the statement returns
// none: a query or SHOW under LIMIT 0 (its own LIMIT or OFFSET may be a parameter, which has no
// value before the Bind), and for a write with RETURNING the RETURNING list as a query of its
// table, so nothing is written and no row is visited.
std::optional<p::Statement> describing_query(const p::Statement& st) {
    const p::LimitValue none{p::LimitValue::Kind::Count, 0};
    if (const auto* q = std::get_if<p::Query>(&st)) {
        p::Query copy = *q;
        // A lone SELECT keeps its LIMIT where it stands: one at the query's level would turn it
        // into a compound query, whose columns the engine does not type.
        auto* body = std::get_if<p::Box<p::SelectStmt>>(&copy.query.body.node);
        if (body && *body) {
            (*body)->limit = none;
            (*body)->offset.reset();
        }
        if (!body || !*body || copy.query.limit || copy.query.offset) {
            copy.query.limit = none;
            copy.query.offset.reset();
        }
        return p::Statement(std::move(copy));
    }
    if (std::holds_alternative<p::Show>(st)) return st;
    auto returning = [&](const std::string& table, const std::optional<std::string>& alias,
                         const std::vector<p::SelectItem>& items) {
        p::SelectStmt sel;
        sel.from = p::TableRef{};
        sel.from->name = table;
        sel.from->alias = alias;
        sel.projection = items;
        sel.limit = none;
        p::Query q;
        q.query.body.node = p::Box<p::SelectStmt>(std::move(sel));
        return p::Statement(std::move(q));
    };
    if (const auto* i = std::get_if<p::Insert>(&st); i && i->returning)
        return returning(i->table, std::nullopt, *i->returning);
    if (const auto* u = std::get_if<p::Update>(&st); u && u->returning) return returning(u->table, u->alias, *u->returning);
    if (const auto* d = std::get_if<p::Delete>(&st); d && d->returning) return returning(d->table, d->alias, *d->returning);
    return std::nullopt;
}

// Describing must not run the statement's work: every stored table the query reads (FROM and
// joins, inside derived tables and common table expressions too) is read through a derived table
// of none of its rows under the table's own name, so an aggregate, a sort or a join over a large
// table costs nothing and the columns keep their types. A name a common table expression of the
// query binds is left alone (its body is emptied instead).
class EmptySources {
  public:
    explicit EmptySources(std::function<bool(const std::string&)> stored) : stored_(std::move(stored)) {}

    void query(p::SelectQuery& q) {
        const size_t bound = ctes_.size();
        for (auto& cte : q.ctes) ctes_.push_back(cte.name);
        for (auto& cte : q.ctes) {
            body(cte.anchor);
            body(cte.step);
        }
        body(q.body);
        ctes_.resize(bound);
    }

  private:
    void body(p::QueryBody& b) {
        if (auto* s = std::get_if<p::Box<p::SelectStmt>>(&b.node)) {
            if (!*s) return;
            if ((*s)->from) ref(*(*s)->from);
            for (auto& j : (*s)->joins) ref(j.table);
        } else if (auto* so = std::get_if<p::QueryBody::SetOp>(&b.node)) {
            if (so->left) body(*so->left);
            if (so->right) body(*so->right);
        }
    }

    void ref(p::TableRef& r) {
        if (r.subquery) {
            query(*r.subquery);
            return;
        }
        if (r.name.empty() || std::find(ctes_.begin(), ctes_.end(), r.name) != ctes_.end() || !stored_(r.name)) return;
        p::SelectStmt inner;
        inner.from.emplace();
        inner.from->name = r.name;
        p::SelectItem all;
        all.kind = p::SelectItem::Kind::Wildcard;
        inner.projection.push_back(std::move(all));
        inner.limit = p::LimitValue{p::LimitValue::Kind::Count, 0};
        p::SelectQuery q;
        q.body.node = p::Box<p::SelectStmt>(std::move(inner));
        if (!r.alias) r.alias = r.name;
        r.subquery = p::Box<p::SelectQuery>(std::move(q));
    }

    std::function<bool(const std::string&)> stored_;
    std::vector<std::string> ctes_;
};

// The descriptor of a sequence statement, which the engine runs from its text without
// translating it; nothing for any other text.
std::optional<StatementDescriptor> sequence_statement_text_kind(const std::string& text) {
    auto seq = sql::sequence_statement_text(text);
    if (!seq) return std::nullopt;
    std::string head = seq->substr(0, 6);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    using K = StatementDescriptor::Kind;
    if (head == "CREATE") return StatementDescriptor{K::Ddl, "CREATE SEQUENCE"};
    if (head == "DROP S") return StatementDescriptor{K::Ddl, "DROP SEQUENCE"};
    return StatementDescriptor{K::Select, ""};
}

class DatabaseBackend : public SqlBackend {
  public:
    explicit DatabaseBackend(std::shared_ptr<sql::SqlDatabase> db) : db_(std::move(db)) {}

    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& text,
                                                              const std::vector<sql::Value>& params,
                                                              std::optional<uint64_t>& tx) override {
        // The rule of a failed transaction block is the one every road into the engine keeps:
        // a failing statement inside a block leaves it open and failed for the session to roll
        // back, wholly or to a savepoint; a COMMIT consumes the transaction, failing or not.
        auto prepared = translated(*db_, text);
        return server::sql_bridge::run_statements(*db_, text, prepared ? *prepared : nullptr, params, tx);
    }
    void abort_transaction(uint64_t id) override { db_->abort_transaction(id); }
    // Reads, and the statements that only open or close a transaction: a reader may BEGIN.
    sql::SqlResult<bool> parse_read_only(const std::string& text) override {
        // Sequence statements change the sequences, NEXT VALUE FOR included.
        if (sql::sequence_statement_text(text)) return false;
        auto prepared = translated(*db_, text);
        if (!prepared) return std::unexpected(prepared.error());
        for (const auto& st : (*prepared)->statements)
            if (!sql::statement_is_read_only(st) && !transaction_control(st)) return false;
        return true;
    }
    sql::SqlResult<std::vector<StatementDescriptor>> prepare_described(const std::string& text) override {
        if (auto seq = sequence_statement_text_kind(text)) return std::vector<StatementDescriptor>{*seq};
        auto prepared = translated(*db_, text);
        if (!prepared) return std::unexpected(prepared.error());
        std::vector<StatementDescriptor> out;
        for (const auto& st : (*prepared)->statements) out.push_back(describe(st));
        return out;
    }
    std::vector<uint32_t> infer_parameter_types(const std::string& text, std::vector<uint32_t> declared) override {
        auto prepared = translated(*db_, text);
        if (!prepared) return declared;
        // The definitions are copied once, under the catalog lock, before the walk.
        std::vector<std::string> names;
        for (const auto& st : (*prepared)->statements) sql::referenced_tables(st, names);
        std::vector<sql::Table> snapshot;
        for (const auto& n : names)
            if (auto t = db_->table_def(n)) snapshot.push_back(std::move(*t));
        auto lookup = [&](const std::string& name) -> std::optional<sql::Table> {
            for (const auto& t : snapshot)
                if (t.name == name) return t;
            return std::nullopt;
        };
        return pg::infer_parameter_types((*prepared)->statements, lookup, std::move(declared));
    }
    sql::SqlResult<std::optional<sql::StatementResult>> describe_rows(const std::string& text, size_t nparams) override {
        if (auto seq = sql::sequence_statement_text(text)) {
            // NEXT VALUE FOR answers one BIGINT; running it would use up a value.
            if (sequence_statement_text_kind(text)->kind != StatementDescriptor::Kind::Select)
                return std::optional<sql::StatementResult>();
            return std::optional(sql::StatementResult::make_rows({""}, {static_cast<uint8_t>(sql::SqlType::Int)}, {}));
        }
        auto prepared = translated(*db_, text);
        if (!prepared) return std::unexpected(prepared.error());
        if ((*prepared)->statements.size() != 1) return std::optional<sql::StatementResult>();
        auto probe = describing_query((*prepared)->statements[0]);
        if (!probe) return std::optional<sql::StatementResult>();
        if (auto* q = std::get_if<p::Query>(&*probe)) {
            const auto views = list_views();
            EmptySources empty([&](const std::string& name) {
                for (const auto& [v, _] : views)
                    if (v == name) return false;
                return db_->table_def(name).has_value();
            });
            empty.query(q->query);
        }
        auto list = std::make_shared<sql::StatementList>();
        list->statements.push_back(std::move(*probe));
        list->constant_inserts.push_back(false);
        std::vector<sql::Value> nulls(nparams);
        std::optional<uint64_t> tx;
        auto r = db_->execute_prepared(text, list, nulls, tx);
        if (tx) db_->abort_transaction(*tx);
        if (!r) return std::unexpected(r.error());
        for (auto& o : *r) {
            const sql::StatementResult* cur = &o;
            while (cur->kind == sql::StatementResult::Kind::WithNotices && cur->inner) cur = cur->inner.get();
            if (cur->kind == sql::StatementResult::Kind::Rows) return std::optional<sql::StatementResult>(*cur);
        }
        return std::optional<sql::StatementResult>();
    }
    std::vector<std::pair<std::string, uint32_t>> stored_int_columns(const std::string& text) override {
        std::vector<std::pair<std::string, uint32_t>> out;
        auto prepared = translated(*db_, text);
        if (!prepared || (*prepared)->statements.size() != 1) return out;
        const auto* q = std::get_if<p::Query>(&(*prepared)->statements[0]);
        if (!q || !q->query.ctes.empty()) return out;
        const auto* body = std::get_if<p::Box<p::SelectStmt>>(&q->query.body.node);
        if (!body || !*body || !(*body)->from) return out;
        const p::SelectStmt& sel = **body;
        // The stored tables of FROM and the joins, by the name the query calls them, read in place
        // under the catalog lock (a copy of each definition cost more than the walk itself).
        std::shared_lock lock(db_->mu);
        const auto& tables = db_->state.catalog.tables;
        std::vector<std::pair<const std::string*, const sql::Table*>> sources;
        auto add = [&](const p::TableRef& ref) {
            if (ref.subquery || !ref.alias_columns.empty()) return;
            if (auto it = tables.find(ref.name); it != tables.end())
                sources.emplace_back(ref.alias ? &*ref.alias : &ref.name, &it->second);
        };
        add(*sel.from);
        for (const auto& j : sel.joins) add(j.table);
        auto put = [&](const std::string& name, const sql::Column& c) {
            if (c.type == sql::SqlType::Int) out.emplace_back(name, pg_catalog::column_type_oid(c));
        };
        for (const auto& item : sel.projection) {
            using SK = p::SelectItem::Kind;
            if (item.kind == SK::Wildcard || item.kind == SK::QualifiedWildcard) {
                for (const auto& [binding, t] : sources)
                    if (item.kind == SK::Wildcard || *binding == item.qualifier)
                        for (const auto& c : t->columns)
                            if (!c.dropped) put(c.name, c);
                continue;
            }
            const auto* col = std::get_if<p::PlanExpr::Column>(&item.expr.node);
            if (!col) continue;
            for (const auto& [binding, t] : sources) {
                if (col->table && *col->table != *binding) continue;
                for (const auto& c : t->columns)
                    if (!c.dropped && c.name == col->name) put(item.alias ? *item.alias : c.name, c);
            }
        }
        return out;
    }
    std::vector<sql::Table> list_tables() override { return db_->list_tables(); }
    std::vector<std::pair<std::string, std::string>> list_views() override {
        std::shared_lock lock(db_->mu);
        return {db_->state.catalog.views.begin(), db_->state.catalog.views.end()};
    }
    std::vector<sql::IndexDef> list_indexes() override {
        std::shared_lock lock(db_->mu);
        std::vector<sql::IndexDef> out;
        for (const auto& [_, ix] : db_->state.catalog.indexes) out.push_back(ix);
        return out;
    }
    std::optional<sql::Table> table_def(const std::string& name) override { return db_->table_def(name); }
    sql::SqlResult<uint64_t> table_store(const std::string& name) override { return db_->row_count(name); }

  private:
    std::shared_ptr<sql::SqlDatabase> db_;
};

}  // namespace

std::expected<std::shared_ptr<SqlBackend>, std::string> open_backend(const std::string& database) {
    auto db = server::sql_bridge::engine_for(database);
    if (!db) return std::unexpected(db.error());
    return std::make_shared<DatabaseBackend>(std::move(*db));
}

}  // namespace tavri::pg
