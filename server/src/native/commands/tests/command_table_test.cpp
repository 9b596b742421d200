// The command table against the lists it replaced: the write guard's, the role table's, the
// metric classes, the cluster's and the links' lists, each as it stood before the table, and
// against the families, which must answer exactly the rows that name them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/tests/in_memory_command_test.h"
#include "server/src/native/commands/families.h"
#include "src/engine/engine.h"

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
    "proc_status"};
const Names kOldReadWriteRole = {
    "ping", "list_databases", "use_db", "find", "find_one", "count", "aggregate", "aggregate_docs", "insert",
    "insert_many", "update", "delete", "find_and_modify", "list_collections", "create_collection",
    "create_collection_with_options", "compact", "create_index", "create_unique_index", "create_composite_index",
    "create_vector_index", "begin_tx", "commit_tx", "rollback_tx", "snapshot_begin", "snapshot_find",
    "snapshot_count", "snapshot_aggregate", "snapshot_end", "search", "vector_search", "fts_status", "extract_text",
    "create_bucket", "list_buckets", "put_object", "get_object", "head_object", "delete_object", "list_objects",
    "call_procedure", "enable_schedule", "disable_schedule", "sql", "tsdb", "rec", "proc_status"};
const Names kOldReplicated = {
    "insert", "insert_many", "update", "update_one", "delete", "delete_one", "compact", "drop_index",
    "put_object", "create_index", "create_bucket", "delete_bucket", "delete_object", "drop_collection",
    "create_geo_index", "create_collection", "create_text_index", "create_unique_index", "create_composite_index",
    "create_collection_with_options"};
const Names kOldProxied = {"find",   "find_one",    "count",  "aggregate",  "text_search", "insert",
                           "insert_many", "update", "update_one", "delete", "delete_one", "find_and_modify"};
const Names kOldLinkReads = {"find", "find_one", "count", "aggregate", "text_search"};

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

// Each family with the names its own chain answered before the table.
struct OldFamily {
    Family family;
    Names names;
};
const std::vector<OldFamily>& old_families() {
    static const std::vector<OldFamily> kFamilies = {
        {&read_command, {"find", "find_one", "count", "explain", "aggregate", "aggregate_docs"}},
        {&write_command,
         {"insert", "insert_many", "update", "update_one", "delete", "delete_one", "find_and_modify",
          "find_for_update"}},
        {&collection_command,
         {"list_collections", "create_collection", "drop_collection", "compact", "create_index",
          "create_unique_index", "create_geo_index", "create_ttl_index", "create_composite_index",
          "create_vector_index", "drop_index", "create_collection_with_options", "list_indexes"}},
        {&tx_command, {"begin_tx", "commit_tx", "rollback_tx"}},
        {&ops_command, {"disk_usage", "proc_status", "archive_status", "worm_lock", "worm_release", "worm_status"}},
        {&backup_command, {"backup", "restore", "restore_to_point"}},
        {&text_command,
         {"create_text_index", "text_search", "vector_search", "link_collection", "list_links", "unlink_collection"}},
        {&snapshot_command,
         {"snapshot_begin", "snapshot_end", "snapshot_find", "snapshot_count", "snapshot_aggregate"}},
        {&automation_command,
         {"compile_tavscript", "list_procedures", "list_schedules", "list_retentions", "list_alerts",
          "list_alert_history", "set_retention", "get_retention", "delete_retention", "create_procedure",
          "get_procedure", "delete_procedure", "call_procedure", "create_schedule", "get_schedule",
          "delete_schedule", "enable_schedule", "disable_schedule", "create_alert", "get_alert", "delete_alert",
          "test_alert"}},
        {&blob_command,
         {"bucket_fts_size", "create_bucket", "delete_bucket", "delete_object", "extract_text", "fts_status",
          "get_object", "head_object", "list_buckets", "list_objects", "put_object", "search"}},
        {&ping_command, {"ping"}},
    };
    return kFamilies;
}

// Answered before the families: the engine bridges and the prelude's database commands.
const Names kNoFamily = {"sql", "tsdb", "rec", "list_databases", "use_db"};

