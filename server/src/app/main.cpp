// tavri-server: the process entry point. Reads the command line, then starts the server from its
// environment (server/src/app/startup.h).
#include <cstdio>
#include <string>
#include <vector>

#include "server/src/common/core_settings.h"
#include "server/src/app/startup.h"

// The options of jemalloc, the allocator of Release builds (others ignore the symbol). Blocks
// above its oversize threshold (8 MiB: a query's materialized rows, hash tables and sort
// buffers) would come from a dedicated arena that hands them back to the kernel when freed, so
// every such query faulted its memory in again page by page; with the threshold off they are
// reused from the arenas and purged after the usual decay time like every other block.
// The heap stays off transparent huge pages, also on kernels that would hand them out unasked:
// a table's rows and index entries fill the heap sparsely between checkpoints, and 2 MiB pages
// made the untouched remainder of each region resident too (about 30 MB more after loading a
// million rows, 70 MB more after a run of point reads, updates and inserts over them), while the
// INSERT and point-read rates measured no faster with them.
// Freed pages go back to the kernel within a second, by jemalloc's own background thread, so an
// idle server does not keep the peak of its last large transfers (100 MB S3 bodies) resident.
extern "C" const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:0,thp:never,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

int main(int argc, char** argv) {
    using namespace tavri::server;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParsedArgs parsed = parse_args(args);
    if (parsed.action == ArgAction::Version) {
        std::printf("%s\n", std::string(kVersionLine).c_str());
        return 0;
    }
    if (parsed.action == ArgAction::Help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    run_server(parsed);
}
