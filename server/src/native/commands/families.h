// Internal to the dispatcher: the shared context of one command and the handlers of the command
// families the command table points at, one per command. A family is the file that holds the
// handlers of one kind of command; it never looks at the command's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/access/native_docs.h"
#include "server/src/native/commands/dispatch.h"
#include "server/src/native/reply.h"
#include "doc/common/engine_error.h"

namespace tavri::server::handler {

// `docs` is the command's road to the document engine, decided for its caller and collection.
struct Command {
    const CommandInput& in;
    base::Document& request;
    std::optional<std::string> collection;
    const access::NativeDocs& docs;
};

inline std::string engine_error_reply(const EngineError& e) { return error_reply(e.message()); }
inline std::string engine_error_reply(const access::NativeDocs::Failure& f) { return error_reply(f.message()); }

inline const std::string kMissingCollection = "missing 'collection'";

// The request's `query`, or {} when absent.
inline base::Document query_or_empty(const base::Document& request, std::string_view key = "query") {
    const auto* q = request.get(key);
    return q ? *q : base::Document(base::Object{});
}

// Document reads (read.cpp).
namespace read_family {
std::string find(Command& c);
std::string find_one(Command& c);
std::string count(Command& c);
std::string explain(Command& c);
std::string aggregate(Command& c);
std::string aggregate_docs(Command& c);
}  // namespace read_family

// Document writes (write.cpp).
namespace write_family {
std::string insert(Command& c);
std::string insert_many(Command& c);
std::string update(Command& c);
std::string update_one(Command& c);
std::string delete_many(Command& c);
std::string delete_one(Command& c);
std::string find_and_modify(Command& c);
std::string find_for_update(Command& c);
}  // namespace write_family

// Collections and indexes (collections.cpp).
namespace collection_family {
std::string list_collections(Command& c);
std::string create_collection(Command& c);
std::string create_collection_with_options(Command& c);
std::string drop_collection(Command& c);
std::string compact(Command& c);
std::string list_indexes(Command& c);
std::string create_index(Command& c);
std::string create_unique_index(Command& c);
std::string create_geo_index(Command& c);
std::string create_ttl_index(Command& c);
std::string create_composite_index(Command& c);
std::string create_vector_index(Command& c);
std::string drop_index(Command& c);
}  // namespace collection_family

// Document transactions (tx.cpp).
namespace tx_family {
std::string begin_tx(Command& c);
std::string commit_tx(Command& c);
std::string rollback_tx(Command& c);
}  // namespace tx_family

// Operator commands (ops.cpp).
namespace ops_family {
std::string ping(Command& c);
std::string disk_usage(Command& c);
std::string proc_status(Command& c);
std::string archive_status(Command& c);
std::string worm_lock(Command& c);
std::string worm_release(Command& c);
std::string worm_status(Command& c);
}  // namespace ops_family

// Backups and restores, paths confined to "{data root}/_backups" (backup.cpp).
inline constexpr const char* kBackupDir = "_backups";
namespace backup_family {
std::string backup(Command& c);
std::string restore(Command& c);
std::string restore_to_point(Command& c);
}  // namespace backup_family

// Text and vector search and the collection links (text.cpp).
namespace text_family {
std::string create_text_index(Command& c);
std::string text_search(Command& c);
std::string vector_search(Command& c);
std::string link_collection(Command& c);
std::string list_links(Command& c);
std::string unlink_collection(Command& c);
}  // namespace text_family

// Read snapshots (snapshot.cpp).
namespace snapshot_family {
std::string snapshot_begin(Command& c);
std::string snapshot_end(Command& c);
std::string snapshot_find(Command& c);
std::string snapshot_count(Command& c);
std::string snapshot_aggregate(Command& c);
}  // namespace snapshot_family

// Procedures, schedules, retention policies and alerts (automation.cpp).
namespace automation_family {
std::string compile_tavscript(Command& c);
std::string list_procedures(Command& c);
std::string list_schedules(Command& c);
std::string list_retentions(Command& c);
std::string list_alerts(Command& c);
std::string list_alert_history(Command& c);
std::string set_retention(Command& c);
std::string get_retention(Command& c);
std::string delete_retention(Command& c);
std::string create_procedure(Command& c);
std::string get_procedure(Command& c);
std::string delete_procedure(Command& c);
std::string call_procedure(Command& c);
std::string create_schedule(Command& c);
std::string get_schedule(Command& c);
std::string delete_schedule(Command& c);
std::string enable_schedule(Command& c);
std::string disable_schedule(Command& c);
std::string create_alert(Command& c);
std::string get_alert(Command& c);
std::string delete_alert(Command& c);
std::string test_alert(Command& c);
}  // namespace automation_family

// Buckets, objects, extract_text and the object full-text status of the blob store (blob.cpp).
namespace blob_family {
std::string search(Command& c);
std::string list_buckets(Command& c);
std::string fts_status(Command& c);
std::string create_bucket(Command& c);
std::string delete_bucket(Command& c);
std::string bucket_fts_size(Command& c);
std::string list_objects(Command& c);
std::string put_object(Command& c);
std::string get_object(Command& c);
std::string extract_text(Command& c);
std::string head_object(Command& c);
std::string delete_object(Command& c);
}  // namespace blob_family

}  // namespace tavri::server::handler
