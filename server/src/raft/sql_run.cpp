/*
 * Sorts parsed SQL statements into the forms a request can take in the cluster, and runs a
 * statement list inside a transaction owned by the caller. Classification gathers three facts over
 * the whole list (it writes, it writes rows, it needs a run of its own) and derives one form from
 * them. The run maps the text's BEGIN, COMMIT and ROLLBACK onto one reserved savepoint, so the
 * outer transaction is never ended here and its write list is what the caller picks up.
 */
#include "server/src/raft/sql_run.h"

#include <variant>

#include "sql/src/db/statements.h"
#include "sql/src/db/txn/transaction.h"

namespace raft::sql_run {

namespace {

using namespace sql::parser;

// A savepoint name no SQL text can spell: the text's own BEGIN .. COMMIT block.
constexpr const char* kBlock = "\x01" "block";

sql::SqlError unsupported(std::string text) { return sql::SqlError::make(sql::SqlErrorKind::Unsupported, std::move(text)); }

// CALL counts as a row write whatever its procedure does, since the body is not looked at; a query
// counts only with FOR UPDATE. The answer only separates Mixed from Text.
bool writes_rows(const Statement& s) {
    return std::holds_alternative<Insert>(s) || std::holds_alternative<Update>(s) ||
           std::holds_alternative<Delete>(s) || std::holds_alternative<Call>(s) ||
           (std::holds_alternative<Query>(s) && std::get<Query>(s).query.for_update);
}

bool needs_own_run(const Statement& s) {
    if (const auto* ci = std::get_if<CreateIndex>(&s)) return ci->unique;
    return std::holds_alternative<CreateView>(s) || std::holds_alternative<DropView>(s) ||
           std::holds_alternative<CreateProcedure>(s) || std::holds_alternative<DropProcedure>(s) ||
           std::holds_alternative<AlterTable>(s);
}

}  // namespace

// The order of the tests matters: an ALTER TABLE alone sets writes and own and gives Text, and an
// INSERT beside it also sets rows and gives Mixed.
TextForm classify_statements(const std::vector<Statement>& statements) {
    bool writes = false, rows = false, own = false;
    for (const Statement& s : statements) {
        if (!sql::statement_is_read_only(s)) writes = true;
        if (writes_rows(s)) rows = true;
        if (needs_own_run(s)) own = true;
    }
    if (!writes) return TextForm::Read;
    if (!own) return TextForm::InTransaction;
    return rows ? TextForm::Mixed : TextForm::Text;
}

TextForm classify_text(std::string_view sql) {
    // Tested ahead of the parser, because a text that fails to parse is classed Read and would not
    // be replicated.
    if (sql::sequence_statement_text(sql)) return TextForm::Text;
    auto parsed = parse_sql(sql);
    if (!parsed) return TextForm::Read;
    return classify_statements(*parsed);
}

RunResult run_in_transaction(sql::SqlTransaction& tx, const std::vector<Statement>& statements,
                             std::span<const sql::Value> params) {
    RunResult out;
    bool in_block = false;
    // Leaves in_block set, so each caller returns straight after it. Results of earlier statements
    // stay in out, even those of a block whose writes are discarded here.
    auto fail = [&](sql::SqlError e) {
        // The text's open block goes with the error; outside one only the failed statement does.
        if (in_block) {
            (void)sql::transaction::rollback_to_savepoint(tx, kBlock);
            (void)sql::transaction::release_savepoint(tx, kBlock);
        }
        out.error = std::move(e);
    };
    for (const Statement& cached : statements) {
        // execute_statement consumes its statement, while the list may belong to a prepared
        // statement that runs again.
        Statement st = cached;
        if (std::holds_alternative<Begin>(st)) {
            if (in_block) return fail(unsupported("nested transaction")), out;
            sql::transaction::savepoint(tx, kBlock);
            in_block = true;
        } else if (std::holds_alternative<Commit>(st)) {
            if (!in_block) return fail(unsupported("COMMIT without BEGIN")), out;
            (void)sql::transaction::release_savepoint(tx, kBlock);
            in_block = false;
        } else if (std::holds_alternative<Rollback>(st)) {
            if (!in_block) return fail(unsupported("ROLLBACK without BEGIN")), out;
            (void)sql::transaction::rollback_to_savepoint(tx, kBlock);
            (void)sql::transaction::release_savepoint(tx, kBlock);
            in_block = false;
        } else if (const auto* sp = std::get_if<Savepoint>(&st)) {
            if (!in_block) return fail(unsupported("SAVEPOINT outside a transaction")), out;
            sql::transaction::savepoint(tx, sp->name);
        } else if (const auto* to = std::get_if<RollbackTo>(&st)) {
            if (!in_block) return fail(unsupported("ROLLBACK TO SAVEPOINT outside a transaction")), out;
            // An error here comes from inside the block, so fail discards the whole block, not
            // just this statement.
            if (auto r = sql::transaction::rollback_to_savepoint(tx, to->name); !r) return fail(r.error()), out;
        } else if (const auto* rel = std::get_if<Release>(&st)) {
            if (!in_block) return fail(unsupported("RELEASE SAVEPOINT outside a transaction")), out;
            if (auto r = sql::transaction::release_savepoint(tx, rel->name); !r) return fail(r.error()), out;
        } else {
            // Outside a block a statement only appends to the writes (no savepoint of the text
            // can reach behind it), and the run ends at its error: cutting the writes back is
            // all it takes to undo it.
            const size_t before = tx.writes.size();
            auto r = tx.execute_statement(std::move(st), params);
            if (!r) {
                // With 3 writes before and 5 at the error, the last 2 are cut. Inside a block,
                // fail's rollback does this instead.
                if (!in_block && tx.writes.size() > before) tx.writes.resize(before);
                return fail(r.error()), out;
            }
            out.results.push_back(std::move(*r));
            continue;
        }
        // Transaction control adds a result too, so results match the statements one to one up to
        // an error.
        out.results.push_back(sql::StatementResult::transaction());
    }
    if (in_block) {
        (void)sql::transaction::rollback_to_savepoint(tx, kBlock);
        (void)sql::transaction::release_savepoint(tx, kBlock);
    }
    return out;
}

}  // namespace raft::sql_run
