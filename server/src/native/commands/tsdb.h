// The native protocol's time-series commands: the tsdb command's operations and the backup and
// restore commands with engine "tsdb", over the database's store as the access layer hands it
// (access/series_native.h). Called by the command dispatcher.
#pragma once

#include <string>

#include "base/document.h"
#include "server/src/access/caller.h"

namespace tavri {
class Engine;
}

namespace tavri::server::tsdb_bridge {

// One reply for one request, for `caller` (the store's handle refuses what the caller may not
// do: changing the store is a writer's, backups an administrator's); `database` is the database
// the dispatcher selected; `data_root` holds the "_backups" folder that backup and restore paths
// are confined to; `rules` is the database's document engine, whose security rules bind the
// measurements.
std::string handle_command(const std::string& cmd, const base::Document& request, const access::Caller& caller,
                           const std::string& database, const std::string& data_root, Engine* rules = nullptr);

}  // namespace tavri::server::tsdb_bridge
