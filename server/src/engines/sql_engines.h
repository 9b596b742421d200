// The one door through which front ends reach the SQL engine of a database: one shared
// SqlDatabase per database, opened on first use with the settings from the environment and
// forgotten when the database is dropped, plus the thread that rolls back idle transactions of
// every open engine. Callers: the native commands, the PostgreSQL front end, REST, Raft apply.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/document.h"
#include "sql/src/db/database.h"

namespace tavri::server::sql_bridge {

// The engine settings of the environment, read each time an engine is opened.
struct EngineSettings {
    bool disk_first = true;
    uint64_t checkpoint_bytes = 64ull << 20;
    uint64_t lock_timeout_ms = 5000;
    std::optional<uint64_t> replay_fold_ops;
};
EngineSettings settings_from_env();
// TAVRI_SQL's rule: exactly "1", "on", "yes" or "true" after ASCII lower-casing.
bool flag_enables(const std::optional<std::string>& value);

// The database's engine ("", "postgres" and "tavri" are the default database), or the text a
// front end replies: "SQL engine is not enabled (set TAVRI_SQL=1)", "database not found: {name}",
// "failed to open SQL engine for database {quoted name}: {error}". A database is opened by one
// request at a time: those that ask while it opens wait and get the same engine or the same error.
std::expected<std::shared_ptr<sql::SqlDatabase>, std::string> engine_for(const std::string& name);
// Forgets the database's engine; requests still holding it finish normally.
void drop_engine(const std::string& name);
// At a connection's end: its open SQL transaction in `database` rolled back and every statement
// it prepared, in any engine, forgotten.
void connection_closed(uint64_t session, const std::optional<std::string>& database, std::optional<uint64_t>& slot);

}  // namespace tavri::server::sql_bridge
