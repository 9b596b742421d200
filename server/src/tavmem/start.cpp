#include "server/src/tavmem/start.h"

#include <thread>

#include "base/file.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/listen.h"
#include "server/src/common/server_metrics.h"
#include "server/src/tavmem/command.h"
#include "server/src/tavmem/keyspace.h"
#include "server/src/tavmem/session.h"
#include "server/src/tavmem/connection.h"
#include "server/src/tavmem/mirror.h"
#include "server/src/tavmem/snapshot.h"

namespace tavri::tavmem {

std::shared_ptr<Keyspace> start(std::shared_ptr<const server::ServerContext> ctx, const std::string& data_dir,
                                std::vector<std::pair<std::string, std::string>>& ready,
                                const std::function<void(const std::string&, int)>& line) {
    namespace su = server::startup;
    bool log_commands = su::strict_env("TAVRI_LOG_COMMANDS");
    bool mirroring = su::strict_env("TAVRI_TAVMEM_SQL");
    std::shared_ptr<Keyspace> ks =
        mirroring && ctx->default_engine ? load_from_collections(ctx->default_engine) : std::make_shared<Keyspace>();
    std::string mode = mirroring ? "SQL mirroring" : "fast mode";

    auto port_text = su::env_text("TAVRI_TAVMEM_PORT");
    if (!port_text) return ks;
    uint64_t port = 0;
    if (*port_text != "auto") {
        auto p = su::parse_unsigned(*port_text, 65535);
        if (!p) su::fatal("TAVRI_TAVMEM_PORT must be a valid u16 or 'auto'", p.error());
        port = *p;
        if (port == 0) return ks;
    }
    auto bound = server::bind_address("0.0.0.0:" + std::to_string(port));
    if (!bound) su::fatal("failed to bind TavMem RESP listener", bound.error());
    std::string bound_port = bound->local_addr.substr(bound->local_addr.rfind(':') + 1);
    ready.emplace_back("tavmem", bound_port);
    line("TavMem RESP listening on 0.0.0.0:" + bound_port + " (" + mode + ")", 5);
    std::thread([ks] { expiry_thread(ks); }).detach();
    server::ServerMetrics::global().set_tavmem_source([] {
        server::TavmemStats st;
        for (size_t i = 0; i < 4; ++i) st.classes[i] = command_class_count(static_cast<CommandClass>(i));
        st.latency_slots = latency_slots();
        st.latency_sum_us = latency_sum_us();
        auto& keys = keys_by_type();
        for (size_t i = 0; i < 5; ++i) st.keys[i] = keys[i].load();
        return st;
    });

    if (auto secs_text = su::env_text("TAVRI_TAVMEM_SNAPSHOT_SECS")) {
        auto secs = su::parse_unsigned(*secs_text);
        if (secs && *secs > 0) {
            std::string path = snapshot_path(data_dir);
            if (auto loaded = load_snapshot_file(*ks, path, mirroring)) {
                if (*loaded) {
                    line("TavMem snapshot loaded", 5);
                } else {
                    // Keep the damaged file for inspection instead of overwriting it next cycle.
                    (void)base::move_aside_corrupt(path);
                    line("TavMem snapshot unreadable, set aside as " + path + ".corrupt", 4);
                }
            }
            std::thread([path, ks, s = *secs] { snapshot_thread(path, ks, s); }).detach();
        }
    }

    ListenerOptions opts;
    opts.log_commands = log_commands;
    opts.loopback_only = !ctx->auth_enabled;
    if (opts.loopback_only)
        line("TavMem: authentication is off, serving loopback clients only", 5);
    int fd = bound->fd;
    std::thread([fd, ks, ctx, opts] { accept_loop(fd, ks, ctx, opts); }).detach();
    return ks;
}

}  // namespace tavri::tavmem
