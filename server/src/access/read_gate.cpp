#include "server/src/access/read_gate.h"

#include "server/src/access/expression.h"
#include "server/src/access/rule_store.h"
#include "server/src/auth/roles.h"
#include "doc/engine/change_stream.h"
#include "doc/engine/pipeline_run.h"

namespace tavri::server::rules {

bool out_is_rate_limited(Engine& engine, std::string_view target, const RequestIdentity& who) {
    // The administrator and open mode are past the rules and their limits.
    if (!who.role || role::parse(*who.role) == Role::Admin) return false;
    auto set = load_rules(engine, target);
    return set && set->rate.contains("create");
}

std::optional<ApiError> pipeline_refusal(Engine& engine, const base::Document& pipeline, const RequestIdentity& who) {
    for (const auto& from : pipeline::foreign_collections(pipeline)) {
        auto read = resolve_read_rule(engine, from, who);
        if (read.kind == ReadDecision::Kind::Denied)
            return ApiError{403, "access denied: read on '" + from + "' is not allowed"};
        if (read.kind == ReadDecision::Kind::RowFilter)
            return ApiError{403, "access denied: '" + from + "' has a row-level read rule, so a pipeline stage cannot read it"};
    }
    if (auto target = pipeline::out_target(pipeline)) {
        if (out_is_rate_limited(engine, *target, who))
            return ApiError{403, "access denied: '" + *target + "' limits its creates, which a pipeline's $out cannot count"};
        auto write = check_access(engine, *target, "create", who, nullptr, nullptr);
        if (write.kind == AccessDecision::Kind::RateLimited) return ApiError{429, write.message};
        if (!write.allowed()) return ApiError{403, write.message};
    }
    return std::nullopt;
}

bool change_readable(Engine& engine, const ChangeEvent& event, const RequestIdentity& who, ReadDecisions& decisions) {
    auto it = decisions.find(event.collection);
    if (it == decisions.end()) it = decisions.emplace(event.collection, resolve_read_rule(engine, event.collection, who)).first;
    const ReadDecision& read = it->second;
    if (read.kind == ReadDecision::Kind::Allowed) return true;
    if (read.kind == ReadDecision::Kind::Denied) return false;
    return event.document && evaluate_rule(read.rule, who, &*event.document, nullptr);
}

}  // namespace tavri::server::rules
