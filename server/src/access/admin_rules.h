// The security rule sets of a database's collections, tables and buckets as the REST door
// reads and changes them. A rule set decides who reads and writes an object, so reading,
// storing and removing one is an administrator's act, decided here for the caller before the
// rule store is touched.
#pragma once

#include <string_view>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/rest_outcome.h"
#include "server/src/access/rule_store.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access::rest_rules {

// The object's rule set; the engine's NotFound when it has none.
RestOutcome<rules::SecurityRules> get_rules(const Caller& caller, Engine& engine, std::string_view name);
// Stores the set the JSON `body` gives (its checks and reply as rules::handle_set_rules).
RestOutcome<base::Document> set_rules(const Caller& caller, Engine& engine, std::string_view name, std::string_view body);
// Removes the object's rule set; the engine's Io error when a step failed.
RestOutcome<void> delete_rules(const Caller& caller, Engine& engine, std::string_view name);

}  // namespace tavri::server::access::rest_rules
