// Writes of committed state outside a transaction: the checked append every schema change and
// row write goes through, INSERT's keyed row insertion, the automatic checkpoint and the
// catalog copies readers take.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "base/thread.h"
#include "sql/src/storage/checkpoint_retire.h"
#include "sql/src/db/database.h"

namespace sql {

namespace {

// Whether a live row of the parent table holds `v` (converted to the parent column's type, as
// the parent stores it) in `column`.
SqlResult<bool> parent_holds(DbState& st, const std::string& parent, const std::string& column, const Value& v) {
    Value probe = v;
    if (auto def = st.catalog.tables.find(parent); def != st.catalog.tables.end()) {
        if (auto p = def->second.live_column(column)) probe = Value::cast_or_keep(v, def->second.columns[*p].type);
    }
    auto rows = rows_with_value_locked(st, parent, column, probe);
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty();
}

SqlResult<void> check_foreign_keys(DbState& st, const Table& table, std::span<const Row> rows) {
    for (const Row& row : rows) {
        for (const ForeignKey& fk : table.foreign_keys) {
            auto pos = table.live_column(fk.column);
            if (!pos || *pos >= row.size() || row[*pos].is_null()) continue;
            auto parent_column = fk_parent_column_locked(st, fk);
            if (!parent_column) return std::unexpected(parent_column.error());
            auto held = parent_holds(st, fk.parent_table, *parent_column, row[*pos]);
            if (!held) return std::unexpected(held.error());
            if (!*held) {
                return std::unexpected(SqlError::make(
                    SqlErrorKind::ForeignKey, table.name + "." + fk.column + " = " + row[*pos].debug() +
                                                  " has no matching row in " + fk.parent_table + "." + *parent_column));
            }
        }
    }
    return {};
}

}  // namespace

SqlResult<int64_t> SqlDatabase::reserve_auto_increment(const std::string& table, uint64_t count) {
    std::lock_guard lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    int64_t first = it->second.next_auto_increment;
    it->second.next_auto_increment = first + static_cast<int64_t>(count);
    return first;
}

SqlResult<void> SqlDatabase::commit_checked(
    const std::function<SqlResult<std::optional<WalRecord>>(DbState&)>& body) {
    SqlResult<uint64_t> lsn;
    {
        std::lock_guard lock(mu);
        auto record = body(state);
        if (!record) {
            lsn = std::unexpected(record.error());
        } else if (!*record) {
            lsn = 0;
        } else {
            lsn = Wal::append(state, *sync, std::move(**record));
        }
    }
    if (!lsn || *lsn == 0) {
        if (!lsn) return std::unexpected(lsn.error());
        return {};
    }
    return sync->sync_to(*lsn);
}

namespace {

// An INSERT's rows (live-column order, complete) checked against the table's keys, logged as one
// Batch of Inserts framed straight from them and moved into the table, as Wal::append would write
// and apply that record, without building it. Called with the catalog lock held exclusively.
SqlResult<uint64_t> append_insert(DbState& st, WalSync& sync, const std::string& table, TableStore& store,
                                  std::vector<Row>& rows) {
    if (!store.definition.foreign_keys.empty()) {
        // The caller's rows are in live-column order, as the keys name their columns.
        Table live = store.definition.without_dropped_columns();
        Table probe = live;
        for (Row& r : rows) Value::coerce_to_column(live.columns, r);
        if (auto fk = check_foreign_keys(st, probe, rows); !fk) return std::unexpected(fk.error());
    }
    std::set<IndexKey, IndexKeyLess> keys_seen;
    std::vector<std::set<Value, ValueLess>> unique_seen(store.uniques.size());
    std::vector<Row> prepared;
    prepared.reserve(rows.size());
    for (Row& r : rows) {
        auto row = prepare_row(store, std::move(r));
        if (!row) return std::unexpected(row.error());
        if (auto c = check_unique(store, *row, std::nullopt); !c) return std::unexpected(c.error());
        if (!store.primary_key_positions.empty()) {
            if (!keys_seen.insert(IndexKey::from_row(store.primary_key_positions, *row)).second) {
                return std::unexpected(SqlError::make(
                    SqlErrorKind::DuplicateKey, "PRIMARY KEY value " + render_key(store.primary_key_positions, *row) +
                                                    " appears twice in the same INSERT"));
            }
        }
        for (size_t u = 0; u < store.uniques.size(); ++u) {
            const size_t col = store.uniques[u].column;
            if (col >= row->size() || (*row)[col].is_null()) continue;
            if (!unique_seen[u].insert((*row)[col]).second) {
                return std::unexpected(SqlError::make(SqlErrorKind::DuplicateKey,
                                                      "UNIQUE value " + (*row)[col].debug() + " already exists in " +
                                                          table + "." + store.definition.columns[col].name));
            }
        }
        prepared.push_back(std::move(*row));
    }
    const uint64_t first = store.next_row_id;
    auto lsn = st.wal.write_insert_batch(sync, table, first, prepared);
    if (!lsn) return lsn;
    uint64_t id = first;
    for (Row& row : prepared) store.apply_insert(id++, std::move(row));
    return lsn;
}

}  // namespace

SqlResult<uint64_t> SqlDatabase::insert_rows(const std::string& table, std::vector<Row> rows,
                                              std::optional<uint64_t> layout) {
    if (rows.empty()) return 0;
    const uint64_t count = rows.size();
    auto append = [&](DbState& st) -> SqlResult<uint64_t> {
        auto it = st.stores.find(table);
        if (it == st.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
        TableStore& store = it->second;
        if (layout && store.definition.layout != *layout) return std::unexpected(SqlError::layout_changed(table, "statement ran"));
        // The caller built its rows from the definition it read before the mutex; an ADD COLUMN
        // that landed since appended columns, which take their defaults as in any INSERT that
        // does not name them.
        const size_t live_width = store.definition.live_column_positions().size();
        for (Row& r : rows) {
            if (r.size() >= live_width) continue;
            const Table live = store.definition.without_dropped_columns();
            for (Row& short_row : rows) {
                for (size_t c = short_row.size(); c < live.columns.size(); ++c) {
                    const Column& col = live.columns[c];
                    short_row.push_back(col.default_value ? *col.default_value : Value());
                }
            }
            break;
        }
        return append_insert(st, *sync, table, store, rows);
    };
    SqlResult<uint64_t> lsn;
    {
        std::lock_guard lock(mu);
        lsn = append(state);
    }
    if (!lsn) return std::unexpected(lsn.error());
    if (auto s = sync->sync_to(*lsn); !s) return std::unexpected(s.error());
    return count;
}

SqlResult<uint64_t> SqlDatabase::insert_built(const std::string& table, const InsertBuilder& build) {
    uint64_t count = 0;
    SqlResult<uint64_t> lsn = 0;
    {
        std::lock_guard lock(mu);
        auto it = state.stores.find(table);
        if (it == state.stores.end()) {
            lsn = std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
        } else {
            TableStore& store = it->second;
            std::optional<Table> without_dropped;
            if (store.definition.has_dropped_columns()) without_dropped = store.definition.without_dropped_columns();
            auto reserve = [&store](uint64_t k) -> SqlResult<int64_t> {
                const int64_t first = store.next_auto_increment;
                store.next_auto_increment = first + static_cast<int64_t>(k);
                return first;
            };
            auto rows = build(without_dropped ? *without_dropped : store.definition, reserve);
            if (!rows) {
                lsn = std::unexpected(rows.error());
            } else if (!rows->empty()) {
                count = rows->size();
                lsn = append_insert(state, *sync, table, store, *rows);
            }
        }
    }
    if (!lsn || *lsn == 0) {
        if (!lsn) return std::unexpected(lsn.error());
        return count;
    }
    if (auto s = sync->sync_to(*lsn); !s) return std::unexpected(s.error());
    return count;
}

struct SqlDatabase::CheckpointThread {
    std::mutex mu;
    std::condition_variable wake;
    bool requested = false;
    bool stop = false;
    std::thread thread;

    explicit CheckpointThread(SqlDatabase& db) {
        thread = base::spawn_named("tavri-sql-ckpt", [this, &db] {
            base::run_guarded("[tavri-sql] checkpoint thread", [&] { run(db); });
        });
    }
    ~CheckpointThread() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
    void request() {
        {
            std::lock_guard lock(mu);
            requested = true;
        }
        wake.notify_all();
    }
    void run(SqlDatabase& db) {
        std::unique_lock lock(mu);
        while (true) {
            wake.wait(lock, [&] { return requested || stop; });
            if (stop) return;
            requested = false;
            lock.unlock();
            if (auto r = db.checkpoint_beside_writers(true); !r) {
                std::fprintf(stderr, "[tavri-sql] auto-checkpoint failed (will retry): %s\n",
                             r.error().message().c_str());
            }
            lock.lock();
        }
    }
};

void SqlDatabase::auto_checkpoint() {
    // Asked after every statement, so it takes no lock: the log's size as its last frame left
    // it. The checkpoint thread weighs it again under the lock (and waits for running backups).
    if (state.checkpoint_bytes == 0 || sync->log_bytes.load(std::memory_order_relaxed) < state.checkpoint_bytes) return;
    // Every statement that finishes while the log is full asks; the thread runs one checkpoint
    // per wake-up, and one that finds the log small again does nothing.
    std::shared_ptr<CheckpointThread> t;
    {
        std::lock_guard lock(checkpoint_thread_mu);
        if (!checkpoint_thread) checkpoint_thread = std::make_shared<CheckpointThread>(*this);
        t = checkpoint_thread;
    }
    t->request();
}

std::optional<Table> SqlDatabase::table_def(const std::string& name) {
    std::shared_lock lock(mu);
    auto it = state.catalog.tables.find(name);
    if (it == state.catalog.tables.end()) return std::nullopt;
    return it->second;
}

bool SqlDatabase::has_table(const std::string& name) {
    std::shared_lock lock(mu);
    return state.catalog.tables.contains(name);
}

std::optional<std::string> SqlDatabase::view_sql(const std::string& name) {
    std::shared_lock lock(mu);
    auto it = state.catalog.views.find(name);
    if (it == state.catalog.views.end()) return std::nullopt;
    return it->second;
}

std::optional<ProcedureDef> SqlDatabase::procedure_def(const std::string& name) {
    std::shared_lock lock(mu);
    auto it = state.catalog.procedures.find(name);
    if (it == state.catalog.procedures.end()) return std::nullopt;
    return it->second;
}

std::vector<Table> SqlDatabase::list_tables() {
    // A cluster node keeps its applied log index in this table of every SQL engine (see
    // raft::sql_apply::kMarkerTable): bookkeeping, not the users' data, so their listings (SHOW
    // TABLES, the PostgreSQL catalogs) leave it out.
    constexpr std::string_view kClusterBookkeeping = "_raft_applied";
    std::shared_lock lock(mu);
    std::vector<Table> out;
    for (const auto& [name, t] : state.catalog.tables)
        if (name != kClusterBookkeeping) out.push_back(t);
    return out;
}

}  // namespace sql
