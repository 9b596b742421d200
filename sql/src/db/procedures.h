// The bridge between the SQL engine and the procedure VM: loading a compiled procedure at CREATE
// PROCEDURE, running a stored procedure at CALL (SQL body or compiled module), the `db` object a
// compiled procedure talks to the database through, and the value conversions both ways.
//
// A call runs in a context: the database outside a transaction, or an open transaction. The
// context decides where the statements of the body and of `db.query` / `db.execute` run and what
// the savepoint methods do. CALL (the statement dispatcher) and `db.call` enter `call_procedure`;
// the thread's call depth counts both.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "sql/src/db/database.h"
#include "sql/src/plan/statement.h"
#include "zefra/src/value.h"

namespace sql_zefra {

using sql::ProcedureDef;
using sql::SqlResult;
using sql::StatementResult;
using sql::Value;
using zefra::VmValue;

inline constexpr uint32_t kMaxCallDepth = 64;

// Where the statements of one procedure call run.
class CallContext {
  public:
    virtual ~CallContext() = default;
    virtual sql::SqlDatabase& database() = 0;
    // Runs one statement of the body or of a `db` method in this context.
    virtual SqlResult<StatementResult> execute_statement(sql::parser::Statement st,
                                                         std::span<const Value> params) = 0;
    enum class SavepointOp : uint8_t { Set, Release, RollbackTo };
    virtual SqlResult<void> savepoint(SavepointOp op, const std::string& name) = 0;
};

// The context of a call outside any transaction: each statement is complete on its own.
class AutocommitContext final : public CallContext {
  public:
    explicit AutocommitContext(sql::SqlDatabase& db) : db_(db) {}
    sql::SqlDatabase& database() override { return db_; }
    SqlResult<StatementResult> execute_statement(sql::parser::Statement st,
                                                 std::span<const Value> params) override;
    SqlResult<void> savepoint(SavepointOp op, const std::string& name) override;

  private:
    sql::SqlDatabase& db_;
};

// CALL inside an open transaction: the statements join it and the savepoint methods work on its
// savepoint stack.
SqlResult<StatementResult> call_in_transaction(sql::SqlTransaction& tx, const std::string& name,
                                               std::vector<Value> args);
// The CALL statement inside a transaction: its arguments evaluated, then call_in_transaction.
SqlResult<StatementResult> run_call_in_transaction(sql::SqlTransaction& tx, const sql::parser::Call& s,
                                                   std::span<const Value> params);

// Checks the compiled file of a parsed zefra definition (Base64, file frame, code of every
// function, the entry function "run" and its arity) and turns the definition into its stored
// form: `bytecode` the decoded bytes, `body` a short description.
SqlResult<void> load_procedure(ProcedureDef& def);

// Replaces the memory cap of every compiled procedure run started from now on (the values it
// makes, its query answers turned into values included); 0 puts the runner's default back. For
// tests, which need a small cap.
void set_procedure_memory_cap(size_t bytes);

// Runs the stored procedure `name` with argument values in `ctx`.
SqlResult<StatementResult> call_procedure(CallContext& ctx, const std::string& name, std::vector<Value> args);

// ---- conversions ----
VmValue sql_to_vm(const Value& v);
SqlResult<Value> vm_to_sql(std::string_view procedure, const VmValue& v);
// The returned value of "run" as rows (every column of type code 7).
SqlResult<StatementResult> convert_result(std::string_view procedure, const VmValue& v);
// What a run printed, one line per line feed (a final empty piece is no line).
std::vector<std::string> output_lines(std::string_view text);
// A procedure value as a bind parameter or CALL argument.
std::expected<Value, std::string> vm_to_param(const VmValue& v);
// A statement's outcome as a procedure value: rows as a LIST of DICTs, a count as INTEGER.
VmValue outcome_to_vm(const StatementResult& r);
// A procedure value as JSON for an extension method: NULL, BOOLEAN, INTEGER, FLOAT (NaN and the
// infinities as null), STRING, LIST and DICT with STRING keys; anything else, and a LIST or
// DICT that contains itself, is refused with the method's error.
std::expected<base::Document, std::string> vm_to_json(const VmValue& v);
// An extension method's JSON answer as a procedure value: a number is INTEGER when its text is a
// 64-bit integer, else FLOAT (0.0 when it does not read as a finite double).
VmValue json_to_vm(const base::Document& d);

// The `db` object of one run in `ctx`.
VmValue make_db(CallContext& ctx);

}  // namespace sql_zefra

namespace sql::executor {

// CALL outside a transaction: the procedure runs with the database as its context.
SqlResult<QueryOutcome> call_procedure(SqlDatabase& db, const std::string& name, std::vector<Value> args);
// The CALL statement outside a transaction: its arguments evaluated, then call_procedure.
SqlResult<QueryOutcome> run_call(SqlDatabase& db, const parser::Call& s, std::span<const Value> params);

}  // namespace sql::executor
