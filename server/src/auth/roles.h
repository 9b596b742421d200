// Roles of the accounts and the fixed role permission table: which role may run which command.
// Consulted by the request prelude while authentication is on, and by the user store for its
// stored and displayed role names.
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
// Whether the role may run the command (exact, case-sensitive names).
bool permits(Role r, std::string_view cmd);
// Reads a role written in users.json: a stored name, or {stored_name: null}. The error names
// what was wrong.
std::optional<Role> from_json(const base::Document& v, std::string* error);
}  // namespace role

}  // namespace tavri::server
