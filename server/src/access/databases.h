// The database directory as the front ends reach it: the name rules, opening the database a
// request addresses, creating, dropping and listing databases, and where the directory keeps
// its files. Front ends hold the directory (`DatabaseManager`) only by name and pass it here;
// every road to it decides first. Names reach these functions decoded, and are checked here once.
//
// Opening never creates a database. A request whose caller is known opens through
// `open_database` (an anonymous caller with authentication on is refused); the one road that
// must open a database before its caller is known, to check the request's credentials against
// the accounts stored there, is `open_for_credentials`, and the request is decided on the
// opened database afterwards. Creating and dropping are an administrator's act (anyone's with
// authentication off); the default database is never dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "doc/common/engine_error.h"

namespace tavri {
class DatabaseManager;
class Engine;
}  // namespace tavri

namespace tavri::server::access {

// The database every server has; "postgres" and "" name it too.
inline constexpr std::string_view kDefaultDatabase = "tavri";
// The database of the platform's project registry: only an administrator opens it.
inline constexpr std::string_view kRegistryDatabase = "tavbase";

// Whether a client may address a database by this name: "postgres" or a name the rules admit.
bool is_database_name(std::string_view name);
// The reason a name breaks the rules of a new database (empty, longer than 64 bytes, a leading
// "." or "_", a folder the server keeps beside the databases, anything but [A-Za-z0-9_-]),
// without the "invalid database name: " prefix; nothing for a good name.
std::optional<std::string> database_name_violation(std::string_view name);
// The directory's name for what a client calls `name`: "" and "postgres" are the default.
std::string directory_name(std::string_view name);

// The database a request addresses, for its caller: refused 401 for an anonymous caller, 403 for
// the project registry's database to any caller but an administrator, 404
// ("database not found: <name>") for a name the rules do not admit or a database that does not
// exist.
std::expected<std::shared_ptr<Engine>, Decision> open_database(const Caller& caller, DatabaseManager& directory,
                                                               std::string_view name);
// The database whose accounts check a request's credentials (a token, a login, a signup), before
// the caller is known. The same name rules; nothing is decided for the request yet.
std::expected<std::shared_ptr<Engine>, Decision> open_for_credentials(DatabaseManager& directory,
                                                                      std::string_view name);

// Creating and dropping databases: allowed with authentication off, or for a caller whose role,
// held in `role_database` (the database the caller's role was found in; a native account's role
// is the server's), is the administrator's there and `role_database` is the server's own
// database. Else refused 403 (401 for an anonymous caller) with `text`.
Decision decide_database_change(const Caller& caller, std::string_view role_database, std::string text);

// An error of the directory (its kind tells "already exists" and "not found" apart), or the
// refusal of the caller.
struct DirectoryFailure {
    std::optional<EngineError> error;
    Decision refusal;
    std::string text() const { return error ? error->message() : refusal.text; }
};

// What one front end asks to change the directory: the caller, the database its role was found
// in, and the front end's own wording of the administrator's rule.
struct DirectoryChange {
    const Caller& caller;
    std::string_view role_database;
    std::string refusal_text;
};
// Creates `name` (its rules checked first), once decided.
std::expected<void, DirectoryFailure> create_database(const DirectoryChange& change, DatabaseManager& directory,
                                                      std::string_view name);
// Shuts the database's engine down and removes it, once decided; the default database is refused.
std::expected<void, DirectoryFailure> drop_database(const DirectoryChange& change, DatabaseManager& directory,
                                                    std::string_view name);
// The databases under the root, sorted by byte value: every caller sees the list.
std::vector<std::string> list_databases(DatabaseManager& directory);
// Whether a database of this name (a client's name) exists; the name rules first.
bool database_exists(DatabaseManager& directory, std::string_view name);

// The directory the databases live in; nothing when the server keeps them in memory.
std::optional<std::filesystem::path> directory_root(const DatabaseManager& directory);

}  // namespace tavri::server::access
