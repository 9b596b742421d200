#include "server/src/raft/sql_apply.h"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "server/src/raft/sql_run.h"
#include "server/src/engines/sql_engines.h"
#include "sql/src/db/catalog.h"
#include "sql/src/db/json_values.h"
#include "sql/src/db/database.h"
#include "sql/src/db/statements.h"
#include "sql/src/db/txn/transaction.h"

namespace raft::sql_apply {

namespace {

using base::Document;
using sql::SqlError;
using sql::SqlErrorKind;
using sql::WalRecord;

constexpr uint64_t kMarkerRow = 1;
// A sequence statement's entry while it runs, and a fingerprint of the sequences before it.
constexpr uint64_t kPendingRow = 2;
constexpr uint64_t kPendingBeforeRow = 3;

std::function<void()>& after_sequence_effect() {
    static std::function<void()> hook;
    return hook;
}

std::string sql_error(const SqlError& e) { return "sql error: " + e.message(); }

// Whether an error is this node's own (its disk, its log, a row lock a session of this node
// holds) rather than the statement's answer, which every node gives alike. A corrupt catalog
// entry (a view or procedure body) is replicated, so it answers the same everywhere.
bool node_local(const SqlError& e) { return e.kind == SqlErrorKind::Io || e.kind == SqlErrorKind::LockTimeout; }

ApplyResponse failed(const SqlError& e) {
    return node_local(e) ? ApplyResponse::local_failure(sql_error(e)) : ApplyResponse::failure(sql_error(e));
}

sql::Table marker_table() {
    sql::Table t;
    t.name = kMarkerTable;
    sql::Column c;
    c.name = "log_index";
    c.type = sql::SqlType::Int;
    t.columns.push_back(std::move(c));
    return t;
}

// A row of the marker table as the state holds it; the caller holds the database mutex.
std::optional<int64_t> marker_row(const sql::DbState& st, uint64_t id) {
    auto s = st.stores.find(kMarkerTable);
    if (s == st.stores.end()) return std::nullopt;
    auto row = s->second.get_row(id);
    if (!row || !*row || (*row)->empty() || (**row)[0].kind() != sql::Value::Kind::Int) return std::nullopt;
    return (**row)[0].as_int();
}

std::optional<uint64_t> mark_of(const sql::DbState& st) {
    auto m = marker_row(st, kMarkerRow);
    if (!m) return std::nullopt;
    return static_cast<uint64_t>(*m);
}

int64_t sequences_fingerprint(const sql::DbState& st) {
    auto text = base::to_json(sql::sequences_json(st.catalog.sequences));
    return static_cast<int64_t>(std::hash<std::string>{}(text) >> 1);
}

// Names a batch creates must still be free when it lands: two transactions that each created the
// same table on the leader commit only the first, on every node alike.
sql::SqlResult<void> check_names(const sql::DbState& st, const std::vector<WalRecord>& records) {
    for (const WalRecord& r : records) {
        if (r.kind == WalRecord::Kind::Batch) {
            if (auto ok = check_names(st, r.records()); !ok) return ok;
        } else if (r.kind == WalRecord::Kind::CreateTable) {
            const std::string& name = r.table().name;
            if (st.catalog.tables.contains(name) || st.catalog.views.contains(name))
                return std::unexpected(SqlError::make(SqlErrorKind::TableExists, name));
            if (!sql::is_valid_table_name(name))
                return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                                      "table name " + sql::quoted_name(name) + " cannot name a file"));
        } else if (r.kind == WalRecord::Kind::CreateIndex) {
            const std::string& name = r.index().name;
            if (st.catalog.indexes.contains(name)) return std::unexpected(SqlError::make(SqlErrorKind::IndexExists, name));
            if (!sql::is_valid_index_name(name))
                return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                                      "index name " + sql::quoted_name(name) + " cannot name a file"));
        } else if (r.kind == WalRecord::Kind::DropTable || r.kind == WalRecord::Kind::DropIndex) {
            // A later create of the same name in the batch is then free: stop at the first drop.
            return {};
        }
    }
    return {};
}

// The marker table is the node's own: a client's batch may not create, change or drop it, nor
// write its rows (a forged mark would make the node skip entries it never applied).
sql::SqlResult<void> check_reserved(const std::vector<WalRecord>& records) {
    for (const WalRecord& r : records) {
        std::string_view table;
        switch (r.kind) {
            case WalRecord::Kind::Batch:
                if (auto ok = check_reserved(r.records()); !ok) return ok;
                continue;
            case WalRecord::Kind::AlterTable: table = r.alter().table; break;
            case WalRecord::Kind::CreateTable: table = r.table().name; break;
            case WalRecord::Kind::DropTable: table = r.name(); break;
            case WalRecord::Kind::CreateIndex: table = r.index().table; break;
            case WalRecord::Kind::Insert: table = r.insert_row().table; break;
            case WalRecord::Kind::Delete: table = r.delete_row().table; break;
            default: continue;
        }
        if (table == kMarkerTable) return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, kReservedRefusal));
    }
    return {};
}

