/*
 * Brings up the AMQP listener if TAVRI_AMQP_PORT is set and otherwise leaves everything untouched.
 * Settings are checked first, then the port is bound, the shared broker loads its stored state,
 * and the MQTT route is pointed at it. The accept thread starts last, so no connection is accepted
 * before the recovered queues are in place.
 */
#include <algorithm>
#include <cstdint>
#include <thread>

#include "server/src/amqp/amqp_queue.h"
#include "server/src/amqp/broker.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/listen.h"
#include "server/src/pubsub/broker_routes.h"

namespace tavri::amqp {

void start(std::shared_ptr<const server::ServerContext> ctx, tavmem::PubSubHub& hub,
           std::vector<std::pair<std::string, std::string>>& ready,
           const std::function<void(const std::string&, int)>& line) {
    namespace su = server::startup;
    auto port_text = su::env_text("TAVRI_AMQP_PORT");
    if (!port_text) return;
    // "auto" keeps port 0, which lets the system pick a free port; the reported port is therefore
    // taken from the bound address, not from this variable.
    uint64_t port = 0;
    if (*port_text != "auto") {
        auto p = su::parse_unsigned(*port_text, 65535);
        if (!p) su::fatal("TAVRI_AMQP_PORT must be a valid u16 or 'auto'", p.error());
        port = *p;
    }
    ConnectionOptions opts;
    opts.log_commands = su::strict_env("TAVRI_LOG_COMMANDS");
    if (auto c = su::credential_pair("TAVRI_AMQP_USER", "TAVRI_AMQP_PASSWORD")) {
        opts.user = std::move(c->user);
        opts.password = std::move(c->password);
    }

    if (auto limit = su::env_text("TAVRI_AMQP_QUEUE_LIMIT")) {
        auto n = su::parse_unsigned(*limit);
        if (!n || *n == 0)
            su::fatal("TAVRI_AMQP_QUEUE_LIMIT must be a positive integer", n ? "0 would hold every publish" : n.error());
        // The clamp matters where size_t is narrower than 64 bits: a huge limit becomes SIZE_MAX
        // instead of wrapping to a small one.
        amqp_queue::broker().set_ready_limit(static_cast<size_t>(std::min<uint64_t>(*n, SIZE_MAX)));
    }

    auto bound = server::bind_address("0.0.0.0:" + std::to_string(port));
    if (!bound) su::fatal("failed to bind AMQP listener", bound.error());
    auto counts = amqp_queue::broker().init_broker_state(ctx->default_engine, &hub);
    pubsub::set_amqp_route([](const std::string& topic, const std::string& payload, uint8_t qos) {
        amqp_queue::broker().publish_from_mqtt(topic, payload, qos);
    });
    line("AMQP listening on " + bound->local_addr + " — recovered " + std::to_string(counts.queues) +
             " durable queues, " + std::to_string(counts.messages) + " messages",
         5);
    ready.emplace_back("amqp", bound->local_addr.substr(bound->local_addr.rfind(':') + 1));
    bool loopback_only = !opts.credentials();
    if (loopback_only) line("AMQP: no credentials are configured, serving loopback clients only", 5);
    int fd = bound->fd;
    // The detached thread outlives this call, so it captures copies, never references to locals.
    std::thread([fd, opts, loopback_only] { accept_loop(fd, opts, loopback_only); }).detach();
}

}  // namespace tavri::amqp
