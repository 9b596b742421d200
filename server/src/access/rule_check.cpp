#include "server/src/access/rule_check.h"

#include "server/src/auth/roles.h"
#include "server/src/access/expression.h"
#include "server/src/access/rate_limit.h"
#include "server/src/access/rule_store.h"

namespace tavri::server::rules {

namespace {

// The caller's role; an unknown role text counts as read; none in open mode.
std::optional<Role> role_of(const RequestIdentity& who) {
    if (!who.role) return std::nullopt;
    return role::parse(*who.role).value_or(Role::Read);
}

bool is_system(std::string_view collection) { return !collection.empty() && collection.front() == '_'; }

AccessDecision denied(std::string message) { return AccessDecision{AccessDecision::Kind::Denied, std::move(message), 0}; }

}  // namespace

AccessDecision check_access(Engine& engine, std::string_view collection, std::string_view op,
                            const RequestIdentity& who, const base::Document* doc, const base::Document* new_doc) {
    std::string coll(collection);
    auto role = role_of(who);
    if (is_system(collection)) {
        // Accounts, rule sets and the other system collections are the server's own: editing
        // them is an administrator's act, never a right that a self-registered account holds.
        if (!role || *role == Role::Admin) return {};
        return denied("access denied: '" + coll + "' is a system collection");
    }
    if (role && *role == Role::Admin) return {};
    auto rules = load_rules(engine, collection);
    if (!rules || !rules->given(op)) {
        // No rule for the operation: the role table decides.
        if (role && *role != Role::ReadWrite)
            return denied("access denied: " + std::string(op) + " on '" + coll + "' requires a security rule");
        if (!rules) return {};
    } else {
        bool ok = op == "create" ? evaluate_rule(rules->create, who, new_doc, new_doc)
                                 : evaluate_rule(rules->rule_for(op), who, doc, new_doc);
        if (!ok) return denied("access denied: " + std::string(op) + " on '" + coll + "' not allowed");
    }
    auto limit = rules->rate.find(std::string(op));
    if (limit == rules->rate.end()) return {};
    auto outcome = check_rate_limit(collection, op, who.user ? std::string_view(*who.user) : "anonymous", limit->second);
    if (!outcome.limited) return {};
    return AccessDecision{AccessDecision::Kind::RateLimited,
                          "rate limit exceeded: " + std::string(op) + " on '" + coll + "' is limited to " +
                              std::to_string(limit->second.count) + " per " + std::string(unit_word(limit->second.window_secs)),
                          outcome.retry_after};
}

ReadDecision resolve_read_rule(Engine& engine, std::string_view collection, const RequestIdentity& who) {
    auto role = role_of(who);
    if (is_system(collection)) {
        if (!role || *role == Role::Admin) return {};
        return ReadDecision{ReadDecision::Kind::Denied, {}};
    }
    if (role && *role == Role::Admin) return {};
    auto rules = load_rules(engine, collection);
    if (!rules || !rules->given_read) return {};
    std::string rule(trim(rules->read));
    if (rule.find("doc.") != std::string::npos) return ReadDecision{ReadDecision::Kind::RowFilter, rule};
    if (evaluate_rule(rule, who, nullptr, nullptr)) return {};
    return ReadDecision{ReadDecision::Kind::Denied, {}};
}

void retain_readable(std::vector<base::Document>& docs, std::string_view rule, const RequestIdentity& who) {
    std::erase_if(docs, [&](const base::Document& d) { return !evaluate_rule(rule, who, &d, nullptr); });
}

}  // namespace tavri::server::rules
