// Alert rules over an in-memory engine at chosen times: firing, cooldown, passed-over rules,
// history records and stamps, the standard-error line; webhook URLs refused before any
// connection and the exact request a local listener receives.
#include "doc/automation/alerting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "doc/automation/records.h"
#include "doc/automation/scheduler.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::alerting {
namespace {

// Dereferences the parse result unchecked, so pass valid JSON only.
base::Document json(std::string_view t) { return *base::parse_json(t); }

// GoogleTest builds a new fixture for each test, so every test starts with its own engine, free of
// rules and history from the others. Times are passed in as numbers and the clock is not read
// here.
struct AlertTest : ::testing::Test {
    std::shared_ptr<Engine> engine = *Engine::open_in_memory();
    const int64_t now = 1000000000;
    void add_events(int n, int64_t at) {
        for (int i = 0; i < n; ++i) {
            base::Document d = json(R"({"v":1})");
            d.set("_ts", base::Document::string(scheduler::format_epoch_utc(at)));
            // In a helper a failed ASSERT leaves only the helper; the test itself goes on.
            ASSERT_TRUE(engine->insert_one("metrics", std::move(d)));
        }
    }
    void rule(std::string_view name, std::string_view def) {
        ASSERT_TRUE(automation::create_alert(*engine, name, json(def))) << def;
    }
    std::vector<base::Document> history() { return *engine->find_json("_alert_history", base::Document::object(), {}); }
    base::Document stored(std::string_view name) { return *automation::get_alert(*engine, name); }
};

TEST_F(AlertTest, CountRuleFiresRecordsAndCoolsDown) {
    // Only these 12 events count. Had the 5 older ones been included, the expected result below
    // would be 17.
    add_events(12, now - 10);
    add_events(5, now - 400);  // outside the default window of 300 s
    // Four actions are listed, yet the record must name only `log` and `stderr`: the webhook has
    // no URL and `other` is not a known type, and neither stops the rule from firing.
    rule("cpu", R"({"collection":"metrics","cooldown_seconds":60,
        "condition":{"type":"count_threshold","threshold":10,"operator":"gt"},
        "actions":[{"type":"log"},{"type":"stderr"},{"type":"webhook"},{"type":"other"}]})");
    testing::internal::CaptureStderr();
    evaluate_all(*engine, now);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ALERT] cpu: metrics \xE2\x80\x94 12 gt 10\n");
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    // These two members are dropped so that the rest can be compared as one exact text.
    h[0].as_object().erase("_id");
    h[0].as_object().erase("_version");
    // The store keeps members in key order; the webhook payload keeps the record's order.
    EXPECT_EQ(base::to_json(h[0]),
              R"({"_ts":"2001-09-09T01:46:40Z","actions_executed":["log","stderr"],"alert_name":"cpu","collection":"metrics",)"
              R"("condition_result":12,"fired_at":"2001-09-09T01:46:40Z","fired_at_epoch":1000000000,"operator":"gt","threshold":10})");
    EXPECT_EQ(stored("cpu").get("fire_count")->number_text(), "1");
    EXPECT_EQ(stored("cpu").get("last_fired")->as_string(), "2001-09-09T01:46:40Z");
    // Within the cooldown nothing fires; at last + cooldown it fires again.
    evaluate_all(*engine, now + 59);
    EXPECT_EQ(history().size(), 1u);
    // Captured only to keep the alert line out of the test output. At now + 60 the 12 events are
    // 70 seconds old, still inside the window, so the condition holds again.
    testing::internal::CaptureStderr();
    evaluate_all(*engine, now + 60);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(history().size(), 2u);
    EXPECT_EQ(stored("cpu").get("fire_count")->number_text(), "2");
}

TEST_F(AlertTest, MalformedOrDisabledRulesArePassedOver) {
    // Three events would meet a threshold of 1, so the rules that use it must be held back by
    // something else.
    add_events(3, now);
    // In order: a fractional threshold, a query that is an array, an unknown condition type,
    // `enabled` given as a string, and a pipeline that matches nothing because the events have v =
    // 1. rule() asserts creation, so all of these are accepted when stored and passed over only at
    // evaluation.
    const char* rules[] = {
        R"({"collection":"metrics","condition":{"type":"count_threshold","threshold":10.5},"actions":[]})",
        R"({"collection":"metrics","condition":{"type":"count_threshold","threshold":1,"query":[1]},"actions":[]})",
        R"({"collection":"metrics","condition":{"type":"nope","threshold":1},"actions":[]})",
        R"({"collection":"metrics","enabled":"true","condition":{"type":"count_threshold","threshold":1},"actions":[]})",
        R"({"collection":"metrics","condition":{"type":"aggregation_threshold","threshold":1,"pipeline":[{"$match":{"v":2}}]},"actions":[]})",
        // A cooldown past the signed range saturates instead of wrapping into "due".
        R"({"collection":"metrics","cooldown_seconds":9223372036854775807,"last_fired_epoch":10,
            "condition":{"type":"count_threshold","threshold":1},"actions":[]})",
    };
    int i = 0;
    for (const char* r : rules) rule("r" + std::to_string(i++), r);
    evaluate_all(*engine, now);
    EXPECT_TRUE(history().empty());
    // The history alone would not prove it, since a rule can fire without leaving a record; the
    // counters show that none fired.
    for (int j = 0; j < i; ++j) EXPECT_FALSE(stored("r" + std::to_string(j)).get("fire_count")->as_i64().value_or(0)) << j;
}

