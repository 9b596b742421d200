#include "server/src/raft/leader_clock.h"

#include <gtest/gtest.h>

#include "doc/collection/update.h"

namespace {

using namespace raft;

TavriRequest req(std::string_view json) {
    auto r = TavriRequest::from_json_text(json);
    EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error());
    return r ? *r : TavriRequest{};
}

TEST(LeaderClock, CurrentDateBecomesTheLeadersTimeInEveryUpdate) {
    auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    const std::string t = tavri::update::now_rfc3339(now);
    ASSERT_EQ(t, "2023-11-14T22:13:20.123+00:00");
    // Every document write carries the reading too, in microseconds.
    const std::string c = R"(,"leader_time_micros":1700000000123000)";
    struct Case {
        const char* request;
        std::string settled;
    };
    const Case cases[] = {
        {R"({"UpdateOne":{"collection":"u","query":{},"update":{"$inc":{"n":1},"$currentDate":{"a":true,"b":{"$type":"date"}}}}})",
         R"({"UpdateOne":{"collection":"u","query":{},"update":{"$inc":{"n":1},"$set":{"a":")" + t + R"(","b":")" + t + R"("}})" + c + "}}"},
        // With a $set as well the later of the two decides a field both write.
        {R"({"Update":{"collection":"u","query":{},"update":{"$set":{"a":1,"c":2},"$currentDate":{"a":true,"d":true}}}})",
         R"({"Update":{"collection":"u","query":{},"update":{"$set":{"a":")" + t + R"(","c":2,"d":")" + t + R"("}})" + c + "}}"},
        {R"({"Update":{"collection":"u","query":{},"update":{"$currentDate":{"a":true},"$set":{"a":1}}}})",
         R"({"Update":{"collection":"u","query":{},"update":{"$set":{"a":1}})" + c + "}}"},
        // Inside a transaction's writes and another database's request.
        {R"({"Scoped":{"db":"d","inner":{"CommitTransaction":{"write_ops":[{"Update":{"collection":"u","query":{},"update":{"$currentDate":{"at":true}}}}]}}}})",
         R"({"Scoped":{"db":"d","inner":{"CommitTransaction":{"write_ops":[{"Update":{"collection":"u","query":{},"update":{"$set":{"at":")" + t + R"("}}}}])" + c + "}}}}"},
        // Updates left as they are: nothing to settle, an operator value the engine refuses, an
        // operator between the two that touches a date field.
        {R"({"Update":{"collection":"u","query":{},"update":{"$set":{"a":1}}}})",
         R"({"Update":{"collection":"u","query":{},"update":{"$set":{"a":1}})" + c + "}}"},
        {R"({"Update":{"collection":"u","query":{},"update":{"$currentDate":1}}})",
         R"({"Update":{"collection":"u","query":{},"update":{"$currentDate":1})" + c + "}}"},
        {R"({"Update":{"collection":"u","query":{},"update":{"$set":{"a":1},"$inc":{"b.c":1},"$currentDate":{"b":true}}}})",
         R"({"Update":{"collection":"u","query":{},"update":{"$set":{"a":1},"$inc":{"b.c":1},"$currentDate":{"b":true}})" + c + "}}"},
        {R"({"Insert":{"collection":"u","document":{"$currentDate":{"a":true}}}})",
         R"({"Insert":{"collection":"u","document":{"$currentDate":{"a":true}})" + c + "}}"},
        // A reading already taken (an expiry's instant) is kept; requests that decide nothing by
        // the time carry none.
        {R"({"ExpireDocuments":{"collection":"u","documents":[],"leader_time_micros":5}})", ""},
        {R"({"CreateIndex":{"collection":"u","field":"a"}})", ""},
    };
    for (const auto& x : cases) {
        auto settled = with_leader_clock(req(x.request), now).to_json_text();
        EXPECT_EQ(settled, x.settled.empty() ? std::string(x.request) : x.settled) << x.request;
    }
}

}  // namespace
