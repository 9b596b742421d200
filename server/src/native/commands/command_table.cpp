#include "server/src/native/commands/command_table.h"

#include <algorithm>
#include <array>

#include "server/src/native/commands/families.h"

namespace tavri::server::handler {

namespace {

using role::kAdminOnly;
using role::kAnyRole;
using role::kReaderRole;
using role::kWriterRole;

// name, family, writes, roles, metric class, replicated, on a linked collection
constexpr std::array kRows = std::to_array<CommandRow>({
    {"aggregate",                      &read_command,       false, kAnyRole,    CommandClass::Aggregate, false, LinkUse::Read},
    {"aggregate_docs",                 &read_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"archive_status",                 &ops_command,        false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"backup",                         &backup_command,     false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"begin_tx",                       &tx_command,         false, kWriterRole, CommandClass::Tx,        false, LinkUse::Local},
    {"bucket_fts_size",                &blob_command,       false, kAdminOnly,  CommandClass::Blob,      false, LinkUse::Local},
    {"call_procedure",                 &automation_command, false, kWriterRole, CommandClass::Other,     false, LinkUse::Local},
    {"commit_tx",                      &tx_command,         false, kWriterRole, CommandClass::Tx,        false, LinkUse::Local},
    {"compact",                        &collection_command, true,  kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"compile_tavscript",              &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"count",                          &read_command,       false, kAnyRole,    CommandClass::Count,     false, LinkUse::Read},
    {"create_alert",                   &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"create_bucket",                  &blob_command,       false, kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"create_collection",              &collection_command, true,  kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"create_collection_with_options", &collection_command, true,  kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"create_composite_index",         &collection_command, true,  kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"create_geo_index",               &collection_command, true,  kAdminOnly,  CommandClass::Other,     true,  LinkUse::Local},
    {"create_index",                   &collection_command, true,  kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"create_procedure",               &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"create_schedule",                &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"create_text_index",              &text_command,       true,  kAdminOnly,  CommandClass::Other,     true,  LinkUse::Local},
    {"create_ttl_index",               &collection_command, true,  kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"create_unique_index",            &collection_command, true,  kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"create_vector_index",            &collection_command, true,  kWriterRole, CommandClass::Other,     false, LinkUse::Local},
    {"delete",                         &write_command,      true,  kWriterRole, CommandClass::Delete,    true,  LinkUse::Write},
    {"delete_alert",                   &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"delete_bucket",                  &blob_command,       false, kAdminOnly,  CommandClass::Other,     true,  LinkUse::Local},
    {"delete_object",                  &blob_command,       false, kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"delete_one",                     &write_command,      true,  kAdminOnly,  CommandClass::Delete,    true,  LinkUse::Write},
    {"delete_procedure",               &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"delete_retention",               &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"delete_schedule",                &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"disable_schedule",               &automation_command, false, kWriterRole, CommandClass::Other,     false, LinkUse::Local},
    {"disk_usage",                     &ops_command,        false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"drop_collection",                &collection_command, true,  kAdminOnly,  CommandClass::Other,     true,  LinkUse::Local},
    {"drop_index",                     &collection_command, true,  kAdminOnly,  CommandClass::Other,     true,  LinkUse::Local},
    {"enable_schedule",                &automation_command, false, kWriterRole, CommandClass::Other,     false, LinkUse::Local},
    {"explain",                        &read_command,       false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"extract_text",                   &blob_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"find",                           &read_command,       false, kAnyRole,    CommandClass::Find,      false, LinkUse::Read},
    {"find_and_modify",                &write_command,      true,  kWriterRole, CommandClass::Update,    false, LinkUse::Write},
    {"find_for_update",                &write_command,      true,  kAdminOnly,  CommandClass::Find,      false, LinkUse::Local},
    {"find_one",                       &read_command,       false, kAnyRole,    CommandClass::Find,      false, LinkUse::Read},
    {"fts_status",                     &blob_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"get_alert",                      &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"get_object",                     &blob_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"get_procedure",                  &automation_command, false, kReaderRole, CommandClass::Other,     false, LinkUse::Local},
    {"get_retention",                  &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"get_schedule",                   &automation_command, false, kReaderRole, CommandClass::Other,     false, LinkUse::Local},
    {"head_object",                    &blob_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"insert",                         &write_command,      true,  kWriterRole, CommandClass::Insert,    true,  LinkUse::Write},
    {"insert_many",                    &write_command,      true,  kWriterRole, CommandClass::Insert,    true,  LinkUse::Write},
    {"link_collection",                &text_command,       false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"list_alert_history",             &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"list_alerts",                    &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"list_buckets",                   &blob_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"list_collections",               &collection_command, false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"list_databases",                 nullptr,             false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"list_indexes",                   &collection_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"list_links",                     &text_command,       false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"list_objects",                   &blob_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"list_procedures",                &automation_command, false, kReaderRole, CommandClass::Other,     false, LinkUse::Local},
    {"list_retentions",                &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"list_schedules",                 &automation_command, false, kReaderRole, CommandClass::Other,     false, LinkUse::Local},
    {"ping",                           &ping_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"proc_status",                    &ops_command,        false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"put_object",                     &blob_command,       false, kWriterRole, CommandClass::Other,     true,  LinkUse::Local},
    {"rec",                            nullptr,             false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"restore",                        &backup_command,     false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"restore_to_point",               &backup_command,     false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"rollback_tx",                    &tx_command,         false, kWriterRole, CommandClass::Tx,        false, LinkUse::Local},
    {"search",                         &blob_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"set_retention",                  &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"snapshot_aggregate",             &snapshot_command,   false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"snapshot_begin",                 &snapshot_command,   false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"snapshot_count",                 &snapshot_command,   false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"snapshot_end",                   &snapshot_command,   false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"snapshot_find",                  &snapshot_command,   false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"sql",                            nullptr,             false, kAnyRole,    CommandClass::Sql,       false, LinkUse::Local},
    {"test_alert",                     &automation_command, false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"text_search",                    &text_command,       false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Read},
    {"tsdb",                           nullptr,             false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"unlink_collection",              &text_command,       false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"update",                         &write_command,      true,  kWriterRole, CommandClass::Update,    true,  LinkUse::Write},
    {"update_one",                     &write_command,      true,  kAdminOnly,  CommandClass::Update,    true,  LinkUse::Write},
    {"use_db",                         nullptr,             false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"vector_search",                  &text_command,       false, kAnyRole,    CommandClass::Other,     false, LinkUse::Local},
    {"worm_lock",                      &ops_command,        true,  kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"worm_release",                   &ops_command,        true,  kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
    {"worm_status",                    &ops_command,        false, kAdminOnly,  CommandClass::Other,     false, LinkUse::Local},
});

constexpr bool sorted_and_unique() {
    for (size_t i = 1; i < kRows.size(); ++i)
        if (!(kRows[i - 1].name < kRows[i].name)) return false;
    return true;
}
static_assert(sorted_and_unique(), "command table rows must be sorted by name, each name once");

}  // namespace

namespace command_table {

std::span<const CommandRow> rows() { return kRows; }

const CommandRow* find(std::string_view name) {
    auto it = std::lower_bound(kRows.begin(), kRows.end(), name,
                               [](const CommandRow& row, std::string_view n) { return row.name < n; });
    return it != kRows.end() && it->name == name ? &*it : nullptr;
}

bool permits(Role r, std::string_view name) {
    const CommandRow* row = find(name);
    return role::permits(r, row ? row->roles : kAdminOnly);
}

CommandClass metric_class(std::string_view name) {
    const CommandRow* row = find(name);
    return row ? row->metric : CommandClass::Other;
}

bool is_write(std::string_view name) {
    const CommandRow* row = find(name);
    return row && row->writes;
}

bool is_replicated(std::string_view name) {
    const CommandRow* row = find(name);
    return row && row->replicated;
}

LinkUse link_use(std::string_view name) {
    const CommandRow* row = find(name);
    return row ? row->link : LinkUse::Local;
}

}  // namespace command_table

}  // namespace tavri::server::handler
