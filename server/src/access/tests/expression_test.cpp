// Rule expressions: what the check accepts and refuses, and how evaluation decides, including
// the cases where the grammar's plain-substring cuts surprise.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/access/expression.h"
#include "server/src/access/rate_limit.h"

namespace tavri::server::rules {
namespace {

// Drives two small engines through their public calls: the rule language, first checked by
// `validate_rule` and then run by `evaluate_rule`, and the rate limiter, parsed from text and then
// counted. The evaluation cases feed JSON text through this helper, which takes the parsed value
// unasked, so its argument must be valid JSON. The limiter keeps its counters between calls, so
// the order and the times of those calls are part of the test.
base::Document doc(std::string_view json) { return *base::parse_json(json); }

TEST(RuleCheck, AcceptsAndRefuses) {
    const char* ok[] = {"auth.role == 'admin' && newDoc.owner == auth.username", "!doc.archived",
                        "(doc.a == 1 || doc.b == 2) && auth != null", "doc.x in [1, null]", "true", "-2.5 < .5",
                        "doc.tags in doc.allowed"};
    for (auto r : ok) EXPECT_TRUE(validate_rule(r)) << r;
    const char* bad[] = {"auth.email == 'x'", "", "doc.a in []", "doc.a..b == 1", "doc.my-field == 1", "user == 'x'",
                         "doc.a in [ , ]", "doc. == 1", "&& true"};
    for (auto r : bad) EXPECT_FALSE(validate_rule(r)) << r;
}

// The parentheses balance, so depth alone is the reason for refusal. Evaluation refuses the text
// by itself too, without relying on an earlier check.
TEST(RuleCheck, NestingIsBounded) {
    std::string deep(200, '(');
    deep += "true";
    deep += std::string(200, ')');
    EXPECT_FALSE(validate_rule(deep));
    EXPECT_FALSE(evaluate_rule(deep, {}, nullptr, nullptr));
    std::string nots(10000, '!');
    EXPECT_FALSE(validate_rule(nots + "true"));
}

TEST(RuleEval, Table) {
    RequestIdentity alice{"alice", "readwrite"};
    struct Case {
        const char* rule;
        const char* doc;
        // Some results turn on small differences. A number equals another by value (3.0 is 3), but
        // not inside a list; a missing field reads as null, so it is in `[1, null]`; `&&` binds
        // tighter than `||`, since grouping from the left would give false.
        bool expected;
    } cases[] = {
        {"newDoc.owner == auth.username", R"({"owner":"alice"})", true},
        {"newDoc.owner == auth.username", R"({"owner":"bob"})", false},
        {"doc.age > 17", R"({})", false},
        {"doc.age > 17", R"({"age":"20"})", false},
        {"!(doc.age > 17)", R"({"age":"20"})", true},
        {"!doc.age > 17", R"({"age":20})", false},
        {"doc.n == 3", R"({"n":3.0})", true},
        {"doc.tags == [1]", R"({"tags":[1]})", true},
        {"doc.tags == [1]", R"({"tags":[1.0]})", false},
        {"auth.role in ['admin', 'readwrite']", R"({})", true},
        {"doc.x in [1, null]", R"({})", true},
        {"doc.items.0 == 'a'", R"({"items":["a"]})", false},
        {"doc.s == '5'", R"({"s":5})", false},
        {"doc.name < 'b'", R"({"name":"ab"})", true},
        {"doc.o == doc.p", R"({"o":{"a":1,"b":2},"p":{"b":2,"a":1}})", true},
        {"true || false && false", R"({})", true},
        {"!!doc.flag", R"({"flag":true})", true},
        {"doc.n", R"({"n":0})", false},
        {"doc.list", R"({"list":[]})", false},
    };
    for (const auto& c : cases) {
        auto d = doc(c.doc);
        EXPECT_EQ(evaluate_rule(c.rule, alice, &d, &d), c.expected) << c.rule << " on " << c.doc;
    }
    // Open mode: no user, so auth.username is null.
    auto owner_null = doc(R"({"owner":null})");
    EXPECT_TRUE(evaluate_rule("newDoc.owner == auth.username", {}, &owner_null, &owner_null));
}

TEST(RateLimitText, ParseAndFormat) {
    for (auto t : {"10/min", "10 / MIN", "+10/m", "10/minute"}) {
        auto l = parse_rate_limit(t);
        ASSERT_TRUE(l) << t;
        EXPECT_EQ(l->count, 10u);
        EXPECT_EQ(l->window_secs, 60u);
    }
    // 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
    for (auto t : {"10/mins", "10/week", "10", "ten/min", "-1/min", "0/min", "10/min/x", "4294967296/sec"})
        EXPECT_FALSE(parse_rate_limit(t)) << t;
    EXPECT_EQ(format_rate_limit(*parse_rate_limit("10 / MIN")), "10/min");
}

TEST(RateLimitCounter, FixedWindowPerKey) {
    RateLimit two_per_hour{2, 3600};
    EXPECT_FALSE(check_rate_limit("c1", "create", "u", two_per_hour, 1000).limited);
    EXPECT_FALSE(check_rate_limit("c1", "create", "u", two_per_hour, 1010).limited);
    auto third = check_rate_limit("c1", "create", "u", two_per_hour, 1020);
    EXPECT_TRUE(third.limited);
    // The window opens with the key's first call, at 1000, and lasts 3600 seconds: 4600 - 1020 =
    // 3580.
    EXPECT_EQ(third.retry_after, 3580u);
    EXPECT_FALSE(check_rate_limit("c1", "update", "u", two_per_hour, 1020).limited);  // other operation
    EXPECT_FALSE(check_rate_limit("c1", "create", "v", two_per_hour, 1020).limited);  // other identity
    // The end is exclusive: second 4600 already belongs to the next window.
    EXPECT_FALSE(check_rate_limit("c1", "create", "u", two_per_hour, 4600).limited);  // new window
}

}  // namespace
}  // namespace tavri::server::rules
