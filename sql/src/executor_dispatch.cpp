// The statement dispatcher: one planned statement to the code that runs its kind.
#include "sql/src/executor.h"
#include "sql/src/zefra.h"

namespace sql::executor {

namespace {

// Builds only the error value; each handler below wraps it in std::unexpected to turn it into a
// failed SqlResult.
SqlError unsupported(std::string text) { return SqlError::make(SqlErrorKind::Unsupported, std::move(text)); }

// Inherits from each lambda and merges their call operators into one overload set, so std::visit
// picks the handler by the type held in the statement. A statement kind that no lambda accepts
// fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// clang 16 does not deduce aggregate bases without it.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The statement arrives by value, so the INSERT, UPDATE and DELETE handlers may move its parts
// out; the other handlers get a reference that lives until this call returns.
SqlResult<QueryOutcome> execute_statement(SqlDatabase& db, parser::Statement st, std::span<const Value> params) {
    using namespace parser;
    // std::visit needs one return type from every lambda. Those that return std::unexpected
    // therefore spell out SqlResult<QueryOutcome>, as deduction would give a different type.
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
            [&](Insert& s) { return run_insert(db, std::move(s), params); },
            [&](AlterTable&) -> SqlResult<QueryOutcome> { return std::unexpected(unsupported("ALTER TABLE")); },
            [&](Query& s) -> SqlResult<QueryOutcome> {
                // Tested before run_query, so a refused locking read never starts executing.
                if (s.query.for_update) return std::unexpected(unsupported("SELECT ... FOR UPDATE"));
                return run_query(db, s.query, params);
            },
            [&](Update& s) { return run_update(db, std::move(s), params); },
            [&](Delete& s) { return run_delete(db, std::move(s), params); },
            [&](Begin&) -> SqlResult<QueryOutcome> {
                // BEGIN, COMMIT and ROLLBACK end in an error here, so a caller that supports them
                // has to act on them before dispatching.
                return std::unexpected(unsupported("transaction control must be a top-level statement"));
            },
            [&](Commit&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("transaction control must be a top-level statement"));
            },
            [&](Rollback&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("transaction control must be a top-level statement"));
            },
            [&](Savepoint&) -> SqlResult<QueryOutcome> {
                // The savepoint statements fail regardless of the state of db, which is not
                // consulted.
                return std::unexpected(unsupported("SAVEPOINT requires an open transaction"));
            },
            [&](RollbackTo&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("ROLLBACK TO SAVEPOINT requires an open transaction"));
            },
            [&](Release&) -> SqlResult<QueryOutcome> {
                return std::unexpected(unsupported("RELEASE SAVEPOINT requires an open transaction"));
            },
            [&](Show& s) { return show(db, s); },
        },
        st);
}

}  // namespace sql::executor
