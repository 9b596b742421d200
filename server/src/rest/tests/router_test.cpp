// The router in process, over an in-memory engine: the role gate table, refusals without a
// database manager, the reply helpers' exact bytes, and the body caps per route.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/json.h"
#include "server/src/auth/jwt.h"
#include "server/src/rest/reply.h"
#include "server/src/rest/router.h"
#include "server/src/rest/routes.h"
#include "doc/engine/engine.h"

namespace tavri::server::rest {
namespace {

// Divides the target at the first '?', so "/api/x?db=o" gives the path "/api/x" and the query
// "db=o". Without one the query is left unset, and find returning npos makes the first substr take
// the whole target.
http::Request request(std::string method, std::string target, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    return r;
}

// Signs with the same secret that the fixture puts in its state; if the two differ, no token
// passes. The token runs for 600 seconds from now, and its database can be changed to test the
// check on it.
std::string bearer_for(std::string role, std::optional<std::string> db = "tavri") {
    auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return "Bearer " + jwt::issue_hs256(jwt::Claims{"u", std::move(role), now, now + 600, std::move(db)}, "secret");
}

// googletest builds a new fixture for each test, so each one starts with an empty engine. Only the
// engine and the secret are set in the state.
struct RouterTest : ::testing::Test {
    RestState state;
    RouterTest() {
        state.engine = *Engine::open_in_memory();
        state.jwt_secret = "secret";
    }
    // Takes the request by value, so adding the header does not change the caller's copy.
    http::Response call(http::Request r, const std::string& role) {
        r.headers["authorization"] = bearer_for(role);
        return route(r, state);
    }
};

TEST_F(RouterTest, RoleGate) {
    // The gate goes by route, not by method alone: POST to aggregate and text_search is open to
    // readers, while GET on a rule is closed even to readwrite.
    struct Case {
        const char* method;
        const char* target;
        const char* role;
        bool refused;
    } cases[] = {
        {"DELETE", "/api/collections/x", "readwrite", true},
        {"POST", "/api/backup", "readwrite", true},
        {"GET", "/api/rules/x", "readwrite", true},
        {"GET", "/api/rules/documents", "readwrite", false},  // the documents of collection "rules"
        {"POST", "/api/alerts/a/test", "readwrite", true},
        {"POST", "/api/collections", "readwrite", false},
        {"POST", "/api/collections", "read", true},
        {"POST", "/api/collections", "superuser", true},  // an unknown role acts as read
        {"GET", "/api/c/documents", "read", false},
        {"POST", "/api/c/aggregate", "read", false},
        {"POST", "/api/c/text_search", "authenticated", false},
        {"PATCH", "/api/c/documents", "read", true},
        {"DELETE", "/api/collections/x", "admin", false},
    };
    for (const auto& c : cases) {
        auto r = call(request(c.method, c.target, "{}"), c.role);
        // Counts as refused only when both status and text are the gate's own. Any other answer,
        // such as a handler's error for a collection that does not exist, means the gate let the
        // request through.
        bool refused = r.status == 403 && r.body == R"({"error":"insufficient privileges for this operation"})";
        EXPECT_EQ(refused, c.refused) << c.method << " " << c.target << " as " << c.role << ": " << r.body;
    }
}

TEST_F(RouterTest, RefusalsBeforeHandlers) {
    struct Case {
        // None of these carries a token, yet the last two get 400 and not 401: tenant paths and
        // database targeting are turned down before the token is looked at.
        http::Request req;
        uint16_t status;
        const char* body;
    } cases[] = {
        {request("GET", "/api/collections"), 401, R"({"error":"missing Authorization: Bearer <token>"})"},
        {request("GET", "/acme/api/x"), 400, R"({"error":"path-based tenant routing is not available"})"},
        {request("GET", "/api/x/documents?db=other"), 400, R"({"error":"database targeting is not available"})"},
    };
    for (auto& c : cases) {
        auto r = route(c.req, state);
        EXPECT_EQ(r.status, c.status) << c.req.path;
        EXPECT_EQ(r.body, c.body) << c.req.path;
    }
    auto other_db = request("GET", "/api/collections");
    // The signature, the lifetime and the admin role are all good here; the database named in the
    // token is enough to refuse it.
    other_db.headers["authorization"] = bearer_for("admin", "elsewhere");
    EXPECT_EQ(route(other_db, state).body, R"({"error":"token is not valid for this database"})");
    // A preflight is answered without a token and for a path that no route knows, since browsers
    // send it without credentials.
    auto pre = route(request("OPTIONS", "/whatever"), state);
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.headers.size(), 4u);
    // A known path with a method it does not serve is a 404, not a 405.
    EXPECT_EQ(call(request("PUT", "/api/collections"), "admin").status, 404);
}

TEST(ReplyHelpers, QueryParamsJsonAndCors) {
    // Here the last value of a repeated key wins and a piece without '=' is dropped, so only a and
    // b remain. As in the /rest/v1 parser, only the first '=' divides.
    auto p = query_params("a=1&b=x=y&c&&a=3");
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(p["a"], "3");
    EXPECT_EQ(p["b"], "x=y");
    // Values keep their escapes, and the number reader below sees them raw: "%35" is an encoded 5
    // but gives no number. query_json is the one that decodes before it parses.
    EXPECT_EQ(query_params("db=my%20db")["db"], "my%20db");
    EXPECT_EQ(query_u64("limit=%35", "limit"), std::nullopt);
    EXPECT_EQ(query_u64("limit=+5", "limit"), 5u);
    EXPECT_EQ(query_json("q=%7B%22a%22%3A1%7D", "q")->to_json(), R"({"a":1})");
    auto r = json_response(200, "OK", *base::parse_json(R"({"b":1,"a":1.50})"));
    // Member order and the spelling of numbers survive the round trip: b stays before a, and 1.50
    // keeps its zero.
    EXPECT_EQ(r.body, R"({"b":1,"a":1.50})");
    // The four CORS headers are added behind those already present, so Retry-After stays first and
    // the total is five.
    auto with = with_cors(std::move(r).header("Retry-After", "5"));
    EXPECT_EQ(with.headers.front().first, "Retry-After");
    EXPECT_EQ(with.headers.size(), 5u);
    EXPECT_EQ(reason_for(429), "Too Many Requests");
    EXPECT_EQ(reason_for(418), "Internal Server Error");
}

// The table's first matching row, by a plain reading of each pattern: what the indexed lookup
// must answer for every request.
const RestRoute* first_matching_row(std::string_view method, const std::vector<std::string_view>& s) {
    // Returns the address of a row, which the tests compare with what match_route returns, so the
    // table must stay in place between calls. Table order decides between overlapping patterns.
    for (const RestRoute& r : rest_routes()) {
        if (r.method != method) continue;
        std::vector<std::string_view> want;
        // Cuts the pattern at each slash. For the last segment substr gets npos as its length and
        // takes the rest.
        for (size_t start = 0;;) {
            size_t slash = r.pattern.find('/', start);
            want.push_back(r.pattern.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        bool tail = want.back() == "**";
        if (tail) want.pop_back();
        // Checking the length first also keeps s[i] within bounds in the loop below.
        if (tail ? s.size() <= want.size() : s.size() != want.size()) continue;
        bool ok = true;
        for (size_t i = 0; i < want.size() && ok; ++i) ok = want[i] == "*" || want[i] == s[i];
        if (ok) return &r;
    }
    return nullptr;
}

TEST(RouteTable, EveryRequestFindsTheFirstMatchingRow) {
    // For each row, requests its pattern admits (its wildcards filled in with the literal
    // segments of other rows too, so that overlapping rows compete), and some it does not.
    std::set<std::string_view> words = {"x"};
    // The segments are views into the patterns, so the table must outlive the set. "*" and "**"
    // are collected too, and so also occur as plain text in requests.
    for (const RestRoute& r : rest_routes())
        for (size_t start = 0;;) {
            size_t slash = r.pattern.find('/', start);
            words.insert(r.pattern.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    for (const RestRoute& r : rest_routes()) {
        for (std::string_view fill : words) {
            std::vector<std::string_view> s;
            for (size_t start = 0;;) {
                size_t slash = r.pattern.find('/', start);
                std::string_view seg = r.pattern.substr(start, slash == std::string_view::npos ? slash : slash - start);
                if (seg == "**") {
                    s.push_back(fill);
                    s.push_back("tail");
                } else {
                    s.push_back(seg == "*" ? fill : seg);
                }
                if (slash == std::string_view::npos) break;
                start = slash + 1;
            }
            for (std::string_view method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
                // Compares addresses, so picking a later row that also matches fails the test. Two
                // null results agree that no row matches.
                EXPECT_EQ(match_route(method, s), first_matching_row(method, s)) << method << " " << r.pattern;
                auto shorter = s;
                // The cut above always yields at least one segment, so there is something to
                // remove. For a "**" row the shorter and the longer request still match the
                // pattern.
                shorter.pop_back();
                EXPECT_EQ(match_route(method, shorter), first_matching_row(method, shorter)) << method << " " << r.pattern;
                auto longer = s;
                longer.push_back("more");
                EXPECT_EQ(match_route(method, longer), first_matching_row(method, longer)) << method << " " << r.pattern;
            }
        }
        // A request without segments must not trip the lookup.
        EXPECT_EQ(match_route(r.method, {}), first_matching_row(r.method, {}));
    }
}

TEST(RouterLimits, BodyCapsAndDatabaseNames) {
    // Storage uploads get the full cap, and a tenant prefix in front of the path does not lower
    // it.
    EXPECT_EQ(body_cap("POST", "/api/storage/b/k"), http::kMaxBodyBytes);
    EXPECT_EQ(body_cap("POST", "/acme/api/storage/b/k"), http::kMaxBodyBytes);
    EXPECT_LT(body_cap("POST", "/api/c/documents"), uint64_t{1} << 30);
    for (auto ok : {"shop", "p_1", "a-b", "postgres", ""}) EXPECT_TRUE(valid_database_name(ok)) << ok;
    // One long_name is kept alive here because the list below holds only views. At 65 characters a
    // name is too long.
    const std::string long_name(65, 'a');
    // An underscore may stand inside a name, as in "p_1", but not in front, and "sql" is refused
    // as a whole word. The empty name is accepted above.
    for (std::string_view bad : {std::string_view("_x"), std::string_view(".x"), std::string_view("sql"),
                                 std::string_view("a/b"), std::string_view(".."), std::string_view("a b"),
                                 std::string_view(long_name)})
        EXPECT_FALSE(valid_database_name(bad)) << bad;
}

}  // namespace
}  // namespace tavri::server::rest
