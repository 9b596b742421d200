/*
 * Guards the automation records: each function first runs the decision macro, which returns from
 * the function on a refusal, and then passes the result of one automation call through
 * records_done. Retention and alert calls are decided on the database, procedure calls on the
 * procedure object with an operation that fits the act. Creating a procedure from a script is the
 * longer path, as the source is compiled and its name found before anything is stored.
 */
#include "server/src/access/automation_records.h"

#include <optional>
#include <type_traits>

#include "doc/automation/records.h"

namespace tavri::server::access::rest_automation {

namespace {

// Turns an engine result into a RestOutcome of the same value type. The constexpr branch is needed
// because an expected<void> has no value to move out, so the second return would not compile for
// it.
template <typename T>
RestOutcome<T> records_done(std::expected<T, EngineError> r) {
    if (!r) return rest_stop(std::move(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// Expands to an `if` that returns from the enclosing function, so it must stand as a statement of
// its own, ahead of the engine call. It expects parameters called `caller` and `engine` in scope
// and a return type that accepts std::unexpected of the stop. `object` and `op` are bare
// enumerator names: (Database, "", Admin) asks for Object::Database and Operation::Admin.
#define TAVRI_RECORDS_DECIDE(object, name, op)                                       \
    if (auto stop = rest_refusal(caller, engine, Object::object, name, Operation::op)) \
    return std::unexpected(std::move(*stop))

}  // namespace

RestOutcome<void> set_retention(const Caller& caller, Engine& engine, std::string_view collection, uint64_t days) {
    // The decision is about the database, not about `collection`: rights on the collection alone
    // do not allow a policy on it.
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::set_retention(engine, collection, days));
}

RestOutcome<std::vector<base::Document>> list_retentions(const Caller& caller, Engine& engine) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::list_retentions(engine));
}

RestOutcome<base::Document> get_retention(const Caller& caller, Engine& engine, std::string_view collection) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::get_retention(engine, collection));
}

RestOutcome<void> delete_retention(const Caller& caller, Engine& engine, std::string_view collection) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::delete_retention(engine, collection));
}

RestOutcome<void> create_alert(const Caller& caller, Engine& engine, std::string_view name, base::Document definition) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::create_alert(engine, name, std::move(definition)));
}

RestOutcome<std::vector<base::Document>> list_alerts(const Caller& caller, Engine& engine) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::list_alerts(engine));
}

RestOutcome<base::Document> get_alert(const Caller& caller, Engine& engine, std::string_view name) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::get_alert(engine, name));
}

RestOutcome<void> delete_alert(const Caller& caller, Engine& engine, std::string_view name) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::delete_alert(engine, name));
}

RestOutcome<base::Document> test_alert(const Caller& caller, Engine& engine, std::string_view name) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::test_alert(engine, name));
}

RestOutcome<std::vector<base::Document>> list_alert_history(const Caller& caller, Engine& engine) {
    TAVRI_RECORDS_DECIDE(Database, "", Admin);
    return records_done(automation::list_alert_history(engine));
}

RestOutcome<void> create_procedure(const Caller& caller, Engine& engine, std::string_view name,
                                   base::Document definition) {
    TAVRI_RECORDS_DECIDE(Procedure, name, Alter);
    return records_done(automation::create_procedure(engine, name, std::move(definition)));
}

RestOutcome<std::string> create_procedure_from_script(const Caller& caller, Engine& engine, std::string_view source) {
    // The script names its procedure; the right to make one does not depend on which.
    TAVRI_RECORDS_DECIDE(Procedure, "", Alter);
    // Compiling comes after the decision, so a refused caller's source is never compiled.
    auto compiled = automation::compile_script(source);
    if (!compiled) return rest_stop(refused(400, std::move(compiled.error())));
    const base::Document* n = compiled->get("name");
    // `n` points into the compiled document, so the name is copied out before that document is
    // moved into the store call. A script whose name is absent or not a string is stored as
    // "unknown".
    std::string stored = n && n->is_string() ? n->as_string() : "unknown";
    if (auto r = automation::create_procedure(engine, stored, std::move(*compiled)); !r)
        return rest_stop(std::move(r.error()));
    return stored;
}

RestOutcome<std::vector<std::string>> list_procedures(const Caller& caller, Engine& engine) {
    // The list belongs to no single procedure, so the object name is empty.
    TAVRI_RECORDS_DECIDE(Procedure, "", Read);
    return records_done(automation::list_procedures(engine));
}

RestOutcome<void> delete_procedure(const Caller& caller, Engine& engine, std::string_view name) {
    TAVRI_RECORDS_DECIDE(Procedure, name, Drop);
    return records_done(automation::delete_procedure(engine, name));
}

RestOutcome<base::Document> call_procedure(const Caller& caller, Engine& engine, std::string_view name,
                                           const base::Document& params) {
    // A call asks for Admin and not for Read, although the caller only gets a document back.
    TAVRI_RECORDS_DECIDE(Procedure, name, Admin);
    return records_done(automation::call_procedure(engine, name, params));
}

#undef TAVRI_RECORDS_DECIDE

}  // namespace tavri::server::access::rest_automation
