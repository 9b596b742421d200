// The PostgreSQL port's question to the access layer, asked for every statement a session runs
// (a simple query's statements and every Execute of the extended protocol): who the session's
// account is now (its role in the database looked up in the account store each time, so a dropped
// or demoted account loses its rights with its next statement), and whether that caller may run
// the statement. Queries and writes get decide_sql's answer, as on `/api/sql`. DDL stays the
// readwrite role's, as the account store's roles have always given it on this port, except on a
// table the administrator protects with security rules and on system names: dropping, altering or
// indexing those is the administrator's alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/src/access/decide.h"

namespace tavri {
class DatabaseManager;
}

namespace tavri::server {
struct LockedUserStore;
}

namespace tavri::server::access {

struct PgAccount {
    std::shared_ptr<LockedUserStore> users;
    // The document databases, whose `_security_rules` bind the SQL tables of the same name;
    // absent, no table has rules.
    std::shared_ptr<DatabaseManager> manager;
    std::string user;
    std::string database;  // as the client named it at start-up
};

// The decision for one statement's text (`ddl`: the statement defines or drops an object). A
// refusal carries 401 when the account no longer exists, 403 otherwise.
Decision decide_pg_statement(const PgAccount& account, std::string_view statement, bool ddl);

}  // namespace tavri::server::access
