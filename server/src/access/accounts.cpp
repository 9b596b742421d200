#include "server/src/access/accounts.h"

#include "src/collection/btree_collection.h"
#include "src/engine/engine.h"

namespace tavri::server::access {

std::expected<Caller, Decision> caller_from_claims(Engine& engine, const jwt::Claims& claims, Door door) {
    std::string role_text = claims.role;
    if (claims.account) {
        base::Document filter = base::Document::object();
        filter.set("username", base::Document::string(claims.sub));
        auto found = engine.find_json(kAccountsCollection, filter, btree_collection::FindOptions{});
        if (!found || found->empty()) {
            Decision d;
            d.kind = Decision::Kind::Refused;
            d.status = 401;
            d.text = "the token's account no longer exists";
            return std::unexpected(std::move(d));
        }
        const base::Document* role = found->front().get("role");
        role_text = role && role->is_string() ? role->as_string() : "read";
    }
    // An unknown role text counts as read.
    Role r = role::parse(role_text).value_or(Role::Read);
    return Caller::with_role(door, claims.sub, r, role_text);
}

Decision decide_signup(const Caller& caller, std::string_view database) {
    Decision d = decide(caller, nullptr, Object::Account, "", Operation::Insert);
    if (!d.refused()) return d;
    d.status = 403;
    d.text = "signup is closed on database '" + std::string(database) +
             "': its accounts are made by an administrator";
    return d;
}

}  // namespace tavri::server::access
