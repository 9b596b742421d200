// The read gate: the one door through which documents of a collection leave the engine for a
// REST, PostgREST or WebSocket client. It applies the system-collection rule and the read rules
// (resolve_read_rule) to what a request reads beyond the collection it names: the collections a
// pipeline's stages read, and each change event of a subscription that watches every
// collection. The collection a request names goes through resolve_read_rule in its handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/document.h"
#include "server/src/access/rule_check.h"
#include "server/src/access/identity.h"

namespace tavri {
class Engine;
struct ChangeEvent;
}  // namespace tavri

namespace tavri::server::rules {

// Every other collection the pipeline reads ($lookup, $graphLookup, $shortestPath, inside $facet)
// must be readable in full by the caller: the first that is denied, or that has a row-level read
// rule (a stage cannot apply one), is refused with a 403. A trailing $out must be a write the
// caller may make (check_access "create"), into a collection whose creates are not rate limited:
// the documents a $out writes are known only once it runs, so none could be counted. Nothing when
// the pipeline may run.
std::optional<ApiError> pipeline_refusal(Engine& engine, const base::Document& pipeline, const RequestIdentity& who);

// Whether a $out into `target` by this caller would pass the rules' create rate limit uncounted.
bool out_is_rate_limited(Engine& engine, std::string_view target, const RequestIdentity& who);

// The read decisions of one delivery pass, by collection: each collection's rules are read once
// per pass, not once per event.
using ReadDecisions = std::unordered_map<std::string, ReadDecision>;

// Whether the caller may see this change event of a subscription that watches every collection
// of the database: never an event of a collection it may not read (system collections for all
// but admins and open mode), and under a row-level rule only the documents the rule admits.
bool change_readable(Engine& engine, const ChangeEvent& event, const RequestIdentity& who, ReadDecisions& decisions);

}  // namespace tavri::server::rules
