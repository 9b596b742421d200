// Statement dispatch inside an open transaction, its view of the catalog (table definitions,
// the table list, SHOW), the schema statements on the transaction-local catalog and savepoints.
#include <algorithm>

#include "sql/src/db/database.h"
#include "sql/src/db/txn/transaction.h"
#include "sql/src/db/procedures.h"

namespace sql {

namespace executor {
// Takes the statement by mutable reference because preparing can change it, which is why
// `execute_statement` works on its own copy.
SqlResult<void> prepare_statement(SqlDatabase& db, parser::Statement& st, std::span<const Value> params);
}

namespace {

SqlError err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }
// Builds the message from the statement's name: "DROP VIEW" becomes "DROP VIEW inside a
// transaction".
SqlError refused(std::string_view what) { return err(SqlErrorKind::Unsupported, std::string(what) + " inside a transaction"); }

constexpr uint8_t code(SqlType t) { return static_cast<uint8_t>(t); }

// Merges a set of lambdas into one callable for `std::visit`, which picks the lambda by the type
// of the alternative. With no generic lambda among them, a statement type without its own handler
// fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

// Looks a name up in layers: this transaction's drops, then its creations, then the committed
// catalog. The first two are read before the statement cache, so schema changes made here show at
// once.
std::optional<Table> SqlTransaction::table_def(const std::string& name) {
    if (dropped_tables.contains(name)) return std::nullopt;
    if (auto it = created_tables.find(name); it != created_tables.end()) return it->second;
    if (!in_statement) return db->table_def(name);
    // An absent table is cached too, as an empty optional, so repeated lookups of a missing name
    // within one statement also ask the catalog once.
    auto [at, fresh] = statement_defs.try_emplace(name);
    if (fresh) at->second = db->table_def(name);
    return at->second;
}

std::vector<Table> SqlTransaction::list_tables() {
    std::map<std::string, Table> out;
    for (Table& t : db->list_tables())
        if (!dropped_tables.contains(t.name)) out.insert_or_assign(t.name, std::move(t));
    // Laid over the committed tables last: after a DROP and CREATE of the same name, the committed
    // table is still listed by the database, and the new definition must replace it.
    for (const auto& [name, t] : created_tables) out.insert_or_assign(name, t);
    std::vector<Table> list;
    list.reserve(out.size());
    for (auto& [name, t] : out) list.push_back(std::move(t));
    return list;
}

SqlResult<StatementResult> SqlTransaction::run_show(const parser::ShowKind& what) {
    using K = parser::ShowKind::Kind;
    const uint8_t text = code(SqlType::Text);
    std::vector<Row> rows;
    switch (what.kind) {
        // Views and procedures cannot be created or dropped inside a transaction, so the committed
        // answer is also the transaction's own.
        case K::Views:
        case K::Procedures:
            return db->run_show(what);
        case K::Tables:
            // No row count is read inside a transaction.
            for (const Table& t : list_tables()) rows.push_back({Value::text(t.name), Value()});
            return StatementResult::make_rows({"table", "rows"}, {text, code(SqlType::Int)}, std::move(rows));
        case K::Indexes: {
            if (what.table && !table_def(*what.table)) return std::unexpected(err(SqlErrorKind::NoSuchTable, *what.table));
            std::map<std::string, IndexDef> all;
            for (IndexDef& d : db->list_indexes()) {
                // A committed index disappears with its table as well as by its own DROP INDEX.
                if (dropped_indexes.contains(d.name) || dropped_tables.contains(d.table)) continue;
                // Copied out first, so that the key does not refer into the definition being moved
                // by the same call.
                std::string name = d.name;
                all.insert_or_assign(std::move(name), std::move(d));
            }
            for (const auto& [name, d] : created_indexes) all.insert_or_assign(name, d);
            for (const auto& [name, d] : all) {
                if (what.table && d.table != *what.table) continue;
                std::string cols;
                // The separator goes before each column but the first, so columns a and b show as
                // "a, b".
                for (const std::string& c : d.columns) cols += (cols.empty() ? "" : ", ") + c;
                rows.push_back({Value::text(d.name), Value::text(d.table), Value::text(cols)});
            }
            return StatementResult::make_rows({"index", "table", "columns"}, {text, text, text}, std::move(rows));
        }
        case K::Columns: {
            const std::string name = what.table.value_or("");
            auto t = table_def(name);
            if (!t) return std::unexpected(err(SqlErrorKind::NoSuchTable, name));
            // Dropped columns can remain in the stored definition and must not be listed.
            Table live = t->has_dropped_columns() ? t->without_dropped_columns() : std::move(*t);
            for (const Column& c : live.columns) {
                rows.push_back({Value::text(c.name), Value::text(c.type_name()), Value::boolean(c.nullable),
                                Value::boolean(c.primary_key), Value::boolean(c.auto_increment)});
            }
            const uint8_t b = code(SqlType::Bool);
            return StatementResult::make_rows({"column", "type", "nullable", "primary_key", "auto_increment"},
                                              {text, text, b, b, b}, std::move(rows));
        }
    }
    // Each case above returns, so only a kind without a case gets here.
    return std::unexpected(err(SqlErrorKind::Unsupported, "SHOW"));
}

namespace {

// One statement's span: the definitions it reads are kept for it alone.
struct StatementScope {
    SqlTransaction& tx;
    bool outer;
    // Remembers the flag it found, because a statement can run within another one. When the inner
    // scope ends, the outer statement is still marked as running.
    explicit StatementScope(SqlTransaction& t) : tx(t), outer(t.in_statement) {
        // Clearing on entry makes a nested statement read fresh definitions. The outer statement
        // loses its cached ones too and reads them again when it next needs them.
        tx.statement_defs.clear();
        tx.in_statement = true;
    }
    ~StatementScope() {
        tx.statement_defs.clear();
        tx.in_statement = outer;
    }
    // A copy would clear the cache and restore the flag a second time, possibly in the middle of a
    // later statement.
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;
};

}  // namespace

// Skips preparation and dispatch but still opens a statement scope, so the query's table lookups
// are cached just as in `execute_statement`.
SqlResult<StatementResult> SqlTransaction::run_plain_query(const parser::SelectQuery& q, std::span<const Value> params) {
    StatementScope scope(*this);
    return run_query(q, params);
}

// Owns its statement: preparation alters it in place, and the INSERT, UPDATE and DELETE handlers
// then move it into their methods.
SqlResult<StatementResult> SqlTransaction::execute_statement(parser::Statement st, std::span<const Value> params) {
    using namespace parser;
    using R = SqlResult<StatementResult>;
    // Opened before preparation, so the subqueries run there fall within the same statement span.
    StatementScope scope(*this);
    // Uncorrelated subqueries run once, inside this transaction, before the statement starts.
    {
        // The inner block ends this view before the statement itself is dispatched.
        ActiveTransactionView view(this);
        if (auto r = executor::prepare_statement(*db, st, params); !r) return std::unexpected(r.error());
    }
    // Each handler spells out its return type, because `std::visit` needs one common type and the
    // error and success returns would otherwise deduce different ones.
    return std::visit(
        Overload{
            [&](CreateTable& s) -> R {
                const std::string name = s.table.name;
                if (table_def(name)) {
                    if (s.if_not_exists) return StatementResult::ddl();
                    return std::unexpected(err(SqlErrorKind::TableExists, name));
                }
                if (auto ok = s.table.check_defaults(); !ok) return std::unexpected(ok.error());
                // `table_def` checks the dropped names first, so leaving the name there would hide
                // the new table from its own transaction.
                dropped_tables.erase(name);
                created_tables.insert_or_assign(name, s.table);
                // Records are appended in statement order. Dropping and recreating a table
                // therefore leaves the drop ahead of the create, as COMMIT has to log them.
                writes.push_back(WalRecord::create_table(s.table));
                return StatementResult::ddl();
            },
            [&](DropTable& s) -> R {
                if (!table_def(s.name)) {
                    if (s.if_exists) return StatementResult::ddl();
                    return std::unexpected(err(SqlErrorKind::NoSuchTable, s.name));
                }
                created_tables.erase(s.name);
                // The transaction's own rows and key values go with the table. Otherwise a table
                // recreated under the same name would show the old rows and report conflicts with
                // their keys.
                row_overlay.erase(s.name);
                unique_keys.erase(s.name);
                // Hides any committed table of this name. A table created in this transaction
                // lands here too, and a later CREATE TABLE takes the name out again.
                dropped_tables.insert(s.name);
                writes.push_back(WalRecord::drop_table(s.name));
                return StatementResult::ddl();
            },
            [&](CreateIndex& s) -> R {
                if (s.unique) return std::unexpected(refused("CREATE UNIQUE INDEX"));
                auto def = table_def(s.table);
                if (!def) return std::unexpected(err(SqlErrorKind::NoSuchTable, s.table));
                // Every column must exist and be live, and this is settled before any state
                // changes, so a failed statement leaves nothing behind.
                for (const std::string& c : s.columns)
                    if (!def->live_column(c)) return std::unexpected(err(SqlErrorKind::NoSuchColumn, c));
                if (created_indexes.contains(s.name)) {
                    if (s.if_not_exists) return StatementResult::ddl();
                    return std::unexpected(err(SqlErrorKind::IndexExists, s.name));
                }
                dropped_indexes.erase(s.name);
                IndexDef d{s.name, s.table, s.columns, false};
                // Stored by copy first, since the next line moves the definition into its WAL
                // record.
                created_indexes.insert_or_assign(s.name, d);
                writes.push_back(WalRecord::create_index(std::move(d)));
                return StatementResult::ddl();
            },
            [&](DropIndex& s) -> R {
                created_indexes.erase(s.name);
                dropped_indexes.insert(s.name);
                writes.push_back(WalRecord::drop_index(s.name));
                return StatementResult::ddl();
            },
            [&](CreateView&) -> R { return std::unexpected(refused("CREATE VIEW")); },
            [&](DropView&) -> R { return std::unexpected(refused("DROP VIEW")); },
            [&](CreateProcedure& s) -> R {
                // A compiled procedure is checked before the refusal, so a bad module says why.
                if (s.def.language == ProcedureLanguage::Zefra)
                    if (auto loaded = sql_zefra::load_procedure(s.def); !loaded) return std::unexpected(loaded.error());
                // Refused even when the module loads; loading it only lets a more specific error
                // come first.
                return std::unexpected(refused("CREATE PROCEDURE"));
            },
            [&](DropProcedure&) -> R { return std::unexpected(refused("DROP PROCEDURE")); },
            [&](Call& s) -> R { return sql_zefra::run_call_in_transaction(*this, s, params); },
            [&](Insert& s) -> R { return run_insert(std::move(s), params); },
            [&](AlterTable&) -> R { return std::unexpected(refused("ALTER TABLE")); },
            [&](Query& s) -> R { return run_query(s.query, params); },
            [&](Update& s) -> R { return run_update(std::move(s), params); },
            [&](Delete& s) -> R { return run_delete(std::move(s), params); },
            [&](Begin&) -> R {
                // The entry point handles transaction control before dispatch. It cannot be done
                // here: `transaction::commit` consumes the transaction, while this method is still
                // running on it.
                return std::unexpected(err(SqlErrorKind::Unsupported, "transaction control must be a top-level statement"));
            },
            [&](Commit&) -> R {
                return std::unexpected(err(SqlErrorKind::Unsupported, "transaction control must be a top-level statement"));
            },
            [&](Rollback&) -> R {
                return std::unexpected(err(SqlErrorKind::Unsupported, "transaction control must be a top-level statement"));
            },
            [&](Savepoint& s) -> R {
                transaction::savepoint(*this, s.name);
                return StatementResult::transaction();
            },
            [&](RollbackTo& s) -> R {
                if (auto r = transaction::rollback_to_savepoint(*this, s.name); !r) return std::unexpected(r.error());
                return StatementResult::transaction();
            },
            [&](Release& s) -> R {
                if (auto r = transaction::release_savepoint(*this, s.name); !r) return std::unexpected(r.error());
                return StatementResult::transaction();
            },
            [&](Show& s) -> R { return run_show(s.what); },
        },
        st);
}

namespace transaction {

namespace {

// The newest savepoint of that name.
std::optional<size_t> find_savepoint(const SqlTransaction& tx, const std::string& name) {
    // Decrementing inside the condition walks an unsigned index down to 0 without wrapping: three
    // savepoints are tried as 2, 1, 0, and an empty list is not entered at all.
    for (size_t i = tx.savepoints.size(); i-- > 0;)
        if (tx.savepoints[i].name == name) return i;
    return std::nullopt;
}

SqlError no_such_savepoint(const std::string& name) {
    return SqlError::make(SqlErrorKind::Unsupported, "no such savepoint: " + name);
}

}  // namespace

// Saves a full copy of the `TransactionState` part, so its cost grows with the rows and writes
// held so far. Fields of `SqlTransaction` itself, such as `aborted` and `read_only`, are not
// captured.
void savepoint(SqlTransaction& tx, const std::string& name) {
    auto copy = std::make_shared<TransactionState>(static_cast<const TransactionState&>(tx));
    // Older savepoints stay in the live list only; keeping them here would have each snapshot hold
    // on to all earlier ones.
    copy->savepoints.clear();
    // A repeated name is allowed and hides the older savepoint until the newer one is released or
    // rolled past.
    tx.savepoints.push_back({name, std::move(copy)});
}

// Returns to the state saved under the newest savepoint of that name and forgets the later ones.
// Row locks taken since then stay held, because they live in `RowLocks` under the transaction's id
// and nothing here releases them.
SqlResult<void> rollback_to_savepoint(SqlTransaction& tx, const std::string& name) {
    auto at = find_savepoint(tx, name);
    if (!at) return std::unexpected(no_such_savepoint(name));
    // Copied out before the restore, which overwrites the live list with the snapshot's empty one.
    // The extra 1 keeps the named savepoint, so it can be rolled back to again: with a, b, c and a
    // rollback to b, `at` is 1 and a, b remain.
    std::vector<SavepointEntry> kept(tx.savepoints.begin(), tx.savepoints.begin() + static_cast<ptrdiff_t>(*at) + 1);
    // Assigns only the base part, leaving `db` and the running statement's flag alone. `kept`
    // shares ownership of the snapshot, so it outlives the list being replaced.
    static_cast<TransactionState&>(tx) = *kept.back().snapshot;
    tx.savepoints = std::move(kept);
    return {};
}

// Forgets the named savepoint and all later ones but keeps the changes made since: with a, b, c,
// releasing b leaves only a.
SqlResult<void> release_savepoint(SqlTransaction& tx, const std::string& name) {
    auto at = find_savepoint(tx, name);
    if (!at) return std::unexpected(no_such_savepoint(name));
    tx.savepoints.resize(*at);
    return {};
}

}  // namespace transaction

}  // namespace sql
