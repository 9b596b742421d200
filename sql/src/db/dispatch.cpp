// The statement dispatcher: one planned statement to the code that runs its kind.
#include "sql/src/db/dispatch.h"
#include "sql/src/exec/executor.h"
#include "sql/src/exec/write/locking.h"
#include "sql/src/exec/query/subquery.h"
#include "sql/src/db/procedures.h"
#include "sql/src/db/txn/transaction.h"

namespace sql::executor {

namespace {

// Wraps a text as the Unsupported error that the transaction-control branches of execute_statement
// answer with.
SqlError unsupported(std::string text) { return SqlError::make(SqlErrorKind::Unsupported, std::move(text)); }

// Joins several lambdas into one callable, so that std::visit picks the branch by the statement's
// type. No branch here is generic, so a new alternative of parser::Statement does not compile
// until it gets a lambda of its own.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// clang 16 does not deduce aggregate bases without it.
template <class... F>
Overload(F...) -> Overload<F...>;

// An INSERT ... ON CONFLICT outside a transaction runs in one of its own, so that its look at
// the keys and its writes commit together. When another writer committed one of its keys after
// that look, COMMIT refuses the key and the statement runs again, now finding the row there: two
// clients upserting one key never see a duplicate-key error.
SqlResult<QueryOutcome> run_insert_alone(SqlDatabase& db, const parser::Insert& s, std::span<const Value> params) {
    // Bounds the retries: a duplicate key at the commit of attempts 1 to 63 starts another round,
    // and at attempt 64 the error goes to the caller.
    constexpr int kTries = 64;
    for (int attempt = 1;; ++attempt) {
        // Each round opens a new transaction, so the look at the keys is made again and can find
        // the row that won the last round.
        CurrentTransaction alone = db.begin_transaction();
        // Passes a copy, because execution consumes its statement and a later round needs the
        // original.
        auto r = alone->execute_statement(parser::Statement(s), params);
        if (!r) {
            // An error while the statement runs is final, whatever its kind. Only a refusal by
            // COMMIT leads to another round.
            db.roll_back(std::move(alone));
            return r;
        }
        auto done = transaction::commit(std::move(alone));
        // The outcome is handed out only once the commit has succeeded; until then its writes may
        // still be refused.
        if (done) return r;
        if (done.error().kind != SqlErrorKind::DuplicateKey || attempt == kTries) return std::unexpected(done.error());
    }
}

}  // namespace

// Subqueries are prepared before the statement does any work of its own.
SqlResult<void> prepare_statement(SqlDatabase& db, parser::Statement& st, std::span<const Value> params) {
    using namespace parser;
    // The number of the caller's own parameters, taken once and passed unchanged to every
    // expression of the statement.
    const size_t base = params.size();
    if (auto* i = std::get_if<Insert>(&st)) {
        // The VALUES expressions get a null scope: there is no target row whose columns they could
        // name.
        for (auto& row : i->rows)
            for (auto& e : row)
                if (auto r = prepare_subqueries(db, e, params, nullptr, base); !r) return r;
    } else if (auto* q = std::get_if<Query>(&st)) {
        return prepare_query(db, q->query, params, base);
    } else if (auto* u = std::get_if<Update>(&st)) {
        // The scope describes the target table under its alias, so a subquery in an assignment or
        // in the filter can refer to the row being updated.
        BindingScope scope = table_scope(db, u->table, u->alias);
        for (auto& [name, e] : u->assignments)
            if (auto r = prepare_subqueries(db, e, params, &scope, base); !r) return r;
        if (u->filter) return prepare_subqueries(db, *u->filter, params, &scope, base);
    } else if (auto* d = std::get_if<Delete>(&st)) {
        BindingScope scope = table_scope(db, d->table, d->alias);
        if (d->filter) return prepare_subqueries(db, *d->filter, params, &scope, base);
    }
    // Also reached by the kinds that have no branch above, such as schema statements, CALL and
    // SHOW: nothing in them is prepared here.
    return {};
}

SqlResult<QueryOutcome> execute_statement(SqlDatabase& db, parser::Statement st, std::span<const Value> params) {
    using namespace parser;
    // A failed preparation ends the statement here, before any branch below has changed data or
    // schema.
    if (auto r = prepare_statement(db, st, params); !r) return std::unexpected(r.error());
    return std::visit(
        Overload{
            [&](CreateTable& s) { return create_table(db, s); },
            [&](DropTable& s) { return drop_table(db, s); },
            [&](CreateIndex& s) { return create_index(db, s); },
            [&](DropIndex& s) { return drop_index(db, s); },
            [&](CreateView& s) { return create_view(db, s); },
            [&](DropView& s) { return drop_view(db, s); },
            [&](CreateProcedure& s) { return create_procedure(db, s); },
            [&](DropProcedure& s) { return drop_procedure(db, s); },
            [&](Call& s) { return run_call(db, s, params); },
            [&](Insert& s) { return s.on_conflict ? run_insert_alone(db, s, params) : run_insert(db, std::move(s), params); },
            [&](AlterTable& s) -> SqlResult<QueryOutcome> {
                if (auto r = db.alter_table(s.table, s.op); !r) return std::unexpected(r.error());
                return QueryOutcome::ddl();
            },
            [&](Query& s) -> SqlResult<QueryOutcome> {
                // The rows are locked before the query reads them; if locking fails, the query
                // does not run at all.
                if (s.query.for_update)
                    if (auto l = lock_for_update(db, s.query, params); !l) return std::unexpected(l.error());
                return run_query(db, s.query, params);
            },
            [&](Update& s) { return run_update(db, std::move(s), params); },
            [&](Delete& s) { return run_delete(db, std::move(s), params); },
            [&](Begin&) -> SqlResult<QueryOutcome> {
                // SqlDatabase::execute_parsed answers transaction control itself, since it holds
                // the caller's transaction. A statement that arrives here has no transaction this
                // function could open or end.
                return std::unexpected(unsupported("transaction control must be a top-level statement"));
            },
            [&](Commit&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("transaction control must be a top-level statement"));
            },
            [&](Rollback&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("transaction control must be a top-level statement"));
            },
            [&](Savepoint&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("SAVEPOINT requires an open transaction"));
            },
            [&](RollbackTo&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("ROLLBACK TO SAVEPOINT requires an open transaction"));
            },
            [&](Release&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("RELEASE SAVEPOINT requires an open transaction"));
            },
            [&](Show& s) { return db.run_show(s.what); },
        },
        st);
}

}  // namespace sql::executor
