// Start-up of the TavMem side: the keyspace (empty, or rebuilt from the mirroring collections),
// the RESP listener with its ready entry and listening line, the expiry thread, the snapshot
// load and thread, and the accept thread. Called once by server start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/src/common/server_context.h"
#include "server/src/tavmem/keyspace.h"

namespace tavri::tavmem {

// `line` prints a start-up line (stderr, and GELF at the given level). Returns the keyspace,
// which exists whether or not the listener is configured.
std::shared_ptr<Keyspace> start(std::shared_ptr<const server::ServerContext> ctx, const std::string& data_dir,
                                std::vector<std::pair<std::string, std::string>>& ready,
                                const std::function<void(const std::string&, int)>& line);

}  // namespace tavri::tavmem
