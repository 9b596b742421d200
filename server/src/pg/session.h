// PgSession: the state of one PostgreSQL connection (user, database, role, the SQL backend, the
// open transaction, the failed-block flag, settings overrides, prepared statements and portals)
// and the one road by which statement text reaches the SQL engine (run_sql), for simple and
// extended queries alike, with the portal machinery behind Describe and Execute. Each call into
// the engine runs under a cancel token of its own, with the session's statement_timeout as its
// deadline, that a CancelRequest reaches through cancel_slot. Owned by the
// connection thread; created by start-up, driven by the message loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/src/pg/backend.h"
#include "server/src/pg/cancel_keys.h"
#include "server/src/pg/named_map.h"
#include "server/src/pg/outcome.h"
#include "server/src/pg/settings.h"
#include "server/src/auth/roles.h"
#include "sql/src/db/values.h"

namespace tavri::pg {

struct PreparedStatement {
    std::string sql;
    std::vector<uint32_t> param_types;
    // The row description given at its first Describe (inner nothing: it returns no rows), so
    // later Describes and its portals answer the same columns and types.
    std::optional<std::optional<std::vector<ColumnDesc>>> row_description{};
    // The definitions that description was learned under (SqlBackend::schema_stamp), and the
    // catalog change count read before that stamp was last taken or found current: while the
    // count stays the same, the stamp needs no recomputing.
    std::string schema;
    uint64_t schema_changes = 0;
};

struct Portal {
    std::string sql;
    // The statement it was bound from, and the definitions its tables had then: a Describe of
    // the portal announces the statement's columns to a driver that may bind it again without
    // describing (it becomes the statement's description when it has none).
    std::string statement;
    std::string schema;
    uint64_t schema_changes = 0;
    std::vector<sql::Value> params;
    std::vector<int16_t> result_formats;
    // The statement's described columns: the portal's rows travel with these types.
    std::optional<std::vector<ColumnDesc>> statement_columns;
    // The outcomes of its run, once it ran. Before that (ran false) they are what an earlier run
    // of this object left, rows gone: room the next run fills instead of making it anew.
    std::vector<PgOutcome> results;
    bool ran = false;
    // Rows of the run not sent yet: only then do the outcomes need touching to let them go.
    bool rows_left = false;
    size_t position = 0;
    size_t row_offset = 0;

    // Member by member: std::swap's three moves through a temporary cost a Bind more than the
    // swap of each member's buffers.
    void swap(Portal& o) noexcept {
        sql.swap(o.sql);
        statement.swap(o.statement);
        schema.swap(o.schema);
        std::swap(schema_changes, o.schema_changes);
        params.swap(o.params);
        result_formats.swap(o.result_formats);
        statement_columns.swap(o.statement_columns);
        results.swap(o.results);
        std::swap(ran, o.ran);
        std::swap(rows_left, o.rows_left);
        std::swap(position, o.position);
        std::swap(row_offset, o.row_offset);
    }
    // Back to not run: the rows go now, the room of the outcomes and their columns stays.
    void reset_run() noexcept {
        if (rows_left)
            for (auto& o : results) o.rows = {};
        rows_left = false;
        ran = false;
        position = row_offset = 0;
    }
};

template <typename T>
using PgResult = std::expected<T, PgError>;

class PgSession {
  public:
    PgSession(std::string user, std::string database, server::Role role, std::shared_ptr<SqlBackend> engine);

    std::optional<uint64_t> tx_id;
    std::string user;
    std::string database;
    std::shared_ptr<SqlBackend> engine;
    NamedMap<PreparedStatement> statements;
    NamedMap<Portal> portals;
    // A Bind builds its portal here and swaps it into `portals`: what comes back is the portal it
    // replaced, whose strings and vectors keep their room for the next Bind (cleared before use).
    Portal spare_portal;
    SessionSettings settings;
    // The session's time zone (SET TIME ZONE, the start-up TimeZone), installed on the connection
    // thread for the engine; the name last reported to the client in a ParameterStatus.
    sql::TimeZone time_zone;
    std::string reported_time_zone = "UTC";
    bool read_only = false;  // the read and authenticated roles
    bool failed = false;
    // Outside a transaction block, the extended-protocol statements up to a Sync are one implicit
    // transaction, as in PostgreSQL: set while tx_id is that transaction. The message loop says,
    // before a portal runs, whether its statement is the last one before a Sync already received
    // (then, with nothing pending, it runs on its own: no transaction to open and commit).
    bool implicit_tx = false;
    bool last_before_sync = true;
    // The transaction begun READ ONLY, while it is the open one: its writes are refused (25006).
    std::optional<uint64_t> read_only_tx;
    server::Role role = server::Role::Admin;
    // The last text session_command passed on to the engine for its words alone (whatever the
    // session's state), so the same text again (a prepared INSERT of many rows) is passed on
    // without being normalized and walked once more.
    std::string engine_text;
    // The stored INT columns of the last text whose rows were described (SqlBackend::
    // stored_int_columns), with the catalogs' change count read before they were looked up: the
    // same text under the same count reuses them.
    struct IntColumns {
        std::string sql;
        uint64_t changes = 0;
        std::vector<std::pair<std::string, uint32_t>> known;
    };
    IntColumns int_columns;
    // Where a CancelRequest finds the statement running now (registered at start-up).
    std::shared_ptr<CancelSlot> cancel_slot = std::make_shared<CancelSlot>();