TEST(CommandTable, SortedUniqueAndFoundByName) {
    auto rows = command_table::rows();
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name) << rows[i].name;
    for (const auto& row : rows) {
        ASSERT_EQ(command_table::find(row.name), &row) << row.name;
    }
    for (std::string_view miss : {"", "FIND", "find ", " find", "a", "zzz", "not_a_command", "get", "blob_x"})
        EXPECT_EQ(command_table::find(miss), nullptr) << miss;
}

// Every fact of every row is what the old lists said, and every name of an old list has a row.
TEST(CommandTable, SaysWhatTheOldListsSaid) {
    Names all;
    for (const auto& row : command_table::rows()) all.insert(row.name);
    for (const Names* list :
         {&kOldWrites, &kOldReadRole, &kOldReadWriteRole, &kOldReplicated, &kOldProxied, &kOldLinkReads, &kNoFamily})
        for (auto name : *list) EXPECT_TRUE(all.contains(name)) << name;
    for (const auto& f : old_families())
        for (auto name : f.names) EXPECT_TRUE(all.contains(name)) << name;

    for (const auto& row : command_table::rows()) {
        std::string_view n = row.name;
        EXPECT_EQ(row.writes, kOldWrites.contains(n)) << n;
        EXPECT_EQ(command_table::is_write(n), kOldWrites.contains(n)) << n;
        EXPECT_EQ(command_table::permits(Role::Read, n), kOldReadRole.contains(n)) << n;
        EXPECT_EQ(command_table::permits(Role::Authenticated, n), kOldReadRole.contains(n)) << n;
        EXPECT_EQ(command_table::permits(Role::ReadWrite, n), kOldReadWriteRole.contains(n)) << n;
        EXPECT_TRUE(command_table::permits(Role::Admin, n)) << n;
        EXPECT_EQ(row.metric, old_class(n)) << n;
        EXPECT_EQ(command_table::is_replicated(n), kOldReplicated.contains(n)) << n;
        LinkUse link = kOldLinkReads.contains(n) ? LinkUse::Read
                       : kOldProxied.contains(n) ? LinkUse::Write
                                                 : LinkUse::Local;
        EXPECT_EQ(command_table::link_use(n), link) << n;
        const OldFamily* owner = nullptr;
        for (const auto& f : old_families())
            if (f.names.contains(n)) owner = &f;
        if (kNoFamily.contains(n)) {
            EXPECT_EQ(row.family, nullptr) << n;
        } else {
            ASSERT_NE(owner, nullptr) << n;
            EXPECT_EQ(row.family, owner->family) << n;
        }
    }
}

// The role table's cases, through the command table that now holds the grants.
TEST(CommandTable, RoleGrants) {
    using command_table::permits;
    EXPECT_TRUE(permits(Role::Read, "find"));
    EXPECT_TRUE(permits(Role::Read, "list_schedules"));
    EXPECT_FALSE(permits(Role::Read, "insert"));
    EXPECT_TRUE(permits(Role::ReadWrite, "insert"));
    EXPECT_TRUE(permits(Role::ReadWrite, "enable_schedule"));
    for (const char* no : {"list_schedules", "get_procedure", "update_one", "delete_one", "drop_collection", "list_indexes"})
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

// Each family answers its rows and nothing else, so one lookup reaches the family the chain of
// families reached before. Run on an in-memory engine with requests that name nothing else,
// which every command refuses or answers without touching a file outside the temporary root.
class CommandFamilies : public InMemoryCommandTest {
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
    bool answers(Family family, std::string_view name) {
        base::Object o;
        o.push_back_unchecked("cmd", base::Document(std::string(name)));
        base::Document request(std::move(o));
        Command c{in, name, request, std::nullopt};
        return family(c).has_value();
    }

    std::filesystem::path root;
};

TEST_F(CommandFamilies, EachFamilyAnswersExactlyItsRows) {
    std::vector<std::string_view> strangers = {"", "FIND", "get", "sql", "tsdb", "rec", "use_db", "hello"};
    for (const auto& f : old_families()) {
        for (const auto& row : command_table::rows()) {
            bool own = row.family == f.family;
            EXPECT_EQ(answers(f.family, row.name), own) << row.name;
        }
        for (auto name : strangers) EXPECT_FALSE(answers(f.family, name)) << name;
    }
}

}  // namespace
}  // namespace tavri::server::handler