TEST_F(AlertTest, AggregationRulesAndRulesWithoutActions) {
    add_events(4, now);
    // The pipeline counts 4 documents against a threshold of 4, so the rule fires only if `above`
    // includes equality.
    rule("agg", R"({"collection":"metrics","cooldown_seconds":0,
        "condition":{"type":"aggregation_threshold","threshold":4,"operator":"above","pipeline":[{"$count":"count"}]},
        "actions":[]})");
    rule("quiet", R"({"collection":"metrics","condition":{"type":"count_threshold","threshold":1},"actions":null})");
    evaluate_all(*engine, now);
    auto h = history();
    // Both rules fire, but the single record belongs to `agg`. With `actions` null, `quiet` raises
    // its fire_count and writes no history, whereas the empty array of `agg` still gives a record.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].get("operator")->as_string(), "above");  // compared as gte, shown as written
    EXPECT_EQ(h[0].get("actions_executed")->size(), 0u);
    EXPECT_EQ(stored("quiet").get("fire_count")->number_text(), "1");
    evaluate_all(*engine, now + 1);  // cooldown 0 fires on every pass
    EXPECT_EQ(history().size(), 2u);
}

TEST(Webhook, RefusedUrlsFailBeforeConnecting) {
    base::Document payload = base::Document::object();
    // The expected text shows which check refuses the URL: the scheme must be lower-case `http`,
    // 70000 is above the highest port 65535, and the short form `127.1` does not count as numeric.
    // The refused addresses are unspecified, broadcast, multicast and link-local ones, also when
    // an IPv4 address is written in IPv6-mapped form.
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"https://127.0.0.1/", "only http:// URLs supported"},
        {"HTTP://127.0.0.1/", "only http:// URLs supported"},
        {"http://localhost:8080/", "not a numeric address"},
        {"http://127.0.0.1:70000/", "invalid port"},
        {"http://127.0.0.1:/", "invalid port"},
        {"http://[::1]/", "invalid port"},
        {"http://127.0.0.1/a\r\nX: y", "invalid path"},
        {"http://0.0.0.0:80/", "address not allowed"},
        {"http://255.255.255.255:80/", "address not allowed"},
        {"http://224.0.0.1:80/", "address not allowed"},
        {"http://169.254.169.254/latest", "address not allowed"},
        {"http://[::]:80/", "address not allowed"},
        {"http://[ff02::1]:80/", "address not allowed"},
        {"http://[fe80::1]:80/", "address not allowed"},
        {"http://[::ffff:169.254.169.254]:80/", "address not allowed"},
        {"http://127.1:80/", "not a numeric address"},
    };
    for (const auto& c : cases) {
        auto r = post_webhook(c.url, payload);
        // Must stop the test on success, because error() may only be read from a failed result.
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error) << c.url;
    }
}

TEST(Webhook, PostsOneRequestAndReadsNothing) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, so the system picks a free one; getsockname then reads it
    // back for the URL.
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is enough for the connection to complete in the backlog, so one thread can post
    // first and accept afterwards.
    ASSERT_EQ(::listen(ls, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // The listener never answers: the delivery still completes.
    auto r = post_webhook("http://127.0.0.1:" + std::to_string(port) + "/hooks/a?x=1", json(R"({"alert_name":"a","n":1})"));
    ASSERT_TRUE(r) << r.error();
    int c = ::accept(ls, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string got;
    char buf[4096];
    // Reads until end of stream, which comes only once post_webhook has closed its side; a
    // connection left open would block the test here.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    std::string body = R"({"alert_name":"a","n":1})";
    // The path keeps its query string, Host carries the port, and Content-Length is the byte size
    // of the body, 24 here.
    EXPECT_EQ(got, "POST /hooks/a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
    ::close(c);
    ::close(ls);
}

TEST(Threshold, Operators) {
    EXPECT_TRUE(compare_threshold(5, 5, "gte"));
    // An unknown operator falls back to `gte`: 5 against 5 holds, and 4 against 5 in the next line
    // does not.
    EXPECT_TRUE(compare_threshold(5, 5, "whatever"));
    EXPECT_FALSE(compare_threshold(4, 5, "whatever"));
    EXPECT_TRUE(compare_threshold(4, 5, "ne"));
    EXPECT_FALSE(compare_threshold(5, 5, "lt"));
    // The extremes would overflow if the comparison were done by subtraction.
    EXPECT_TRUE(compare_threshold(INT64_MIN, INT64_MAX, "lte"));
}

}  // namespace
}  // namespace tavri::alerting
