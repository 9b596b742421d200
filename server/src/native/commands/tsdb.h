// The native protocol's time-series commands: the tsdb command's operations and the backup and
// restore commands with engine "tsdb", over the database's store (engines/tsdb_stores.h). Called
// by the command dispatcher.
#pragma once

#include <string>

#include "base/document.h"

namespace tavri::server::tsdb_bridge {

// One reply for one request. `read_only` refuses the operations that change the store;
// `database` is the database the dispatcher selected; `data_root` holds the "_backups" folder
// that backup and restore paths are confined to.
std::string handle_command(const std::string& cmd, const base::Document& request, bool read_only,
                           const std::string& database, const std::string& data_root);

}  // namespace tavri::server::tsdb_bridge
