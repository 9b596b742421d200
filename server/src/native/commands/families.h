// Internal to the dispatcher: the shared context of one command and the family entry points
// (read, write, collection, transaction, operations, ...) the command table names. Each returns
// a reply, or nothing when the name is not one of its commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/native/commands/dispatch.h"
#include "server/src/native/reply.h"
#include "src/engine/engine.h"
#include "src/common/engine_error.h"

namespace tavri::server::handler {

struct Command {
    const CommandInput& in;
    std::string_view name;
    base::Document& request;
    std::optional<std::string> collection;
    Engine& engine() const { return *in.db; }
};

inline std::string engine_error_reply(const EngineError& e) { return error_reply(e.message()); }

inline const std::string kMissingCollection = "missing 'collection'";

// The request's `query`, or {} when absent.
inline base::Document query_or_empty(const base::Document& request, std::string_view key = "query") {
    const auto* q = request.get(key);
    return q ? *q : base::Document(base::Object{});
}

std::optional<std::string> read_command(Command& c);
std::optional<std::string> write_command(Command& c);
std::optional<std::string> collection_command(Command& c);
std::optional<std::string> tx_command(Command& c);
std::optional<std::string> ops_command(Command& c);
// backup, restore, restore_to_point: paths confined to "{data root}/_backups".
std::optional<std::string> backup_command(Command& c);
inline constexpr const char* kBackupDir = "_backups";
// create_text_index, text_search, vector_search and the link commands.
std::optional<std::string> text_command(Command& c);
// snapshot_begin, snapshot_find, snapshot_count, snapshot_aggregate, snapshot_end.
std::optional<std::string> snapshot_command(Command& c);
// Procedures, schedules, retention policies and alerts.
std::optional<std::string> automation_command(Command& c);
// ping, answered by the dispatcher itself.
std::optional<std::string> ping_command(Command& c);
// Buckets, objects, extract_text and the object full-text status of the database's blob store.
std::optional<std::string> blob_command(Command& c);

}  // namespace tavri::server::handler
