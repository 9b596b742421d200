// The access layer's decision for one SQL text, whatever road brought it (REST `/api/sql`, the
// PostgreSQL port, the native `sql` command, procedures): every table the text touches, views
// expanded, under what each statement does to it. DDL over REST is an administrator's act; on the
// native and PostgreSQL ports the readwrite role keeps its DDL except on tables with security
// rules, system names and procedures. A CALL runs a procedure with the engine's rights and reaches
// tables the text does not name, as does a view that cannot be expanded: neither is a
// non-admin's. Sequence statements are a writer's act. A rule that would have to be applied row
// by row refuses the statement: SQL cannot apply it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/src/access/caller.h"
#include "server/src/access/decide.h"

namespace sql {
class SqlDatabase;
struct StatementList;
}

namespace tavri::server::access {

// `docs` is the document engine of `database` (its rule sets bind the tables of the same name).
// Database and account statements are left to their runner, which answers them itself. A text
// that does not parse is refused with 400, so nothing the gate could not read is run.
// `runner_refuses_writes`: the caller's road refuses every write of this caller itself (a read
// account on the native port), in its own words; the gate then decides only texts that read.
// `translated`, when given, is the engine's translation of `text` (prepare_cached's: the same
// parse), read instead of parsing the text again.
Decision decide_sql(const Caller& caller, Engine* docs, const std::string& database, std::string_view text,
                    bool runner_refuses_writes = false,
                    const std::shared_ptr<const sql::StatementList>& translated = {});

// The same for the native prepared statement `id` of connection `owner`, parsed when it was
// prepared: the decision is taken again at every run, under the rules as they are then. No such
// statement is allowed here; the runner answers it.
Decision decide_sql_stored(const Caller& caller, Engine* docs, const std::string& database, uint64_t id,
                           uint64_t owner, bool runner_refuses_writes = false);

// A backup of the SQL database `db` into `path` (a path the front end already confined to the
// backup folder): the database as a whole is read, an administrator's act. The archive's size,
// or the refusal (the engine's failure comes back as a 500 with its text).
std::expected<uint64_t, Decision> backup_sql(const Caller& caller, sql::SqlDatabase& db,
                                             const std::string& path);
// An SQL backup unpacked into a new directory the running server does not serve (paths already
// confined): an administrator's act. The refusal, or the engine's failure as a 500 with its text.
std::expected<void, Decision> restore_sql(const Caller& caller, const std::string& archive,
                                          const std::string& target);

}  // namespace tavri::server::access
