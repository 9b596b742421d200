// Platform mode and the project registry ("projects" in database "tavbase"): project name
// resolution, quotas and the project's token key. Read-only, through the access layer's
// registry road; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavri {
class DatabaseManager;
}

namespace tavri::server::rest {

struct ProjectLimits {
    uint64_t max_collections = 5;
    uint64_t max_tables = 5;
    uint64_t max_documents = 10000;
    uint32_t max_requests_per_min = 0;
    uint64_t max_storage_bytes = 104857600;
};

// TAVRI_PLATFORM is "1", "on", "yes" or "true" (any case); read on every call.
bool platform_enabled();
// Platform mode off: `name`. On: nothing for "tavbase", else the ref of the first record whose
// ref or slug is `name`.
std::optional<std::string> resolve_project(DatabaseManager& manager, std::string_view name);
std::optional<ProjectLimits> project_limits(DatabaseManager& manager, std::string_view database);
// The decoded standard-Base64 "pubkey" of the record whose ref is `database`.
std::optional<std::string> project_public_key(DatabaseManager& manager, std::string_view database);

}  // namespace tavri::server::rest
