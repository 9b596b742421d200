// CALL inside an open transaction: the procedure's statements, its `db` methods and its
// savepoints all work in this transaction, so its changes and row locks are the transaction's.
#include "sql/src/executor_eval.h"
#include "sql/src/transaction.h"
#include "sql/src/zefra.h"

namespace sql {

namespace {

// Runs a procedure against an already open transaction: SqlTransaction::call evaluates the CALL
// arguments, wraps the transaction in this context and hands both to sql_zefra::call_procedure.
// Statements and savepoint operations arriving through the context are forwarded to that same
// transaction, and nothing here commits it.
class TransactionCallContext final : public sql_zefra::CallContext {
  public:
    explicit TransactionCallContext(SqlTransaction& tx) : tx_(tx) {}
    SqlDatabase& database() override { return *tx_.db; }
    SqlResult<StatementResult> execute_statement(parser::Statement st, std::span<const Value> params) override {
        return tx_.execute_statement(std::move(st), params);
    }
    SqlResult<void> savepoint(SavepointOp op, const std::string& name) override {
        switch (op) {
            case SavepointOp::Set: transaction::savepoint(tx_, name); return {};
            case SavepointOp::Release: return transaction::release_savepoint(tx_, name);
            case SavepointOp::RollbackTo: return transaction::rollback_to_savepoint(tx_, name);
        }
        return {};
    }

  private:
    // Borrowed, not owned: the transaction must outlive the context, which call keeps on its stack
    // for one procedure run.
    SqlTransaction& tx_;
};

}  // namespace

SqlResult<StatementResult> SqlTransaction::call(const parser::Call& s, std::span<const Value> params) {
    static const executor::InputColumns kNoColumns;
    std::vector<Value> args;
    args.reserve(s.args.size());
    // Arguments are evaluated in order before the context exists, so the first that fails to bind
    // or evaluate returns its error and the procedure never starts.
    for (const parser::PlanExpr& e : s.args) {
        auto bound = executor::bind_expr(e, kNoColumns);
        if (!bound) return std::unexpected(bound.error());
        auto v = executor::eval_expr(*bound, kNoColumns, {}, params);
        if (!v) return std::unexpected(v.error());
        args.push_back(std::move(*v));
    }
    TransactionCallContext ctx(*this);
    return sql_zefra::call_procedure(ctx, s.name, std::move(args));
}

}  // namespace sql
