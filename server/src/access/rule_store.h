// Rule sets of the document collections, stored one document per collection in
// `_security_rules` of the same database, and the endpoint that stores them. Every access check
// loads the set afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/src/access/identity.h"
#include "server/src/access/rate_limit.h"

namespace tavri {
class BtreeStorage;
class Engine;
}

namespace tavri::server::rules {

inline constexpr std::string_view kRulesCollection = "_security_rules";

// An operation the set does not name has no rule: the role table decides it (a rule narrows what
// a role allows; leaving an operation out never opens it). Its text reads "true" for the listing.
struct SecurityRules {
    std::string read = "true", create = "true", update = "true", del = "true";
    // Whether the stored set names the operation ("read", "create", "update", "delete" in order).
    bool given_read = true, given_create = true, given_update = true, given_del = true;
    std::unordered_map<std::string, RateLimit> rate;

    const std::string& rule_for(std::string_view op) const;
    bool given(std::string_view op) const;
};

// The collection's rule set (the last stored document naming it), or nothing. An unreadable
// `_security_rules` counts as no rule set.
std::optional<SecurityRules> load_rules(Engine& engine, std::string_view collection);
// A value that changes whenever a rule set of the database is stored, replaced or removed, by
// any road (each stored document's `_id` and `_version`, mixed). As cheap as one scan of
// `_security_rules`; 0 when it cannot be read.
uint64_t rules_fingerprint(Engine& engine);
// The store of `_security_rules` a caller keeps from one check to the next, with the engine's
// collections count (Engine::collections_changes) read before it was looked up.
struct HeldRulesStore {
    std::shared_ptr<BtreeStorage> store;
    uint64_t collections = 0;
    bool known = false;
};
// The same, with the store looked up only when a collection of the engine was loaded, made or
// dropped since `held` was filled (a dropped and remade `_security_rules` is another store). `held`
// serves this one engine only, and the caller keeps the engine alive while it holds it.
uint64_t rules_fingerprint(Engine& engine, HeldRulesStore& held);
// Removes every stored rule document of the collection; false when a step failed.
bool delete_rules(Engine& engine, std::string_view collection);
// POST api/rules/<collection>: checks the body, stores the new set and only then removes the old
// documents, so a failed store leaves the previous rules in force.
ApiResult handle_set_rules(Engine& engine, std::string_view collection, std::string_view body);

}  // namespace tavri::server::rules
