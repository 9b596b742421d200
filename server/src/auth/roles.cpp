#include "server/src/auth/roles.h"

#include <algorithm>
#include <array>

namespace tavri::server::role {

namespace {

constexpr std::array<std::string_view, 30> kReadList = {
    "ping", "list_databases", "use_db", "find", "find_one", "count", "aggregate", "aggregate_docs",
    "list_collections", "snapshot_begin", "snapshot_find", "snapshot_count", "snapshot_aggregate", "snapshot_end",
    "search", "vector_search", "fts_status", "extract_text", "list_buckets", "list_objects", "get_object",
    "head_object", "list_procedures", "get_procedure", "list_schedules", "get_schedule", "sql", "tsdb", "rec",
    "proc_status"};

constexpr std::array<std::string_view, 47> kReadWriteList = {
    "ping", "list_databases", "use_db", "find", "find_one", "count", "aggregate", "aggregate_docs", "insert",
    "insert_many", "update", "delete", "find_and_modify", "list_collections", "create_collection",
    "create_collection_with_options", "compact", "create_index", "create_unique_index", "create_composite_index",
    "create_vector_index", "begin_tx", "commit_tx", "rollback_tx", "snapshot_begin", "snapshot_find",
    "snapshot_count", "snapshot_aggregate", "snapshot_end", "search", "vector_search", "fts_status", "extract_text",
    "create_bucket", "list_buckets", "put_object", "get_object", "head_object", "delete_object", "list_objects",
    "call_procedure", "enable_schedule", "disable_schedule", "sql", "tsdb", "rec", "proc_status"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::optional<Role> parse(std::string_view t) {
    if (t == "admin") return Role::Admin;
    if (t == "readwrite" || t == "readWrite") return Role::ReadWrite;
    if (t == "read") return Role::Read;
    if (t == "authenticated") return Role::Authenticated;
    return std::nullopt;
}

std::string_view as_str(Role r) {
    switch (r) {
        case Role::Admin: return "admin";
        case Role::ReadWrite: return "readWrite";
        case Role::Read: return "read";
        case Role::Authenticated: return "authenticated";
    }
    return "read";
}

std::string_view stored_name(Role r) {
    switch (r) {
        case Role::Admin: return "admin";
        case Role::ReadWrite: return "readwrite";
        case Role::Read: return "read";
        case Role::Authenticated: return "authenticated";
    }
    return "read";
}

bool permits(Role r, std::string_view cmd) {
    switch (r) {
        case Role::Admin: return true;
        case Role::Read:
        case Role::Authenticated: return contains(kReadList, cmd);
        case Role::ReadWrite: return contains(kReadWriteList, cmd);
    }
    return false;
}

namespace {
std::optional<Role> from_stored(std::string_view s) {
    if (s == "admin") return Role::Admin;
    if (s == "readwrite") return Role::ReadWrite;
    if (s == "read") return Role::Read;
    if (s == "authenticated") return Role::Authenticated;
    return std::nullopt;
}
}  // namespace

std::optional<Role> from_json(const base::Document& v, std::string* error) {
    if (v.is_string()) {
        if (auto r = from_stored(v.as_string())) return r;
        if (error)
            *error = "unknown variant `" + v.as_string() +
                     "`, expected one of `admin`, `readwrite`, `read`, `authenticated`";
        return std::nullopt;
    }
    if (v.is_object() && v.as_object().size() == 1) {
        const auto& [k, val] = *v.as_object().begin();
        if (auto r = from_stored(k); r && val.is_null()) return r;
        if (error) *error = "invalid role value";
        return std::nullopt;
    }
    if (error) *error = "invalid type: expected a role name";
    return std::nullopt;
}

}  // namespace tavri::server::role
