/*
 * Brings the server up in one fixed sequence on the calling thread: settings, engines, accounts,
 * signal handling, listeners, and at last the native accept loop. The settings decide how the
 * database manager is opened; its default engine and the optional key, logger, user store and
 * audit log are gathered in one ServerContext that the network front ends share. A setting or
 * resource that cannot be used stops start-up with a message. The listeners append their ports to
 * one list, which is written to the ready file once they have been started.
 */
#include "server/src/app/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "server/src/app/api_listeners.h"
#include "server/src/raft/client_server.h"
#include "server/src/auth/audit.h"
#include "server/src/common/client_text.h"
#include "server/src/common/descriptor_limit.h"
#include "server/src/common/gelf.h"
#include "server/src/amqp/broker.h"
#include "server/src/pg/listener.h"
#include "server/src/s3/server.h"
#include "server/src/ingest/gelf_ingest.h"
#include "server/src/ingest/msgpack_ingest.h"
#include "server/src/ingest/udp_ingest.h"
#include "server/src/common/listen.h"
#include "server/src/native/accept.h"
#include "server/src/mqtt/broker.h"
#include "server/src/common/proc_stats.h"
#include "server/src/raft/cluster_expiry.h"
#include "server/src/raft/config.h"
#include "server/src/engines/procedure_extensions.h"
#include "server/src/app/shutdown.h"
#include "server/src/tavmem/start.h"
#include "server/src/common/tls.h"
#include "server/src/auth/user_store.h"
#include "doc/automation/alerting.h"
#include "doc/automation/procedure.h"
#include "doc/automation/scheduler.h"
#include "doc/automation/tavscript_compiler.h"
#include "doc/storage/crypto.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"
#include "doc/engine/ttl.h"
#include "doc/fts/fts_settings.h"
#include "server/src/fdw/router.h"
#include "server/src/native/commands/families.h"
#include "server/src/native/commands/linked_route.h"
#include "doc/storage/archive.h"
#include "doc/links/links.h"

