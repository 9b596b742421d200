#include "server/src/pg/sql_backend.h"

#include <mutex>
#include <variant>

#include "server/src/pg/param_types.h"
#include "server/src/sql_bridge.h"
#include "sql/src/lib_describe.h"
#include "sql/src/lib.h"
#include "sql/src/statement_list.h"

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

// The translation of the text this thread asked about last. One request asks about the same
// text several times in a row (a simple query is described, then run; an extended one is
// parsed, typed, bound and executed), and a connection's thread usually runs the same few texts
// over and over. The memo holds the thread's own copy of the translation, so repeated requests
// neither take the engine's statement cache latch nor touch a reference count that every
// connection running the same text shares; the cache does not keep long texts such as many-row
// INSERTs at all. A translation depends on the text alone, so it serves every database.
sql::SqlResult<sql::PreparedSql> translated(sql::SqlDatabase& db, const std::string& text) {
    struct Memo {
        std::string text;
        sql::PreparedSql handle;
    };
    thread_local Memo memo;
    if (memo.handle && memo.text == text) return memo.handle;
    auto prepared = db.prepare_cached(text);
    if (!prepared) return prepared;
    memo.text = text;
    // A long text's translation is already this thread's alone.
    const bool shared = *prepared && text.size() <= sql::SqlDatabase::kCacheMaxText;
    memo.handle = shared ? std::make_shared<const sql::StatementList>(**prepared) : *prepared;
    return memo.handle;
}

class DatabaseBackend : public SqlBackend {
  public:
    explicit DatabaseBackend(std::shared_ptr<sql::SqlDatabase> db) : db_(std::move(db)) {}

    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& text,
                                                              const std::vector<sql::Value>& params,
                                                              std::optional<uint64_t>& tx) override {
        auto prepared = translated(*db_, text);
        if (!prepared) return db_->execute(text, params, tx);
        return db_->execute_prepared(text, *prepared, params, tx);
    }
    void abort_transaction(uint64_t id) override { db_->abort_transaction(id); }
    // Reads, and the statements that only open or close a transaction: a reader may BEGIN.
    sql::SqlResult<bool> parse_read_only(const std::string& text) override {
        auto prepared = translated(*db_, text);
        if (!prepared) return std::unexpected(prepared.error());
        for (const auto& st : (*prepared)->statements)
            if (!sql::statement_is_read_only(st) && !transaction_control(st)) return false;
        return true;
    }
    sql::SqlResult<std::vector<StatementDescriptor>> prepare_described(const std::string& text) override {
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
