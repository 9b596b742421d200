/*
 * Answers signup, login and token verification for REST accounts, each ending in a finished HTTP
 * response instead of an ApiResult. All three refuse at once when no JWT secret is configured.
 * Signup and login read their credentials through the same parser and get their token from the
 * same login call, so a new account is proved usable by the very path it will take later. Signup
 * runs under a process-wide mutex, while login is framed by the shared throttle, which must be
 * asked before the password is checked and told the outcome afterwards.
 */
#include "server/src/rest/auth_endpoints.h"

#include <chrono>
#include <mutex>

#include "base/json.h"
#include "server/src/access/accounts.h"
#include "server/src/auth/jwt.h"
#include "server/src/auth/login_throttle.h"
#include "server/src/auth/rest_auth.h"
#include "server/src/rest/reply.h"

namespace tavri::server::rest_auth {

namespace {

http::Response error(uint16_t status, std::string_view message) { return rest::error_response(status, message); }

// The role stays empty when the body has none or gives one that is not a string. Only signup looks
// at it.
struct Credentials {
    std::string username, password;
    std::optional<std::string> role;
};

// Returns either both credentials or the ready 400 response. Empty strings pass, as only presence
// and type are checked.
std::expected<Credentials, http::Response> read_credentials(std::string_view body) {
    auto parsed = base::parse_json(body);
    if (!parsed) return std::unexpected(error(400, "invalid JSON"));
    const base::Document* u = parsed->is_object() ? parsed->get("username") : nullptr;
    if (!u || !u->is_string()) return std::unexpected(error(400, "missing 'username'"));
    // Safe to call on parsed without another test, since a username was found in it and it is
    // therefore an object.
    const base::Document* p = parsed->get("password");
    if (!p || !p->is_string()) return std::unexpected(error(400, "missing 'password'"));
    Credentials c{u->as_string(), p->as_string(), std::nullopt};
    if (const base::Document* r = parsed->get("role"); r && r->is_string()) c.role = r->as_string();
    return c;
}

// Folds ASCII letters only and does not depend on the locale: "Admin" and "ADMIN" both equal
// "admin". Bytes outside A to Z are compared as they are.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Signups of one name are serialised, so the existence check and the insert cannot interleave.
std::mutex& signup_mutex() {
    // A function-local static is initialised once even when several threads arrive together. The
    // one mutex serves all names and all databases.
    static std::mutex m;
    return m;
}

}  // namespace

http::Response handle_signup(std::string_view body, const rest::RestState& ctx) {
    if (!ctx.jwt_secret) return error(400, "auth not enabled (set TAVRI_JWT_SECRET)");
    auto creds = read_credentials(body);
    if (!creds) return std::move(creds.error());
    std::string role = creds->role.value_or("readwrite");
    // Any casing of admin is refused here with 403, before the engine is asked anything; the exact
    // comparison further down would answer "Admin" with 409.
    if (equals_ignore_case(role, "admin")) return error(403, "cannot self-assign 'admin' role via public signup");
    // Held until the function returns, so it spans the existence check, the insert and the first
    // token.
    std::lock_guard lock(signup_mutex());
    auto found = access::account_exists(*ctx.engine, creds->username);
    if (!found) return error(409, found.error().message());
    if (*found) return error(409, "username already exists");
    if (role != "read" && role != "readwrite") return error(409, "invalid role: must be admin, readwrite, or read");
    // The same salt has to go into the hash and into the stored account, as the password cannot be
    // checked later without it.
    std::string salt = new_salt();
    auto hash = hash_password(creds->password, salt);
    if (!hash) return error(409, hash.error());
    if (auto made = access::create_account(*ctx.engine, creds->username, std::move(*hash), salt, role); !made)
        return error(409, made.error().message());
    // The account is already stored at this point and stays so if no token can be made.
    auto token = login(*ctx.engine, creds->username, creds->password, *ctx.jwt_secret, ctx.database);
    if (!token) return error(500, token.error());
    base::Document who = base::Document::object();
    who.set("username", base::Document::string(creds->username));
    who.set("role", base::Document::string(role));
    base::Document reply = base::Document::object();
    reply.set("user", std::move(who));
    reply.set("token", base::Document::string(std::move(*token)));
    return rest::with_cors(rest::json_response(201, "Created", reply));
}

http::Response handle_login(const http::Request& req, const rest::RestState& ctx) {
    if (!ctx.jwt_secret) return error(400, "auth not enabled (set TAVRI_JWT_SECRET)");
    auto creds = read_credentials(req.body);
    if (!creds) return std::move(creds.error());
    auto& throttle = server::auth::LoginThrottle::shared();
    // The turn is taken before login runs, so a throttled attempt costs no password check and
    // gives no hint whether the password was right.
    if (auto turn = throttle.take_turn(req.peer, creds->username, std::chrono::milliseconds(0)); !turn.admitted) {
        // Rounded up, because Retry-After counts whole seconds: a wait of 1200 ms is sent as 2,
        // where rounding down would invite the client back too early.
        auto secs = std::chrono::ceil<std::chrono::seconds>(turn.wait).count();
        return error(429, server::auth::kLoginThrottled).header("Retry-After", std::to_string(secs));
    }
    auto token = login(*ctx.engine, creds->username, creds->password, *ctx.jwt_secret, ctx.database);
    if (!token) {
        // Must use the same peer and username as take_turn, as must the success below, so that the
        // outcome is counted for the attempt that was admitted.
        throttle.failed(req.peer, creds->username);
        return error(401, token.error());
    }
    throttle.succeeded(req.peer, creds->username);
    base::Document reply = base::Document::object();
    reply.set("token", base::Document::string(std::move(*token)));
    return rest::with_cors(rest::json_response(200, "OK", reply));
}

http::Response handle_verify(const http::Request& req, const rest::RestState& ctx) {
    if (!ctx.jwt_secret) return error(400, "auth not enabled");
    const std::string* auth = req.header("authorization");
    // The scheme is accepted as "Bearer " or "bearer " only. Both are 7 characters long, which is
    // the offset where the token begins in the substr below.
    if (!auth || auth->size() < 7 || !(auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
        return error(401, "missing Bearer token");
    auto claims = jwt::verify_hs256(std::string_view(*auth).substr(7), *ctx.jwt_secret);
    if (!claims) return error(401, claims.error());
    // A token that names a database is accepted only by that database, even though its signature
    // has already been verified.
    if (claims->db && *claims->db != ctx.database) return error(401, "token is not valid for this database");
    base::Document reply = base::Document::object();
    reply.set("valid", base::Document(true));
    reply.set("username", base::Document::string(claims->sub));
    reply.set("role", base::Document::string(claims->role));
    reply.set("exp", base::Document::unsigned_integer(claims->exp));
    return rest::with_cors(rest::json_response(200, "OK", reply));
}

}  // namespace tavri::server::rest_auth
