// The automation records of a database, kept as documents of its system collections: stored
// procedures (`_procedures`), retention policies (`_retention_policies`) and alert rules with
// their history (`_alerts`, `_alert_history`). Reached by the REST API and the native commands.
//
// Replacing a record under the same name is one write: the stored document is rewritten in
// place, so a failure leaves the previous record whole and a reader never finds the name absent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {
class Engine;
}

namespace tavri::automation {

// Procedures. The definition needs a string "name", an optional "params" array of strings and a
// non-empty "steps" array (ProcedureError otherwise); it is stored under `name`.
std::expected<void, EngineError> check_procedure_definition(const base::Document& definition);
std::expected<void, EngineError> create_procedure(Engine& engine, std::string_view name, base::Document definition);
std::expected<std::vector<std::string>, EngineError> list_procedures(Engine& engine);
std::expected<base::Document, EngineError> get_procedure(Engine& engine, std::string_view name);
std::expected<void, EngineError> delete_procedure(Engine& engine, std::string_view name);
// Runs the stored procedure through the engine services' runner; without one, ProcedureError
// "procedure runner is not available in this build" once the procedure is found.
std::expected<base::Document, EngineError> call_procedure(Engine& engine, std::string_view name, const base::Document& params);
// tavscript source to a procedure document through the engine services' compiler; without one,
// "tavscript is not available in this build".
std::expected<base::Document, std::string> compile_script(std::string_view source);

// Retention: a TTL entry on "_ts" of days x 86400 seconds and its policy document.
std::expected<void, EngineError> set_retention(Engine& engine, std::string_view collection, uint64_t days);
std::expected<base::Document, EngineError> get_retention(Engine& engine, std::string_view collection);
std::expected<void, EngineError> delete_retention(Engine& engine, std::string_view collection);
std::expected<std::vector<base::Document>, EngineError> list_retentions(Engine& engine);

// Alerts.
std::expected<void, EngineError> create_alert(Engine& engine, std::string_view name, base::Document definition);
std::expected<std::vector<base::Document>, EngineError> list_alerts(Engine& engine);
std::expected<base::Document, EngineError> get_alert(Engine& engine, std::string_view name);
std::expected<void, EngineError> delete_alert(Engine& engine, std::string_view name);
std::expected<base::Document, EngineError> test_alert(Engine& engine, std::string_view name);
std::expected<std::vector<base::Document>, EngineError> list_alert_history(Engine& engine);

// Schedules: a stored procedure run on a 5-field cron expression or a fixed interval.
std::expected<void, EngineError> create_schedule(Engine& engine, std::string_view name, base::Document definition);
std::expected<std::vector<base::Document>, EngineError> list_schedules(Engine& engine);
std::expected<base::Document, EngineError> get_schedule(Engine& engine, std::string_view name);
std::expected<void, EngineError> delete_schedule(Engine& engine, std::string_view name);
std::expected<void, EngineError> set_schedule_enabled(Engine& engine, std::string_view name, bool enabled);

// "30s", "5m", "2h" as seconds; nothing otherwise.
std::optional<uint64_t> parse_every(std::string_view text);
// Checks a 5-field cron expression (minute hour day-of-month month day-of-week; "*", "*/n",
// "a", "a-b", "a-b/n" and comma lists); the error names the field.
std::expected<void, std::string> check_cron(std::string_view expression);
// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string format_epoch_utc(uint64_t secs);
bool compare_threshold(int64_t value, int64_t threshold, std::string_view op);

// Whether the collection exists, without creating it. The background passes (schedules, alerts) look
// before they read: a read would create an empty system collection in every database they visit.
bool collection_exists(Engine& engine, std::string_view name);

}  // namespace tavri::automation
