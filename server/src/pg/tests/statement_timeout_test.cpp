// The statement_timeout values SET accepts and SHOW answers, and the cancel keys: a live key
// trips the running statement's token, a wrong key or process id or a key whose session ended
// does nothing, and keys are distinct.
#include "server/src/pg/statement_timeout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "server/src/pg/cancel_keys.h"

namespace tavri::pg {
namespace {

TEST(StatementTimeout, ValuesAndTheirShownForms) {
    struct Case {
        const char* value;
        uint64_t ms;
        const char* shown;
    } cases[] = {
        {"0", 0, "0"},          {"5000", 5000, "5s"},     {"1500", 1500, "1500ms"}, {"5s", 5000, "5s"},
        {"250 ms", 250, "250ms"}, {"2min", 120000, "2min"}, {"1h", 3600000, "1h"},     {"1d", 86400000, "1d"},
        {"1.5s", 1500, "1500ms"}, {"2000us", 2, "2ms"},     {"2147483647", 2147483647, "2147483647ms"},
    };
    for (const auto& c : cases) {
        auto ms = parse_statement_timeout(c.value);
        ASSERT_TRUE(ms) << c.value << ": " << ms.error().message;
        EXPECT_EQ(*ms, c.ms) << c.value;
        EXPECT_EQ(format_statement_timeout(*ms), c.shown) << c.value;
    }
    for (const char* bad : {"", "soon", "5 parsecs", "s", "1e3", "5sec"}) {
        auto ms = parse_statement_timeout(bad);
        ASSERT_FALSE(ms) << bad;
        EXPECT_EQ(ms.error().code, "22023");
        EXPECT_EQ(ms.error().message, std::string("invalid value for parameter \"statement_timeout\": \"") + bad + "\"");
    }
    for (const char* out : {"-1", "2147483648", "30d"}) {
        auto ms = parse_statement_timeout(out);
        ASSERT_FALSE(ms) << out;
        EXPECT_EQ(ms.error().message,
                  std::string(out) + " is outside the valid range for parameter \"statement_timeout\" (0 .. 2147483647)");
    }
}

TEST(CancelKeys, OnlyTheLiveKeyOfThisProcessTripsTheRunningStatement) {
    const int32_t pid = static_cast<int32_t>(::getpid());
    auto slot = std::make_shared<CancelSlot>();
    auto key = std::make_unique<CancelKey>(register_cancel_slot(slot));
    ASSERT_NE(key->secret(), 0);
    EXPECT_TRUE(cancel_request(pid, key->secret())) << "a session running nothing: matched, nothing tripped";

    sql::CancelToken token;
    slot->set(&token);
    EXPECT_FALSE(cancel_request(pid, key->secret() + 1));
    EXPECT_FALSE(cancel_request(pid + 1, key->secret()));
    EXPECT_FALSE(token.check()) << "wrong pairs trip nothing";
    EXPECT_TRUE(cancel_request(pid, key->secret()));
    ASSERT_TRUE(token.check());
    EXPECT_EQ(token.check()->message(), "canceling statement due to user request");
    slot->clear();

    const int32_t secret = key->secret();
    key.reset();
    EXPECT_FALSE(cancel_request(pid, secret)) << "the session ended";

    std::vector<CancelKey> many;
    std::set<int32_t> secrets;
    for (int i = 0; i < 200; ++i) {
        many.push_back(register_cancel_slot(std::make_shared<CancelSlot>()));
        secrets.insert(many.back().secret());
    }
    EXPECT_EQ(secrets.size(), many.size());
}

// The session clears its slot after each statement and frees the token: a cancel() on another
// thread that still held the token then would touch freed memory (AddressSanitizer stops it).
// And a cancel while nothing runs trips no later statement.
TEST(CancelKeys, ClearWaitsOutACancelInFlight) {
    CancelSlot slot;
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done.load(std::memory_order_relaxed)) slot.cancel();
    });
    size_t tripped = 0;
    for (int i = 0; i < 20000; ++i) {
        auto token = std::make_unique<sql::CancelToken>();
        slot.set(token.get());
        if (i % 64 == 0)
            while (!token->check()) std::this_thread::yield();
        slot.clear();
        tripped += token->check().has_value();
        token.reset();
    }
    done = true;
    canceller.join();
    EXPECT_GE(tripped, 20000u / 64);

    slot.cancel();
    sql::CancelToken later;
    slot.set(&later);
    EXPECT_FALSE(later.check()) << "a cancel before the statement ran stops nothing";
    slot.clear();
}

}  // namespace
}  // namespace tavri::pg
