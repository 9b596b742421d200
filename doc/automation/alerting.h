// The alert evaluator of one database: on a fixed interval it reads the enabled rules of
// `_alerts`, measures each rule whose cooldown has passed (a count, or a field of an aggregation's
// first result, over a recent `_ts` window), and when the threshold comparison holds records the
// firing in `_alert_history`, runs the rule's actions (record, a standard-error line, an HTTP
// webhook) and stamps the rule. Installed as the engine's "tavri-alerts" thread body.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "doc/common/engine_stop.h"

struct sockaddr;

namespace tavri {
class Engine;
}

namespace tavri::alerting {

// Webhook deliveries in flight at once; a firing beyond this skips its webhook action.
inline constexpr int kMaxDeliveries = 64;

void evaluator_loop(std::shared_ptr<Engine> engine, std::chrono::seconds interval, StopReceiver shutdown);
// One pass at `now` (seconds since 1970).
void evaluate_all(Engine& engine, int64_t now);
void evaluate_all(Engine& engine);

// The count filter of a count_threshold condition: its query (an object) with "_ts" at or after
// now minus the window; nothing when the query is not an object.
std::optional<base::Document> build_count_filter(const base::Document& condition, int64_t now);
bool compare_threshold(int64_t value, int64_t threshold, std::string_view op);

// Whether an outgoing connection may go to this address: unspecified, broadcast, multicast and
// link-local addresses (cloud metadata lives at 169.254.169.254) are refused, also behind an
// IPv4-mapped IPv6 form. Webhooks and collection links share this rule.
bool outbound_address_allowed(const ::sockaddr* addr);

// One HTTP/1.1 POST of the payload's compact JSON to a numeric http:// address; nothing is read.
// Refuses https and host names (no lookup), CR/LF in the path, and hosts that are unspecified,
// broadcast, multicast or link-local. Connect and each write time out after 5 seconds.
std::expected<void, std::string> post_webhook(std::string_view url, const base::Document& payload);

// Sets the engine's alert hook to evaluator_loop.
void install_alert_evaluator();

}  // namespace tavri::alerting
