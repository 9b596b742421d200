// Native commands of the automation records: procedures, schedules, retention policies and alerts.
#include "server/src/access/native_records.h"
#include "server/src/native/commands/families.h"
#include "doc/automation/records.h"

namespace tavri::server::handler {

namespace {

// The records of the command's database, each operation decided for the command's caller.
access::NativeRecords records(const Command& c) { return access::NativeRecords(c.in.caller, c.in.db); }

// Null both when "name" is absent and when it is not a string. The pointer leads into the request
// and is valid only as long as that document is. An empty name passes.
const std::string* name_of(const base::Document& request) {
    const base::Document* n = request.get("name");
    return n && n->is_string() ? &n->as_string() : nullptr;
}

// A command on one named record: the reply of `run` with the request's "name", or the refusal
// when it has none.
template <typename Run>
std::string named(Command& c, Run run) {
    // Without a name `run` is not called, so no record is touched. The records object is made anew
    // for each command and lives until `run` has built its reply.
    const std::string* name = name_of(c.request);
    if (!name) return error_reply("missing 'name'");
    return run(records(c), *name);
}

// A command on a collection's retention policy: the reply of `run` with the collection.
template <typename Run>
std::string retention(Command& c, Run run) {
    // The collection comes from the command itself, not from a field of the request as the name
    // does.
    if (!c.collection) return error_reply(kMissingCollection);
    return run(records(c), *c.collection);
}

// A void result has nothing to show, so the caller supplies the success text. It is built before
// the outcome is known and dropped on an error, which is answered with the engine's own error.
std::string done(const access::NativeRecords::Result<void>& r, std::string message) {
    return r ? ok_reply(base::Document::string(std::move(message))) : engine_error_reply(r.error());
}

// Taken by value so that the document can be moved into the reply instead of copied.
std::string value(access::NativeRecords::Result<base::Document> r) {
    return r ? ok_reply(std::move(*r)) : engine_error_reply(r.error());
}

// One reply for lists of names and lists of documents, with T deduced from the operation's result.
// An empty list gives an empty array, not an error.
template <typename T>
std::string list(access::NativeRecords::Result<std::vector<T>> r) {
    if (!r) return engine_error_reply(r.error());
    base::Document out = base::Document::array();
    for (auto& v : *r) {
        // The choice is made at compile time: strings are wrapped as documents, while documents
        // are moved in as they are. The elements may be emptied because the vector belongs to this
        // call.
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
    // Only compiles: the result goes back to the client and nothing is stored. create_procedure
    // compiles the same way and then saves.
    auto compiled = automation::compile_script(s->as_string());
    if (!compiled) return error_reply("tavscript compile error: " + compiled.error());
    return ok_reply(std::move(*compiled));
}

std::string list_procedures(Command& c) { return list(records(c).list_procedures()); }
std::string list_schedules(Command& c) { return list(records(c).list_schedules()); }
std::string list_retentions(Command& c) { return list(records(c).list_retentions()); }
std::string list_alerts(Command& c) { return list(records(c).list_alerts()); }
std::string list_alert_history(Command& c) { return list(records(c).list_alert_history()); }

std::string set_retention(Command& c) {
    return retention(c, [&](const access::NativeRecords& e, const std::string& coll) {
        const base::Document* days = c.request.get("days");
        // d stays empty when "days" is absent, is not a number or has no unsigned value.
        auto d = days && days->is_number() ? days->as_u64() : std::nullopt;
        // Testing d first matters: it is empty whenever days is null, so the dereference after it
        // is not reached. A number not written as an integer is refused even if as_u64 yields a
        // value, with the same message as a missing field. Zero is passed on to the engine.
        if (!d || !days->is_integer_literal()) return error_reply("missing 'days'");
        return done(e.set_retention(coll, *d),
                    "retention set: " + coll + " (" + std::to_string(*d) + " days)");
    });
}

std::string get_retention(Command& c) {
    return retention(c, [](const access::NativeRecords& e, const std::string& coll) { return value(e.get_retention(coll)); });
}

std::string delete_retention(Command& c) {
    return retention(c, [](const access::NativeRecords& e, const std::string& coll) {
        return done(e.delete_retention(coll), "retention deleted: " + coll);
    });
}

// A procedure from a TavScript "script" (named by the script), or from the request's own fields.
std::string create_procedure(Command& c) {
    // A string "script" takes precedence over the request's own fields, and a "name" beside it is
    // ignored. A "script" of another type is passed over, and the request is then treated as the
    // definition.
    if (const base::Document* s = c.request.get("script"); s && s->is_string()) {
        auto compiled = automation::compile_script(s->as_string());
        if (!compiled) return error_reply("tavscript compile error: " + compiled.error());
        const base::Document* cn = compiled->get("name");
        // A script that yields no string name hands on an empty one, leaving the verdict to
        // create_procedure. The compiled document is what gets passed, not the request.
        return done(records(c).create_procedure(cn && cn->is_string() ? cn->as_string() : "", *compiled),
                    "procedure created");
    }
    return named(c, [&](const access::NativeRecords& e, const std::string& name) {
        // The whole request serves as the definition, including "name" and whatever other fields
        // the client sent.
        return done(e.create_procedure(name, c.request), "procedure created");
    });
}

std::string get_procedure(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) { return value(e.get_procedure(name)); });
}

std::string delete_procedure(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) {
        return done(e.delete_procedure(name), "procedure deleted");
    });
}

// The steps act with the caller's rights, not the engine's: an account that is not an
// administrator reaches through a procedure only what it could reach itself.
std::string call_procedure(Command& c) {
    return named(c, [&](const access::NativeRecords& e, const std::string& name) {
        const base::Document* params = c.request.get("params");
        // Absent parameters become an empty object, so the engine gets a document either way.
        // Their type is not checked here. The reply carries the document the call returns.
        return value(e.call_procedure(name, params ? *params : base::Document::object()));
    });
}

std::string create_schedule(Command& c) {
    return named(c, [&](const access::NativeRecords& e, const std::string& name) {
        // As with a procedure built from fields, the request itself is the definition; only its
        // name is checked here.
        return done(e.create_schedule(name, c.request), "schedule created");
    });
}

std::string get_schedule(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) { return value(e.get_schedule(name)); });
}

std::string delete_schedule(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) {
        return done(e.delete_schedule(name), "schedule deleted");
    });
}

std::string enable_schedule(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) {
        // Enabling and disabling are one engine operation with a different flag, so both report a
        // failed change in the same way.
        return done(e.set_schedule_enabled(name, true), "schedule enabled");
    });
}

std::string disable_schedule(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) {
        return done(e.set_schedule_enabled(name, false), "schedule disabled");
    });
}

std::string create_alert(Command& c) {
    return named(c, [&](const access::NativeRecords& e, const std::string& name) {
        // Alert replies repeat the name, unlike those for procedures and schedules; a client that
        // compares the text would notice a change.
        return done(e.create_alert(name, c.request), "alert created: " + name);
    });
}

std::string get_alert(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) { return value(e.get_alert(name)); });
}

std::string delete_alert(Command& c) {
    return named(c, [](const access::NativeRecords& e, const std::string& name) {
        return done(e.delete_alert(name), "alert deleted: " + name);
    });
}

std::string test_alert(Command& c) {
    // Answers with the document the test produces rather than a fixed message, hence value() and
    // not done().
    return named(c, [](const access::NativeRecords& e, const std::string& name) { return value(e.test_alert(name)); });
}

}  // namespace automation_family

}  // namespace tavri::server::handler
