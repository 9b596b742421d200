// The document side of /rest/v1 through the router over an in-memory engine: reads with order,
// paging and the cap, embeds both ways and five deep, writes with representations, security
// rules on every route and embed, and the routing of paths, profiles and roles.
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "server/src/auth/jwt.h"
#include "server/src/rest/postgrest_documents.h"
#include "server/src/rest/router.h"
#include "server/src/access/rule_store.h"
#include "doc/engine/engine.h"

namespace tavri::server::rest {
namespace {

// What the tests compare of a response. `range` is the Content-Range value, empty when the header
// is missing.
struct Reply {
    uint16_t status;
    std::string body;
    std::string range;
};

// GoogleTest builds a new fixture for each test, so each starts with an empty engine and its first
// document in a collection gets _id 1, which many expectations below rely on. No token secret is
// set at first, so requests without a token work until a test sets one.
struct PostgrestDocs : ::testing::Test {
    RestState state;
    PostgrestDocs() { state.engine = *Engine::open_in_memory(); }

    Reply call(std::string method, std::string target, std::string body = "",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r;
        r.method = std::move(method);
        // Splits the target at the first '?'. Without one, q is npos and substr takes the whole
        // target as the path. No URL decoding happens here, so the router sees the query as the
        // test wrote it.
        size_t q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = target.substr(q + 1);
        r.body = std::move(body);
        for (auto& [k, v] : headers) r.headers[k] = v;
        auto resp = route(r, state);
        std::string range;
        for (const auto& [k, v] : resp.headers)
            if (k == "Content-Range") range = v;
        // Every reply of this API ends with the CORS headers.
        EXPECT_GE(resp.headers.size(), 3u);
        // EXPECT_GE above lets the test go on after a failure, so this guard keeps back() from
        // being called on an empty list.
        if (resp.headers.size() >= 3) {
            EXPECT_EQ(resp.headers.back().first, "Access-Control-Max-Age");
        }
        return {resp.status, resp.body, range};
    }
    std::string get(std::string target) { return call("GET", std::move(target)).body; }
    void insert(std::string collection, std::string docs) {
        // A failed ASSERT returns from this helper but not from the test that called it, so later
        // expectations may fail as a result of it.
        ASSERT_EQ(call("POST", "/rest/v1/" + collection, std::move(docs)).status, 201);
    }
    // Writes the rules through the rule store and not the router, so no administrator token is
    // needed.
    void set_rules(std::string collection, std::string body) { ASSERT_TRUE(rules::handle_set_rules(*state.engine, collection, body)); }
    std::string bearer(std::string role) {
        // The token is valid for 600 seconds from now and names user u1, whom the rules below
        // compare with. It is signed with "secret", so a test must set jwt_secret to that same
        // text.
        auto now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        return "Bearer " + jwt::issue_hs256(jwt::Claims{"u1", std::move(role), now, now + 600, "tavri"}, "secret");
    }
};

TEST_F(PostgrestDocs, ReadsFilterOrderPage) {
    // The documents get _id 1 to 7 in array order, so the lookups by _id=eq.2 below mean "b".
    insert("p", R"([{"n":"a","age":30},{"n":"b","age":20},{"n":"c","age":40},{"n":"d","age":10},{"n":"e","age":50},)"
                R"({"n":"f","age":60},{"n":"g","age":70}])");
    EXPECT_EQ(get("/rest/v1/p?age=gt.25&order=age.desc&select=n"), R"([{"n":"g"},{"n":"f"},{"n":"e"},{"n":"c"},{"n":"a"}])");
    // Sorted by age the rows are 10 to 70; skipping five leaves 60 and 70. The range gives the
    // first and last position, both included, and * for a total that was not asked for.
    auto page = call("GET", "/rest/v1/p?order=age&offset=5&limit=2&select=age");
    EXPECT_EQ(page.body, R"([{"age":60},{"age":70}])");
    EXPECT_EQ(page.range, "5-6/*");
    // A limit of 0 is valid and gives an empty page, whose range has no positions to name.
    auto none = call("GET", "/rest/v1/p?limit=0");
    EXPECT_EQ(none.body, "[]");
    EXPECT_EQ(none.range, "*/*");
    // A collection that was never written gives 404 and not an empty list. The message puts the
    // database name in front.
    auto fresh = call("GET", "/rest/v1/never_written");
    EXPECT_EQ(fresh.status, 404);
    EXPECT_EQ(fresh.body, R"({"code":"PGRST205","details":null,"hint":null,)"
                          R"("message":"Could not find the table 'tavri.never_written' in the schema cache"})");
    EXPECT_EQ(get("/rest/v1/p?or=(age.lt.15,n.eq.g)&select=n"), R"([{"n":"d"},{"n":"g"}])");
    // The list lets a and c through, and the negated test then drops a, whose age is 30.
    EXPECT_EQ(get("/rest/v1/p?n=in.(a,c)&age=not.eq.30&select=n"), R"([{"n":"c"}])");
    EXPECT_EQ(get("/rest/v1/p?n=ilike.A&select=n"), R"([{"n":"a"}])");
    // Contained by: every element in the list, the empty array too; a scalar is no array.
    insert("arr", R"([{"k":1,"t":["a","b"]},{"k":2,"t":["a","z"]},{"k":3,"t":[]},{"k":4,"t":"a"},{"k":5}])");
    // Document 2 fails because z is not in the list, 4 because its value is a plain string, and 5
    // because it has no such field.
    EXPECT_EQ(get("/rest/v1/arr?t=cd.{a,b,c}&select=k"), R"([{"k":1},{"k":3}])");
    EXPECT_EQ(get("/rest/v1/arr?t=cs.{a}&select=k"), R"([{"k":1},{"k":2}])");
    // By key: the same answers as the scan, offset and rules included.
    EXPECT_EQ(get("/rest/v1/p?_id=eq.2&select=n"), R"([{"n":"b"}])");
    // The key finds one document and the offset skips it. The other filters still apply to a key
    // lookup too: in the last of these, document 2 is b and not a.
    EXPECT_EQ(get("/rest/v1/p?_id=eq.2&offset=1"), "[]");
    EXPECT_EQ(get("/rest/v1/p?_id=eq.99"), "[]");
    EXPECT_EQ(get("/rest/v1/p?_id=eq.2&n=eq.a"), "[]");

    auto bad = call("GET", "/rest/v1/p?limit=-1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"message":"invalid 'limit'"})");
    // A lone "(" is no valid regular expression. The client gets a general text without the
    // engine's message, and PATCH and DELETE end with the same status as the read.
    auto regex = call("GET", "/rest/v1/p?n=match.(");
    EXPECT_EQ(regex.status, 500);
    EXPECT_EQ(regex.body, R"({"message":"database error"})");
    EXPECT_EQ(call("PATCH", "/rest/v1/p?n=match.(", "{}").status, 500);
    EXPECT_EQ(call("DELETE", "/rest/v1/p?n=match.(").status, 500);
}

TEST_F(PostgrestDocs, RoutingPathsAndProfiles) {
    insert("items", R"({"n":1})");
    // A trailing slash, doubled slashes and a leading /v1 lead to the same collection; the range
    // shows that its one row was read.
    for (const char* path : {"/rest/v1/items/", "//rest//v1//items", "/v1/rest/v1/items"})
        EXPECT_EQ(call("GET", path).range, "0-0/*") << path;
    // No collection, one segment too many, another API version and an unsupported method all count
    // as unknown routes, so PUT gives 404 here and not 405.
    for (auto [method, path] : {std::pair{"GET", "/rest/v1"}, std::pair{"GET", "/rest/v1/items/x"}, std::pair{"GET", "/rest/v2/items"},
                                std::pair{"PUT", "/rest/v1/items"}}) {
        auto r = call(method, path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, R"({"error":"not found"})") << path;
    }
    // The profile must be exactly "tsdb"; accept-profile decides when both are present.
    auto tsdb = call("PATCH", "/rest/v1/items", "{}", {{"content-profile", "tsdb"}});
    EXPECT_EQ(tsdb.status, 405);
    EXPECT_EQ(tsdb.body, R"({"message":"the time-series engine is append-only; expire data with retention, not per-point PATCH/DELETE"})");
    EXPECT_EQ(call("DELETE", "/rest/v1/items", "", {{"accept-profile", "tsdb"}}).status, 405);
    // The upper-case accept-profile is not an exact match, and because it is present the
    // content-profile is not consulted, so the document engine answers.
    EXPECT_EQ(call("GET", "/rest/v1/items", "", {{"accept-profile", "TSDB"}, {"content-profile", "tsdb"}}).range, "0-0/*");
}

TEST_F(PostgrestDocs, EmbedsBothWaysAndByHint) {
    insert("authors", R"([{"name":"ann"},{"name":"bob"}])");
    // Five cases of the join field: two that match, one missing, one null, and the string "1",
    // which must not match the number 1.
    insert("posts", R"([{"t":"p1","author_id":1},{"t":"p2","author_id":2},{"t":"p3"},{"t":"p4","author_id":null},)"
                    R"({"t":"p5","author_id":"1"}])");
    insert("comments", R"([{"post_id":1,"c":"x"},{"post_id":1,"c":"y"},{"post_id":2,"c":"z"}])");
    // A post refers to one author, so the embed is an object, or null when nothing matches. The
    // many side below gives an array, which is empty in that case.
    EXPECT_EQ(get("/rest/v1/posts?select=t,authors(name)"),
              R"([{"t":"p1","authors":{"name":"ann"}},{"t":"p2","authors":{"name":"bob"}},{"t":"p3","authors":null},)"
              R"({"t":"p4","authors":null},{"t":"p5","authors":null}])");
    // The alias cs replaces the collection name as the key. Comments point back by post_id, so p1
    // gets two and p3, whose _id is 3, gets none.
    EXPECT_EQ(get("/rest/v1/posts?t=in.(p1,p3)&select=t,cs:comments(c)"),
              R"([{"t":"p1","cs":[{"c":"x"},{"c":"y"}]},{"t":"p3","cs":[]}])");
    // No author holds post_id, so posts embed as the many side through author_id.
    EXPECT_EQ(get("/rest/v1/authors?select=name,posts(t)&name=eq.ann"), R"([{"name":"ann","posts":[{"t":"p1"}]}])");
    insert("tasks", R"([{"title":"t1","owner":2}])");
    insert("users", R"([{"u":"x"},{"u":"y"}])");
    // The hint names the join field, because owner is not what the name users would lead to. The
    // next line follows the same field the other way, from a user to the tasks.
    EXPECT_EQ(get("/rest/v1/tasks?select=title,users!owner(u)"), R"([{"title":"t1","users":{"u":"y"}}])");
    EXPECT_EQ(get("/rest/v1/users?select=u,mine:tasks!owner(title)"), R"([{"u":"x","mine":[]},{"u":"y","mine":[{"title":"t1"}]}])");
    // Whole documents under *, an embed that relates nothing, and a refused inner list.
    EXPECT_EQ(get("/rest/v1/tasks?select=*,nothing(*)"), R"([{"_id":1,"_version":1,"owner":2,"title":"t1","nothing":[]}])");
    auto bad = call("GET", "/rest/v1/posts?select=t,authors(name");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"message":"embed 'authors(name' must end with ')'"})");
    // The single closing parenthesis goes to the outer embed, which leaves "name,x(y" inside it,
    // so the error names the inner embed.
    EXPECT_EQ(get("/rest/v1/posts?select=t,authors(name,x(y)"), R"({"message":"embed 'x(y' must end with ')'"})");
}

