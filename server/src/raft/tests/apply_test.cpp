#include "server/src/raft/apply.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.h"
#include "src/engine/database_manager.h"
#include "src/collection/btree_collection.h"
#include "src/engine/engine.h"

namespace {

using namespace raft;

TavriRequest req(std::string_view json) {
    auto r = TavriRequest::from_json_text(json);
    EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error());
    return r ? *r : TavriRequest{};
}

std::string outcome(const ApplyResponse& a) { return a.ok ? a.value.to_json() : "error: " + a.error; }

uint64_t count(tavri::Engine& e, std::string_view coll) {
    auto docs = e.find(coll, base::Document::object(), {});
    return docs ? docs->size() : 0;
}

TEST(ApplyRequest, EachKindAnswersWhatTheClientSees) {
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    struct Case {
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        {R"({"Insert":{"collection":"u","document":{"a":1}}})", R"({"id":1})"},
        {R"({"InsertMany":{"collection":"u","documents":[{"a":2},{"a":2},{"a":3}]}})", "[2,3,4]"},
        {R"({"Insert":{"collection":"u","document":5}})", "error: document must be a JSON object"},
        {R"({"UpdateOne":{"collection":"u","query":{"a":2},"update":{"$set":{"b":1}}}})", R"({"modified":1})"},
        {R"({"Update":{"collection":"u","query":{"a":2},"update":{"$set":{"b":2}}}})", R"({"modified":2})"},
        {R"({"Update":{"collection":"fresh","query":{},"update":{"$set":{"b":2}}}})", R"({"modified":0})"},
        {R"({"DeleteOne":{"collection":"u","query":{"a":2}}})", R"({"deleted":1})"},
        {R"({"Delete":{"collection":"u","query":{}}})", R"({"deleted":3})"},
        {R"({"CreateCollection":{"name":"k"}})", R"("collection created")"},
        {R"({"CreateIndex":{"collection":"k","field":"x"}})", R"("index created")"},
        {R"({"DropCollection":{"name":"k"}})", R"("collection dropped")"},
        {R"({"CommitTransaction":{"write_ops":[]}})", R"("transaction committed")"},
        {R"({"CommitTransaction":{"write_ops":[{"Insert":{"collection":"t","document":1}},{"Insert":{"collection":"t","document":{"a":1}}},{"Insert":{"collection":"t","document":"x"}}]}})",
         "error: document must be a JSON object"},
        {R"({"CreateDatabase":{"name":"d","if_not_exists":false}})",
         "error: multi-database requests need a database registry on this node"},
        {R"({"Scoped":{"db":"d","inner":{"Insert":{"collection":"u","document":{}}}}})",
         "error: multi-database requests need a database registry on this node"},
        {R"({"Sql":{"sql":"DELETE FROM t","params":null}})", "error: SQL engine is not enabled (set TAVRI_SQL=1)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(apply_request(**e, nullptr, "tavri", req(c.request))), c.answer) << c.request;
    EXPECT_EQ(count(**e, "t"), 0u) << "a transaction with a failing write applies none of them";
}

TEST(ApplyRequest, ScopedRequestsReachTheirDatabase) {
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    auto m = tavri::DatabaseManager::in_memory(*e);
    auto answer = apply_request(**e, m.get(), "tavri",
                                req(R"({"Scoped":{"db":"postgres","inner":{"Insert":{"collection":"u","document":{}}}}})"));
    EXPECT_EQ(outcome(answer), R"({"id":1})");
    EXPECT_EQ(count(**e, "u"), 1u);
    auto missing = apply_request(**e, m.get(), "tavri",
                                 req(R"({"Scoped":{"db":"nowhere","inner":{"Insert":{"collection":"u","document":{}}}}})"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.rfind("database not found: nowhere", 0), 0u) << missing.error;
}

TEST(ApplyCommitted, EntriesApplyInOrderOnceAcrossReopen) {
    char tmpl[] = "/tmp/raft_apply_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto e = tavri::Engine::open_in_memory();
    ASSERT_TRUE(e.has_value());
    {
        auto store = LogStore::open(dir);
        std::vector<RaftEntry> entries;
        for (uint64_t i = 1; i <= 4; ++i) {
            RaftEntry en;
            en.log_id = RaftLogId{{1, 1}, i};
            if (i == 1) continue;  // index 1: the leader's blank entry is below
            en.payload.kind = RaftEntryPayload::Kind::Normal;
            en.payload.request = req(R"({"Insert":{"collection":"u","document":{"n":)" + std::to_string(i) + "}}}");
            entries.push_back(en);
        }
        RaftEntry blank;
        blank.log_id = RaftLogId{{1, 1}, 1};
        entries.insert(entries.begin(), blank);
        ASSERT_TRUE(store.append(entries));
        auto first = apply_committed(store, **e, nullptr, 2);
        ASSERT_TRUE(first.stored);
        ASSERT_EQ(first.responses.size(), 2u);
        EXPECT_EQ(outcome(first.responses[1].second), R"({"id":1})");
        EXPECT_EQ(count(**e, "u"), 1u);
    }
    // After a restart only what was not yet applied runs: nothing twice.
    auto store = LogStore::open(dir);
    EXPECT_EQ(store.applied_status().last_applied_log->index, 2u);
    auto rest = apply_committed(store, **e, nullptr, 4);
    ASSERT_EQ(rest.responses.size(), 2u);
    EXPECT_EQ(rest.responses.front().first.index, 3u);
    EXPECT_TRUE(apply_committed(store, **e, nullptr, 4).responses.empty());
    EXPECT_EQ(count(**e, "u"), 3u);
    std::filesystem::remove_all(dir);
}

}  // namespace
