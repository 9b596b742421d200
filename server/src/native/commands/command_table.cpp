/*
 * Keeps one compile-time row for each native command and answers questions about a command from
 * that row. The lookups that take a name go through find(), a binary search, while name_of() scans
 * the rows for an op. Two static_asserts hold the table to what these searches rely on: names in
 * strict order, and no op but None used twice. An unknown name is not an error; each lookup has
 * its own fallback, such as null, Op::None or LinkUse::Local. The table is constant, so lookups
 * share no changing state and may be called in any order.
 */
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
using enum CommandClass;
using enum LinkUse;

// To add a command: one row here, in name order, and its handler in its family's file.
// name, handler, op, writes, roles, metric class, replicated, on a linked collection
constexpr std::array kRows = std::to_array<CommandRow>({
    {"aggregate",                      &read_family::aggregate,                            Op::None,                        Writes::PipelineOut, kAnyRole,    Aggregate, false, Read},
    {"aggregate_docs",                 &read_family::aggregate_docs,                       Op::None,                        Writes::PipelineOut, kAnyRole,    Other,     false, Local},
    {"archive_status",                 &ops_family::archive_status,                        Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"auth_simple",                    nullptr,                                            Op::AuthSimple,                  Writes::None,        kAdminOnly,  Other,     false, Local},
    {"authenticate",                   nullptr,                                            Op::Authenticate,                Writes::None,        kAdminOnly,  Other,     false, Local},
    {"authenticate_continue",          nullptr,                                            Op::AuthenticateContinue,        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"backup",                         &backup_family::backup,                             Op::Backup,                      Writes::None,        kAdminOnly,  Other,     false, Local},
    {"begin_tx",                       &tx_family::begin_tx,                               Op::None,                        Writes::None,        kWriterRole, Tx,        false, Local},
    {"bucket_fts_size",                &blob_family::bucket_fts_size,                      Op::None,                        Writes::None,        kAdminOnly,  Blob,      false, Local},
    {"call_procedure",                 &automation_family::call_procedure,                 Op::None,                        Writes::None,        kWriterRole, Other,     false, Local},
    {"close_stmt",                     nullptr,                                            Op::CloseStmt,                   Writes::None,        kAnyRole,    Other,     false, Local},
    {"commit_tx",                      &tx_family::commit_tx,                              Op::None,                        Writes::None,        kWriterRole, Tx,        false, Local},
    {"compact",                        &collection_family::compact,                        Op::Compact,                     Writes::Collection,  kWriterRole, Other,     true,  Local},
    {"compile_tavscript",              &automation_family::compile_tavscript,              Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"count",                          &read_family::count,                                Op::None,                        Writes::None,        kAnyRole,    Count,     false, Read},
    {"create_alert",                   &automation_family::create_alert,                   Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"create_bucket",                  &blob_family::create_bucket,                        Op::CreateBucket,                Writes::None,        kWriterRole, Other,     true,  Local},
    {"create_collection",              &collection_family::create_collection,              Op::CreateCollection,            Writes::Collection,  kWriterRole, Other,     true,  Local},
    {"create_collection_with_options", &collection_family::create_collection_with_options, Op::CreateCollectionWithOptions, Writes::Collection,  kWriterRole, Other,     true,  Local},
    {"create_composite_index",         &collection_family::create_composite_index,         Op::CreateCompositeIndex,        Writes::Collection,  kWriterRole, Other,     true,  Local},
    {"create_database",                nullptr,                                            Op::CreateDatabase,              Writes::None,        kAdminOnly,  Other,     false, Local},
    {"create_geo_index",               &collection_family::create_geo_index,               Op::CreateGeoIndex,              Writes::Collection,  kAdminOnly,  Other,     true,  Local},
    {"create_index",                   &collection_family::create_index,                   Op::CreateIndex,                 Writes::Collection,  kWriterRole, Other,     true,  Local},
    {"create_procedure",               &automation_family::create_procedure,               Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"create_schedule",                &automation_family::create_schedule,                Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"create_text_index",              &text_family::create_text_index,                    Op::CreateTextIndex,             Writes::Collection,  kAdminOnly,  Other,     true,  Local},
    {"create_ttl_index",               &collection_family::create_ttl_index,               Op::CreateTtlIndex,              Writes::Collection,  kAdminOnly,  Other,     true,  Local},
    {"create_unique_index",            &collection_family::create_unique_index,            Op::CreateUniqueIndex,           Writes::Collection,  kWriterRole, Other,     true,  Local},
    {"create_user",                    nullptr,                                            Op::CreateUser,                  Writes::None,        kAdminOnly,  Other,     false, Local},
    {"create_vector_index",            &collection_family::create_vector_index,            Op::None,                        Writes::Collection,  kWriterRole, Other,     false, Local},
    {"delete",                         &write_family::delete_many,                         Op::Delete,                      Writes::Collection,  kWriterRole, Delete,    true,  Write},
    {"delete_alert",                   &automation_family::delete_alert,                   Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"delete_bucket",                  &blob_family::delete_bucket,                        Op::DeleteBucket,                Writes::None,        kAdminOnly,  Other,     true,  Local},
    {"delete_object",                  &blob_family::delete_object,                        Op::DeleteObject,                Writes::None,        kWriterRole, Other,     true,  Local},
    {"delete_one",                     &write_family::delete_one,                          Op::DeleteOne,                   Writes::Collection,  kAdminOnly,  Delete,    true,  Write},
    {"delete_procedure",               &automation_family::delete_procedure,               Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"delete_retention",               &automation_family::delete_retention,               Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"delete_schedule",                &automation_family::delete_schedule,                Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"disable_schedule",               &automation_family::disable_schedule,               Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"disk_usage",                     &ops_family::disk_usage,                            Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"drop_collection",                &collection_family::drop_collection,                Op::DropCollection,              Writes::Collection,  kAdminOnly,  Other,     true,  Local},
    {"drop_database",                  nullptr,                                            Op::DropDatabase,                Writes::None,        kAdminOnly,  Other,     false, Local},
    {"drop_index",                     &collection_family::drop_index,                     Op::DropIndex,                   Writes::Collection,  kAdminOnly,  Other,     true,  Local},
    {"drop_user",                      nullptr,                                            Op::DropUser,                    Writes::None,        kAdminOnly,  Other,     false, Local},
    {"enable_schedule",                &automation_family::enable_schedule,                Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"exec",                           nullptr,                                            Op::Exec,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"explain",                        &read_family::explain,                              Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"extract_text",                   &blob_family::extract_text,                         Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"find",                           &read_family::find,                                 Op::None,                        Writes::None,        kAnyRole,    Find,      false, Read},
    {"find_and_modify",                &write_family::find_and_modify,                     Op::None,                        Writes::Collection,  kWriterRole, Update,    false, Write},
    {"find_for_update",                &write_family::find_for_update,                     Op::None,                        Writes::Collection,  kAdminOnly,  Find,      false, Local},
    {"find_one",                       &read_family::find_one,                             Op::None,                        Writes::None,        kAnyRole,    Find,      false, Read},
    {"fts_status",                     &blob_family::fts_status,                           Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"get_alert",                      &automation_family::get_alert,                      Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"get_object",                     &blob_family::get_object,                           Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"get_procedure",                  &automation_family::get_procedure,                  Op::None,                        Writes::None,        kReaderRole, Other,     false, Local},
    {"get_retention",                  &automation_family::get_retention,                  Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"get_schedule",                   &automation_family::get_schedule,                   Op::None,                        Writes::None,        kReaderRole, Other,     false, Local},
    {"grant_db_role",                  nullptr,                                            Op::GrantDbRole,                 Writes::None,        kAdminOnly,  Other,     false, Local},
    {"head_object",                    &blob_family::head_object,                          Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"hello",                          nullptr,                                            Op::Hello,                       Writes::None,        kAdminOnly,  Other,     false, Local},
    {"insert",                         &write_family::insert,                              Op::Insert,                      Writes::Collection,  kWriterRole, Insert,    true,  Write},
    {"insert_many",                    &write_family::insert_many,                         Op::InsertMany,                  Writes::Collection,  kWriterRole, Insert,    true,  Write},
    {"link_collection",                &text_family::link_collection,                      Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Manage},
    {"list_alert_history",             &automation_family::list_alert_history,             Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"list_alerts",                    &automation_family::list_alerts,                    Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"list_buckets",                   &blob_family::list_buckets,                         Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"list_collections",               &collection_family::list_collections,               Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"list_databases",                 nullptr,                                            Op::ListDatabases,               Writes::None,        kAnyRole,    Other,     false, Local},
    {"list_indexes",                   &collection_family::list_indexes,                   Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"list_links",                     &text_family::list_links,                           Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"list_objects",                   &blob_family::list_objects,                         Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"list_procedures",                &automation_family::list_procedures,                Op::None,                        Writes::None,        kReaderRole, Other,     false, Local},
    {"list_retentions",                &automation_family::list_retentions,                Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"list_schedules",                 &automation_family::list_schedules,                 Op::None,                        Writes::None,        kReaderRole, Other,     false, Local},
    {"list_users",                     nullptr,                                            Op::ListUsers,                   Writes::None,        kAdminOnly,  Other,     false, Local},
    {"ping",                           &ops_family::ping,                                  Op::Ping,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"pipeline",                       nullptr,                                            Op::Pipeline,                    Writes::None,        kAdminOnly,  Other,     false, Local},
    {"prepare",                        nullptr,                                            Op::Prepare,                     Writes::None,        kAnyRole,    Other,     false, Local},
    {"proc_status",                    &ops_family::proc_status,                           Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"put_object",                     &blob_family::put_object,                           Op::PutObject,                   Writes::None,        kWriterRole, Other,     true,  Local},
    {"rec",                            nullptr,                                            Op::Rec,                         Writes::None,        kAnyRole,    Other,     false, Local},
    {"restore",                        &backup_family::restore,                            Op::Restore,                     Writes::None,        kAdminOnly,  Other,     false, Local},
    {"restore_to_point",               &backup_family::restore_to_point,                   Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"revoke_db_role",                 nullptr,                                            Op::RevokeDbRole,                Writes::None,        kAdminOnly,  Other,     false, Local},
    {"rollback_tx",                    &tx_family::rollback_tx,                            Op::None,                        Writes::None,        kWriterRole, Tx,        false, Local},
    {"search",                         &blob_family::search,                               Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"set_retention",                  &automation_family::set_retention,                  Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"snapshot_aggregate",             &snapshot_family::snapshot_aggregate,               Op::None,                        Writes::PipelineOut, kAnyRole,    Other,     false, Local},
    {"snapshot_begin",                 &snapshot_family::snapshot_begin,                   Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"snapshot_count",                 &snapshot_family::snapshot_count,                   Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"snapshot_end",                   &snapshot_family::snapshot_end,                     Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"snapshot_find",                  &snapshot_family::snapshot_find,                    Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"sql",                            nullptr,                                            Op::Sql,                         Writes::None,        kAnyRole,    Sql,       false, Local},
    {"test_alert",                     &automation_family::test_alert,                     Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
    {"text_search",                    &text_family::text_search,                          Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Read},
    {"tsdb",                           nullptr,                                            Op::Tsdb,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"unlink_collection",              &text_family::unlink_collection,                    Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Manage},
    {"unwatch",                        nullptr,                                            Op::Unwatch,                     Writes::None,        kAdminOnly,  Other,     false, Local},
    {"update",                         &write_family::update,                              Op::Update,                      Writes::Collection,  kWriterRole, Update,    true,  Write},
    {"update_one",                     &write_family::update_one,                          Op::UpdateOne,                   Writes::Collection,  kAdminOnly,  Update,    true,  Write},
    {"update_user",                    nullptr,                                            Op::UpdateUser,                  Writes::None,        kAdminOnly,  Other,     false, Local},
    {"use_db",                         nullptr,                                            Op::UseDb,                       Writes::None,        kAnyRole,    Other,     false, Local},
    {"vector_search",                  &text_family::vector_search,                        Op::None,                        Writes::None,        kAnyRole,    Other,     false, Local},
    {"watch",                          nullptr,                                            Op::Watch,                       Writes::None,        kAdminOnly,  Other,     false, Local},
    {"worm_lock",                      &ops_family::worm_lock,                             Op::WormLock,                    Writes::Collection,  kAdminOnly,  Other,     true,  Local},
    {"worm_release",                   &ops_family::worm_release,                          Op::WormRelease,                 Writes::Collection,  kAdminOnly,  Other,     true,  Local},
    {"worm_status",                    &ops_family::worm_status,                           Op::None,                        Writes::None,        kAdminOnly,  Other,     false, Local},
});

// Compares neighbours only, which is enough because the order of strings is transitive. The test
// is strict, so a repeated name fails just as a misplaced one does. The order is by character code
// and not by word: "list_alert_history" stands before "list_alerts" because '_' has a lower code
// than 's', and "delete" stands before "delete_alert" because a prefix sorts first.
constexpr bool sorted_and_unique() {
    // Starts at 1 because each row is compared with the one before it; starting at 0 would read in
    // front of the array.
    for (size_t i = 1; i < kRows.size(); ++i)
        if (!(kRows[i - 1].name < kRows[i].name)) return false;
    return true;
}
// Stops the build when a new row is put in the wrong place. Without it the binary search in find()
// could miss a row that is present, and the command would then get the answers meant for unknown
// names, for example kAdminOnly in permits() and false in is_write().
static_assert(sorted_and_unique(), "command table rows must be sorted by name, each name once");

// Each op but None stands in exactly one row.
constexpr bool ops_unique() {
    // The inner loop starts after i, so each pair of rows is compared once and no row is compared
    // with itself. With three rows the pairs are 0-1, 0-2 and 1-2. Rows with Op::None are passed
    // over because many commands share it, "find" and "count" among them. The quadratic cost falls
    // on the build and not on the running server.
    for (size_t i = 0; i < kRows.size(); ++i)
        for (size_t j = i + 1; j < kRows.size(); ++j)
            if (kRows[i].op != Op::None && kRows[i].op == kRows[j].op) return false;
    // Reaching this point proves that no op is used twice. It does not prove that each enumerator
    // of Op has a row; one without a row passes here, and name_of() answers it with an empty view.
    return true;
}
// Lets name_of() stop at its first match, since there can be no second one. It also makes the two
// directions agree: for an op that has a row, op_of(name_of(op)) gives the same op back.
static_assert(ops_unique(), "command table: an op stands in one row only");

}  // namespace

