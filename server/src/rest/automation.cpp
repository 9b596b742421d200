// Retention, alert, procedure and rule-set endpoints: each reads its request, hands it to the
// access layer, which decides it for the caller before the engine's records change, and answers
// with a fixed reply.
#include "server/src/access/admin_rules.h"
#include "server/src/access/automation_records.h"
#include "server/src/rest/handlers.h"
#include "server/src/rest/reply.h"

namespace tavri::server::rest {

namespace {

namespace records = access::rest_automation;

base::Document str(std::string_view s) { return base::Document::string(std::string(s)); }

// Builds the fixed two-key replies of this file, such as {"alert": ..., "status": "created"}. The
// values are moved in.
base::Document two(std::string k1, base::Document v1, std::string k2, base::Document v2) {
    base::Document o = base::Document::object();
    o.set(std::move(k1), std::move(v1));
    o.set(std::move(k2), std::move(v2));
    return o;
}

// A refusal keeps the layer's status and text; an engine failure becomes `status` with the
// route's own text, or the engine error's reply when `failure` is empty.
template <typename T>
std::expected<T, ApiError> records_or(access::RestOutcome<T> got, uint16_t status, std::string_view failure) {
    if (got) {
        // The void case needs its own branch because there is no value to move out; if constexpr
        // keeps the other branch from being compiled for it.
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*got);
    }
    // Both cases go through stop_error: no engine error means a refusal, and an empty text means
    // that the engine's error is to speak for itself.
    if (!got.error().engine || failure.empty()) return std::unexpected(stop_error(got.error()));
    return std::unexpected(ApiError{status, std::string(failure)});
}

// Turns a list from the access layer into a JSON array. Engine failures are always 500 here, and
// an empty failure text selects the engine error's own reply, as in records_or.
template <typename T>
ApiResult list_of(access::RestOutcome<std::vector<T>> got, std::string_view failure) {
    auto list = records_or(std::move(got), 500, failure);
    if (!list) return std::unexpected(list.error());
    base::Document out = base::Document::array();
    for (auto& d : *list) {
        // Plain strings have to be wrapped as JSON values, while documents are moved in unchanged.
        if constexpr (std::is_same_v<T, std::string>) out.push_back(base::Document::string(std::move(d)));
        else out.push_back(std::move(d));
    }
    return out;
}

// For routes whose reply is the record itself; the caller picks the status and text that an engine
// failure turns into.
ApiResult document_of(access::RestOutcome<base::Document> got, uint16_t status, std::string_view failure) {
    auto d = records_or(std::move(got), status, failure);
    if (!d) return std::unexpected(d.error());
    return std::move(*d);
}

}  // namespace

ApiResult set_retention(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    // A body that is not an object is treated like one without "days", and so is a negative or
    // non-numeric value. Zero is a valid number and is passed on.
    auto days = unsigned_number(b->is_object() ? b->get("days") : nullptr);
    if (!days) return api_error(400, "missing 'days'");
    auto set = records_or(records::set_retention(caller, *ctx.engine, c, *days), 500, "failed to set retention");
    if (!set) return std::unexpected(set.error());
    // The reply repeats the number from the request; the stored policy is not read back.
    return two("collection", str(c), "retain_days", base::Document::unsigned_integer(*days));
}

ApiResult list_retentions(const RestState& ctx, const access::Caller& caller) {
    return list_of(records::list_retentions(caller, *ctx.engine), "failed to list retentions");
}

ApiResult get_retention(std::string_view c, const RestState& ctx, const access::Caller& caller) {
    // An engine failure on this route is reported as 404 with this text, while a refusal by the
    // access layer keeps its own status.
    return document_of(records::get_retention(caller, *ctx.engine, c), 404, "no retention policy for this collection");
}

ApiResult delete_retention(std::string_view c, const RestState& ctx, const access::Caller& caller) {
    auto gone = records_or(records::delete_retention(caller, *ctx.engine, c), 404, "no retention policy for this collection");
    if (!gone) return std::unexpected(gone.error());
    return two("collection", str(c), "retention", str("deleted"));
}

ApiResult create_alert(std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* name = b->is_object() ? b->get("name") : nullptr;
    if (!name || !name->is_string()) return api_error(400, "missing 'name'");
    std::string n = name->as_string();
    // The whole body is handed on as the alert's definition, with only the name checked here. An
    // engine failure is therefore blamed on the request, with 400.
    auto made = records_or(records::create_alert(caller, *ctx.engine, n, *b), 400, "failed to create alert");
    if (!made) return std::unexpected(made.error());
    return two("alert", str(n), "status", str("created"));
}

ApiResult list_alerts(const RestState& ctx, const access::Caller& caller) {
    return list_of(records::list_alerts(caller, *ctx.engine), "failed to list alerts");
}

ApiResult get_alert(std::string_view name, const RestState& ctx, const access::Caller& caller) {
    return document_of(records::get_alert(caller, *ctx.engine, name), 404, "alert not found");
}

