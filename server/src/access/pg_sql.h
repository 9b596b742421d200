// The PostgreSQL port's one road into the SQL engine. A session holds a PgSqlRoad and an opaque
// engine it cannot call: a statement text runs only through run(), which takes the leave that
// decide() gave for that text a moment before (PgGate's answer, with the account's role looked up
// again), and the implicit transactions the session opens and commits around decided statements
// go through begin() and commit(). What else the road offers runs no client statement: the
// translation of a text (parse and plan, for descriptors and parameter types), the catalog's
// definitions (readable by every role, as PostgreSQL's catalog is), and the shape of a statement's
// rows, which it learns by a read of none of them that it builds itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/src/access/decide.h"
#include "server/src/access/pg_gate.h"
#include "sql/src/db/catalog.h"
#include "sql/src/db/statements.h"
#include "sql/src/db/values.h"

namespace sql {
class SqlDatabase;
}

namespace tavri::server::access {

class PgSqlRoad;

// Leave to run one text once: made only by PgSqlRoad::decide, for that road, and spent by its run().
class PgLeave {
  public:
    // A leave moved from is spent.
    PgLeave(PgLeave&& o) noexcept : road_(std::exchange(o.road_, nullptr)), text_(std::move(o.text_)) {}
    PgLeave& operator=(PgLeave&& o) noexcept {
        road_ = std::exchange(o.road_, nullptr);
        text_ = std::move(o.text_);
        return *this;
    }
    const std::string& text() const { return text_; }

  private:
    friend class PgSqlRoad;
    PgLeave(const PgSqlRoad* road, std::string text) : road_(road), text_(std::move(text)) {}
    const PgSqlRoad* road_;
    std::string text_;
};

class PgSqlRoad {
  public:
    using Translation = std::shared_ptr<const sql::StatementList>;

    // The road into the SQL database `database` ("" and "postgres": the default one) for one
    // session of `account`; without an account (the server runs without authentication) every
    // statement is allowed. The error is the text the client receives as FATAL 3D000.
    static std::expected<std::unique_ptr<PgSqlRoad>, std::string> open(const std::string& database,
                                                                       std::optional<PgAccount> account);
    PgSqlRoad(std::shared_ptr<sql::SqlDatabase> db, std::optional<PgAccount> account);
    ~PgSqlRoad();
    PgSqlRoad(const PgSqlRoad&) = delete;
    PgSqlRoad& operator=(const PgSqlRoad&) = delete;

    // May the session's account run `text` now? The leave for it, or the refusal (401 when the
    // account is gone, 400 for a text the gate cannot read, 403 otherwise).
    std::expected<PgLeave, Decision> decide(std::string_view text);

    // Runs every statement of the leave's text with `params` in the transaction `tx` names, by
    // the rule every road into the engine keeps for failed blocks (server/src/engines/sql_session.h),
    // and updates `tx`. The leave is spent; one another road gave is refused.
    sql::SqlResult<std::vector<sql::StatementResult>> run(PgLeave leave, const std::vector<sql::Value>& params,
                                                          std::optional<uint64_t>& tx);
    // The implicit transaction a session wraps around decided statements: BEGIN into `tx`, and its
    // COMMIT (consumed, failing or not, as a COMMIT is). Neither reads nor writes a table.
    sql::SqlResult<void> begin(std::optional<uint64_t>& tx);
    sql::SqlResult<void> commit(std::optional<uint64_t>& tx);
    // Drops the session's open transaction and its row locks; an unknown id is no error.
    void abort(uint64_t tx);

    // The engine's translation of a text (this thread keeps its last few), or its parse or
    // planning error. Nothing is run.
    sql::SqlResult<Translation> translate(const std::string& text);
    // The normalised text of a sequence statement (CREATE/DROP SEQUENCE, NEXT VALUE FOR), which
    // the engine runs from its text without translating it; nothing for any other text.
    static std::optional<std::string> sequence_text(std::string_view text);

    // The result columns of a statement that returns rows (a query, SHOW, a write with
    // RETURNING), learned by a read of the same columns that visits no row: every stored table the
    // query reads becomes an empty derived table of its name, under LIMIT 0, outside any
    // transaction, with `nparams` NULL parameters; a write's RETURNING list is read from its table.
    // Nothing for a statement that returns no rows (or a text of several); the planning error
    // otherwise.
    sql::SqlResult<std::optional<sql::StatementResult>> describe_rows(const std::string& text, size_t nparams);
    // What the text's result shape depends on (sql::schema_stamp); a text that does not translate
    // gives its error's text.
    std::string schema_stamp(const std::string& text);

    // The catalog, each read under the catalog lock for its own call.
    std::vector<sql::Table> list_tables();
    std::vector<std::pair<std::string, std::string>> list_views();
    std::vector<sql::IndexDef> list_indexes();
    std::optional<sql::Table> table_def(const std::string& name);
    sql::SqlResult<uint64_t> row_count(const std::string& table);
    // The table definitions read in place (no copy) by `reader`, under one shared hold of the lock.
    void read_tables(const std::function<void(const std::map<std::string, sql::Table>&)>& reader);

  private:
    std::shared_ptr<sql::SqlDatabase> db_;
    std::optional<PgGate> gate_;
    // The text buffer of the last leave run() spent, which the next leave's text is copied into.
    std::string spare_text_;
};

}  // namespace tavri::server::access
