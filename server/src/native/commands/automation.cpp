// Native commands of the automation records: procedures, schedules, retention policies and alerts.
#include "server/src/access/procedure_rights.h"
#include "server/src/native/commands/families.h"
#include "src/automation/procedure.h"
#include "src/automation/records.h"

namespace tavri::server::handler {

namespace {

const std::string* name_of(const base::Document& request) {
    const base::Document* n = request.get("name");
    return n && n->is_string() ? &n->as_string() : nullptr;
}

// A command on one named record: the reply of `run` with the request's "name", or the refusal
// when it has none.
template <typename Run>
std::string named(Command& c, Run run) {
    const std::string* name = name_of(c.request);
    if (!name) return error_reply("missing 'name'");
    return run(c.engine(), *name);
}

// A command on a collection's retention policy: the reply of `run` with the collection.
template <typename Run>
std::string retention(Command& c, Run run) {
    if (!c.collection) return error_reply(kMissingCollection);
    return run(c.engine(), *c.collection);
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

namespace automation_family {

std::string compile_tavscript(Command& c) {
    const base::Document* s = c.request.get("script");
    if (!s || !s->is_string()) return error_reply("missing 'script'");
    auto compiled = automation::compile_script(s->as_string());
    if (!compiled) return error_reply("tavscript compile error: " + compiled.error());
    return ok_reply(std::move(*compiled));
}

std::string list_procedures(Command& c) { return list(automation::list_procedures(c.engine())); }
std::string list_schedules(Command& c) { return list(automation::list_schedules(c.engine())); }
std::string list_retentions(Command& c) { return list(automation::list_retentions(c.engine())); }
std::string list_alerts(Command& c) { return list(automation::list_alerts(c.engine())); }
std::string list_alert_history(Command& c) { return list(automation::list_alert_history(c.engine())); }

std::string set_retention(Command& c) {
    return retention(c, [&](Engine& e, const std::string& coll) {
        const base::Document* days = c.request.get("days");
        auto d = days && days->is_number() ? days->as_u64() : std::nullopt;
        if (!d || !days->is_integer_literal()) return error_reply("missing 'days'");
        return done(automation::set_retention(e, coll, *d),
                    "retention set: " + coll + " (" + std::to_string(*d) + " days)");
    });
}

std::string get_retention(Command& c) {
    return retention(c, [](Engine& e, const std::string& coll) { return value(automation::get_retention(e, coll)); });
}

std::string delete_retention(Command& c) {
    return retention(c, [](Engine& e, const std::string& coll) {
        return done(automation::delete_retention(e, coll), "retention deleted: " + coll);
    });
}

// A procedure from a TavScript "script" (named by the script), or from the request's own fields.
std::string create_procedure(Command& c) {
    if (const base::Document* s = c.request.get("script"); s && s->is_string()) {
        auto compiled = automation::compile_script(s->as_string());
        if (!compiled) return error_reply("tavscript compile error: " + compiled.error());
        const base::Document* cn = compiled->get("name");
        return done(automation::create_procedure(c.engine(), cn && cn->is_string() ? cn->as_string() : "", *compiled),
                    "procedure created");
    }
    return named(c, [&](Engine& e, const std::string& name) {
        return done(automation::create_procedure(e, name, c.request), "procedure created");
    });
}

std::string get_procedure(Command& c) {
    return named(c, [](Engine& e, const std::string& name) { return value(automation::get_procedure(e, name)); });
}

std::string delete_procedure(Command& c) {
    return named(c, [](Engine& e, const std::string& name) {
        return done(automation::delete_procedure(e, name), "procedure deleted");
    });
}

// The steps act with the caller's rights, not the engine's: an account that is not an
// administrator reaches through a procedure only what it could reach itself.
std::string call_procedure(Command& c) {
    return named(c, [&](Engine& e, const std::string& name) {
        const base::Document* params = c.request.get("params");
        std::optional<procedure::ScopedStepGuard> guard;
        if (c.in.role && *c.in.role != Role::Admin) {
            auto caller = access::Caller::with_role(access::Door::Native, "", *c.in.role,
                                                    std::string(role::stored_name(*c.in.role)));
            guard.emplace(access::procedure_guard(caller, nullptr));
        }
        return value(automation::call_procedure(e, name, params ? *params : base::Document::object()));
    });
}

std::string create_schedule(Command& c) {
    return named(c, [&](Engine& e, const std::string& name) {
        return done(automation::create_schedule(e, name, c.request), "schedule created");
    });
}

std::string get_schedule(Command& c) {
    return named(c, [](Engine& e, const std::string& name) { return value(automation::get_schedule(e, name)); });
}

std::string delete_schedule(Command& c) {
    return named(c, [](Engine& e, const std::string& name) {
        return done(automation::delete_schedule(e, name), "schedule deleted");
    });
}

std::string enable_schedule(Command& c) {
    return named(c, [](Engine& e, const std::string& name) {
        return done(automation::set_schedule_enabled(e, name, true), "schedule enabled");
    });
}

std::string disable_schedule(Command& c) {
    return named(c, [](Engine& e, const std::string& name) {
        return done(automation::set_schedule_enabled(e, name, false), "schedule disabled");
    });
}

std::string create_alert(Command& c) {
    return named(c, [&](Engine& e, const std::string& name) {
        return done(automation::create_alert(e, name, c.request), "alert created: " + name);
    });
}

std::string get_alert(Command& c) {
    return named(c, [](Engine& e, const std::string& name) { return value(automation::get_alert(e, name)); });
}

std::string delete_alert(Command& c) {
    return named(c, [](Engine& e, const std::string& name) {
        return done(automation::delete_alert(e, name), "alert deleted: " + name);
    });
}

std::string test_alert(Command& c) {
    return named(c, [](Engine& e, const std::string& name) { return value(automation::test_alert(e, name)); });
}

}  // namespace automation_family

}  // namespace tavri::server::handler
