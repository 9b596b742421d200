// The `db` object of a compiled procedure: its methods run one statement at a time in the call's
// context, call other stored procedures, and work the savepoints of an open transaction.
#include "sql/src/db/dispatch.h"
#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/eval.h"
#include "sql/src/db/txn/transaction.h"
#include "sql/src/db/procedures.h"
#include "zefra/src/procedure_extensions.h"
#include "zefra/src/vm.h"

namespace sql_zefra {

using zefra::Tag;

namespace {

struct Prepared {
    sql::parser::Statement statement;
    std::vector<Value> params;
};

// The SQL text and optional parameter LIST of query and execute, parsed to exactly one statement.
std::expected<Prepared, std::string> prepare_statement(std::string_view m, const std::vector<VmValue>& args) {
    const std::string method(m);
    if (args.empty() || args.size() > 2)
        return std::unexpected("wrong number of arguments to " + method +
                               ": want=1..2, got=" + std::to_string(args.size()));
    if (args[0].tag != Tag::String)
        return std::unexpected("first argument to " + method + " must be STRING, got " +
                               zefra_value::type_name(args[0]));
    Prepared out;
    if (args.size() == 2) {
        if (args[1].tag != Tag::List)
            return std::unexpected("second argument to " + method + " must be LIST, got " +
                                   zefra_value::type_name(args[1]));
        for (const auto& e : zefra::list_of(args[1])) {
            auto p = vm_to_param(e);
            if (!p) return std::unexpected(p.error());
            out.params.push_back(std::move(*p));
        }
    }
    auto parsed = sql::parser::parse_sql(zefra::str_of(args[0]));
    if (!parsed) return std::unexpected(parsed.error().message());
    if (parsed->size() != 1)
        return std::unexpected(method + " expects a single statement, got " + std::to_string(parsed->size()));
    out.statement = std::move((*parsed)[0]);
    return out;
}

class ProcedureDb final : public zefra::NativeObj {
  public:
    explicit ProcedureDb(CallContext& ctx) : ctx_(ctx) {}
    std::string type_name() const override { return "db"; }
    std::string display() const override { return "<db>"; }

    std::expected<VmValue, std::string> call_method(zefra::Vm&, std::string_view m,
                                                    std::vector<VmValue>& args) override {
        if (m == "query") return query(args);
        if (m == "execute") return execute(args);
        if (m == "call") return call(args);
        if (m == "savepoint") return savepoint(m, CallContext::SavepointOp::Set, args);
        if (m == "release") return savepoint(m, CallContext::SavepointOp::Release, args);
        if (m == "rollback_to") return savepoint(m, CallContext::SavepointOp::RollbackTo, args);
        if (m.starts_with("rec_") || m.starts_with("vector_")) return extension(m, args);
        return std::unexpected("db has no method '" + std::string(m) + "'");
    }

  private:
    // A method of the database's extension host: the arguments as one JSON array, the answer
    // back as a value; the host's error text is the method's error unchanged.
    std::expected<VmValue, std::string> extension(std::string_view m, const std::vector<VmValue>& args) {
        auto host = ctx_.database().procedure_extensions();
        if (!host) return std::unexpected(zefra::no_extension_methods_message(m));
        base::Array list;
        list.reserve(args.size());
        for (const auto& a : args) {
            auto j = vm_to_json(a);
            if (!j) return std::unexpected(j.error());
            list.push_back(std::move(*j));
        }
        auto r = host->call(m, base::Document(std::move(list)));
        if (!r) return std::unexpected(r.error());
        return json_to_vm(*r);
    }

    std::expected<VmValue, std::string> query(const std::vector<VmValue>& args) {
        auto p = prepare_statement("query", args);
        if (!p) return std::unexpected(p.error());
        if (!std::holds_alternative<sql::parser::Query>(p->statement))
            return std::unexpected("query expects a single SELECT statement");
        auto r = ctx_.execute_statement(std::move(p->statement), p->params);
        if (!r) return std::unexpected(r.error().message());
        if (r->kind != StatementResult::Kind::Rows)
            return std::unexpected("query expects a single SELECT statement");
        return outcome_to_vm(*r);
    }