ApiResult delete_alert(std::string_view name, const RestState& ctx, const access::Caller& caller) {
    auto gone = records_or(records::delete_alert(caller, *ctx.engine, name), 404, "alert not found");
    if (!gone) return std::unexpected(gone.error());
    return two("alert", str(name), "status", str("deleted"));
}

ApiResult test_alert(std::string_view name, const RestState& ctx, const access::Caller& caller) {
    // Nothing is reshaped: the document produced by the test run is the reply.
    return document_of(records::test_alert(caller, *ctx.engine, name), 404, "alert not found");
}

ApiResult list_alert_history(const RestState& ctx, const access::Caller& caller) {
    return list_of(records::list_alert_history(caller, *ctx.engine), "failed to list alert history");
}

// Accepts two forms. A string "script" takes precedence and the access layer returns the name to
// report; otherwise the whole body is the definition and must carry "name". A body with both is
// handled as a script, and its "name" is ignored.
ApiResult create_procedure(std::string_view body, const RestState& ctx, const access::Caller& caller) {
    auto b = parse_json_body(body);
    if (!b) return b;
    std::string stored;
    if (const base::Document* script = b->is_object() ? b->get("script") : nullptr; script && script->is_string()) {
        auto made = records::create_procedure_from_script(caller, *ctx.engine, script->as_string());
        // Uses stop_error directly instead of records_or, so an engine error reaches the client
        // with its own reply and not a fixed text.
        if (!made) return std::unexpected(stop_error(made.error()));
        stored = std::move(*made);
    } else {
        const base::Document* name = b->is_object() ? b->get("name") : nullptr;
        if (!name || !name->is_string()) return api_error(400, "missing 'name' or 'script'");
        stored = name->as_string();
        if (auto r = records::create_procedure(caller, *ctx.engine, stored, *b); !r)
            return std::unexpected(stop_error(r.error()));
    }
    base::Document o = base::Document::object();
    o.set("created", str(stored));
    return o;
}

ApiResult list_procedures(const RestState& ctx, const access::Caller& caller) {
    // The empty text makes records_or pass on the engine error's own reply, as the other procedure
    // routes do.
    return list_of(records::list_procedures(caller, *ctx.engine), "");
}

ApiResult delete_procedure(std::string_view name, const RestState& ctx, const access::Caller& caller) {
    if (auto r = records::delete_procedure(caller, *ctx.engine, name); !r) return std::unexpected(stop_error(r.error()));
    base::Document o = base::Document::object();
    o.set("deleted", str(name));
    return o;
}

ApiResult call_procedure(std::string_view name, std::string_view body, const RestState& ctx, const access::Caller& caller) {
    // A call without a body runs with an empty parameter object. A body that is present must be
    // valid JSON, but its type is not checked here.
    base::Document params = base::Document::object();
    if (!body.empty()) {
        auto b = parse_json_body(body);
        if (!b) return b;
        params = std::move(*b);
    }
    // The 500 has no effect, since the empty text sends every failure through stop_error.
    return document_of(records::call_procedure(caller, *ctx.engine, name, params), 500, "");
}

ApiResult get_rules(std::string_view c, const RestState& ctx, const access::Caller& caller) {
    auto set = access::rest_rules::get_rules(caller, *ctx.engine, c);
    if (!set) {
        // Refusals are sorted out first, so a caller who may not read the rules gets that answer
        // and not the 404 below.
        if (!set.error().engine) return std::unexpected(stop_error(set.error()));
        return api_error(404, "no rules defined for this collection");
    }
    base::Document o = base::Document::object();
    o.set("collection", str(c));
    o.set("read", str(set->read));
    o.set("create", str(set->create));
    o.set("update", str(set->update));
    // The struct member is called del because delete is a C++ keyword; the JSON key is the full
    // word.
    o.set("delete", str(set->del));
    // Copied into a vector and sorted by operation name, so the reply lists the limits in the same
    // order whatever order the source iterates in: "create" comes before "read".
    std::vector<std::pair<std::string, rules::RateLimit>> rates(set->rate.begin(), set->rate.end());
    std::sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    base::Document rate = base::Document::object();
    for (const auto& [op, limit] : rates) rate.set(op, str(rules::format_rate_limit(limit)));
    // Set even when there are no limits, so clients find an empty object instead of a missing key.
    o.set("rate", std::move(rate));
    return o;
}

ApiResult set_rules(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller) {
    // The body is passed on as raw text and not parsed here, so errors in it are reported by the
    // access layer. The reply is the document that it returns.
    auto stored = access::rest_rules::set_rules(caller, *ctx.engine, c, body);
    if (!stored) return std::unexpected(stop_error(stored.error()));
    return std::move(*stored);
}

ApiResult delete_rules(std::string_view c, const RestState& ctx, const access::Caller& caller) {
    auto gone = records_or(access::rest_rules::delete_rules(caller, *ctx.engine, c), 500, "failed to delete rules");
    if (!gone) return std::unexpected(gone.error());
    return two("collection", str(c), "rules", str("deleted"));
}

}  // namespace tavri::server::rest