// Whether an SQL text names the marker table (any case): schema statements that run as text are
// refused on it. A mention inside a literal is refused too, the same way on every node.
bool names_marker_table(std::string_view sql) {
    std::string lower(sql);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find(kMarkerTable) != std::string::npos;
}

enum class Landed { Applied, AlreadyHeld };

// Appends `records` with the mark of `index` as one batch, after the checks that only hold against
// the committed state of the moment, all under one hold of the database mutex.
sql::SqlResult<Landed> commit_marked(sql::SqlDatabase& db, std::optional<uint64_t> index,
                                     std::vector<WalRecord> records) {
    Landed landed = Landed::Applied;
    if (auto ok = check_reserved(records); !ok) return std::unexpected(ok.error());
    if (!index && records.empty()) return landed;
    auto done = db.commit_checked([&](sql::DbState& st) -> sql::SqlResult<std::optional<WalRecord>> {
        if (auto m = mark_of(st); m && index && *m >= *index) {
            landed = Landed::AlreadyHeld;
            return std::optional<WalRecord>();
        }
        if (auto ok = check_names(st, records); !ok) return std::unexpected(ok.error());
        if (auto ok = sql::SqlDatabase::recheck_unique(st.stores, records); !ok) return std::unexpected(ok.error());
        std::vector<WalRecord> batch;
        batch.reserve(records.size() + 2);
        if (index && !st.catalog.tables.contains(kMarkerTable))
            batch.push_back(WalRecord::create_table(marker_table()));
        for (auto& r : records) batch.push_back(std::move(r));
        if (index)
            batch.push_back(WalRecord::insert(kMarkerTable, kMarkerRow,
                                              sql::Row{sql::Value::integer(static_cast<int64_t>(*index))}));
        return std::optional<WalRecord>(WalRecord::batch(std::move(batch)));
    });
    if (!done) return std::unexpected(done.error());
    return landed;
}

Document transaction_object() {
    base::Object o;
    o.push_back_unchecked("transaction", Document(true));
    return Document(std::move(o));
}

ApplyResponse apply_commit(sql::SqlDatabase& db, std::optional<uint64_t> index, const TavriRequest& r) {
    auto records = sql::sql_wal::wal_records_from_json(r.ops);
    if (!records) return ApplyResponse::failure("sql error: serialization error: " + records.error());
    if (records->empty()) return ApplyResponse::success(transaction_object());
    auto landed = commit_marked(db, index, std::move(*records));
    if (!landed) return failed(landed.error());
    if (*landed == Landed::AlreadyHeld) return ApplyResponse::success(Document());
    db.auto_checkpoint();
    return ApplyResponse::success(transaction_object());
}

// Sequences live beside the log (the statement writes sequences.json itself), so a sequence
// statement's effect and its mark cannot land as one batch: run again after a crash between them,
// NEXT VALUE FOR would advance the sequence twice on this node. Before it runs, its entry and a
// fingerprint of the sequences are logged as pending; a replay of that entry that finds the
// sequences changed since knows it ran, and only marks it. Every statement of the kind changes
// the sequences when it succeeds, and one that failed changes nothing and fails again.
ApplyResponse apply_sequence(sql::SqlDatabase& db, uint64_t index, const TavriRequest& r,
                             const std::vector<sql::Value>& values) {
    const auto entry = static_cast<int64_t>(index);
    bool ran = false;
    auto noted = db.commit_checked([&](sql::DbState& st) -> sql::SqlResult<std::optional<WalRecord>> {
        auto pending = marker_row(st, kPendingRow);
        auto before = marker_row(st, kPendingBeforeRow);
        const int64_t now = sequences_fingerprint(st);
        ran = pending == entry && before && *before != now;
        if (ran) return std::optional<WalRecord>();
        std::vector<WalRecord> batch;
        if (!st.catalog.tables.contains(kMarkerTable)) batch.push_back(WalRecord::create_table(marker_table()));
        batch.push_back(WalRecord::insert(kMarkerTable, kPendingRow, sql::Row{sql::Value::integer(entry)}));
        batch.push_back(WalRecord::insert(kMarkerTable, kPendingBeforeRow, sql::Row{sql::Value::integer(now)}));
        return std::optional<WalRecord>(WalRecord::batch(std::move(batch)));
    });
    if (!noted) return failed(noted.error());
    std::optional<sql::SqlResult<std::vector<sql::StatementResult>>> results;
    if (!ran) {
        std::optional<uint64_t> slot;
        results = db.execute(r.sql, values, slot);
        if (slot) db.abort_transaction(*slot);
        if (auto& hook = after_sequence_effect()) hook();
        // Not marked: the replay finds it pending and judges again whether it ran.
        if (!*results && node_local(results->error())) return failed(results->error());
    }
    if (auto m = commit_marked(db, index, {}); !m) return failed(m.error());
    if (!results) return ApplyResponse::success(Document());  // ran before a restart
    if (!*results) return failed(results->error());
    return ApplyResponse::success(sql::json::results_to_json(std::move(**results)));
}

