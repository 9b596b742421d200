// The native protocol's SQL commands (`sql`, `prepare`, `exec`, `close_stmt`) over the database's
// SQL engine (engines/sql_engines.h). Called by the command dispatcher.
#pragma once

#include <string>

#include "base/document.h"

namespace tavri::server::handler {
struct CommandInput;
}

namespace tavri::server::sql_bridge {

// One reply for an SQL command.
std::string handle_command(const std::string& cmd, const base::Document& request, const handler::CommandInput& in);

}  // namespace tavri::server::sql_bridge
