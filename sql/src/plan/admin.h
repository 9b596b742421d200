// Recognisers of the statements meant for the server rather than for an SQL database: database
// statements (CREATE/DROP DATABASE, SHOW DATABASES, USE) and user statements (CREATE/ALTER/DROP
// USER, SHOW USERS, GRANT, REVOKE). The server's command layers ask these first and run a
// recognised statement like the matching server command; anything else is ordinary SQL.
// Neither performs anything, validates roles or passwords, or reports an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sql::parser {

struct CreateDatabase {
    std::string name;
    bool if_not_exists = false;
    bool operator==(const CreateDatabase&) const = default;
};
struct DropDatabase {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropDatabase&) const = default;
};
struct ShowDatabases {
    bool operator==(const ShowDatabases&) const = default;
};
struct Use {
    std::string name;
    bool operator==(const Use&) const = default;
};
using AdminStatement = std::variant<CreateDatabase, DropDatabase, ShowDatabases, Use>;

struct CreateUser {
    std::string name;
    std::string password;
    std::optional<std::string> role;
    bool operator==(const CreateUser&) const = default;
};
struct AlterUser {
    std::string name;
    std::optional<std::string> password;
    std::optional<std::string> role;  // at least one of the two is present
    bool operator==(const AlterUser&) const = default;
};
struct DropUser {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropUser&) const = default;
};
struct ShowUsers {
    bool operator==(const ShowUsers&) const = default;
};
struct Grant {
    std::string role;
    std::string database;
    std::string user;
    bool operator==(const Grant&) const = default;
};
struct Revoke {
    std::string database;
    std::string user;
    bool operator==(const Revoke&) const = default;
};
using UserStatement = std::variant<CreateUser, AlterUser, DropUser, ShowUsers, Grant, Revoke>;

// Pure functions of the text; nothing when the text is not such a statement.
std::optional<AdminStatement> parse_admin_statement(std::string_view text);
std::optional<UserStatement> parse_user_statement(std::string_view text);

}  // namespace sql::parser