ApplyResponse apply_text(sql::SqlDatabase& db, std::optional<uint64_t> index, const TavriRequest& r) {
    if (auto m = applied_index(db); m && index && *m >= *index) return ApplyResponse::success(Document());
    if (sql_run::classify_text(r.sql) != sql_run::TextForm::InTransaction && names_marker_table(r.sql)) {
        // Refused whole, and marked as applied like any other entry.
        if (auto m = commit_marked(db, index, {}); !m) return failed(m.error());
        return ApplyResponse::failure("sql error: " + std::string(kReservedRefusal));
    }
    auto values = sql::json::params_from_json(r.params.is_null() ? nullptr : &r.params);
    if (!values) return ApplyResponse::failure(values.error());
    if (sql_run::classify_text(r.sql) == sql_run::TextForm::InTransaction) {
        auto parsed = db.prepare_cached(r.sql);
        if (!parsed) return failed(parsed.error());
        sql::CurrentTransaction tx = db.begin_transaction();
        auto run = sql_run::run_in_transaction(*tx, (*parsed)->statements, *values);
        std::vector<WalRecord> writes = std::move(tx->writes);
        db.roll_back(std::move(tx));
        // A statement that failed on this node's own account (a read of its disk) leaves nothing
        // and no mark: the other nodes ran it, so this one must run it again, not answer it.
        if (run.error && node_local(*run.error)) return failed(*run.error);
        auto landed = commit_marked(db, index, std::move(writes));
        if (!landed) return failed(landed.error());
        if (run.error) return failed(*run.error);
        return ApplyResponse::success(sql::json::results_to_json(std::move(run.results)));
    }
    if (index && sql::sequence_statement_text(r.sql)) return apply_sequence(db, *index, r, *values);
    // Statements that cannot run in a transaction commit one by one; the mark follows them.
    std::optional<uint64_t> slot;
    auto results = db.execute(r.sql, *values, slot);
    if (slot) db.abort_transaction(*slot);
    if (!results && node_local(results.error())) return failed(results.error());
    if (auto m = commit_marked(db, index, {}); !m) return failed(m.error());
    if (!results) return failed(results.error());
    return ApplyResponse::success(sql::json::results_to_json(std::move(*results)));
}

}  // namespace

void set_after_sequence_effect_hook(std::function<void()> hook) { after_sequence_effect() = std::move(hook); }

std::optional<uint64_t> applied_index(sql::SqlDatabase& db) {
    std::shared_lock lock(db.mu);
    return mark_of(db.state);
}

bool marks_with_effects(const TavriRequest& request) {
    if (request.kind == RequestKind::SqlTxnCommit) return true;
    return request.kind == RequestKind::Sql && sql_run::classify_text(request.sql) == sql_run::TextForm::InTransaction;
}

ApplyResponse apply_to(sql::SqlDatabase& db, std::optional<uint64_t> index, const TavriRequest& request) {
    // After a failed write or flush of its log the engine may show writes (and marks) that are
    // not on its device: nothing it answers counts until a restart reopens it from the device.
    if (db.sync && db.sync->failed.load())
        return ApplyResponse::local_failure(
            sql_error(SqlError::io("write-ahead log unusable after a failed write or flush; reopen the database")));
    if (request.kind == RequestKind::SqlTxnCommit) return apply_commit(db, index, request);
    if (request.kind == RequestKind::Sql) return apply_text(db, index, request);
    return ApplyResponse::failure("not an SQL request");
}

ApplyResponse apply(std::string_view db_name, std::optional<uint64_t> index, const TavriRequest& request) {
    auto db = tavri::server::sql_bridge::engine_for(std::string(db_name));
    if (!db) {
        // A database that does not exist is the entry's answer on every node; an engine that
        // does not open (or is not enabled) here is this node's fault alone.
        if (db.error().starts_with("database not found: ")) return ApplyResponse::failure(db.error());
        return ApplyResponse::local_failure(db.error());
    }
    return apply_to(**db, index, request);
}

}  // namespace raft::sql_apply
