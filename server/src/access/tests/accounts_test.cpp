// The caller behind a token: a login token's account is looked up on every call (deleted: 401;
// demoted: the new role), an operator's token is taken as written.
#include <gtest/gtest.h>

#include "server/src/access/accounts.h"
#include "doc/engine/engine.h"

namespace tavri::server::access {
namespace {

base::Document account(const std::string& name, const std::string& role) {
    base::Document d = base::Document::object();
    d.set("username", base::Document::string(name));
    d.set("role", base::Document::string(role));
    return d;
}

jwt::Claims claims(std::string sub, std::string role, bool login) {
    jwt::Claims c;
    c.sub = std::move(sub);
    c.role = std::move(role);
    c.account = login;
    return c;
}

TEST(Accounts, LoginTokensFollowTheAccountStore) {
    auto engine = *Engine::open_in_memory();
    ASSERT_TRUE(engine->insert_one(std::string(kAccountsCollection), account("ann", "read")));
    // The token says admin; the account says read.
    auto c = caller_from_claims(*engine, claims("ann", "admin", true), Door::Rest);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->role, Role::Read);
    EXPECT_EQ(c->identity().role, "read");
    auto gone = caller_from_claims(*engine, claims("bob", "readwrite", true), Door::Rest);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 401);
    EXPECT_EQ(gone.error().text, "the token's account no longer exists");
    // An operator's token names no account: its claim stands, an unknown role acting as read.
    auto op = caller_from_claims(*engine, claims("root", "admin", false), Door::Rest);
    ASSERT_TRUE(op);
    EXPECT_TRUE(op->is_admin());
    auto odd = caller_from_claims(*engine, claims("x", "superuser", false), Door::Rest);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->role, Role::Read);
}

TEST(Accounts, TokensCarryTheAccountMarker) {
    jwt::Claims c = claims("ann", "read", true);
    c.iat = 1;
    c.exp = 4102444800;  // 2100
    auto back = jwt::verify_hs256(jwt::issue_hs256(c, "secret"), "secret");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->account);
    c.account = false;
    back = jwt::verify_hs256(jwt::issue_hs256(c, "secret"), "secret");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->account);
}

}  // namespace
}  // namespace tavri::server::access
