/*
 * Brings up the MQTT listener as the environment settings ask, and does nothing when
 * TAVRI_MQTT_PORT is unset. The port is bound first, then stored sessions and retained messages
 * are restored, the reaper is started and ingest routes are installed. The accept loop starts
 * last, so no client is served before that state is in place. The publish route, the reaper and
 * the restore all work on the one store that mqtt_session::sessions() returns.
 */
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/document.h"
#include "base/thread.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/listen.h"
#include "server/src/mqtt/broker.h"
#include "server/src/mqtt/mqtt.h"
#include "server/src/mqtt/mqtt_ingest.h"
#include "server/src/mqtt/mqtt_session.h"
#include "server/src/pubsub/broker_routes.h"
#include "server/src/access/broker_state.h"

namespace tavri::mqtt {

namespace {

// Retained messages kept in "_mqtt" go back into the hub.
void restore_retained(const server::access::BrokerState& state, tavmem::PubSubHub& hub) {
    base::Document f = base::Document::object();
    f.set("_kind", "retain");
    auto docs = state.find(f);
    if (!docs) return;
    for (const auto& d : *docs) {
        const auto* t = d ? d->get("topic") : nullptr;
        auto p = d ? mqtt_session::stored_payload(*d) : std::nullopt;
        // A null document, or one without a string topic or a readable payload, is skipped, and
        // the rest are still restored.
        if (t && p && t->is_string()) hub.set_retained(t->as_string(), *p);
    }
}

}  // namespace

// The hub must outlive the accept thread, which is detached and keeps a plain pointer to it.
void start(std::shared_ptr<const server::ServerContext> ctx, tavmem::PubSubHub& hub,
           std::vector<std::pair<std::string, std::string>>& ready,
           const std::function<void(const std::string&, int)>& line) {
    namespace su = server::startup;
    auto port_text = su::env_text("TAVRI_MQTT_PORT");
    if (!port_text) return;
    uint64_t port = 0;
    // With "auto" the port stays 0, which lets the system pick a free one; the number chosen is
    // read back from the bound address.
    if (*port_text != "auto") {
        auto p = su::parse_unsigned(*port_text, 65535);
        if (!p) su::fatal("TAVRI_MQTT_PORT must be a valid u16 or 'auto'", p.error());
        port = *p;
    }
    ConnectionOptions opts;
    opts.log_commands = su::strict_env("TAVRI_LOG_COMMANDS");
    if (auto c = su::credential_pair("TAVRI_MQTT_USER", "TAVRI_MQTT_PASSWORD")) {
        opts.credentials.user = std::move(c->user);
        opts.credentials.password = std::move(c->password);
    }

    auto bound = server::bind_address("0.0.0.0:" + std::to_string(port));
    if (!bound) su::fatal("failed to bind MQTT listener", bound.error());
    std::string bound_port = bound->local_addr.substr(bound->local_addr.rfind(':') + 1);
    line("MQTT listening on " + bound->local_addr, 5);
    ready.emplace_back("mqtt", bound_port);

    auto& store = mqtt_session::sessions();
    pubsub::set_mqtt_sessions_route([](const std::string& topic, const std::string& payload, uint8_t qos) {
        return mqtt_session::sessions().enqueue_persistent(topic, payload, qos);
    });
    auto persist = su::env_text("TAVRI_MQTT_PERSIST");
    if (persist && su::exact_four_words(*persist) && ctx->default_engine) {
        // Must succeed before restore() and before store() is dereferenced below.
        if (!store.set_persistence(ctx->default_engine)) {
            std::fprintf(stderr,
                         "MQTT persistence: the broker's records could not be opened (refused by the access layer, "
                         "or their index could not be made)\n");
            // _Exit need not flush stdio buffers, so the message is flushed first.
            std::fflush(stderr);
            std::_Exit(101);
        }
        auto counts = store.restore();
        restore_retained(*store.store(), hub);
        line("MQTT persistence on — recovered " + std::to_string(counts.sessions) + " sessions, " +
                 std::to_string(counts.pending) + " pending messages",
             5);
    }
    // Thread creation reports failure by throwing std::system_error, caught here so that it ends
    // in the same fatal path as a failed bind.
    try {
        base::spawn_named("mqtt-session-reaper", [] { mqtt_session::sessions().reaper_loop(); }).detach();
    } catch (const std::system_error& e) {
        su::fatal("spawn mqtt reaper", e.what());
    }
    if (auto ingest = su::env_text("TAVRI_MQTT_INGEST")) {
        auto routes = mqtt_ingest::parse_routes(*ingest);
        if (!routes) {
            // The listener's threads already run: std::exit would run static destructors under
            // them. A setting error ends the process as every other one does.
            std::fprintf(stderr, "%s\n", routes.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        // Counted now because the routes are moved away in the next statement.
        size_t n = routes->size();
        if (auto installed = mqtt_ingest::install(std::move(*routes), ctx->default_engine); !installed) {
            std::fprintf(stderr, "%s\n", installed.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        line("MQTT ingest bridge on — " + std::to_string(n) + " route(s)", 5);
    }
    bool loopback_only = !opts.credentials.configured();
    if (loopback_only) line("MQTT: no credentials are configured, serving loopback clients only", 5);
    int fd = bound->fd;
    // The options are captured by copy because start() returns while this thread still runs.
    std::thread([fd, h = &hub, opts, loopback_only] { accept_loop(fd, h, opts, loopback_only); }).detach();
}

}  // namespace tavri::mqtt
