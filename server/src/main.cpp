// tavri-server: the process entry point. Reads the command line, then starts the server from its
// environment (server/src/startup.h).
#include <cstdio>
#include <string>
#include <vector>

#include "server/src/core_settings.h"
#include "server/src/startup.h"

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
