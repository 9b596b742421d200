// Standalone start-up of tavri-server after the command line: core settings, the document side
// (database manager, default database, background services), TLS, the user store, the audit
// log, signals and the shutdown watcher, the native bind, the ready file and the accept loop.
#pragma once

#include "server/src/common/core_settings.h"

namespace tavri::server {

// Never returns: the process ends through the shutdown watcher or a fatal start-up error.
[[noreturn]] void run_server(const ParsedArgs& args);

}  // namespace tavri::server
