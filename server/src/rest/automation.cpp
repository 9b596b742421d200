// Retention, alert, procedure and rule-set endpoints: one engine call each, with fixed replies.
#include "server/src/rest/handlers.h"
#include "server/src/rest/reply.h"
#include "server/src/access/rule_store.h"
#include "src/automation/records.h"
#include "src/engine/engine.h"

namespace tavri::server::rest {

namespace {

base::Document str(std::string_view s) { return base::Document::string(std::string(s)); }

base::Document two(std::string k1, base::Document v1, std::string k2, base::Document v2) {
    base::Document o = base::Document::object();
    o.set(std::move(k1), std::move(v1));
    o.set(std::move(k2), std::move(v2));
    return o;
}

template <typename T>
ApiResult list_or(std::expected<std::vector<T>, EngineError> got, std::string_view failure) {
    if (!got) return api_error(500, std::string(failure));
    base::Document out = base::Document::array();
    for (auto& d : *got) {
        if constexpr (std::is_same_v<T, std::string>) out.push_back(base::Document::string(std::move(d)));
        else out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

ApiResult set_retention(std::string_view c, std::string_view body, const RestState& ctx) {
    auto b = parse_json_body(body);
    if (!b) return b;
    auto days = unsigned_number(b->is_object() ? b->get("days") : nullptr);
    if (!days) return api_error(400, "missing 'days'");
    if (!automation::set_retention(*ctx.engine, c, *days)) return api_error(500, "failed to set retention");
    return two("collection", str(c), "retain_days", base::Document::unsigned_integer(*days));
}

ApiResult list_retentions(const RestState& ctx) {
    return list_or(automation::list_retentions(*ctx.engine), "failed to list retentions");
}

ApiResult get_retention(std::string_view c, const RestState& ctx) {
    auto p = automation::get_retention(*ctx.engine, c);
    if (!p) return api_error(404, "no retention policy for this collection");
    return std::move(*p);
}

ApiResult delete_retention(std::string_view c, const RestState& ctx) {
    if (!automation::delete_retention(*ctx.engine, c)) return api_error(404, "no retention policy for this collection");
    return two("collection", str(c), "retention", str("deleted"));
}

ApiResult create_alert(std::string_view body, const RestState& ctx) {
    auto b = parse_json_body(body);
    if (!b) return b;
    const base::Document* name = b->is_object() ? b->get("name") : nullptr;
    if (!name || !name->is_string()) return api_error(400, "missing 'name'");
    std::string n = name->as_string();
    if (!automation::create_alert(*ctx.engine, n, *b)) return api_error(400, "failed to create alert");
    return two("alert", str(n), "status", str("created"));
}

ApiResult list_alerts(const RestState& ctx) { return list_or(automation::list_alerts(*ctx.engine), "failed to list alerts"); }

ApiResult get_alert(std::string_view name, const RestState& ctx) {
    auto a = automation::get_alert(*ctx.engine, name);
    if (!a) return api_error(404, "alert not found");
    return std::move(*a);
}

ApiResult delete_alert(std::string_view name, const RestState& ctx) {
    if (!automation::delete_alert(*ctx.engine, name)) return api_error(404, "alert not found");
    return two("alert", str(name), "status", str("deleted"));
}

ApiResult test_alert(std::string_view name, const RestState& ctx) {
    auto r = automation::test_alert(*ctx.engine, name);
    if (!r) return api_error(404, "alert not found");
    return std::move(*r);
}

ApiResult list_alert_history(const RestState& ctx) {
    return list_or(automation::list_alert_history(*ctx.engine), "failed to list alert history");
}

ApiResult create_procedure(std::string_view body, const RestState& ctx) {
    auto b = parse_json_body(body);
    if (!b) return b;
    if (const base::Document* script = b->is_object() ? b->get("script") : nullptr; script && script->is_string()) {
        auto compiled = automation::compile_script(script->as_string());
        if (!compiled) return api_error(400, compiled.error());
        const base::Document* n = compiled->get("name");
        std::string stored = n && n->is_string() ? n->as_string() : "unknown";
        if (auto r = automation::create_procedure(*ctx.engine, stored, *compiled); !r) return std::unexpected(engine_error(r.error()));
        base::Document o = base::Document::object();
        o.set("created", str(stored));
        return o;
    }
    const base::Document* name = b->is_object() ? b->get("name") : nullptr;
    if (!name || !name->is_string()) return api_error(400, "missing 'name' or 'script'");
    std::string n = name->as_string();
    if (auto r = automation::create_procedure(*ctx.engine, n, *b); !r) return std::unexpected(engine_error(r.error()));
    base::Document o = base::Document::object();
    o.set("created", str(n));
    return o;
}

ApiResult list_procedures(const RestState& ctx) {
    auto names = automation::list_procedures(*ctx.engine);
    if (!names) return std::unexpected(engine_error(names.error()));
    return list_or(std::move(names), "");
}

ApiResult delete_procedure(std::string_view name, const RestState& ctx) {
    if (auto r = automation::delete_procedure(*ctx.engine, name); !r) return std::unexpected(engine_error(r.error()));
    base::Document o = base::Document::object();
    o.set("deleted", str(name));
    return o;
}

ApiResult call_procedure(std::string_view name, std::string_view body, const RestState& ctx) {
    base::Document params = base::Document::object();
    if (!body.empty()) {
        auto b = parse_json_body(body);
        if (!b) return b;
        params = std::move(*b);
    }
    auto r = automation::call_procedure(*ctx.engine, name, params);
    if (!r) return std::unexpected(engine_error(r.error()));
    return std::move(*r);
}

ApiResult get_rules(std::string_view c, const RestState& ctx) {
    auto set = rules::load_rules(*ctx.engine, c);
    if (!set) return api_error(404, "no rules defined for this collection");
    base::Document o = base::Document::object();
    o.set("collection", str(c));
    o.set("read", str(set->read));
    o.set("create", str(set->create));
    o.set("update", str(set->update));
    o.set("delete", str(set->del));
    std::vector<std::pair<std::string, rules::RateLimit>> rates(set->rate.begin(), set->rate.end());
    std::sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    base::Document rate = base::Document::object();
    for (const auto& [op, limit] : rates) rate.set(op, str(rules::format_rate_limit(limit)));
    o.set("rate", std::move(rate));
    return o;
}

ApiResult delete_rules(std::string_view c, const RestState& ctx) {
    if (!rules::delete_rules(*ctx.engine, c)) return api_error(500, "failed to delete rules");
    return two("collection", str(c), "rules", str("deleted"));
}

}  // namespace tavri::server::rest