// Each collection holds one document, whose _id is 1, so each reference of 1 finds the next level.
TEST_F(PostgrestDocs, EmbedsNestFiveDeep) {
    // l0 -> l1 -> ... each level's document refers to the next by l<k>_id.
    for (int k = 0; k <= 6; ++k) insert("l" + std::to_string(k), k < 6 ? R"({"l)" + std::to_string(k + 1) + R"(_id":1})" : R"({"end":true})");
    std::string five = "l1(l2(l3(l4(l5(*)))))";
    auto ok = call("GET", "/rest/v1/l0?select=" + five);
    EXPECT_EQ(ok.status, 200) << ok.body;
    // An object under l5 shows that the innermost reference was followed; a null would also have
    // come with status 200.
    EXPECT_NE(ok.body.find(R"("l5":{)"), std::string::npos) << ok.body;
    auto deep = call("GET", "/rest/v1/l0?select=l1(l2(l3(l4(l5(l6(*))))))");
    // One level more refuses the whole request instead of cutting the answer off at the fifth.
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body, R"({"message":"resource embeds nested too deeply"})");
}

TEST_F(PostgrestDocs, WritesAndRepresentations) {
    auto ins = call("POST", "/rest/v1/w?select=n", R"([{"n":"a","s":1},{"n":"b","s":2}])", {{"prefer", "return=representation"}});
    EXPECT_EQ(ins.status, 201);
    EXPECT_EQ(ins.body, R"([{"n":"a"},{"n":"b"}])");
    // The embed relates nothing and the representation is empty, yet the document is stored: c is
    // in the list read back below.
    EXPECT_EQ(call("POST", "/rest/v1/w?select=x(y)", R"({"n":"c"})", {{"prefer", "return=representation"}}).body, "[]");
    // Without a representation the bad limit does not stop the insert, and d is stored.
    EXPECT_EQ(call("POST", "/rest/v1/w?limit=bad", R"({"n":"d"})").body, "[]");
    // The refused bodies. "5" has the wrong shape and gives 400, while "[5]" passes as an array
    // and fails at its element with 500.
    struct Bad {
        const char* method;
        const char* body;
        uint16_t status;
        const char* message;
    } bad[] = {
        {"POST", "[]", 400, "empty insert"},
        {"POST", "5", 400, "body must be an object or array of objects"},
        {"POST", "{", 400, "invalid JSON body"},
        {"POST", "[5]", 500, "database error"},
        {"PATCH", "[]", 400, "PATCH body must be a JSON object"},
        {"PATCH", "", 400, "invalid JSON body"},
    };
    for (const auto& b : bad) {
        auto r = call(b.method, "/rest/v1/w", b.body);
        EXPECT_EQ(r.status, b.status) << b.method << " " << b.body;
        EXPECT_EQ(r.body, std::string(R"({"message":")") + b.message + R"("})") << b.method << " " << b.body;
    }
    // Just the four accepted documents are there, so no refused body left anything behind.
    EXPECT_EQ(get("/rest/v1/w?select=n"), R"([{"n":"a"},{"n":"b"},{"n":"c"},{"n":"d"}])");

    // A PATCH that changes the filtered field returns only what still matches.
    auto up = call("PATCH", "/rest/v1/w?s=lt.3&select=n,s", R"({"s":5})", {{"prefer", "return=representation"}});
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.body, "[]");
    // Update operators work in a PATCH body: s of document a goes from 5 to 6. Without the prefer
    // header the answer is an empty list with no count.
    EXPECT_EQ(call("PATCH", "/rest/v1/w?n=eq.a", R"({"$inc":{"s":1}})").body, "[]");
    // c and d have no s. Had s=lt.3 matched a missing field, the PATCH would have given them 5 and
    // they would be listed here.
    EXPECT_EQ(get("/rest/v1/w?select=n,s&s=gt.0"), R"([{"n":"a","s":6},{"n":"b","s":5}])");

    auto del = call("DELETE", "/rest/v1/w?n=eq.a&select=s", "", {{"prefer", "return=representation"}});
    EXPECT_EQ(del.status, 200);
    // The representation of a DELETE shows the document as it was before it went. With one the
    // status is 200, without one 204 and no body.
    EXPECT_EQ(del.body, R"([{"s":6}])");
    auto quiet = call("DELETE", "/rest/v1/w?n=eq.b");
    EXPECT_EQ(quiet.status, 204);
    EXPECT_EQ(quiet.body, "");
    EXPECT_EQ(call("DELETE", "/rest/v1/w").status, 204);  // no filter: every document
    EXPECT_EQ(get("/rest/v1/w"), "[]");
}

