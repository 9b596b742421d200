// The runner of stored procedures: a procedure document's JSON steps run in order inside one
// transaction of the database that stores it, with the caller's parameters bound by name.
// Installed as the engine's procedure hook (install_procedure_runner); the native and REST
// `call_procedure` commands, the scheduler and the `call_procedure` step reach it through
// automation::call_procedure, which also bounds the nesting of calls on a thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {
class Engine;
}

namespace tavri::procedure {

// Calls on one thread may nest this deep; the next one is refused.
inline constexpr uint32_t kMaxDepth = 32;

struct JsonProcedure {
    std::string name;
    std::vector<std::string> params;
    std::vector<base::Document> steps;
};

// One call's bindings: parameters (fixed before the first step) and variables (set by steps).
struct ProcedureEnv {
    std::map<std::string, base::Document, std::less<>> params;
    std::map<std::string, base::Document, std::less<>> vars;
};

struct Continue {};
struct Return {
    base::Document value;
};
struct Abort {
    std::string message;
};
using StepOutcome = std::variant<Continue, Return, Abort, EngineError>;

std::expected<JsonProcedure, EngineError> parse_definition(const base::Document& doc);

// Runs a stored procedure document with the caller's parameters (array by position, object by
// name) in a transaction of its own: committed when the steps end or return, rolled back on an
// abort or an error.
std::expected<base::Document, EngineError> run_procedure(Engine& engine, const base::Document& definition,
                                                         const base::Document& params);

StepOutcome run_step(const base::Document& step, ProcedureEnv& env, Engine& engine, uint64_t tx_id);
base::Document eval_operand(const base::Document& value, const ProcedureEnv& env);
base::Document resolve_path(const base::Document& value, std::string_view path);
std::expected<bool, EngineError> eval_condition(const base::Document& value);
bool truthiness(const base::Document& value);
std::string comparison_text(const base::Document& value);

// The rights of whoever calls: asked before every collection step of the calls made on a thread
// while a ScopedStepGuard is alive there (nested calls included), with the step's kind ("find",
// "find_one", "count", "insert", "update", "delete", "aggregate"), its collection and, for an
// aggregate, its pipeline. An error refuses the step, and the call rolls back. Without a guard a
// step runs with the engine's rights (the scheduler, an administrator).
using StepGuard = std::function<std::expected<void, EngineError>(
    std::string_view kind, std::string_view collection, const base::Document* pipeline)>;

class ScopedStepGuard {
  public:
    explicit ScopedStepGuard(StepGuard guard);
    ~ScopedStepGuard();
    ScopedStepGuard(const ScopedStepGuard&) = delete;
    ScopedStepGuard& operator=(const ScopedStepGuard&) = delete;

  private:
    StepGuard previous_;
};

// Active calls on the calling thread (the nesting bound counts them).
uint32_t& procedure_depth();

// Sets the engine's procedure hook to run_procedure.
void install_procedure_runner();

}  // namespace tavri::procedure
