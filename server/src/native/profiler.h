// Slow-command profiler: runs a command through the dispatcher and, when TAVRI_SLOW_QUERY_MS
// is set, records commands at least that slow in the database's `_profile` collection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/document.h"
#include "server/src/native/commands/dispatch.h"

namespace tavri::server::profiler {

// The threshold in ms (read once); nothing when profiling is off.
std::optional<uint64_t> slow_query_threshold();
// TAVRI_PROFILE_TTL_SECS (read once; default 86400).
uint64_t profile_ttl_secs();
// RFC 3339 UTC text with "+00:00" and a fraction of 3, 6 or 9 digits when not zero.
std::string rfc3339_now();

// The dispatcher's reply, unchanged.
std::string run_profiled(const handler::CommandInput& in, base::Document request);

}  // namespace tavri::server::profiler