TEST_F(PostgrestDocs, UniqueViolationIsConflict) {
    // The index must exist before the inserts, as it is what refuses the second one. 23505 is
    // PostgreSQL's code for a unique violation, which clients of this API style look for.
    ASSERT_TRUE(state.engine->create_unique_index("u", "email"));
    insert("u", R"({"email":"a@x"})");
    auto dup = call("POST", "/rest/v1/u", R"({"email":"a@x"})");
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.body,
              R"({"code":"23505","details":null,"hint":null,"message":"duplicate value for unique field 'email'"})");
}

TEST_F(PostgrestDocs, RulesOnEveryRoute) {
    // u1 owns notes 1, 3 and 5, u2 owns 2 and 4, and _id equals n. The data goes in before
    // jwt_secret is set, because insert sends no token.
    insert("notes", R"([{"o":"u1","n":1},{"o":"u2","n":2},{"o":"u1","n":3},{"o":"u2","n":4},{"o":"u1","n":5}])");
    insert("secret", R"({"x":1})");
    insert("refs", R"({"note_id":1,"secret_id":1})");
    // The update rule tests the owner both before and after the change, which is what stops a user
    // from giving a note away.
    set_rules("notes", R"({"read":"doc.o == auth.username","create":"newDoc.o == auth.username",)"
                       R"("update":"doc.o == auth.username && newDoc.o == auth.username","delete":"doc.o == auth.username"})");
    set_rules("secret", R"({"read":"false"})");
    state.jwt_secret = "secret";
    // The caller has the role "read", yet some writes below succeed: on this collection the rules
    // decide, and they allow u1 to change notes of its own.
    auto as = [&](std::string method, std::string target, std::string body = "", bool represent = false) {
        std::vector<std::pair<std::string, std::string>> h = {{"authorization", bearer("read")}};
        if (represent) h.emplace_back("prefer", "return=representation");
        return call(std::move(method), std::move(target), std::move(body), std::move(h));
    };
    // offset and limit count the documents the rule lets through.
    auto page = as("GET", "/rest/v1/notes?offset=1&limit=1&select=n");
    EXPECT_EQ(page.body, R"([{"n":3}])");
    EXPECT_EQ(page.range, "1-1/*");
    EXPECT_EQ(as("GET", "/rest/v1/refs?select=notes(n)").body, R"([{"notes":{"n":1}}])");
    // An embed the caller may not read refuses the whole request; it does not turn into null, as
    // an unmatched reference does.
    EXPECT_EQ(as("GET", "/rest/v1/refs?select=secret(x)").body, R"({"message":"access denied"})");
    EXPECT_EQ(as("GET", "/rest/v1/secret").status, 403);
    EXPECT_EQ(as("GET", "/rest/v1/_security_rules").status, 403);

    // The first note would be allowed, but the second belongs to u2. The check for 6 and 7 at the
    // end shows that neither was stored.
    auto refused = as("POST", "/rest/v1/notes", R"([{"o":"u1","n":6},{"o":"u2","n":7}])");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"message":"access denied"})");
    EXPECT_EQ(as("POST", "/rest/v1/notes", R"({"o":"u1","n":8})", true).body.find("\"n\":8") != std::string::npos, true);
    // The rule sees the updated copy: handing a note to someone else is refused.
    EXPECT_EQ(as("PATCH", "/rest/v1/notes?n=eq.1", R"({"o":"u2"})").status, 403);
    EXPECT_EQ(as("PATCH", "/rest/v1/notes?n=eq.1", R"({"k":1})").status, 200);
    // Matching a note of u2 gives 403 and is not passed over in silence, so a filter that reaches
    // too far is noticed.
    EXPECT_EQ(as("DELETE", "/rest/v1/notes?n=eq.2").status, 403);
    EXPECT_EQ(as("DELETE", "/rest/v1/notes?n=eq.3").status, 204);
    // One refused document stops the whole PATCH before anything is written.
    EXPECT_EQ(as("PATCH", "/rest/v1/notes", R"({"$set":{"seen":true}})").status, 403);
    // An administrator reads past the row rules, so an empty answer means that nothing was written
    // and not that something was hidden.
    auto admin = [&](std::string target) { return call("GET", std::move(target), "", {{"authorization", bearer("admin")}}).body; };
    EXPECT_EQ(admin("/rest/v1/notes?select=n&seen=eq.true"), "[]");
    EXPECT_EQ(admin("/rest/v1/notes?select=n,k&k=eq.1"), R"([{"n":1,"k":1}])");
    // 3 was deleted by its owner, 6 and 7 were refused together, and 2 survived the refused
    // DELETE.
    EXPECT_EQ(admin("/rest/v1/notes?select=n&n=in.(2,3,6,7)"), R"([{"n":2}])");

    // System collections belong to administrators: neither a read nor a readwrite caller may
    // change an account's role there.
    ASSERT_TRUE(state.engine->insert_one("_accounts", *base::parse_json(R"({"user":"u1","role":"read"})")));
    for (const char* role : {"read", "readwrite"}) {
        auto r = call("PATCH", "/rest/v1/_accounts", R"({"role":"admin"})", {{"authorization", bearer(role)}});
        EXPECT_EQ(r.status, 403) << role;
        EXPECT_EQ(call("GET", "/rest/v1/_accounts", "", {{"authorization", bearer(role)}}).status, 403) << role;
    }
    EXPECT_EQ(admin("/rest/v1/_accounts?select=role"), R"([{"role":"read"}])");
}

