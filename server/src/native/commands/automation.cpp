// Native commands of the automation records: procedures, schedules, retention policies and alerts.
#include "server/src/native/commands/families.h"
#include "src/automation/records.h"

namespace tavri::server::handler {

namespace {

const std::string* name_of(const base::Document& request) {
    const base::Document* n = request.get("name");
    return n && n->is_string() ? &n->as_string() : nullptr;
}

std::string done(const std::expected<void, EngineError>& r, std::string message) {
    return r ? ok_reply(base::Document::string(std::move(message))) : engine_error_reply(r.error());
}

std::string value(std::expected<base::Document, EngineError> r) {
    return r ? ok_reply(std::move(*r)) : engine_error_reply(r.error());
}

template <typename T>
std::string list(std::expected<std::vector<T>, EngineError> r) {
    if (!r) return engine_error_reply(r.error());
    base::Document out = base::Document::array();
    for (auto& v : *r) {
        if constexpr (std::is_same_v<T, std::string>) out.push_back(base::Document::string(std::move(v)));
        else out.push_back(std::move(v));
    }
    return ok_reply(std::move(out));
}

}  // namespace

std::optional<std::string> automation_command(Command& c) {
    const std::string_view n = c.name;
    Engine& e = c.engine();
    const base::Document& req = c.request;
    if (n == "compile_tavscript") {
        const base::Document* s = req.get("script");
        if (!s || !s->is_string()) return error_reply("missing 'script'");
        auto compiled = automation::compile_script(s->as_string());
        if (!compiled) return error_reply("tavscript compile error: " + compiled.error());
        return ok_reply(std::move(*compiled));
    }
    if (n == "list_procedures") return list(automation::list_procedures(e));
    if (n == "list_schedules") return list(automation::list_schedules(e));
    if (n == "list_retentions") return list(automation::list_retentions(e));
    if (n == "list_alerts") return list(automation::list_alerts(e));
    if (n == "list_alert_history") return list(automation::list_alert_history(e));
    if (n == "set_retention" || n == "get_retention" || n == "delete_retention") {
        if (!c.collection) return error_reply(kMissingCollection);
        const std::string& coll = *c.collection;
        if (n == "get_retention") return value(automation::get_retention(e, coll));
        if (n == "delete_retention") return done(automation::delete_retention(e, coll), "retention deleted: " + coll);
        const base::Document* days = req.get("days");
        auto d = days && days->is_number() ? days->as_u64() : std::nullopt;
        if (!d || !days->is_integer_literal()) return error_reply("missing 'days'");
        return done(automation::set_retention(e, coll, *d),
                    "retention set: " + coll + " (" + std::to_string(*d) + " days)");
    }
    static constexpr std::string_view kNamed[] = {"create_procedure", "get_procedure", "delete_procedure", "call_procedure",
                                                  "create_schedule", "get_schedule", "delete_schedule", "enable_schedule",
                                                  "disable_schedule", "create_alert", "get_alert", "delete_alert", "test_alert"};
    bool named = false;
    for (auto k : kNamed) named = named || n == k;
    if (!named) return std::nullopt;
    if (n == "create_procedure") {
        if (const base::Document* s = req.get("script"); s && s->is_string()) {
            auto compiled = automation::compile_script(s->as_string());
            if (!compiled) return error_reply("tavscript compile error: " + compiled.error());
            const base::Document* cn = compiled->get("name");
            return done(automation::create_procedure(e, cn && cn->is_string() ? cn->as_string() : "", *compiled),
                        "procedure created");
        }
    }
    const std::string* name = name_of(req);
    if (!name) return error_reply("missing 'name'");
    if (n == "create_procedure") return done(automation::create_procedure(e, *name, req), "procedure created");
    if (n == "get_procedure") return value(automation::get_procedure(e, *name));
    if (n == "delete_procedure") return done(automation::delete_procedure(e, *name), "procedure deleted");
    if (n == "call_procedure") {
        const base::Document* params = req.get("params");
        return value(automation::call_procedure(e, *name, params ? *params : base::Document::object()));
    }
    if (n == "create_schedule") return done(automation::create_schedule(e, *name, req), "schedule created");
    if (n == "get_schedule") return value(automation::get_schedule(e, *name));
    if (n == "delete_schedule") return done(automation::delete_schedule(e, *name), "schedule deleted");
    if (n == "enable_schedule") return done(automation::set_schedule_enabled(e, *name, true), "schedule enabled");
    if (n == "disable_schedule") return done(automation::set_schedule_enabled(e, *name, false), "schedule disabled");
    if (n == "create_alert") return done(automation::create_alert(e, *name, req), "alert created: " + *name);
    if (n == "get_alert") return value(automation::get_alert(e, *name));
    if (n == "delete_alert") return done(automation::delete_alert(e, *name), "alert deleted: " + *name);
    return value(automation::test_alert(e, *name));
}

}  // namespace tavri::server::handler
