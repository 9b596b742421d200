// The native door of the access layer: what a command of the native command table does to the
// collection it names (and to the other collections its pipeline reads or writes), asked of the
// access layer before the command runs or is proposed to the cluster. The command table's grants
// are the role table of this door; the layer adds the rules every door shares, above all that
// system collections (accounts, rule sets, automation) are the administrator's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/document.h"
#include "server/src/access/decide.h"
#include "server/src/auth/roles.h"
#include "server/src/native/commands/command_table.h"

namespace tavri {
class Engine;
}

namespace tavri::server::handler {

// The operation a row performs on the collection it names.
access::Operation native_operation(const CommandRow& row);

// The refusal of the request by the layer, as the native error reply; nothing when it may run.
// `role` is none while authentication is off.
std::optional<std::string> access_refusal(std::optional<Role> role, std::string_view cmd, const base::Document& request);

// In a cluster, the refusal of a command under the rules of its collection (and its pipeline's),
// asked once the database is open and before the write is proposed. The document writes are
// decided as one node decides them (every document they insert or touch, the rate limits
// counted), and an update's or delete's "query" is narrowed to the documents checked, since the
// log's entries are applied without a caller; the other writes to a collection are decided whole.
// Asked only for a write the cluster proposes (outside a transaction, whose writes are decided as
// they are buffered). `settled` says whether this node leads with every committed entry applied:
// a document write is decided on the documents it holds only then, and refused as written to a
// node that is not the leader otherwise.
std::optional<std::string> replicated_rule_refusal(const access::Caller& caller, std::string_view cmd,
                                                   base::Document& request, std::shared_ptr<Engine> docs,
                                                   const std::function<bool()>& settled);

// The refusal of an SQL command (`sql`, `prepare`, `exec`) by the layer's SQL gate: every table
// the text or the stored statement touches, under the rules of the database's collections of the
// same name. Asked once the database is known and before the command runs or is proposed to the
// cluster. A write by a read-only caller is left to the runner, which refuses it in its own words.
std::optional<std::string> sql_refusal(Role role, const std::string& user, std::string_view cmd,
                                       const base::Document& request, const std::string& db_name,
                                       Engine& docs, uint64_t session_id, bool read_only);

}  // namespace tavri::server::handler
