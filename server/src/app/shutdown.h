// Orderly stop on SIGINT/SIGTERM: the signal handler raises a flag; the "tavri-shutdown" thread
// sees it, stops accepting, flushes every open database and exits with status 0.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/src/common/server_context.h"

namespace tavri::server {

// Installs the handlers for SIGINT and SIGTERM and ignores SIGPIPE.
void install_signal_handlers();
bool shutdown_requested();
// "2s", "1.5ms", "850µs", "12ns".
std::string format_elapsed(std::chrono::nanoseconds d);
// Starts the detached watcher thread; `listen_fd` (when >= 0) is closed before the flush.
void start_shutdown_watcher(std::shared_ptr<const ServerContext> ctx, int* listen_fd);

}  // namespace tavri::server
