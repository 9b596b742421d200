// The "backup" and "restore" commands of the SQL engine family (requests with "engine" "sql").
// Every path a request names is confined below "{data}/_backups" (archive::confine_path), as
// for the document engine's backups, so no request reads or writes elsewhere on the server.
// The SQL bridge calls these with the request's database engine for a backup, which the access
// layer decides and runs; a restore needs no engine.
#pragma once

#include <string>

#include "base/document.h"
#include "server/src/access/caller.h"

namespace sql {
class SqlDatabase;
}

namespace tavri::server::sql_backup {

// {path, size_bytes} of the new archive, or the failure reply; the access layer decides it for
// `caller` and runs it.
std::string backup_reply(const access::Caller& caller, sql::SqlDatabase& db, const base::Document& request,
                         const std::string& data_root);
// {path, message} once the target is filled, or the failure reply.
std::string restore_reply(const access::Caller& caller, const base::Document& request, const std::string& data_root);

}  // namespace tavri::server::sql_backup
