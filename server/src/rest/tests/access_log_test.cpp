// The access-log record: fixed pairs first, optional pairs only when present, the client address
// by header precedence, and the token's user only on successful answers.
#include "server/src/rest/access_log.h"

#include <gtest/gtest.h>

#include "server/src/auth/jwt.h"

namespace tavri::server::rest {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Returns the first value under the key. The marker for a missing pair differs from the empty
// string, which is a real value, such as "db" when no database was named.
std::string value_of(const AccessRecord& r, std::string_view key) {
    for (const auto& [k, v] : r.pairs)
        if (k == key) return v;
    return "<absent>";
}

TEST(AccessLog, RecordShape) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/ping";
    RestState state;
    auto r = access_record(req, 200, std::chrono::milliseconds(7), state);
    EXPECT_EQ(r.pairs, (Pairs{{"app", "tavri-server"}, {"method", "GET"}, {"path", "/api/ping"}, {"status", "200"},
                              {"ms", "7"}, {"db", ""}}));
    EXPECT_EQ(r.level, 6);
    EXPECT_EQ(r.short_message, "GET /api/ping");
    // The level follows the status class: 6 for 200, 4 for 404 and 3 for 503, the syslog numbers
    // for informational, warning and error.
    EXPECT_EQ(access_record(req, 404, {}, state).level, 4);
    EXPECT_EQ(access_record(req, 503, {}, state).level, 3);
}

TEST(AccessLog, DatabaseAddressAndUser) {
    RestState state;
    http::Request req;
    req.method = "GET";
    req.path = "/shop/api/collections";
    EXPECT_EQ(value_of(access_record(req, 200, {}, state), "db"), "shop");
    // The `db` parameter wins over the path prefix "shop", the first of two counts, and its text
    // is logged still encoded.
    req.query = "x=1&db=a%20b&db=other";
    EXPECT_EQ(value_of(access_record(req, 200, {}, state), "db"), "a%20b");
    req.headers["x-forwarded-for"] = " 203.0.113.7 , 10.0.0.1";
    EXPECT_EQ(value_of(access_record(req, 200, {}, state), "ip"), "203.0.113.7");
    req.headers["cf-connecting-ip"] = "198.51.100.2";
    EXPECT_EQ(value_of(access_record(req, 200, {}, state), "ip"), "198.51.100.2");
    req.headers.erase("cf-connecting-ip");
    // The first entry of the list is empty here, so the address comes from x-real-ip and not from
    // the second entry.
    req.headers["x-forwarded-for"] = ", 10.0.0.1";
    req.headers["x-real-ip"] = "192.0.2.9";
    EXPECT_EQ(value_of(access_record(req, 200, {}, state), "ip"), "192.0.2.9");
    req.headers["authorization"] = "Bearer " + jwt::issue_hs256(jwt::Claims{"ann", "read", 0, 1, std::nullopt}, "k");
    auto ok = access_record(req, 200, {}, state);
    EXPECT_EQ(value_of(ok, "user"), "ann");
    EXPECT_EQ(value_of(ok, "role"), "read");
    // The same request and token as above; the status alone has changed.
    EXPECT_EQ(value_of(access_record(req, 404, {}, state), "user"), "<absent>");
}

}  // namespace
}  // namespace tavri::server::rest
