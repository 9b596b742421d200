// The command table against the lists it replaced: the write guard's, the role table's, the
// metric classes, the cluster's and the links' lists, the families' own name chains and the
// names the connection loop, the prelude and the engine bridges compared, each as it stood
// before the table; and every handler against a bare request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/tests/in_memory_command_test.h"
#include "server/src/native/commands/dispatch.h"
#include "doc/engine/engine.h"

namespace tavri::server::handler {
namespace {

using Names = std::set<std::string_view>;

// The lists as the dispatcher, the role table, the cluster and the link router held them.
const Names kOldWrites = {
    "insert", "insert_many", "update", "update_one", "delete", "delete_one", "find_and_modify",
    "find_for_update", "create_collection", "create_collection_with_options", "drop_collection", "compact",
    "create_index", "create_unique_index", "create_geo_index", "create_ttl_index", "create_composite_index",
    "create_vector_index", "create_text_index", "drop_index", "worm_lock", "worm_release"};
const Names kOldReadRole = {
    "ping", "list_databases", "use_db", "find", "find_one", "count", "aggregate", "aggregate_docs",
    "list_collections", "snapshot_begin", "snapshot_find", "snapshot_count", "snapshot_aggregate", "snapshot_end",
    "search", "vector_search", "fts_status", "extract_text", "list_buckets", "list_objects", "get_object",
    "head_object", "list_procedures", "get_procedure", "list_schedules", "get_schedule", "sql", "tsdb", "rec",
    "proc_status",
    // The SQL engine's prepared statements, through the same read gate as "sql".
    "prepare", "exec", "close_stmt"};
const Names kOldReadWriteRole = {
    "ping", "list_databases", "use_db", "find", "find_one", "count", "aggregate", "aggregate_docs", "insert",
    "insert_many", "update", "delete", "find_and_modify", "list_collections", "create_collection",
    "create_collection_with_options", "compact", "create_index", "create_unique_index", "create_composite_index",
    "create_vector_index", "begin_tx", "commit_tx", "rollback_tx", "snapshot_begin", "snapshot_find",
    "snapshot_count", "snapshot_aggregate", "snapshot_end", "search", "vector_search", "fts_status", "extract_text",
    "create_bucket", "list_buckets", "put_object", "get_object", "head_object", "delete_object", "list_objects",
    // Switching a schedule on or off runs the administrator's procedure with the engine's rights: it is the
    // administrator's, like creating one.
    "call_procedure", "sql", "tsdb", "rec", "proc_status", "prepare", "exec", "close_stmt"};
const Names kOldReplicated = {
    "insert", "insert_many", "update", "update_one", "delete", "delete_one", "compact", "drop_index",
    "put_object", "create_index", "create_bucket", "delete_bucket", "delete_object", "drop_collection",
    "create_geo_index", "create_collection", "create_text_index", "create_unique_index", "create_composite_index",
    "create_collection_with_options", "create_ttl_index", "worm_lock", "worm_release"};
const Names kOldProxied = {"find",   "find_one",    "count",  "aggregate",  "text_search", "insert",
                           "insert_many", "update", "update_one", "delete", "delete_one", "find_and_modify"};
const Names kOldLinkReads = {"find", "find_one", "count", "aggregate", "text_search"};
// The commands the dispatcher kept off the link router, and those whose pipeline the $out guard read.
const Names kOldLinkManagers = {"link_collection", "unlink_collection"};
const Names kOldOutGuard = {"aggregate", "aggregate_docs", "snapshot_aggregate"};

CommandClass old_class(std::string_view c) {
    if (c == "insert" || c == "insert_many") return CommandClass::Insert;
    if (c == "find" || c == "find_one" || c == "find_for_update") return CommandClass::Find;
    if (c == "update" || c == "update_one" || c == "find_and_modify") return CommandClass::Update;
    if (c == "delete" || c == "delete_one") return CommandClass::Delete;
    if (c == "count") return CommandClass::Count;
    if (c == "aggregate") return CommandClass::Aggregate;
    if (c == "sql") return CommandClass::Sql;
    if (c == "begin_tx" || c == "commit_tx" || c == "rollback_tx") return CommandClass::Tx;
    if (c.starts_with("blob_") || c.starts_with("bucket_")) return CommandClass::Blob;
    return CommandClass::Other;
}

// The names each family's own chain answered before every row had its handler.
const std::vector<Names> kOldFamilies = {
    {"find", "find_one", "count", "explain", "aggregate", "aggregate_docs"},
    {"insert", "insert_many", "update", "update_one", "delete", "delete_one", "find_and_modify", "find_for_update"},
    {"list_collections", "create_collection", "drop_collection", "compact", "create_index", "create_unique_index",
     "create_geo_index", "create_ttl_index", "create_composite_index", "create_vector_index", "drop_index",
     "create_collection_with_options", "list_indexes"},
    {"begin_tx", "commit_tx", "rollback_tx"},
    {"disk_usage", "proc_status", "archive_status", "worm_lock", "worm_release", "worm_status"},
    {"backup", "restore", "restore_to_point"},
    {"create_text_index", "text_search", "vector_search", "link_collection", "list_links", "unlink_collection"},
    {"snapshot_begin", "snapshot_end", "snapshot_find", "snapshot_count", "snapshot_aggregate"},
    {"compile_tavscript", "list_procedures", "list_schedules", "list_retentions", "list_alerts", "list_alert_history",
     "set_retention", "get_retention", "delete_retention", "create_procedure", "get_procedure", "delete_procedure",
     "call_procedure", "create_schedule", "get_schedule", "delete_schedule", "enable_schedule", "disable_schedule",
     "create_alert", "get_alert", "delete_alert", "test_alert"},
    {"bucket_fts_size", "create_bucket", "delete_bucket", "delete_object", "extract_text", "fts_status", "get_object",
     "head_object", "list_buckets", "list_objects", "put_object", "search"},
    {"ping"},
};

// The names the connection loop, the prelude and the engine bridges compared, with the op each
// row now carries; none of them has a handler.
const std::map<std::string_view, Op> kOldAnsweredBefore = {
    {"pipeline", Op::Pipeline},
    {"watch", Op::Watch},
    {"unwatch", Op::Unwatch},
    {"hello", Op::Hello},
    {"auth_simple", Op::AuthSimple},
    {"authenticate", Op::Authenticate},
    {"authenticate_continue", Op::AuthenticateContinue},
    {"create_database", Op::CreateDatabase},
    {"drop_database", Op::DropDatabase},
    {"list_databases", Op::ListDatabases},
    {"use_db", Op::UseDb},
    {"create_user", Op::CreateUser},
    {"update_user", Op::UpdateUser},
    {"drop_user", Op::DropUser},
    {"list_users", Op::ListUsers},
    {"grant_db_role", Op::GrantDbRole},
    {"revoke_db_role", Op::RevokeDbRole},
    {"sql", Op::Sql},
    {"prepare", Op::Prepare},
    {"exec", Op::Exec},
    {"close_stmt", Op::CloseStmt},
    {"tsdb", Op::Tsdb},
    {"rec", Op::Rec},
};
// Handled commands the prelude, an engine bridge or the cluster's translation also knows by op.
const std::map<std::string_view, Op> kOldAlsoAnswered = {
    {"ping", Op::Ping},
    {"backup", Op::Backup},
    {"restore", Op::Restore},
    {"insert", Op::Insert},
    {"insert_many", Op::InsertMany},
    {"update", Op::Update},
    {"update_one", Op::UpdateOne},
    {"delete", Op::Delete},
    {"delete_one", Op::DeleteOne},
    {"compact", Op::Compact},
    {"create_collection", Op::CreateCollection},
    {"create_collection_with_options", Op::CreateCollectionWithOptions},
    {"drop_collection", Op::DropCollection},
    {"create_index", Op::CreateIndex},
    {"create_unique_index", Op::CreateUniqueIndex},
    {"create_geo_index", Op::CreateGeoIndex},
    {"create_text_index", Op::CreateTextIndex},
    {"create_composite_index", Op::CreateCompositeIndex},
    {"drop_index", Op::DropIndex},
    {"create_ttl_index", Op::CreateTtlIndex},
    {"worm_lock", Op::WormLock},
    {"worm_release", Op::WormRelease},
    {"create_bucket", Op::CreateBucket},
    {"delete_bucket", Op::DeleteBucket},
    {"put_object", Op::PutObject},
    {"delete_object", Op::DeleteObject},
};

TEST(CommandTable, SortedUniqueAndFoundByName) {
    auto rows = command_table::rows();
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name) << rows[i].name;
    for (const auto& row : rows) {
        ASSERT_EQ(command_table::find(row.name), &row) << row.name;
    }
    for (std::string_view miss : {"", "FIND", "find ", " find", "a", "zzz", "not_a_command", "get", "blob_x"}) {
        EXPECT_EQ(command_table::find(miss), nullptr) << miss;
        EXPECT_EQ(command_table::op_of(miss), Op::None) << miss;
    }
    EXPECT_EQ(command_table::name_of(Op::None), "");
}

// Every fact of every row is what the old lists said, and every name of an old list has a row.
TEST(CommandTable, SaysWhatTheOldListsSaid) {
    Names all;
    for (const auto& row : command_table::rows()) all.insert(row.name);
    for (const Names* list : {&kOldWrites, &kOldReadRole, &kOldReadWriteRole, &kOldReplicated, &kOldProxied,
                              &kOldLinkReads, &kOldLinkManagers, &kOldOutGuard})
        for (auto name : *list) EXPECT_TRUE(all.contains(name)) << name;
    Names handled;
    for (const auto& f : kOldFamilies) handled.insert(f.begin(), f.end());
    for (auto name : handled) EXPECT_TRUE(all.contains(name)) << name;
    for (const auto& [name, op] : kOldAnsweredBefore) EXPECT_TRUE(all.contains(name)) << name;

    for (const auto& row : command_table::rows()) {
        std::string_view n = row.name;
        Writes writes = kOldWrites.contains(n) ? Writes::Collection : kOldOutGuard.contains(n) ? Writes::PipelineOut
                                                                                              : Writes::None;
        EXPECT_EQ(row.writes, writes) << n;
        EXPECT_EQ(command_table::is_write(n), kOldWrites.contains(n)) << n;
        EXPECT_EQ(command_table::permits(Role::Read, n), kOldReadRole.contains(n)) << n;
        EXPECT_EQ(command_table::permits(Role::Authenticated, n), kOldReadRole.contains(n)) << n;
        EXPECT_EQ(command_table::permits(Role::ReadWrite, n), kOldReadWriteRole.contains(n)) << n;
        EXPECT_TRUE(command_table::permits(Role::Admin, n)) << n;
        EXPECT_EQ(row.metric, old_class(n)) << n;
        EXPECT_EQ(command_table::is_replicated(n), kOldReplicated.contains(n)) << n;
        LinkUse link = kOldLinkReads.contains(n)      ? LinkUse::Read
                       : kOldProxied.contains(n)      ? LinkUse::Write
                       : kOldLinkManagers.contains(n) ? LinkUse::Manage
                                                      : LinkUse::Local;
        EXPECT_EQ(command_table::link_use(n), link) << n;

        // A row has a handler exactly when a family answered it, and an op exactly when a layer
        // before the handlers or the cluster's translation compared its name.
        EXPECT_EQ(row.handler != nullptr, handled.contains(n)) << n;
        Op op = Op::None;
        if (auto it = kOldAnsweredBefore.find(n); it != kOldAnsweredBefore.end()) op = it->second;
        if (auto it = kOldAlsoAnswered.find(n); it != kOldAlsoAnswered.end()) op = it->second;
        EXPECT_EQ(row.op, op) << n;
        EXPECT_EQ(command_table::op_of(n), op) << n;
        if (op != Op::None) {
            EXPECT_EQ(command_table::name_of(op), n);
        }
    }
}

// One handler answers one command: no two rows share a handler, so no handler can tell its
// commands apart by name.
TEST(CommandTable, EachHandlerAnswersOneRow) {
    std::set<Handler> seen;
    for (const auto& row : command_table::rows())
        if (row.handler) {
            EXPECT_TRUE(seen.insert(row.handler).second) << row.name;
        }
}

// The role table's cases, through the command table that now holds the grants.
TEST(CommandTable, RoleGrants) {
    using command_table::permits;
    EXPECT_TRUE(permits(Role::Read, "find"));
    EXPECT_TRUE(permits(Role::Read, "list_schedules"));
    EXPECT_FALSE(permits(Role::Read, "insert"));
    EXPECT_TRUE(permits(Role::ReadWrite, "insert"));
    for (const char* no : {"list_schedules", "get_procedure", "update_one", "delete_one", "drop_collection", "list_indexes",
                           "enable_schedule", "disable_schedule"})
        EXPECT_FALSE(permits(Role::ReadWrite, no)) << no;
    EXPECT_TRUE(permits(Role::Admin, "not_a_command"));
    for (const char* name : {"FIND", "find ", "", "create_user", "create_database"}) {
        EXPECT_FALSE(permits(Role::Read, name)) << name;
        EXPECT_FALSE(permits(Role::ReadWrite, name)) << name;
        EXPECT_EQ(command_table::metric_class(name), CommandClass::Other) << name;
        EXPECT_FALSE(command_table::is_replicated(name)) << name;
        EXPECT_EQ(command_table::link_use(name), LinkUse::Local) << name;
    }
    for (Role r : {Role::Admin, Role::ReadWrite, Role::Read, Role::Authenticated}) EXPECT_TRUE(permits(r, "sql"));
}

// Every handler, reached through the dispatcher with nothing but its name, answers with a reply
// of its own (an answer or a refusal naming what is missing), never "unknown command". Run on
// an in-memory engine, so no command touches a file outside the temporary root.
class CommandHandlers : public InMemoryCommandTest {
protected:
    void SetUp() override {
        InMemoryCommandTest::SetUp();
        if (HasFatalFailure()) return;
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavri_cmdtable_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        in.data_root = root.string();
        ::setenv("TAVRI_DATA", in.data_root.c_str(), 1);
    }
    void TearDown() override {
        InMemoryCommandTest::TearDown();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
};

TEST_F(CommandHandlers, EveryHandlerAnswersABareRequest) {
    for (const auto& row : command_table::rows()) {
        if (row.handler == nullptr) continue;
        base::Object o;
        o.push_back_unchecked("cmd", base::Document(std::string(row.name)));
        auto reply = base::parse_json(handle_command(in, base::Document(std::move(o))));
        ASSERT_TRUE(reply.has_value()) << row.name;
        const auto* ok = reply->get("ok");
        ASSERT_TRUE(ok && ok->is_bool()) << row.name;
        if (!ok->as_bool()) {
            const auto* e = reply->get("error");
            ASSERT_TRUE(e && e->is_string()) << row.name;
            EXPECT_EQ(e->as_string().find("unknown command"), std::string::npos) << row.name << ": " << e->as_string();
        }
    }
    // The handlers that need nothing answer a bare request.
    for (std::string_view name : {"ping", "list_collections", "list_procedures", "proc_status", "list_links"}) {
        base::Object o;
        o.push_back_unchecked("cmd", base::Document(std::string(name)));
        auto reply = base::parse_json(handle_command(in, base::Document(std::move(o))));
        ASSERT_TRUE(reply.has_value()) << name;
        EXPECT_EQ(base::to_json(*reply->get("ok")), "true") << name << ": " << base::to_json(*reply);
    }
}

}  // namespace
}  // namespace tavri::server::handler