// A large answer under a row rule is written while it is sent: offset, limit and the exact
// count still count only the documents the rule lets through.
TEST_F(PostgrestDocs, LargeAnswerUnderRuleCountsWhatPasses) {
    // The padding makes the answer large, about 1.5 MB for 1000 rows, because the test needs the
    // streamed form and stops at the ASSERT on resp.stream without it.
    const std::string pad(1500, 'p');
    // Four requests of 1000 documents each. Even n belong to u1 and odd ones to u2, so the rule
    // lets 2000 of the 4000 through.
    for (int start = 0; start < 4000; start += 1000) {
        std::string docs = "[";
        for (int i = start; i < start + 1000; ++i)
            docs += (i > start ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"o":")" +
                    (i % 2 ? "u2" : "u1") + R"(","pad":")" + pad + R"("})";
        insert("big", docs + "]");
    }
    set_rules("big", R"({"read":"doc.o == auth.username"})");
    state.jwt_secret = "secret";
    http::Request r;
    r.method = "GET";
    r.path = "/rest/v1/big";
    r.query = "offset=10&limit=1800&select=n,pad";  // the cap of 1000 rows applies
    r.headers["authorization"] = bearer("read");
    r.headers["prefer"] = "count=exact";
    auto resp = route(r, state);
    ASSERT_TRUE(resp.stream);
    // The response body holds the start of the answer and next appends to it until it returns
    // false. That alone does not tell a finished stream from a failed one, hence the check of
    // broken() after the loop.
    std::string body = resp.body;
    while (resp.stream->next(body)) {
    }
    EXPECT_FALSE(resp.stream->broken());
    EXPECT_EQ(resp.status, 206);
    auto range = std::find_if(resp.headers.begin(), resp.headers.end(), [](const auto& h) { return h.first == "Content-Range"; });
    ASSERT_NE(range, resp.headers.end());
    // 1000 rows from position 10 end at 1009, and the exact count covers just the 2000 visible
    // documents. Sending part of them makes the status 206.
    EXPECT_EQ(range->second, "10-1009/2000");
    auto rows = base::parse_json(body);
    ASSERT_TRUE(rows && rows->is_array());
    ASSERT_EQ(rows->as_array().size(), 1000u);
    // Visible documents have even n, so row i is n = 2 * (i + 10): the first is 20 and the last
    // 2018.
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(rows->as_array()[i].get("n")->as_i64(), static_cast<int64_t>(2 * (i + 10))) << i;
}

