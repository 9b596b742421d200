// The native protocol's `rec` command: the operation named by "op", answered over the database's
// recommendation engine (engines/rec_stores.h). Called by the command dispatcher.
#pragma once

#include <string>

#include "base/document.h"

namespace tavri::server::rec_bridge {

// The full reply for a `rec` request reaching the dispatcher with command name `cmd`.
std::string handle_request(const std::string& cmd, const base::Document& request, bool read_only,
                           const std::string& db);

}  // namespace tavri::server::rec_bridge
