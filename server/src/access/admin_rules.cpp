/*
 * Puts one Admin check in front of the rule store and maps the store's different ways of reporting
 * failure (no result, a status with text, a plain false) onto REST stops. The entry points share
 * rules_decision, so reading, storing and removing a set cannot drift apart in the right they ask
 * for.
 */
#include "server/src/access/admin_rules.h"

namespace tavri::server::access::rest_rules {

namespace {

// Rule sets are stored under the object's name whatever its kind; the collection's system-name
// rule covers tables and buckets of the same name.
Decision rules_decision(const Caller& caller, Engine& engine, std::string_view name) {
    return decide(caller, &engine, Object::Collection, name, Operation::Admin);
}

}  // namespace

RestOutcome<rules::SecurityRules> get_rules(const Caller& caller, Engine& engine, std::string_view name) {
    if (Decision d = rules_decision(caller, engine, name); d.refused()) return rest_stop(std::move(d));
    // A missing set becomes NotFound and not an empty set, so the client can tell the two apart.
    auto set = rules::load_rules(engine, name);
    if (!set) return rest_stop(EngineError::not_found(0));
    return std::move(*set);
}

RestOutcome<base::Document> set_rules(const Caller& caller, Engine& engine, std::string_view name, std::string_view body) {
    if (Decision d = rules_decision(caller, engine, name); d.refused()) return rest_stop(std::move(d));
    auto stored = rules::handle_set_rules(engine, name, body);
    if (!stored) return rest_stop(refused(stored.error().status, std::move(stored.error().message)));
    return std::move(*stored);
}

RestOutcome<void> delete_rules(const Caller& caller, Engine& engine, std::string_view name) {
    if (Decision d = rules_decision(caller, engine, name); d.refused()) return rest_stop(std::move(d));
    if (!rules::delete_rules(engine, name)) return rest_stop(EngineError::io(base::IoError::other("failed to delete rules")));
    return {};
}

}  // namespace tavri::server::access::rest_rules
