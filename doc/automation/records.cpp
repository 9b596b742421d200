/*
 * Keeps a database's automation records (procedures, retention policies, alert rules and
 * schedules) as documents of system collections and gives callers create, read, list and delete
 * operations on them. Creating a record validates the definition, opens the system collection,
 * asks for an index on the lookup member and hands the document to put_named, which inserts it or
 * rewrites the stored one. Reads go through the helper all with an equality filter, and lookups by
 * name return the first match or an error. call_procedure and compile_script pass on to hooks in
 * the engine services, and the scheduler comes back through call_procedure for its runs. No state
 * is held here between calls except the per-thread call depth that call_procedure counts.
 */
#include "doc/automation/records.h"

#include <chrono>
#include <ctime>

#include "doc/automation/alerting.h"
#include "doc/automation/procedure.h"
#include "doc/automation/scheduler.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/index/index_persist.h"
#include "doc/collection/update.h"

namespace tavri::automation {

namespace {

constexpr std::string_view kProcedures = "_procedures";
constexpr std::string_view kRetention = "_retention_policies";
constexpr std::string_view kAlerts = "_alerts";
constexpr std::string_view kAlertHistory = "_alert_history";

// Builds the equality filter {key: name}. The key is a parameter because policies are looked up by
// "collection" and the other records by "name".
base::Document key_filter(std::string_view key, std::string_view name) {
    base::Document f = base::Document::object();
    f.set(std::string(key), base::Document::string(std::string(name)));
    return f;
}

// Filters on _id so that a write reaches one stored document even when several share a name.
base::Document id_filter(const base::Document& id) {
    base::Document f = base::Document::object();
    f.set("_id", id);
    return f;
}

// Members that put_named leaves out of both $set and $unset: the stored document keeps its own _id
// and _version whatever the new definition carries.
bool is_system_member(std::string_view k) { return k == "_id" || k == "_version"; }

// Returns the matches as one vector in memory. An empty vector is a success here, so each caller
// decides whether finding nothing is an error.
std::expected<std::vector<base::Document>, EngineError> all(Engine& engine, std::string_view coll, const base::Document& filter) {
    return engine.find_json(coll, filter, btree_collection::FindOptions{});
}

// Makes `doc` the one record of `coll` whose `key` is `name`. An existing record is rewritten in
// place by one update ($set of the new members, $unset of the ones it drops), so a failure leaves
// the old record whole; extra copies written by older paths are removed after that succeeded.
std::expected<void, EngineError> put_named(Engine& engine, std::string_view coll, std::string_view key,
                                           std::string_view name, base::Document doc) {
    auto existing = all(engine, coll, key_filter(key, name));
    if (!existing) return std::unexpected(existing.error());
    // First definition under this name: a plain insert, with no members to compare.
    if (existing->empty()) {
        auto id = engine.insert_one(coll, std::move(doc));
        if (!id) return std::unexpected(id.error());
        return {};
    }
    // first, and the id taken from it, point into *existing, so that vector has to stay unchanged
    // until the update and the clean-up loop are done.
    const base::Document& first = existing->front();
    const base::Document* id = first.get("_id");
    if (!id) return std::unexpected(EngineError::invalid_query("stored record without _id"));
    // Example: the stored record is {_id, _version, name, params, steps} and the new one is {name,
    // steps}. $set receives name and steps, $unset receives params, and _id and _version appear in
    // neither.
    base::Document set = base::Document::object();
    for (const auto& [k, v] : doc.as_object())
        if (!is_system_member(k)) set.set(k, v);
    // Without this pass, a member missing from the new definition would survive from the old one,
    // and the record would be a mixture of both.
    base::Document unset = base::Document::object();
    for (const auto& [k, v] : first.as_object())
        if (!is_system_member(k) && !doc.get(k)) unset.set(k, base::Document::string(""));
    base::Document update = base::Document::object();
    update.set("$set", std::move(set));
    // $unset is added when there is something to drop, so an update that just replaces values
    // carries $set alone.
    if (unset.size() != 0) update.set("$unset", std::move(unset));
    auto r = engine.update(coll, id_filter(*id), update, false, false, std::nullopt);
    if (!r) return std::unexpected(r.error());
    // Starts at 1 because the record at index 0 is the one just rewritten. The results are
    // discarded: a copy that can't be deleted stays behind, and the call still succeeds since the
    // new definition is already stored.
    for (size_t i = 1; i < existing->size(); ++i)
        if (const base::Document* extra = (*existing)[i].get("_id")) (void)engine.delete_matching(coll, id_filter(*extra), std::nullopt);
    return {};
}

// Unix seconds, with a clock set before 1970 read as 0 so that the conversion to unsigned can't
// produce a huge value.
uint64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string now_text() { return update::now_rfc3339(std::chrono::system_clock::now()); }

}  // namespace

// Runs the same parser that belongs to the procedure runner and drops its result, so just the
// error matters to the caller.
std::expected<void, EngineError> check_procedure_definition(const base::Document& d) {
    auto p = procedure::parse_definition(d);
    if (!p) return std::unexpected(p.error());
    return {};
}

// The definition is checked before the collection is opened, so a malformed one returns without
// touching the database. A failure to create the index is ignored, and put_named does its own
// search by name and doesn't rely on the index to find an earlier record.
std::expected<void, EngineError> create_procedure(Engine& engine, std::string_view name, base::Document definition) {
    if (auto ok = check_procedure_definition(definition); !ok) return ok;
    if (auto c = engine.collection(kProcedures); !c) return std::unexpected(c.error());
    (void)engine.create_unique_index(kProcedures, "name");
    // The name argument wins over a "name" inside the definition. It is set after the check, so
    // the definition is judged as the caller sent it but stored under the key that later lookups
    // use.
    definition.set("name", base::Document::string(std::string(name)));
    return put_named(engine, kProcedures, "name", name, std::move(definition));
}

// Records whose "name" is missing or not a string are skipped, so the list can be shorter than the
// collection.
std::expected<std::vector<std::string>, EngineError> list_procedures(Engine& engine) {
    auto docs = all(engine, kProcedures, base::Document::object());
    if (!docs) return std::unexpected(docs.error());
    std::vector<std::string> names;
    for (const auto& d : *docs)
        if (const base::Document* n = d.get("name"); n && n->is_string()) names.push_back(n->as_string());
    return names;
}

std::expected<base::Document, EngineError> get_procedure(Engine& engine, std::string_view name) {
    auto docs = all(engine, kProcedures, key_filter("name", name));
    if (!docs) return std::unexpected(docs.error());
    if (docs->empty()) return std::unexpected(EngineError::procedure_not_found(std::string(name)));
    // The vector is local and about to be destroyed, so its first document is moved out instead of
    // copied.
    return std::move(docs->front());
}

// Deletes every document with this name and tells "nothing there" from success by the count: 0
// becomes procedure_not_found.
std::expected<void, EngineError> delete_procedure(Engine& engine, std::string_view name) {
    auto n = engine.delete_matching(kProcedures, key_filter("name", name), std::nullopt);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(EngineError::procedure_not_found(std::string(name)));
    return {};
}

std::expected<base::Document, EngineError> call_procedure(Engine& engine, std::string_view name, const base::Document& params) {
    // The bound covers the whole chain of nested calls on this thread, recursion included.
    uint32_t& depth = procedure::procedure_depth();
    // The depth is tested before it is raised. With a bound of 32, the call that finds 31 active
    // ones goes ahead and makes it 32, and a further nested call finds 32 and is refused without
    // changing the counter.
    if (depth >= procedure::kMaxDepth)
        return std::unexpected(EngineError::procedure_error("procedure calls nested deeper than " +
                                                            std::to_string(procedure::kMaxDepth) + " (calling '" +
                                                            std::string(name) + "')"));
    ++depth;
    // Lowers the counter on every way out once it has been raised: an unknown procedure, a missing
    // runner, a failed run or a normal return. A path that skipped this would leave the thread
    // with less nesting for the rest of its life.
    struct Leave {
        uint32_t& d;
        ~Leave() { --d; }
    } leave{depth};
    // The definition is read afresh on each call, so a replaced procedure takes effect at the next
    // call, including nested ones.
    auto p = get_procedure(engine, name);
    if (!p) return std::unexpected(p.error());
    const auto& runner = engine_services().call_procedure;
    if (!runner) return std::unexpected(EngineError::procedure_error("procedure runner is not available in this build"));
    return runner(engine, *p, params);
}

// Errors are plain strings here, unlike the EngineError of the other operations, because they come
// straight from the compiler hook.
std::expected<base::Document, std::string> compile_script(std::string_view source) {
    const auto& compiler = engine_services().compile_script;
    if (!compiler) return std::unexpected(std::string("tavscript is not available in this build"));
    return compiler(source);
}

// The order is limits, collection, TTL index, policy record. An error at one of these steps
// returns before the policy is written, so a stored policy means that an index on "_ts" was found
// or created first.
std::expected<void, EngineError> set_retention(Engine& engine, std::string_view collection, uint64_t days) {
    if (days == 0) return std::unexpected(EngineError::invalid_query("retain_days must be > 0"));
    // Bounds days so that the multiplication below fits in 64 bits. An overflow would wrap to a
    // small number of seconds and make documents expire far too early. For ordinary input, 30 days
    // become 2592000 seconds.
    if (days > UINT64_MAX / 86400) return std::unexpected(EngineError::invalid_query("retain_days is too large"));
    uint64_t seconds = days * 86400;
    if (auto c = engine.collection(collection); !c) return std::unexpected(c.error());
    auto indexes = engine.list_indexes(collection);
    if (!indexes) return std::unexpected(indexes.error());
    // Looks for a TTL index on exactly the one field "_ts". A TTL index on another field, or one
    // covering several fields, does not count, and neither does an ordinary index on "_ts".
    bool has_ttl = false;
    for (const auto& i : *indexes)
        has_ttl = has_ttl || (i.index_type == "ttl" && i.fields.size() == 1 && i.fields[0] == "_ts");
    if (!has_ttl)
        if (auto t = engine.create_ttl_index(collection, "_ts", seconds); !t) return std::unexpected(t.error());
    (void)engine.create_index(kRetention, "collection");
    // Both units are stored: retain_days as the caller gave it and expire_after_seconds as the
    // index takes it.
    base::Document policy = base::Document::object();
    policy.set("collection", base::Document::string(std::string(collection)));
    policy.set("retain_days", base::Document::unsigned_integer(days));
    policy.set("expire_after_seconds", base::Document::unsigned_integer(seconds));
    policy.set("_ts", base::Document::string(now_text()));
    return put_named(engine, kRetention, "collection", collection, std::move(policy));
}

std::expected<base::Document, EngineError> get_retention(Engine& engine, std::string_view collection) {
    auto docs = all(engine, kRetention, key_filter("collection", collection));
    if (!docs) return std::unexpected(docs.error());
    if (docs->empty()) return std::unexpected(EngineError::invalid_query("no retention policy for '" + std::string(collection) + "'"));
    return std::move(docs->front());
}

// Index first, record second. Deleting the policy record alone would leave the TTL index in force
// and documents would go on expiring. The test for the index is the one set_retention uses, so the
// two have to be changed together.
std::expected<void, EngineError> delete_retention(Engine& engine, std::string_view collection) {
    if (auto c = engine.collection(collection); !c) return std::unexpected(c.error());
    if (auto indexes = engine.list_indexes(collection)) {
        // Goes through the whole list without stopping at the first match, so several such indexes
        // would all be asked to go.
        for (const auto& i : *indexes)
            if (i.index_type == "ttl" && i.fields.size() == 1 && i.fields[0] == "_ts") (void)engine.drop_index(collection, i.name);
    }
    auto n = engine.delete_matching(kRetention, key_filter("collection", collection), std::nullopt);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(EngineError::invalid_query("no retention policy for '" + std::string(collection) + "'"));
    return {};
}

std::expected<std::vector<base::Document>, EngineError> list_retentions(Engine& engine) {
    return all(engine, kRetention, base::Document::object());
}

// Checks that the required members are present, not what they hold. An object condition also needs
// "type" and "threshold"; a condition of another kind passes here, and test_alert later reports it
// as an unsupported type.
std::expected<void, EngineError> create_alert(Engine& engine, std::string_view name, base::Document d) {
    if (!d.is_object()) return std::unexpected(EngineError::invalid_query("alert definition must be a JSON object"));
    if (!d.get("collection")) return std::unexpected(EngineError::invalid_query("missing 'collection'"));
    const base::Document* cond = d.get("condition");
    if (!cond) return std::unexpected(EngineError::invalid_query("missing 'condition'"));
    if (!d.get("actions")) return std::unexpected(EngineError::invalid_query("missing 'actions'"));
    if (cond->is_object()) {
        if (!cond->get("type")) return std::unexpected(EngineError::invalid_query("condition missing 'type'"));
        if (!cond->get("threshold")) return std::unexpected(EngineError::invalid_query("condition missing 'threshold'"));
    }
    // Fills in a member only where the definition lacks it: a given cooldown_seconds of 60 stays
    // 60, and a missing one becomes 300. cond points into d, so all reading through it is finished
    // before members are added.
    auto add = [&](std::string key, base::Document v) {
        if (!d.get(key)) d.set(std::move(key), std::move(v));
    };
    add("name", base::Document::string(std::string(name)));
    add("enabled", base::Document(true));
    add("cooldown_seconds", base::Document::integer(300));
    // Starting values of the firing history. They go through put_named like the rest, so
    // redefining an alert without these members sets its stored counters back to the start.
    add("last_fired", base::Document());
    add("last_fired_epoch", base::Document::integer(0));
    add("fire_count", base::Document::integer(0));
    add("_ts", base::Document::string(now_text()));
    if (auto c = engine.collection(kAlerts); !c) return std::unexpected(c.error());
    (void)engine.create_index(kAlerts, "name");
    return put_named(engine, kAlerts, "name", name, std::move(d));
}

std::expected<std::vector<base::Document>, EngineError> list_alerts(Engine& engine) {
    return all(engine, kAlerts, base::Document::object());
}

std::expected<base::Document, EngineError> get_alert(Engine& engine, std::string_view name) {
    auto docs = all(engine, kAlerts, key_filter("name", name));
    if (!docs) return std::unexpected(docs.error());
    if (docs->empty()) return std::unexpected(EngineError::invalid_query("alert not found: " + std::string(name)));
    return std::move(docs->front());
}

std::expected<void, EngineError> delete_alert(Engine& engine, std::string_view name) {
    auto n = engine.delete_matching(kAlerts, key_filter("name", name), std::nullopt);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(EngineError::invalid_query("alert not found: " + std::string(name)));
    return {};
}

std::expected<std::vector<base::Document>, EngineError> list_alert_history(Engine& engine) {
    return all(engine, kAlertHistory, base::Document::object());
}

// Wraps the scheduler's parser and drops the reason for a failure, for callers that have a default
// to fall back on, such as test_alert.
std::optional<uint64_t> parse_every(std::string_view t) {
    auto r = scheduler::parse_every(t);
    if (!r) return std::nullopt;
    return *r;
}

// The scheduler's formatter takes signed seconds. Larger values are capped at INT64_MAX, since a
// plain cast would make them negative and give a time before 1970.
std::string format_epoch_utc(uint64_t secs) {
    return scheduler::format_epoch_utc(secs > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(secs));
}

// Parses the expression just to learn whether it is valid and passes the error on as text; the
// parsed schedule is thrown away.
std::expected<void, std::string> check_cron(std::string_view expr) {
    auto c = scheduler::CronSchedule::parse(expr);
    if (!c) return std::unexpected(std::string(c.error().text()));
    return {};
}

// Validation comes before any write, and the procedure must already exist. The cron or interval
// text is stored as given and parsed again by the scheduler on each pass, so both sides must use
// the same parsers.
std::expected<void, EngineError> create_schedule(Engine& engine, std::string_view name, base::Document d) {
    const base::Document* cron = d.is_object() ? d.get("cron") : nullptr;
    const base::Document* every = d.is_object() ? d.get("every") : nullptr;
    // A member that isn't a string counts as absent. A definition with a numeric "cron" and
    // "every": "5m" is therefore accepted as an interval schedule, and run_pass reads it the same
    // way. If d is not an object both flags are false, and the next check returns.
    bool has_cron = cron && cron->is_string(), has_every = every && every->is_string();
    if (!has_cron && !has_every) return std::unexpected(EngineError::schedule_error("schedule must have 'cron' or 'every' field"));
    if (has_cron && has_every) return std::unexpected(EngineError::schedule_error("schedule cannot have both 'cron' and 'every'"));
    if (has_cron)
        if (auto c = scheduler::CronSchedule::parse(cron->as_string()); !c) return std::unexpected(c.error());
    if (has_every)
        if (auto e = scheduler::parse_every(every->as_string()); !e) return std::unexpected(e.error());
    const base::Document* proc = d.get("procedure");
    if (!proc || !proc->is_string()) return std::unexpected(EngineError::schedule_error("missing 'procedure' field"));
    // Looks the procedure up to reject unknown names early. The schedule keeps the name and not
    // the definition, so each run uses whatever is stored under it at that moment.
    if (auto p = get_procedure(engine, proc->as_string()); !p) return std::unexpected(p.error());
    // Set unconditionally, because run_pass writes its results back by this name.
    d.set("name", base::Document::string(std::string(name)));
    auto add = [&](std::string key, base::Document v) {
        if (!d.get(key)) d.set(std::move(key), std::move(v));
    };
    add("enabled", base::Document(true));
    add("last_run", base::Document());
    // A last run at 0 lies far in the past, so a new interval schedule is due in the first pass
    // that sees it instead of one interval later. Redefining a schedule without the run members
    // resets them in the same way.
    add("last_run_epoch", base::Document::integer(0));
    add("last_status", base::Document());
    add("last_error", base::Document());
    add("run_count", base::Document::integer(0));
    if (auto c = engine.collection("_schedules"); !c) return std::unexpected(c.error());
    (void)engine.create_unique_index("_schedules", "name");
    return put_named(engine, "_schedules", "name", name, std::move(d));
}

std::expected<std::vector<base::Document>, EngineError> list_schedules(Engine& engine) {
    return all(engine, "_schedules", base::Document::object());
}

std::expected<base::Document, EngineError> get_schedule(Engine& engine, std::string_view name) {
    auto docs = all(engine, "_schedules", key_filter("name", name));
    if (!docs) return std::unexpected(docs.error());
    if (docs->empty()) return std::unexpected(EngineError::schedule_error("schedule not found: " + std::string(name)));
    return std::move(docs->front());
}

std::expected<void, EngineError> delete_schedule(Engine& engine, std::string_view name) {
    auto n = engine.delete_matching("_schedules", key_filter("name", name), std::nullopt);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(EngineError::schedule_error("schedule not found: " + std::string(name)));
    return {};
}

// The lookup turns an unknown name into "schedule not found". The update then sets the one member
// "enabled", so the run counters and the last status survive a pause.
std::expected<void, EngineError> set_schedule_enabled(Engine& engine, std::string_view name, bool enabled) {
    if (auto s = get_schedule(engine, name); !s) return std::unexpected(s.error());
    base::Document set = base::Document::object();
    set.set("enabled", base::Document(enabled));
    base::Document update = base::Document::object();
    update.set("$set", std::move(set));
    auto r = engine.update("_schedules", key_filter("name", name), update, true, false, std::nullopt);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Forwards to the alerting module so that test_alert's would_fire follows the same comparison.
bool compare_threshold(int64_t v, int64_t t, std::string_view op) { return alerting::compare_threshold(v, t, op); }

// Evaluates a rule now and reports what it would do. It reads and counts but writes nothing, so
// the rule's fire count, last firing and history stay as they were, and neither "enabled" nor the
// cooldown enters the answer.
std::expected<base::Document, EngineError> test_alert(Engine& engine, std::string_view name) {
    auto rule = get_alert(engine, name);
    if (!rule) return rule;
    uint64_t now = now_secs();
    const base::Document* coll = rule->get("collection");
    if (!coll || !coll->is_string()) return std::unexpected(EngineError::invalid_query("alert missing 'collection'"));
    const base::Document* cond = rule->get("condition");
    if (!cond) return std::unexpected(EngineError::invalid_query("alert missing 'condition'"));
    const base::Document* type = cond->is_object() ? cond->get("type") : nullptr;
    std::string type_text = type && type->is_string() ? type->as_string() : "";
    base::Document out = base::Document::object();
    out.set("alert", base::Document::string(std::string(name)));
    // An unsupported type is a successful result with an "error" member, not an EngineError.
    // Callers have to look for that member before they read would_fire.
    if (type_text != "count_threshold") {
        out.set("error", base::Document::string("unsupported condition type: " + type_text));
        return out;
    }
    // Stays 0 if "query" is present but not an object, since the count is skipped then. A missing
    // query counts all documents inside the window.
    uint64_t current = 0;
    const base::Document* query = cond->get("query");
    if (!query || query->is_object()) {
        base::Document filter = query ? *query : base::Document::object();
        // The window is 300 seconds when it is missing, not a string or not a valid interval.
        uint64_t window = 300;
        if (const base::Document* w = cond->get("window"); w && w->is_string())
            window = parse_every(w->as_string()).value_or(300);
        base::Document since = base::Document::object();
        // With now at 1000 and a window of 300 the lower bound is second 700,
        // "1970-01-01T00:11:40Z". The comparison comes first because the values are unsigned: with
        // now at 100, subtracting 300 would wrap to a far future time.
        since.set("$gte", base::Document::string(format_epoch_utc(now > window ? now - window : 0)));
        // Replaces a "_ts" condition in the stored query, so the window decides the time range.
        // filter is a copy, and the rule itself is unchanged.
        filter.set("_ts", std::move(since));
        auto n = engine.count(coll->as_string(), filter);
        if (!n) return std::unexpected(n.error());
        current = *n;
    }
    const base::Document* th = cond->get("threshold");
    // A threshold that isn't a number, or doesn't fit in 64 signed bits, is read as 0, and a
    // missing operator as "gte".
    int64_t threshold = th && th->is_number() ? th->as_i64().value_or(0) : 0;
    const base::Document* op = cond->get("operator");
    std::string op_text = op && op->is_string() ? op->as_string() : "gte";
    out.set("type", base::Document::string("count_threshold"));
    out.set("current_value", base::Document::unsigned_integer(current));
    out.set("threshold", base::Document::integer(threshold));
    out.set("operator", base::Document::string(op_text));
    out.set("would_fire", base::Document(compare_threshold(static_cast<int64_t>(current), threshold, op_text)));
    return out;
}

// Compares the name with the engine's list of names instead of opening the collection; the match
// is exact.
bool collection_exists(Engine& engine, std::string_view name) {
    for (const auto& n : engine.list_collection_names())
        if (n == name) return true;
    return false;
}

}  // namespace tavri::automation