namespace command_table {

// The span views a constant array that lives as long as the program, so a caller may keep it, and
// it walks the rows in name order. The handler of a row may be null, as for "sql" or "watch", so
// test it before calling through it. Each row with a null handler has an op other than Op::None,
// by which the command can still be recognised.
std::span<const CommandRow> rows() { return kRows; }

// Matches the whole name exactly, including case, and returns null when no row has it. The pointer
// leads into the constant table, so it stays valid and is not the caller's to free. For the
// present hundred or so rows a search takes about seven name comparisons.
const CommandRow* find(std::string_view name) {
    // The lambda takes the row first and the searched text second, which is the argument order
    // std::lower_bound uses, so no CommandRow has to be built for the search. It must order names
    // by the same comparison as sorted_and_unique(), or the check at build time would no longer
    // vouch for the search.
    auto it = std::lower_bound(kRows.begin(), kRows.end(), name,
                               [](const CommandRow& row, std::string_view n) { return row.name < n; });
    // The search gives the first row whose name is not less than the one asked for, which need not
    // be a match. Asking for "create" lands on "create_alert", and the comparison of names turns
    // that into null. A name past the last row, such as "zzz", gives end(), which must not be
    // dereferenced, so that test comes first.
    return it != kRows.end() && it->name == name ? &*it : nullptr;
}

// Goes through the rows one by one because they are ordered by name and not by op, so the cost
// grows with the table. The view returned points to text that outlives the call, so it can be kept
// without a copy.
std::string_view name_of(Op op) {
    // Has to be answered before the loop. Op::None stands in many rows, and the loop would return
    // the first of them, "aggregate", as if that were the command's name.
    if (op == Op::None) return {};
    for (const auto& row : kRows)
        if (row.op == op) return row.name;
    // Reached by an op that has no row. An empty view cannot be mistaken for a command, since no
    // row has an empty name.
    return {};
}

// Decides from a fixed list and not from the table, because no column marks these commands: the
// kAdminOnly role set is also carried by rows such as "backup" and "drop_database". A new op that
// manages users or their database roles therefore needs a case here besides its row.
bool is_user_admin(Op op) {
    switch (op) {
        case Op::CreateUser:
        case Op::UpdateUser:
        case Op::DropUser:
        case Op::ListUsers:
        case Op::GrantDbRole:
        case Op::RevokeDbRole:
            return true;
        // Takes in Op::None and the sign-in ops such as Op::Authenticate as well. Because of this
        // branch the compiler does not warn about an enumerator missing from the list, so one that
        // was forgotten quietly answers false.
        default:
            return false;
    }
}

// Op::None has two meanings here: the name is unknown, or the command is known but has no op of
// its own. op_of("insert") gives Op::Insert, while op_of("find") gives the same Op::None as a
// misspelt name. A caller that has to tell the two apart should use find().
Op op_of(std::string_view name) {
    const CommandRow* row = find(name);
    return row ? row->op : Op::None;
}

// Tests the role against the role set in the command's row. "find" is tested against kAnyRole,
// "insert" against kWriterRole and "find_for_update" against kAdminOnly, so commands of one family
// can differ and each name needs its own check.
bool permits(Role r, std::string_view name) {
    const CommandRow* row = find(name);
    // A name without a row is tested against kAdminOnly, so a misspelt or newly invented name does
    // not open up to the wider role sets. The answer can still be true for a role which that set
    // admits, so true does not mean that the command exists.
    return role::permits(r, row ? row->roles : kAdminOnly);
}

// Gives the class a command is counted under, which cannot be told from its name: "aggregate" is
// in Aggregate but "aggregate_docs" in Other, and "bucket_fts_size" is in Blob but "create_bucket"
// in Other.
CommandClass metric_class(std::string_view name) {
    const CommandRow* row = find(name);
    // Unknown names share Other with many real commands, so whatever names requests carry, they
    // add no classes of their own.
    return row ? row->metric : CommandClass::Other;
}

// True for rows marked Writes::Collection and for no others. Rows marked Writes::PipelineOut, such
// as "aggregate", answer false, so a caller that cares about those has to read the row's writes
// field. Object store commands answer false too: "put_object" is marked Writes::None.
bool is_write(std::string_view name) {
    const CommandRow* row = find(name);
    // The row is tested before it is read, because find() returns null for an unknown name; such a
    // name counts as no write.
    return row && row->writes == Writes::Collection;
}

// Independent of is_write(), and neither can stand in for the other: "put_object" is replicated
// but is no collection write, while "find_for_update" is marked as a collection write and is not
// replicated.
bool is_replicated(std::string_view name) {
    const CommandRow* row = find(name);
    // Each row now marked replicated also has an op other than Op::None, so op_of() gives a
    // distinct op for it. No static_assert holds the table to this, so keep it in mind when
    // setting the flag on a row.
    return row && row->replicated;
}

// Tells how a command is treated on a linked collection: "find" is Read, "insert" is Write and
// "link_collection" is Manage. It does not follow from is_write(), since "create_index" writes to
// a collection and is still Local.
LinkUse link_use(std::string_view name) {
    const CommandRow* row = find(name);
    // Local is both the value of most rows and the answer for an unknown name, so this result
    // alone does not show that a command exists.
    return row ? row->link : LinkUse::Local;
}

}  // namespace command_table

}  // namespace tavri::server::handler
