/*
 * Answers questions about projects from their registry records, looking the record up afresh on
 * each call. resolve_project comes first: it accepts a ref or a slug and returns the ref, and the
 * other two lookups match on the ref alone. A missing record gives an empty result, not an error.
 */
#include "server/src/rest/projects.h"

#include "base/base64.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "server/src/rest/reply.h"
#include "server/src/access/projects_registry.h"

namespace tavri::server::rest {

namespace {

base::Document ref_filter(std::string_view name) {
    base::Document f = base::Document::object();
    f.set("ref", base::Document::string(std::string(name)));
    return f;
}

}  // namespace

bool platform_enabled() {
    // An unset variable and one that is not valid UTF-8 both count as off.
    auto v = base::env("TAVRI_PLATFORM");
    return v && base::is_valid_utf8(*v) && base::parse_bool_loose(*v);
}

std::optional<std::string> resolve_project(DatabaseManager& manager, std::string_view name) {
    if (!platform_enabled()) return std::string(name);
    // "tavbase" holds the registry itself, so it is not offered as a project.
    if (name == "tavbase") return std::nullopt;
    base::Document any = base::Document::array();
    any.push_back(ref_filter(name));
    base::Document slug = base::Document::object();
    slug.set("slug", base::Document::string(std::string(name)));
    any.push_back(std::move(slug));
    base::Document filter = base::Document::object();
    // Matches either name: a record with ref "p1" and slug "shop" is found by both, and both
    // resolve to "p1".
    filter.set("$or", std::move(any));
    auto rec = access::projects::registry_record(manager, filter);
    if (!rec) return std::nullopt;
    const base::Document* ref = rec->get("ref");
    if (!ref || !ref->is_string()) return std::nullopt;
    return ref->as_string();
}

std::optional<ProjectLimits> project_limits(DatabaseManager& manager, std::string_view database) {
    if (!platform_enabled() || database == "tavbase") return std::nullopt;
    auto rec = access::projects::registry_record(manager, ref_filter(database));
    if (!rec) return std::nullopt;
    auto field = [&](std::string_view key, std::string_view env, uint64_t builtin) {
        // The record's own number wins, then the environment variable, then the built-in value. A
        // max_tables of 20 in the record gives 20 whatever the environment says; a missing or
        // non-numeric one falls through.
        return unsigned_number(rec->get(key)).value_or(env_u64(env, builtin));
    };
    ProjectLimits l;
    l.max_collections = field("max_collections", "TAVRI_PROJECT_DEFAULT_MAX_COLLECTIONS", 5);
    l.max_tables = field("max_tables", "TAVRI_PROJECT_DEFAULT_MAX_TABLES", 5);
    l.max_documents = field("max_documents", "TAVRI_PROJECT_DEFAULT_MAX_DOCUMENTS", 10000);
    l.max_requests_per_min = static_cast<uint32_t>(field("max_requests_per_min", "TAVRI_PROJECT_DEFAULT_MAX_RPM", 0));
    l.max_storage_bytes = field("max_storage_bytes", "TAVRI_PROJECT_DEFAULT_MAX_STORAGE_BYTES", 104857600);
    return l;
}

// Returns raw key bytes held in a string, not text. A missing record, a "pubkey" that is no string
// and undecodable Base64 all give nothing, so the caller cannot tell them apart.
std::optional<std::string> project_public_key(DatabaseManager& manager, std::string_view database) {
    if (database == "tavbase") return std::nullopt;
    auto rec = access::projects::registry_record(manager, ref_filter(database));
    if (!rec) return std::nullopt;
    const base::Document* key = rec->get("pubkey");
    if (!key || !key->is_string()) return std::nullopt;
    auto bytes = base::base64_decode(key->as_string());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace tavri::server::rest
