/*
 * Converts roles to and from text for input, display and storage. The spellings differ only for
 * ReadWrite, so the functions are not interchangeable: from_json reads back the "readwrite" of
 * stored_name but refuses the "readWrite" of as_str, while parse takes both.
 */
#include "server/src/auth/roles.h"

namespace tavri::server::role {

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
    // Reached only by a value outside the enumerators.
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

namespace {
std::optional<Role> from_stored(std::string_view s) {
    if (s == "admin") return Role::Admin;
    if (s == "readwrite") return Role::ReadWrite;
    if (s == "read") return Role::Read;
    if (s == "authenticated") return Role::Authenticated;
    return std::nullopt;
}
}  // namespace

// `error` may be null, and it is left untouched when a role is returned.
std::optional<Role> from_json(const base::Document& v, std::string* error) {
    if (v.is_string()) {
        if (auto r = from_stored(v.as_string())) return r;
        if (error)
            *error = "unknown variant `" + v.as_string() +
                     "`, expected one of `admin`, `readwrite`, `read`, `authenticated`";
        return std::nullopt;
    }
    // {"read": null} gives Read, while {"read": 1} and {"readWrite": null} are an "invalid role
    // value". An object with no key or with several falls through to the type error below.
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
