/*
 * Turns configured topic-filter and collection pairs into a route table, then writes matching MQTT
 * publications into those collections. parse_routes checks the setting's text, and install opens
 * one access-layer target per route before publishing the finished table through a single global
 * pointer. From then on ingest compares each topic with the routes in order, has build_document
 * shape the payload, and inserts the result through the route's target. Until install has
 * succeeded with an engine, ingest returns without doing anything.
 */
#include "server/src/mqtt/mqtt_ingest.h"

#include "base/utf8.h"

#include "base/base64.h"

#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "server/src/access/ingest_target.h"
#include "server/src/mqtt/mqtt.h"

namespace tavri::mqtt_ingest {

namespace {

struct Table {
    // ingest uses one index for both vectors, so a route and its target must be added together.
    std::vector<IngestRoute> routes;
    std::vector<server::access::IngestTarget> targets;  // one per route, in the same order
};

const Table* g_table = nullptr;

// A route is the operator's setting acting for every publisher.
server::access::Caller route_caller() {
    server::access::Caller c = server::access::Caller::open(server::access::Door::Mqtt);
    c.operator_setting = true;
    return c;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::expected<std::vector<IngestRoute>, std::string> parse_routes(std::string_view value) {
    std::vector<IngestRoute> routes;
    size_t start = 0;
    // The `<=` lets an empty tail take one more pass: for "a:b," the second pass starts at 4,
    // equal to the size, finds an empty entry and skips it. An empty value ends the same way and
    // is refused below for having no routes.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view entry = trim(value.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) continue;
        // The first colon splits the entry, so "a/b:c:d" gives filter "a/b" and collection "c:d";
        // a filter cannot contain a colon.
        size_t colon = entry.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected("TAVRI_MQTT_INGEST entry `" + std::string(entry) +
                                   "` is not `topic-filter:collection`");
        std::string_view filter = trim(entry.substr(0, colon)), coll = trim(entry.substr(colon + 1));
        if (filter.empty() || coll.empty())
            return std::unexpected("TAVRI_MQTT_INGEST entry `" + std::string(entry) +
                                   "` has an empty topic filter or collection");
        // "#" anywhere but the last level.
        size_t pos = 0;
        // Only levels followed by a slash are tested: "a/#/b" is refused at its second level,
        // while the final "#" of "a/#" is never compared.
        for (;;) {
            size_t slash = filter.find('/', pos);
            if (slash == std::string_view::npos) break;
            if (filter.substr(pos, slash - pos) == "#")
                return std::unexpected("TAVRI_MQTT_INGEST filter `" + std::string(filter) +
                                       "`: `#` is only valid as the last level");
            pos = slash + 1;
        }
        // The access layer keeps the server's own collections out of a route's reach.
        auto t = server::access::IngestTarget::open(route_caller(), nullptr, std::string(coll));
        // The target opened here serves only as a check and is dropped; install opens another with
        // the engine.
        if (!t) return std::unexpected("TAVRI_MQTT_INGEST entry `" + std::string(entry) + "`: " + t.error().text);
        routes.push_back(IngestRoute{std::string(filter), std::string(coll)});
    }
    if (routes.empty()) return std::unexpected("TAVRI_MQTT_INGEST is set but contains no routes");
    return routes;
}

base::Document build_document(std::string_view topic, std::string_view payload, int64_t now_ms) {
    base::Document doc = base::Document::object();
    if (!base::is_valid_utf8(payload)) {
        doc.set("payload_base64", base::base64_encode(payload));
        doc.set("_topic", std::string(topic));
        doc.set("_received_at", now_ms < 0 ? int64_t{0} : now_ms);
        return doc;
    }
    // An object such as {"t":1} becomes the document itself, other JSON such as 21 is stored
    // parsed under `payload`, and text that does not parse is stored there as a string.
    auto parsed = base::parse_json(payload);
    if (parsed && parsed->is_object())
        doc = std::move(*parsed);
    else if (parsed)
        doc.set("payload", std::move(*parsed));
    else
        doc.set("payload", std::string(payload));
    doc.set("_topic", std::string(topic));
    doc.set("_received_at", now_ms < 0 ? int64_t{0} : now_ms);
    return doc;
}

std::expected<void, std::string> install(std::vector<IngestRoute> routes, std::shared_ptr<Engine> engine) {
    if (!engine) return {};
    auto* table = new Table{};
    for (auto& r : routes) {
        auto t = server::access::IngestTarget::open(route_caller(), engine, r.collection);
        // One refused route abandons the whole table, and g_table is still unchanged at this
        // point.
        if (!t) {
            delete table;
            return std::unexpected("TAVRI_MQTT_INGEST route into '" + r.collection + "': " + t.error().text);
        }
        table->targets.push_back(std::move(*t));
        table->routes.push_back(std::move(r));
    }
    g_table = table;  // kept for the life of the process
    return {};
}

bool enabled() { return g_table != nullptr; }

void ingest(std::string_view topic, std::string_view payload) {
    const Table* t = g_table;
    if (!t) return;
    // There is no stop at the first match: a topic matching two routes is inserted twice, even
    // when both name the same collection.
    for (size_t i = 0; i < t->routes.size(); ++i) {
        const auto& r = t->routes[i];
        if (!mqtt::route_matches(r.filter, topic)) continue;
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        auto res = t->targets[i].insert_one(build_document(topic, payload, now));
        if (!res) {
            std::string l = "[mqtt] ingest into '" + r.collection + "' failed: " + res.error().message() + "\n";
            std::fwrite(l.data(), 1, l.size(), stderr);
        }
    }
}

}  // namespace tavri::mqtt_ingest
