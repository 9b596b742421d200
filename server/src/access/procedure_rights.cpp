/*
 * Turns each collection step of a stored procedure into access decisions made for the calling
 * account, and fails the step with a procedure error at the first refusal.
 */
#include "server/src/access/procedure_rights.h"

#include "src/engine/pipeline_run.h"

namespace tavri::server::access {

namespace {

// Every kind but these three is asked as Read, so a new kind that writes needs its own line here
// or it would pass on read rights.
Operation step_operation(std::string_view kind) {
    if (kind == "insert") return Operation::Insert;
    if (kind == "update") return Operation::Update;
    if (kind == "delete") return Operation::Delete;
    return Operation::Read;
}

}  // namespace

procedure::StepGuard procedure_guard(const Caller& caller, Engine* rules_from) {
    if (caller.is_admin()) return {};
    // The caller is copied into the guard, but the engine is held as a bare pointer and must
    // outlive it.
    return [caller, rules_from](std::string_view kind, std::string_view collection,
                                const base::Document* pipeline) -> std::expected<void, EngineError> {
        auto ask = [&](std::string_view name, Operation op) -> std::expected<void, EngineError> {
            auto d = decide_whole(caller, rules_from, Object::Collection, name, op);
            if (d.refused()) return std::unexpected(EngineError::procedure_error("permission denied: " + d.text));
            return {};
        };
        if (auto r = ask(collection, step_operation(kind)); !r) return r;
        if (pipeline) {
            for (const auto& from : pipeline::foreign_collections(*pipeline))
                if (auto r = ask(from, Operation::Read); !r) return r;
            // A step on a that joins b and writes to c asks Read a, Read b, then Insert c.
            if (auto target = pipeline::out_target(*pipeline))
                if (auto r = ask(*target, Operation::Insert); !r) return r;
        }
        return {};
    };
}

}  // namespace tavri::server::access