    std::expected<VmValue, std::string> execute(const std::vector<VmValue>& args) {
        auto p = prepare_statement("execute", args);
        if (!p) return std::unexpected(p.error());
        using namespace sql::parser;
        if (!std::holds_alternative<Insert>(p->statement) && !std::holds_alternative<Update>(p->statement) &&
            !std::holds_alternative<Delete>(p->statement))
            return std::unexpected("execute expects a single DML statement (INSERT/UPDATE/DELETE)");
        auto r = ctx_.execute_statement(std::move(p->statement), p->params);
        if (!r) return std::unexpected(r.error().message());
        if (r->kind == StatementResult::Kind::Affected)
            return VmValue::integer(static_cast<int64_t>(r->count));
        if (r->kind == StatementResult::Kind::Rows)
            return VmValue::integer(static_cast<int64_t>(r->rows.size()));
        return VmValue::integer(0);
    }

    std::expected<VmValue, std::string> call(const std::vector<VmValue>& args) {
        if (args.empty() || args.size() > 2 || args[0].tag != Tag::String ||
            (args.size() == 2 && args[1].tag != Tag::List))
            return std::unexpected(
                "db.call(name) or db.call(name, [args]) \u2014 name must be a string, args a list");
        std::vector<Value> values;
        if (args.size() == 2)
            for (const auto& e : zefra::list_of(args[1])) {
                auto p = vm_to_param(e);
                if (!p) return std::unexpected(p.error());
                values.push_back(std::move(*p));
            }
        auto r = call_procedure(ctx_, zefra::str_of(args[0]), std::move(values));
        if (!r) return std::unexpected(r.error().message());
        return outcome_to_vm(*r);
    }

    std::expected<VmValue, std::string> savepoint(std::string_view m, CallContext::SavepointOp op,
                                                  const std::vector<VmValue>& args) {
        if (args.size() != 1 || args[0].tag != Tag::String)
            return std::unexpected("db." + std::string(m) + "(name) takes one string argument");
        if (auto r = ctx_.savepoint(op, zefra::str_of(args[0])); !r)
            return std::unexpected(r.error().message());
        return VmValue::null();
    }

    CallContext& ctx_;
};

}  // namespace

VmValue make_db(CallContext& ctx) { return VmValue::object(Tag::Native, new ProcedureDb(ctx)); }

SqlResult<StatementResult> AutocommitContext::execute_statement(sql::parser::Statement st,
                                                                std::span<const Value> params) {
    return sql::executor::execute_statement(db_, std::move(st), params);
}

SqlResult<void> AutocommitContext::savepoint(SavepointOp op, const std::string&) {
    const char* text = op == SavepointOp::Set       ? "SAVEPOINT requires an open transaction"
                       : op == SavepointOp::Release ? "RELEASE SAVEPOINT requires an open transaction"
                                                    : "ROLLBACK TO SAVEPOINT requires an open transaction";
    return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported, text));
}

namespace {

class TransactionContext final : public CallContext {
  public:
    explicit TransactionContext(sql::SqlTransaction& tx) : tx_(tx) {}
    sql::SqlDatabase& database() override { return *tx_.db; }
    SqlResult<StatementResult> execute_statement(sql::parser::Statement st,
                                                 std::span<const Value> params) override {
        return tx_.execute_statement(std::move(st), params);
    }
    SqlResult<void> savepoint(SavepointOp op, const std::string& name) override {
        switch (op) {
            case SavepointOp::Set:
                sql::transaction::savepoint(tx_, name);
                return {};
            case SavepointOp::Release:
                return sql::transaction::release_savepoint(tx_, name);
            case SavepointOp::RollbackTo:
                return sql::transaction::rollback_to_savepoint(tx_, name);
        }
        return {};
    }

  private:
    sql::SqlTransaction& tx_;
};

}  // namespace

SqlResult<StatementResult> call_in_transaction(sql::SqlTransaction& tx, const std::string& name,
                                               std::vector<Value> args) {
    TransactionContext ctx(tx);
    return call_procedure(ctx, name, std::move(args));
}

SqlResult<StatementResult> run_call_in_transaction(sql::SqlTransaction& tx, const sql::parser::Call& s,
                                                   std::span<const Value> params) {
    std::vector<Value> args;
    args.reserve(s.args.size());
    for (const auto& e : s.args) {
        auto v = sql::executor::eval_expr(e, {}, {}, params);
        if (!v) return std::unexpected(v.error());
        args.push_back(std::move(*v));
    }
    return call_in_transaction(tx, s.name, std::move(args));
}

}  // namespace sql_zefra