    // 'E' in a failed block, 'T' in a transaction, else 'I'.
    char transaction_status() const;

    // Session commands and catalog answers first, then the SQL engine with the failed-block and
    // read-role gates; the engine's outcomes become PgOutcomes with their command tags.
    PgResult<std::vector<PgOutcome>> run_sql(const std::string& sql, const std::vector<sql::Value>& params,
                                             std::span<const int16_t> result_formats);
    // The columns the prepared statement's rows will have, or nothing (NoData), learned without
    // running it where it writes (see SqlBackend::describe_rows); kept on the statement.
    PgResult<std::optional<std::vector<ColumnDesc>>> describe_statement(const std::string& name);
    // Before a described statement is bound or described again: when the tables it reads have
    // changed since its description, it is described anew, and a description that differs (other
    // columns, names or types) refuses it with 0A000 "cached plan must not change result type",
    // as PostgreSQL does, at every use: the client prepares it again. Nothing to check for a
    // statement not yet described.
    PgResult<void> revalidate_statement(PreparedStatement& statement);
    // Runs the portal's statement once (no-op when it already ran).
    PgResult<void> materialize_portal(std::string_view name);
    // Columns of the first row-returning outcome, or nothing (NoData): held by the portal, valid
    // until the next call into the session.
    PgResult<const std::vector<ColumnDesc>*> describe_portal(std::string_view name);
    // One piece of a portal's answer: a non-row outcome (rows empty), or rows of a row outcome,
    // with `suspended` when the limit stopped the portal after them (no tag is due then).
    using PortalPiece = std::function<void(const PgOutcome& outcome, std::span<const sql::Row> rows, bool suspended)>;
    // Hands the next outcomes of the portal to `write` in order, at most `limit` rows (0: no limit)
    // before the portal suspends. The pieces are lent: read them during the call only.
    PgResult<void> execute_portal(std::string_view name, uint64_t limit, const PortalPiece& write);

    // At a Sync, and before a Query message: commits the implicit transaction if one is open.
    // On a failed commit nothing of it is applied and the error is answered.
    PgResult<void> end_implicit_transaction();
    // After an error in the extended protocol: the implicit transaction, if open, is rolled back.
    void drop_implicit_transaction();

    // A Query message: split at ';' outside quotes, dollar quotes and comments; session commands
    // run in place, the ordinary statements between them go to the engine together.
    PgResult<std::vector<PgOutcome>> simple_query(const std::string& text);

  private:
    // The columns a text's rows will have, learned without running it where it writes.
    PgResult<std::optional<std::vector<ColumnDesc>>> describe_text(const std::string& sql, size_t nparams);
    // Before a portal's statement runs: opens the implicit transaction for a write that is not
    // alone before its Sync; commits the pending one before any other statement but the
    // ones that end it. A plain BEGIN makes the implicit transaction the explicit block (true:
    // the BEGIN is answered and not run).
    PgResult<bool> enter_implicit_transaction(const std::string& sql);
    // Asks the backend (the access layer) whether the text may run now.
    std::optional<PgError> refused_by_access(const std::string& sql, const std::vector<StatementDescriptor>& described);
    PgResult<void> run_batch(std::vector<std::string>& pending, std::vector<PgOutcome>& outcomes);
    // run_sql's outcomes appended to `out`. With `announced` (a portal's statement columns), a row
    // outcome of as many columns takes their types and needs no describing of its own.
    PgResult<void> run_sql_into(const std::string& sql, const std::vector<sql::Value>& params,
                                std::span<const int16_t> result_formats, const std::vector<ColumnDesc>* announced,
                                std::vector<PgOutcome>& out);
    void convert_outcome(const std::string& sql, sql::StatementResult& r, const StatementDescriptor& d,
                         std::span<const int16_t> formats, const std::vector<ColumnDesc>* announced,
                         std::vector<PgOutcome>& out);
    // The portal of `name` after it ran (nothing when its run dropped it), or the error of its
    // run; the portal runs only the first time.
    PgResult<Portal*> run_portal(std::string_view name);
    // The columns vector of an outcome gone, whose room the next row outcome fills.
    std::vector<ColumnDesc> columns_room_;
};

// A name in double quotes with '"', '\' and control characters escaped by a backslash.
std::string quote_name(std::string_view name);

// The statements of a Query text (trimmed, empty pieces dropped) by the splitting rules above.
std::vector<std::string> split_statements(std::string_view text);

}  // namespace tavri::pg
