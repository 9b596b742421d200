// The automation records of a database as the REST door reaches them: retention policies,
// alert rules and their history, and stored procedures. Each call decides the request for its
// caller first and only then reaches the engine's records:
//  - retention policies, alert rules (their webhooks too) and the alerts' history are records of
//    the server's own collections (`_retention_policies`, `_alerts`, `_alert_history`), and a
//    policy deletes documents while an alert runs queries on a schedule: reading, setting,
//    testing and removing them is an administrator's act;
//  - the procedures' names are a reader's to list;
//  - making, dropping and calling a procedure is an administrator's act (a procedure runs its
//    steps with the engine's rights, past every rule).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/rest_outcome.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access::rest_automation {

RestOutcome<void> set_retention(const Caller& caller, Engine& engine, std::string_view collection, uint64_t days);
RestOutcome<std::vector<base::Document>> list_retentions(const Caller& caller, Engine& engine);
RestOutcome<base::Document> get_retention(const Caller& caller, Engine& engine, std::string_view collection);
RestOutcome<void> delete_retention(const Caller& caller, Engine& engine, std::string_view collection);

RestOutcome<void> create_alert(const Caller& caller, Engine& engine, std::string_view name, base::Document definition);
RestOutcome<std::vector<base::Document>> list_alerts(const Caller& caller, Engine& engine);
RestOutcome<base::Document> get_alert(const Caller& caller, Engine& engine, std::string_view name);
RestOutcome<void> delete_alert(const Caller& caller, Engine& engine, std::string_view name);
RestOutcome<base::Document> test_alert(const Caller& caller, Engine& engine, std::string_view name);
RestOutcome<std::vector<base::Document>> list_alert_history(const Caller& caller, Engine& engine);

// A procedure from its definition document, stored under `name`.
RestOutcome<void> create_procedure(const Caller& caller, Engine& engine, std::string_view name,
                                   base::Document definition);
// A procedure from tavscript source: the name it is stored under. A script that does not compile
// is refused with a 400 and the compiler's text.
RestOutcome<std::string> create_procedure_from_script(const Caller& caller, Engine& engine, std::string_view source);
RestOutcome<std::vector<std::string>> list_procedures(const Caller& caller, Engine& engine);
RestOutcome<void> delete_procedure(const Caller& caller, Engine& engine, std::string_view name);
RestOutcome<base::Document> call_procedure(const Caller& caller, Engine& engine, std::string_view name,
                                           const base::Document& params);

}  // namespace tavri::server::access::rest_automation
