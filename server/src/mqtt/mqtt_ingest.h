// Ingest routes: MQTT publications whose topic matches a configured filter are written as
// documents into that route's collection of the default database. The route table is parsed
// from TAVRI_MQTT_INGEST once at start-up and read without a lock afterwards.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"

namespace tavri {
class Engine;
}

namespace tavri::mqtt_ingest {

struct IngestRoute {
    std::string filter;
    std::string collection;
};

// The routes of a TAVRI_MQTT_INGEST value, or the start-up message that refuses it.
std::expected<std::vector<IngestRoute>, std::string> parse_routes(std::string_view value);

// The document stored for one publication (payload fields or `payload`, then `_topic` and
// `_received_at` in milliseconds). A payload that is not UTF-8 text is kept whole as
// `payload_base64` (its bytes in standard base64): documents hold text, and no byte is lost.
base::Document build_document(std::string_view topic, std::string_view payload, int64_t now_ms);

// Installs the table (once, before connections are accepted), each route's collection reached
// through the access layer; the reason when the layer refuses one. Without an engine, nothing.
std::expected<void, std::string> install(std::vector<IngestRoute> routes, std::shared_ptr<Engine> engine);
bool enabled();

// Writes one document per matching route; a failed insert is logged and the next route goes on.
void ingest(std::string_view topic, std::string_view payload);

}  // namespace tavri::mqtt_ingest
