/*
 * Opens, creates, drops and looks up databases for the front ends on top of DatabaseManager. Both
 * ways of opening end in one helper that answers a bad name or a failed open with 404;
 * open_database() first checks the caller. Create and drop share a wrapper that decides before it
 * touches the directory and reports a refusal apart from a directory error.
 */
#include "server/src/access/databases.h"

#include <system_error>

#include "doc/engine/database_manager.h"

namespace tavri::server::access {

namespace {

Decision database_not_found(std::string_view name) {
    return refused(404, "database not found: " + std::string(name));
}

// The one opening of both roads: the name rules before the directory looks at the disk.
std::expected<std::shared_ptr<Engine>, Decision> open_named_database(DatabaseManager& directory,
                                                                     std::string_view name) {
    // "postgres" skips the name rules because it is another name for the default database, as in
    // directory_name(). For other names a broken rule gives the same answer as a missing database,
    // and the reason is dropped.
    if (name != "postgres" && database_name_violation(name)) return std::unexpected(database_not_found(name));
    auto engine = directory.get_or_open(name);
    if (!engine) return std::unexpected(refused(404, engine.error().message()));
    return *engine;
}

}  // namespace

bool is_database_name(std::string_view name) { return DatabaseManager::is_database_name(name); }

// The result is inverted from the validator's: nothing means the name is fine, a text says what is
// wrong with it.
std::optional<std::string> database_name_violation(std::string_view name) {
    auto v = DatabaseManager::validate_new_name(name);
    if (v) return std::nullopt;
    std::string text = v.error().message();
    constexpr std::string_view kPrefix = "invalid database name: ";
    // Leaves only the reason, so "invalid database name: too long" becomes "too long"; a message
    // without the prefix passes unchanged.
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    return text;
}

std::string directory_name(std::string_view name) {
    return name.empty() || name == "postgres" ? std::string(kDefaultDatabase) : std::string(name);
}

std::expected<std::shared_ptr<Engine>, Decision> open_database(const Caller& caller, DatabaseManager& directory,
                                                               std::string_view name) {
    // Only a caller without credentials stops here. An Open caller goes on and passes the registry
    // check too, since is_admin() is true for it.
    if (caller.kind == Caller::Kind::Anonymous) return std::unexpected(refused(401, "authentication required"));
    // The platform's project registry names every project's key and quotas: whoever may write
    // it owns every project. It is read by the server itself and written by an administrator.
    if (name == kRegistryDatabase && !caller.is_admin() && !caller.operator_setting)
        return std::unexpected(refused(403, "access denied: the project registry is the server administrator's"));
    return open_named_database(directory, name);
}

std::expected<std::shared_ptr<Engine>, Decision> open_for_credentials(DatabaseManager& directory,
                                                                      std::string_view name) {
    return open_named_database(directory, name);
}

Decision decide_database_change(const Caller& caller, std::string_view role_database, std::string text) {
    if (caller.kind == Caller::Kind::Open) return Decision{};
    // The admin role counts only when it is held in the default database. An admin whose
    // `role_database` is "shop" gets 403, while "" and "postgres" both resolve to the default and
    // pass.
    if (caller.is_admin() && directory_name(role_database) == kDefaultDatabase) return Decision{};
    return refused(caller.kind == Caller::Kind::Anonymous ? 401 : 403, std::move(text));
}

namespace {

// Runs one change of the directory once the caller is decided for it.
template <typename Change>
std::expected<void, DirectoryFailure> decided_change(const DirectoryChange& change, Change&& run) {
    // A refusal carries no directory error and `run` is never called; a failed run carries the
    // error beside a default Decision. Callers tell the two apart by whether the error is set.
    if (auto d = decide_database_change(change.caller, change.role_database, change.refusal_text); d.refused())
        return std::unexpected(DirectoryFailure{std::nullopt, std::move(d)});
    if (auto r = run(); !r) return std::unexpected(DirectoryFailure{r.error(), Decision{}});
    return {};
}

}  // namespace

std::expected<void, DirectoryFailure> create_database(const DirectoryChange& change, DatabaseManager& directory,
                                                      std::string_view name) {
    return decided_change(change, [&] { return directory.create_database(name); });
}

std::expected<void, DirectoryFailure> drop_database(const DirectoryChange& change, DatabaseManager& directory,
                                                    std::string_view name) {
    return decided_change(change, [&] { return directory.drop_database(name); });
}

std::vector<std::string> list_databases(DatabaseManager& directory) { return directory.list_databases(); }

bool database_exists(DatabaseManager& directory, std::string_view name) {
    std::string lookup = name == "postgres" ? std::string(kDefaultDatabase) : std::string(name);
    // Must come before the path is built, since the name is joined to the data root below.
    if (!name.empty() && name != "postgres" && database_name_violation(name)) return false;
    // In memory there are no directories to look for, so only the default database, under any of
    // its names, exists.
    if (directory.in_memory_mode()) return lookup.empty() || lookup == kDefaultDatabase;
    std::error_code ec;
    auto path = lookup.empty() ? directory.data_root() : directory.data_root() / lookup;
    // The error_code overload turns a failed lookup into false instead of an exception. An empty
    // name tests the data root itself.
    return std::filesystem::is_directory(path, ec);
}

std::optional<std::filesystem::path> directory_root(const DatabaseManager& directory) {
    // An in-memory server has no root on disk, so callers must handle the empty result before
    // building paths.
    if (directory.in_memory_mode()) return std::nullopt;
    return directory.data_root();
}

}  // namespace tavri::server::access