namespace tavri::server {

namespace {

void line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// The GELF logger of start-up, once created; lines below mirror to it at their level.
std::shared_ptr<GelfLogger> g_gelf;

// Before g_gelf is set, such a line reaches stderr alone.
void line(const std::string& s, int gelf_level) {
    line(s);
    if (g_gelf) g_gelf->send(gelf_level, s);
}

[[noreturn]] void refuse(std::initializer_list<std::string> lines) {
    for (const auto& l : lines) line(l);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

// The order of the steps carries meaning: hooks are installed before engines open, the context is
// filled before other threads receive it, and the ready file comes after the listeners. A new step
// has to be placed with these dependencies in mind.
void run_server(const ParsedArgs& args) {
    raise_descriptor_limit();
    proc_stats::init();
    std::optional<raft::RaftNodeConfig> cluster;
    // The presence of TAVRI_NODE_ID selects cluster mode. The configuration is checked here, but
    // the cluster itself starts much further down, once the engines and the context exist.
    if (startup::env_text("TAVRI_NODE_ID")) {
        if (!doc_engine_enabled())
            refuse({"TAVRI_DOC=0 is not supported in cluster mode (TAVRI_NODE_ID is set).",
                    "Run the node with the document engine enabled, or run standalone."});
        auto raft_config = raft::RaftNodeConfig::from_env();
        if (!raft_config) startup::fatal("TAVRI_NODE_ID is set but Raft config is invalid", "");
        if (raft_config->node_id > raft::kMaxNodeId)
            startup::fatal("TAVRI_NODE_ID is set but Raft config is invalid",
                           "node id 18446744073709551615 is reserved");
        cluster = raft_config;
    }
    auto settings = read_core_settings(args.verbose);
    if (!settings) startup::fatal(settings.error().first, settings.error().second);
    // Set before a key, log or database is opened.
    set_data_root(settings->data_dir);
    // Settings that can stop start-up are read before any thread runs: leaving later would run
    // static destructors under live threads.
    std::optional<AuditRotation> audit_rotation;
    // The rotation settings are read only when auditing is on, so a bad value does not stop a
    // server that keeps no audit log. The log itself is opened later, with the accounts.
    if (startup::strict_env("TAVRI_AUDIT")) {
        auto rot = AuditRotation::from_env();
        if (!rot) {
            line(rot.error());
            // _Exit need not flush stdio buffers, so the message is pushed out first.
            std::fflush(stderr);
            std::_Exit(101);
        }
        audit_rotation = *rot;
    }
    base::set_verbose(settings->verbose);
    // An empty address counts as unset. g_gelf is assigned before the line below is printed, so
    // that line is the first one mirrored to GELF.
    if (auto addr = startup::env_text("TAVRI_GELF_ADDR"); addr && !addr->empty()) {
        auto g = GelfLogger::create(*addr);
        if (!g) startup::fatal("failed to create GELF logger", g.error());
        g_gelf = std::move(*g);
        line("GELF logging: enabled (" + *addr + ")", 6);
    }
    if (settings->verbose) line("verbose: enabled");

    // Stays null when no key file is configured. The same pointer goes to the database manager and
    // later into the context.
    std::shared_ptr<const EncryptionKey> key;
    if (auto path = startup::env_text("TAVRI_ENCRYPTION_KEY")) {
        auto k = crypto::load_key_file(*path);
        if (!k) startup::fatal("failed to load encryption key", k.error().message());
        key = *k;
        line("encryption-at-rest: enabled", 6);
    }
    // Start of the time reported by the verbose "database opened" line, so that figure also covers
    // installing the hooks and clearing unfinished backups.
    auto started = std::chrono::steady_clock::now();
    StartupMode mode = read_startup_mode();

    bool doc_on = doc_engine_enabled();
    if (!doc_on) {
        // Without documents, at least one of the other two engines must be switched on.
        if (!startup::flag_env("TAVRI_SQL") && !startup::flag_env("TAVRI_TSDB"))
            refuse({"TAVRI_DOC=0 turns the document engine off, but neither TAVRI_SQL=1 nor TAVRI_TSDB=1 is set — this "
                    "server would have no engine to serve.",
                    "Set TAVRI_SQL=1 (and/or TAVRI_TSDB=1), or unset TAVRI_DOC."});
        // All conflicting listeners are printed before the exit, so that they can be corrected in
        // one go.
        auto bad = doc_incompatible_listeners();
        if (!bad.empty()) {
            line("TAVRI_DOC=0 is incompatible with these configured listeners:");
            for (const auto& b : bad) line(b);
            line("Unset them to run SQL/TSDB-only (TAVRI_ADDR and TAVRI_PG_PORT both work without documents), or unset "
                 "TAVRI_DOC to keep the document engine.");
            std::fflush(stderr);
            std::exit(1);
        }
    }

    // The procedure runner, before any engine opens.
    procedure::install_procedure_runner();
    tavscript::install_script_compiler();
    alerting::install_alert_evaluator();
    links::install_link_loader();
    handler::set_linked_router(&fdw::route_linked_command);

    // 1. The document side.
    std::shared_ptr<DatabaseManager> manager;
    // With documents off an in-memory manager is still created, because the later steps need a
    // default engine. in_memory and mode can therefore differ: TAVRI_DOC=0 in a persistent mode
    // makes in_memory true while mode is not InMemory.
    bool in_memory = mode == StartupMode::InMemory || !doc_on;
    if (doc_on && !in_memory) {
        DatabaseManager::Options opts;
        opts.encryption_key = key;
        opts.verbose = settings->verbose;
        // Without a GELF logger the sink keeps its default.
        if (g_gelf) opts.log_sink = gelf_log_sink(g_gelf);
        auto m = DatabaseManager::open(settings->data_dir, opts);
        if (!m) startup::fatal("failed to open database manager", m.error().message());
        manager = std::move(*m);
    } else {
        if (doc_on) {
            line("mode: in-memory (all data in RAM, no persistence)");
            // GELF gets a shorter text than stderr here, which is why the two are sent separately.
            if (g_gelf) g_gelf->send(6, "mode: in-memory");
        }
        auto e = Engine::open_in_memory();
        if (!e) startup::fatal("failed to open in-memory database manager", e.error().message());
        manager = DatabaseManager::in_memory(*e);
    }
    if (doc_on) {
        // The hook outlives this block, so it holds a weak pointer and does not keep the manager
        // alive. It returns null when the manager is gone or the database cannot be opened, and
        // its callers have to expect that.
        std::weak_ptr<DatabaseManager> weak = manager;
        doc_engine_hook() = [weak](const std::string& db) -> std::shared_ptr<Engine> {
            auto m = weak.lock();
            if (!m) return nullptr;
            auto e = m->get_or_open(db);
            return e ? *e : nullptr;
        };
    }
    // Backups and restores that were killed midway leave their unfinished archives and folders
    // under the backup directory; none can be running yet, so they go now.
    if (mode != StartupMode::InMemory) {
        // The outer test looks at mode rather than in_memory, so a server with documents off but a
        // persistent mode still clears its backup directory.
        auto root = (std::filesystem::path(settings->data_dir) / handler::kBackupDir).string();
        if (uint64_t n = archive::clear_unfinished(root); n > 0)
            line("removed " + std::to_string(n) + " unfinished backup or restore left in " + handler::kBackupDir);
    }
    // 2. The default database.
    auto def = manager->get_or_open("tavri");
    // From here on default_engine is set; the context, the listeners and the shutdown watcher all
    // rely on it.
    if (!def) startup::fatal("failed to open default database", def.error().message());
    std::shared_ptr<Engine> default_engine = *def;
    if (settings->verbose) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char buf[64];
        std::snprintf(buf, sizeof buf, "[verbose] database opened in %.2fs", secs);
        line(buf);
    }

    // 7-9. Sync, TTL, alerts, full-text line.
    if (!doc_on) {
        line("document engine: DISABLED (TAVRI_DOC=0) — SQL/TSDB only");
    } else {
        // An in-memory engine has nothing to sync, so TAVRI_SYNC_INTERVAL_MS is not even parsed
        // for it.
        if (!in_memory) {
            bool lazy = startup::strict_env("TAVRI_LAZY_SYNC");
            auto v = startup::env_text("TAVRI_SYNC_INTERVAL_MS");
            // An explicit interval wins in both modes; otherwise it is 10 ms for lazy sync and
            // 1000 ms for strict sync. Text that is not a number stops start-up instead of falling
            // back to these defaults.
            auto ms = startup::parse_unsigned(v ? *v : (lazy ? "10" : "1000"));
            if (!ms) startup::fatal("TAVRI_SYNC_INTERVAL_MS must be a valid u64", ms.error());
            // Set before the background threads start, so they find the mode already chosen.
            if (lazy) default_engine->set_lazy_sync(true);
            Engine::start_background_threads(default_engine, std::chrono::milliseconds(*ms));
            // The same number means different things: with lazy sync it bounds how long a commit
            // may stay undurable, with strict sync it merely spaces the snapshots.
            if (lazy)
                line("lazy sync: ENABLED (interval=" + std::to_string(*ms) + "ms) — writes durable up to " +
                     std::to_string(*ms) + "ms after commit");
            else
                line("lazy sync: DISABLED — every commit fsync'd (strict ACID-D); snapshot every " + std::to_string(*ms) +
                     "ms");
        }
        // In-memory data is checked for expiry ten times as often, every 100 ms instead of every
        // second.
        uint64_t ttl_ms = in_memory ? 100 : 1000;
        line("TTL eviction: enabled (interval=" + std::to_string(ttl_ms) + "ms)");
        auto av = startup::env_text("TAVRI_ALERT_INTERVAL");
        // The interval is in seconds, 15 when unset, unlike the TTL and sync intervals, which are
        // in milliseconds.
        auto alert = startup::parse_unsigned(av ? *av : "15");
        if (!alert) startup::fatal("TAVRI_ALERT_INTERVAL must be a valid u64 (seconds)", alert.error());
        line("alert evaluator: enabled (interval=" + std::to_string(*alert) + "s)");
        // A cluster member's passes expire nothing by themselves: the leader decides, in the log.
        if (cluster) ttl::set_expiry_decider(raft::cluster_expiry());
        // Called after the cluster's expiry decider is set, so that passes paced by these
        // intervals find it in place. Cluster mode requires the document engine, so a member does
        // not miss this branch.
        manager->configure(std::chrono::milliseconds(ttl_ms), *alert);
        // Schedules of the default database run on their own thread until shutdown.
        scheduler::start(default_engine);
        line(fts::startup_line());
    }

    // 10. Document cache size of the default database, also for collections opened later.
    if (auto cs = startup::env_text("TAVRI_CACHE_SIZE")) {
        // The upper bound is SIZE_MAX because the capacity is passed on as a size_t.
        auto n = startup::parse_unsigned(*cs, SIZE_MAX);
        if (!n) startup::fatal("TAVRI_CACHE_SIZE must be a valid usize", n.error());
        default_engine->set_doc_cache_capacity(*n);
        line("doc cache capacity: " + std::to_string(*n) + " per collection");
    }

    // 11. TLS.
    std::shared_ptr<const TlsConfig> tls;
    auto cert = startup::env_text("TAVRI_TLS_CERT");
    auto tkey = startup::env_text("TAVRI_TLS_KEY");
    // Both the certificate and the key must be named; otherwise tls stays null and is handed on
    // that way.
    if (cert && tkey) {
        auto t = load_tls_config(*cert, *tkey);
        if (!t) startup::fatal("failed to load TLS config", t.error());
        tls = *t;
        line("TLS: enabled", 6);
    }

    // 12-13. Accounts and audit.
    auto ctx = std::make_shared<ServerContext>();
    // The fields are filled in before the watcher and the listeners get the pointer. The watcher
    // sees the context as const and reads it from its own thread.
    ctx->default_engine = default_engine;
    ctx->manager = manager;
    ctx->gelf = g_gelf;
    ctx->encryption_key = key;
    // users stays null and auth_enabled keeps its default when TAVRI_AUTH is off.
    if (startup::strict_env("TAVRI_AUTH")) {
        auto store = UserStore::open(settings->data_dir);
        if (!store) startup::fatal("failed to open user store", store.error());
        ctx->users = std::make_shared<LockedUserStore>();
        ctx->users->store = std::make_unique<UserStore>(std::move(*store));
        // start_api_listeners receives this flag later and refuses an HTTP or WebSocket port
        // without a token secret when it is true.
        ctx->auth_enabled = true;
        line("authentication: enabled", 6);
    }
    // Holds a value exactly when TAVRI_AUDIT was on above, so the variable is not read a second
    // time.
    if (audit_rotation) {
        auto log = AuditLog::open(settings->data_dir, *audit_rotation);
        if (!log) startup::fatal("failed to open audit log", log.error());
        ctx->audit = *log;
        line("audit logging: enabled (rotation: " + audit_rotation->describe() + ")", 6);
    }

    // 15-16. Signals and the watcher; the listening socket is handed over so that shutdown
    // stops accepting before it flushes.
    static int listen_fd = -1;
    install_signal_handlers();
    // The watcher gets the address while the value is still -1. A signal that arrives before the
    // bind thus skips the socket and goes straight to the flush. The variable is static so that
    // the pointer stays valid whatever happens to this frame.
    start_shutdown_watcher(ctx, &listen_fd);
    // Cluster mode branches off here, ahead of the native bind, with the context filled and signal
    // handling running.
    if (cluster) async_server::cluster_main(*cluster, *settings, ctx, tls);

    // Native bind.
    auto bound = bind_address(settings->listen_addr);
    if (!bound) startup::fatal("failed to bind TCP listener", bound.error());
    // From now on the watcher can stop this socket when a signal comes.
    listen_fd = bound->fd;
    line("tavri-server listening on " + settings->listen_addr + " (pool_size=" + std::to_string(settings->pool_size) +
         ", data_dir=" + settings->data_dir + ", idle_timeout=" + std::to_string(settings->idle_timeout_secs) + "s)",
         5);
    // The "addr" entry holds the complete bound address, while the API and ingestion entries added
    // below hold a port number.
    std::vector<std::pair<std::string, std::string>> ready{{"addr", bound->local_addr}};
    auto keyspace = tavmem::start(ctx, settings->data_dir, ready, [](const std::string& s, int level) { line(s, level); });
    // The brokers share the keyspace's hub, so TavMem subscribers see MQTT publishes.
    // AMQP first: its rebuild must be done before MQTT clients can publish into "amq.topic".
    amqp::start(ctx, keyspace->hub, ready, [](const std::string& s, int level) { line(s, level); });
    mqtt::start(ctx, keyspace->hub, ready, [](const std::string& s, int level) { line(s, level); });
    pg_wire::start(ctx, tls, ready, [](const std::string& s, int level) { line(s, level); });
    s3::start_listener(default_engine, ready, [](const std::string& s, int level) { line(s, level); });
    if (auto api = start_api_listeners(default_engine, manager, ctx->auth_enabled, g_gelf, ready); !api)
        startup::fatal(api.error().first, api.error().second);
    // Log ingestion: plain UDP, GELF, then MessagePack; they write documents of the default database.
    // Each adds its bound port to the ready file.
    auto msgpack_port = listener_port("TAVRI_MSGPACK_PORT", true);
    // A malformed port is fatal before any of the three ingestion listeners starts.
    if (!msgpack_port) startup::fatal(msgpack_port.error().first, msgpack_port.error().second);
    if (default_engine) {
        if (auto u = udp_ingest::start(default_engine)) {
            // A port of 0 is left out of the ready list, but the address is still logged.
            if (u->port) ready.emplace_back("udp", std::to_string(u->port));
            line("UDP log ingestion listening on " + u->address + " → collection '" + u->collection + "'", 5);
        }
        if (auto g = gelf_ingest::start(default_engine)) {
            if (g->port) ready.emplace_back("gelf", std::to_string(g->port));
            line("GELF ingestion listening on " + g->address + " → collection '" + g->collection + "'", 5);
        }
        // listener_port has two layers: the outer one tells whether the setting was valid, the
        // inner one whether a port was asked for. Hence the double dereference when the number is
        // passed on.
        if (*msgpack_port) {
            auto m = msgpack_ingest::start(**msgpack_port, default_engine, manager);
            if (m && m->port) ready.emplace_back("msgpack", std::to_string(m->port));
            if (m) line("MessagePack ingestion listening on " + m->address + " → '" + m->collection + "'", 5);
        }
    }
    // Written after the listeners have added their entries, so whoever waits for the file finds
    // the full list of ports. A failed write stops the server, since that process would otherwise
    // go on waiting.
    if (auto rf = startup::env_text("TAVRI_READY_FILE"); rf && !rf->empty()) {
        if (auto w = write_ready_file(*rf, ready); !w) startup::fatal(w.error().first, w.error().second);
    }
    if (mode == StartupMode::MqttOnly) {
        line("MQTT-only mode — Tavri TCP listener disabled", 5);
        // Returning would end main and with it the process, so this thread just sleeps while the
        // other threads serve. The shutdown watcher ends the process from its own thread.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    // Runs on the calling thread, so whatever has to be started must come before this line.
    accept_loop(bound->fd, std::chrono::seconds(settings->idle_timeout_secs), ctx, tls);
}

}  // namespace tavri::server
