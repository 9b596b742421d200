// The rights a stored procedure runs with when a caller who is not an administrator calls it: the
// caller's own. Each collection step (reads, writes, deletes, an aggregate's foreign collections
// and its `$out`) is decided as that caller's request would be, so a procedure the administrator
// wrote cannot carry its caller past a system collection, the role table or a rule. A step
// cannot apply a rule document by document, so a per-row rule refuses it.
#pragma once

#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "doc/automation/procedure.h"
#include "doc/engine/pipeline_run.h"

namespace tavri::server::access {

// The step guard for `caller` (nothing to guard for an administrator or an open server).
// `rules_from` is the engine whose rule sets bind the caller (the database the procedure runs in).
inline procedure::StepGuard procedure_guard(const Caller& caller, Engine* rules_from) {
    if (caller.is_admin()) return {};
    return [caller, rules_from](std::string_view kind, std::string_view collection,
                                const base::Document* pipeline) -> std::expected<void, EngineError> {
        auto ask = [&](std::string_view name, Operation op) -> std::expected<void, EngineError> {
            auto d = decide_whole(caller, rules_from, Object::Collection, name, op);
            if (d.refused())
                return std::unexpected(EngineError::procedure_error("permission denied: " + d.text));
            return {};
        };
        Operation op = kind == "insert"   ? Operation::Insert
                       : kind == "update" ? Operation::Update
                       : kind == "delete" ? Operation::Delete
                                          : Operation::Read;
        if (auto r = ask(collection, op); !r) return r;
        if (pipeline) {
            for (const auto& from : pipeline::foreign_collections(*pipeline))
                if (auto r = ask(from, Operation::Read); !r) return r;
            if (auto target = pipeline::out_target(*pipeline))
                if (auto r = ask(*target, Operation::Insert); !r) return r;
        }
        return {};
    };
}

}  // namespace tavri::server::access
