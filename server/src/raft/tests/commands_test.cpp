// The translation of replicated client commands into log entries, against the command table:
// every row the table marks replicated must translate, each into a kind of its own, so a command
// marked replicated without a translation (which would then run on one node only) fails here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/json.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/raft/request.h"

namespace {

// A request holding every member any translation reads, each well formed.
constexpr const char* kFullRequest = R"({"collection":"c","doc":{"a":1},"docs":[{"a":1}],"query":{"a":1},
    "update":{"$set":{"a":2}},"bucket":"b","key":"k","data":"AA==","field":"f","fields":["f"],"index":"i",
    "sql":"SELECT 1","doc_id":7,"locked_until_micros":1700000000000000,"expireAfterSeconds":60})";

// The log entry each replicated command writes, by the entry's tag.
const std::map<std::string_view, std::string_view> kEntryOf = {
    {"compact", "Compact"},
    {"create_bucket", "CreateBucket"},
    {"create_collection", "CreateCollection"},
    {"create_collection_with_options", "CreateCollectionWithOptions"},
    {"create_composite_index", "CreateCompositeIndex"},
    {"create_geo_index", "CreateGeoIndex"},
    {"create_index", "CreateIndex"},
    {"create_text_index", "CreateTextIndex"},
    {"create_ttl_index", "CreateTtlIndex"},
    {"create_unique_index", "CreateUniqueIndex"},
    {"delete", "Delete"},
    {"delete_bucket", "DeleteBucket"},
    {"delete_object", "DeleteObject"},
    {"delete_one", "DeleteOne"},
    {"drop_collection", "DropCollection"},
    {"drop_index", "DropIndex"},
    {"insert", "Insert"},
    {"insert_many", "InsertMany"},
    {"put_object", "PutObject"},
    {"update", "Update"},
    {"update_one", "UpdateOne"},
    {"worm_lock", "WormLock"},
    {"worm_release", "WormRelease"},
};

TEST(CommandTranslation, EveryReplicatedRowTranslatesToAKindOfItsOwn) {
    auto request = base::parse_json(kFullRequest);
    ASSERT_TRUE(request.has_value());
    std::set<raft::RequestKind> kinds;
    size_t replicated = 0;
    for (const auto& row : tavri::server::handler::command_table::rows()) {
        if (!row.replicated) continue;
        ++replicated;
        auto r = raft::TavriRequest::from_command(row.name, *request);
        ASSERT_TRUE(r.has_value()) << row.name << " is marked replicated but has no translation";
        EXPECT_TRUE(kinds.insert(r->kind).second) << row.name << " translates to the kind of another command";
        auto entry = kEntryOf.find(row.name);
        if (entry != kEntryOf.end()) {
            EXPECT_TRUE(r->to_json_text().starts_with("{\"" + std::string(entry->second) + "\":"))
                << row.name << ": " << r->to_json_text();
        }
    }
    EXPECT_EQ(replicated, kEntryOf.size());
}

// The names the table does not mark replicated translate to nothing (SQL has its own road).
TEST(CommandTranslation, OtherRowsDoNotTranslate) {
    auto request = base::parse_json(kFullRequest);
    ASSERT_TRUE(request.has_value());
    for (const auto& row : tavri::server::handler::command_table::rows()) {
        if (row.replicated || row.op == tavri::server::handler::Op::Sql) continue;
        EXPECT_FALSE(raft::TavriRequest::from_command(row.name, *request).has_value()) << row.name;
    }
}

// Locks and TTL indexes translate only with the numbers their handlers accept; any other form
// gives nothing, so the command runs locally and the handler answers with its own refusal.
TEST(CommandTranslation, LockAndTtlNumbersReadAsTheirHandlersReadThem) {
    struct Case {
        const char* cmd;
        const char* request;
        const char* entry;  // nullptr: not translated
    };
    const Case cases[] = {
        {"worm_lock", R"({"collection":"c","doc_id":5,"locked_until_micros":9})",
         R"({"WormLock":{"collection":"c","doc_id":5,"locked_until_micros":9}})"},
        {"worm_lock", R"({"collection":"c","doc_id":"5","locked_until_micros":9})", nullptr},
        {"worm_lock", R"({"collection":"c","doc_id":5.0,"locked_until_micros":9})", nullptr},
        {"worm_lock", R"({"collection":"c","doc_id":5,"locked_until_micros":-1})", nullptr},
        {"worm_lock", R"({"collection":"c","doc_id":5})", nullptr},
        {"worm_lock", R"({"doc_id":5,"locked_until_micros":9})", nullptr},
        {"worm_release", R"({"collection":"c","doc_id":0})", R"({"WormRelease":{"collection":"c","doc_id":0}})"},
        {"worm_release", R"({"collection":"c"})", nullptr},
        {"worm_status", R"({"collection":"c","doc_id":5})", nullptr},
        {"create_ttl_index", R"({"collection":"c","field":"ts","expireAfterSeconds":3600})",
         R"({"CreateTtlIndex":{"collection":"c","field":"ts","expire_after_seconds":3600}})"},
        {"create_ttl_index", R"({"collection":"c","field":"ts","expire_after_seconds":3600})", nullptr},
        {"create_ttl_index", R"({"collection":"c","expireAfterSeconds":3600})", nullptr},
        {"create_ttl_index", R"({"collection":"c","field":"ts","expireAfterSeconds":1e3})", nullptr},
    };
    for (const auto& c : cases) {
        auto request = base::parse_json(c.request);
        ASSERT_TRUE(request.has_value()) << c.request;
        auto r = raft::TavriRequest::from_command(c.cmd, *request);
        if (!c.entry) {
            EXPECT_FALSE(r.has_value()) << c.cmd << " " << c.request;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.cmd << " " << c.request;
        EXPECT_EQ(r->to_json_text(), c.entry);
    }
}

}  // namespace
