// The routes between the two brokers: an MQTT publication reaches AMQP's "amq.topic" exchange,
// and an AMQP publication bridged to MQTT reaches MQTT's stored sessions. Each broker installs
// its receiving end when it starts; a route whose broker did not start does nothing. The brokers
// call each other only through here.
#pragma once

#include <cstdint>
#include <string>

namespace tavri::pubsub {

using ToAmqp = void (*)(const std::string& topic, const std::string& payload, uint8_t qos);
// False when a message could not be kept for a stored session (its only copy failed to write).
using ToMqttSessions = bool (*)(const std::string& topic, const std::string& payload, uint8_t qos);

void set_amqp_route(ToAmqp route);
void set_mqtt_sessions_route(ToMqttSessions route);

// An MQTT publication (or will) on its way to "amq.topic".
void publish_to_amqp(const std::string& topic, const std::string& payload, uint8_t qos);
// An AMQP publication bridged to MQTT, for the stored sessions it matches; true when nothing
// needed keeping or everything was kept.
bool enqueue_for_mqtt_sessions(const std::string& topic, const std::string& payload, uint8_t qos);

}  // namespace tavri::pubsub
