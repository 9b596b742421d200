/*
 * Holds one atomic function pointer per direction, so publishers call the other broker's route
 * without a lock.
 */
#include "server/src/pubsub/broker_routes.h"

#include <atomic>

namespace tavri::pubsub {

namespace {
std::atomic<ToAmqp> g_to_amqp{nullptr};
std::atomic<ToMqttSessions> g_to_mqtt{nullptr};
}  // namespace

// The release store pairs with the publishers' acquire load: what the broker set up before
// installing is visible to its route.
void set_amqp_route(ToAmqp route) { g_to_amqp.store(route, std::memory_order_release); }
void set_mqtt_sessions_route(ToMqttSessions route) { g_to_mqtt.store(route, std::memory_order_release); }

void publish_to_amqp(const std::string& topic, const std::string& payload, uint8_t qos) {
    // Loaded once, so the pointer tested is the one called.
    if (ToAmqp route = g_to_amqp.load(std::memory_order_acquire)) route(topic, payload, qos);
}

bool enqueue_for_mqtt_sessions(const std::string& topic, const std::string& payload, uint8_t qos) {
    ToMqttSessions route = g_to_mqtt.load(std::memory_order_acquire);
    // With no route the answer is true; false comes only from the route itself.
    return route == nullptr || route(topic, payload, qos);
}

}  // namespace tavri::pubsub
