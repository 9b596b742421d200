/*
 * Ties signed-in callers to stored accounts and handles signup. A token's claims become a Caller,
 * with the role read from the account document when the token stands for an account. Signup is
 * made of separate steps: decide_signup gives the permission, account_exists looks for the name,
 * and create_account writes the document without doing either check itself.
 */
#include "server/src/access/accounts.h"

#include <chrono>

#include "doc/collection/btree_collection.h"
#include "doc/collection/update.h"
#include "doc/engine/engine.h"

namespace tavri::server::access {

std::expected<Caller, Decision> caller_from_claims(Engine& engine, const jwt::Claims& claims, Door door) {
    std::string role_text = claims.role;
    if (claims.account) {
        base::Document filter = base::Document::object();
        filter.set("username", base::Document::string(claims.sub));
        auto found = engine.find_json(kAccountsCollection, filter, btree_collection::FindOptions{});
        // A lookup that fails is answered like a missing account, so an engine error never lets a
        // caller in.
        if (!found || found->empty()) {
            return std::unexpected(refused(401, "the token's account no longer exists"));
        }
        // The token names the account it was issued for: one made later under the same name,
        // after the first was deleted, is not it.
        if (claims.account_id) {
            const base::Document* id = found->front().get("_id");
            if (!id || !id->is_number() || id->as_u64() != claims.account_id)
                return std::unexpected(refused(401, "the token's account no longer exists"));
        }
        // The stored role replaces the one in the token, so a role change applies to tokens
        // already issued. A missing or non-text role counts as read.
        const base::Document* role = found->front().get("role");
        role_text = role && role->is_string() ? role->as_string() : "read";
    }
    // An unknown role text counts as read.
    Role r = role::parse(role_text).value_or(Role::Read);
    // Both forms are passed on: an unknown text such as "auditor" gives Role::Read, while the
    // caller keeps "auditor" as its role text.
    return Caller::with_role(door, claims.sub, r, role_text);
}

std::expected<bool, EngineError> account_exists(Engine& engine, const std::string& username) {
    base::Document filter = base::Document::object();
    filter.set("username", base::Document::string(username));
    auto found = engine.find_json(kAccountsCollection, filter, btree_collection::FindOptions{});
    if (!found) return std::unexpected(found.error());
    return !found->empty();
}

std::expected<void, EngineError> create_account(Engine& engine, const std::string& username,
                                                std::string password_hash, std::string salt,
                                                const std::string& role) {
    base::Document user = base::Document::object();
    user.set("username", base::Document::string(username));
    user.set("password_hash", base::Document::string(std::move(password_hash)));
    user.set("salt", base::Document::string(std::move(salt)));
    user.set("role", base::Document::string(role));
    user.set("created_at", base::Document::string(update::now_rfc3339(std::chrono::system_clock::now())));
    if (auto id = engine.insert_one(kAccountsCollection, std::move(user)); !id)
        return std::unexpected(id.error());
    // A plain index on the user name; its outcome does not change the signup's.
    (void)engine.create_index(kAccountsCollection, "username");
    return {};
}

Decision decide_signup(const Caller& caller, std::string_view database) {
    Decision d = decide(caller, nullptr, Object::Account, "", Operation::Insert);
    // A permitted signup passes through unchanged. A refusal keeps its other fields, but its
    // status and text are replaced by ones that name the database.
    if (!d.refused()) return d;
    d.status = 403;
    d.text = "signup is closed on database '" + std::string(database) +
             "': its accounts are made by an administrator";
    return d;
}

}  // namespace tavri::server::access
