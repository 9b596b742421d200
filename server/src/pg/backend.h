// What the PostgreSQL front end needs of one SQL database for one session: the access layer's
// decision for a text, execution of the text it allowed with the connection's transaction slot,
// the implicit transaction's BEGIN and COMMIT, the read-only test, statement descriptors,
// parameter-type inference and the catalog listings the catalog answers read. The server binds it
// to the access layer's road into the SQL engine (sql_backend); tests bind it to a small stand-in.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/src/pg/outcome.h"
#include "sql/src/db/catalog.h"
#include "sql/src/db/values.h"

namespace tavri::pg {

// One statement of a text as the command tag needs it.
struct StatementDescriptor {
    enum class Kind : uint8_t { Select, Insert, Update, Delete, Begin, Commit, Rollback, Savepoint, Release, Call, Ddl };
    Kind kind = Kind::Select;
    std::string ddl_tag;  // "CREATE TABLE", ... for Ddl
};

// One descriptor per statement of a text. Shared and never changed: a backend answers the same
// ones again for a text it was asked about last, without copying them.
using StatementDescriptors = std::shared_ptr<const std::vector<StatementDescriptor>>;

// "SELECT n", "INSERT 0 n", "UPDATE n", "DELETE n", "BEGIN", ..., or the DDL's own tag.
std::string command_tag(const StatementDescriptor& d, uint64_t n);

class SqlBackend {
  public:
    virtual ~SqlBackend() = default;
    // May the session's account run `sql` now? Nothing, or the refusal the client receives. A
    // stand-in with no access layer allows everything.
    virtual std::optional<PgError> decide(const std::string& sql) {
        (void)sql;
        return std::nullopt;
    }
    // Runs every statement of `sql`, the text decide() allowed last (the server's backend refuses
    // any other); `tx` names the open transaction and is updated: set while a transaction stays
    // open, cleared when none is. An error outside a transaction leaves none; inside one the
    // transaction stays open (failed, for the caller to roll back, wholly or to a savepoint)
    // unless the failing statement ended it (a COMMIT).
    virtual sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& sql,
                                                                      const std::vector<sql::Value>& params,
                                                                      std::optional<uint64_t>& tx) = 0;
    // The implicit transaction the session wraps around statements it decided: BEGIN into `tx`,
    // and its COMMIT.
    virtual sql::SqlResult<void> begin(std::optional<uint64_t>& tx) { return control("BEGIN", tx); }
    virtual sql::SqlResult<void> commit(std::optional<uint64_t>& tx) { return control("COMMIT", tx); }
    // Drops an open transaction and its row locks; an unknown id is no error.
    virtual void abort_transaction(uint64_t id) = 0;
    // True when every statement of the text only reads (queries and SHOW-type statements).
    virtual sql::SqlResult<bool> parse_read_only(const std::string& sql) = 0;
    // One descriptor per statement of the text, or its parse or planning error.
    virtual sql::SqlResult<StatementDescriptors> prepare_described(const std::string& sql) = 0;
    // The declared OIDs, completed by what the statement's tables say of each placeholder.
    virtual std::vector<uint32_t> infer_parameter_types(const std::string& sql, std::vector<uint32_t> declared) = 0;
    // The result columns of a statement that returns rows (a query, SHOW, DML with RETURNING),
    // learned without running it: a read of the same columns under LIMIT 0, outside any
    // transaction, with `params` NULL parameters; a write's RETURNING list is read from its table.
    // Nothing for a statement that returns no rows (and for texts of several statements); the
    // planning error otherwise.
    virtual sql::SqlResult<std::optional<sql::StatementResult>> describe_rows(const std::string& sql, size_t params) {
        (void)sql;
        (void)params;
        return std::optional<sql::StatementResult>();
    }

    // What the statement's result shape depends on (the definitions of the tables and views it
    // reads), as a text two calls compare: a statement described under one stamp is described
    // again before it runs under another. A stand-in without a catalog answers "" always.
    virtual std::string schema_stamp(const std::string& sql) {
        (void)sql;
        return {};
    }
    // A count that moves whenever any definition a stamp reads may have changed: read before a
    // stamp, it lets a later caller that reads the same count keep that stamp without computing
    // it again. A stand-in, whose stamps never change, answers 0 always.
    virtual uint64_t catalog_changes() { return 0; }

    // For a plain query of stored tables: the result column names that carry a stored INT
    // column unchanged, with that column's OID (int2, int4 or int8 by its width). Empty when the
    // statement is anything else.
    virtual std::vector<std::pair<std::string, uint32_t>> stored_int_columns(const std::string& sql) {
        (void)sql;
        return {};
    }

    // Catalog reads, each under the database's catalog lock for its own call.
    virtual std::vector<sql::Table> list_tables() = 0;
    virtual std::vector<std::pair<std::string, std::string>> list_views() = 0;
    virtual std::vector<sql::IndexDef> list_indexes() = 0;
    virtual std::optional<sql::Table> table_def(const std::string& name) = 0;
    virtual sql::SqlResult<uint64_t> table_store(const std::string& name) = 0;

  private:
    sql::SqlResult<void> control(const std::string& text, std::optional<uint64_t>& tx) {
        auto r = execute(text, {}, tx);
        if (!r) return std::unexpected(r.error());
        return {};
    }
};

// Opens (or finds) the backend of a database by name: "" and "postgres" name the default one.
// The error text is sent to the client as FATAL 3D000.
using BackendResolver = std::expected<std::shared_ptr<SqlBackend>, std::string> (*)(const std::string& database);

// (message, SQLSTATE) of an engine error: the display text unchanged and the code of its kind.
std::pair<std::string, std::string> sqlstate_for(const sql::SqlError& e);

}  // namespace tavri::pg
