// Roles of the accounts and what a command's grant means for each of them. Which command grants
// what stands in the native command table; the request prelude asks it while authentication is
// on. The user store reads and writes the role names.
#pragma once

#include <optional>
#include <string_view>

#include "base/document.h"

namespace tavri::server {

enum class Role : unsigned char { Admin, ReadWrite, Read, Authenticated };

namespace role {
// "admin", "readwrite", "readWrite", "read", "authenticated" (exact); no role otherwise.
std::optional<Role> parse(std::string_view text);
// Display name: "admin", "readWrite", "read", "authenticated".
std::string_view as_str(Role r);
// Stored name in users.json: "admin", "readwrite", "read", "authenticated".
std::string_view stored_name(Role r);
// The roles besides admin that may run a command: read and authenticated run what `read`
// admits, readWrite what `read_write` admits.
struct Grant {
    bool read = false;
    bool read_write = false;
};
inline constexpr Grant kAdminOnly{false, false};
inline constexpr Grant kAnyRole{true, true};
inline constexpr Grant kWriterRole{false, true};
// The read role's own: readWrite lacks them.
inline constexpr Grant kReaderRole{true, false};
// Whether the role may run a command of that grant; admin runs every command.
constexpr bool permits(Role r, Grant g) {
    switch (r) {
        case Role::Admin: return true;
        case Role::Read:
        case Role::Authenticated: return g.read;
        case Role::ReadWrite: return g.read_write;
    }
    return false;
}
// Reads a role written in users.json: a stored name, or {stored_name: null}. The error names
// what was wrong.
std::optional<Role> from_json(const base::Document& v, std::string* error);
}  // namespace role

}  // namespace tavri::server