TEST_F(PostgrestDocs, RateLimitedWriteTellsTheWait) {
    set_rules("rl", R"({"rate":{"create":"1/min"}})");
    state.jwt_secret = "secret";
    std::vector<std::pair<std::string, std::string>> h = {{"authorization", bearer("readwrite")}};
    // Uses up the one create allowed per minute, so the next one is refused.
    EXPECT_EQ(call("POST", "/rest/v1/rl", R"({"a":1})", h).status, 201);
    http::Request r;
    r.method = "POST";
    r.path = "/rest/v1/rl";
    r.body = R"({"a":2})";
    r.headers["authorization"] = bearer("readwrite");
    // Calls the router directly because Reply keeps no header but Content-Range.
    auto resp = route(r, state);
    EXPECT_EQ(resp.status, 429);
    auto body = base::parse_json(resp.body);
    ASSERT_TRUE(body);
    const base::Document* retry = body->get("retry_after");
    ASSERT_TRUE(retry && retry->as_u64());
    // The header and the body must tell the same wait. The header comes first, ahead of the CORS
    // headers that close each reply.
    EXPECT_EQ(resp.headers.front(), (std::pair<std::string, std::string>{"Retry-After", std::to_string(*retry->as_u64())}));
}

TEST(PostgrestNames, SingularJoinField) {
    struct Case {
        const char* name;
        // One lower-case s is cut from the end, with no knowledge of words: "news" gives "new" and
        // "bus" gives "bu". A name that is just "s" stays, as cutting it would leave nothing, and
        // the capital S of "BUS" does not count.
        const char* singular;
    } cases[] = {{"orders", "order"}, {"order", "order"}, {"s", "s"}, {"bus", "bu"}, {"news", "new"}, {"Orders", "Order"},
                 {"BUS", "BUS"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(postgrest::singular_name(c.name), c.singular) << c.name;
}

}  // namespace
}  // namespace tavri::server::rest
