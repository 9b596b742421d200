// The PostgreSQL port's question to the access layer, asked for every statement a session runs
// (a simple query's statements and every Execute of the extended protocol): who the session's
// account is now (its role in the database as the account store gives it at that statement, so a
// dropped or demoted account loses its rights with its next statement), and whether that caller may run
// the statement: decide_sql's answer, as on every road that runs SQL (DDL is the readwrite
// role's on this port except on what the administrator protects; see decide_sql).
// Held by the session's road into the SQL engine (pg_sql.h), which runs nothing it did not allow.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/access/decide.h"
#include "server/src/access/rule_store.h"

namespace tavri {
class DatabaseManager;
class Engine;
}

namespace sql {
struct StatementList;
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
    // The identity of the account the session logged in to: one made later under its name is
    // another account, and the session has none.
    uint64_t account_id = 0;
};

// The decision for one statement's text. A refusal carries 401 when the account no longer
// exists, 403 otherwise.
Decision decide_pg_statement(const PgAccount& account, std::string_view statement);

// One session's gate: decide_pg_statement, with the texts it allowed lately remembered. A session
// runs the same few texts over and over (a prepared statement, the statements of one
// transaction), and deciding one parses it and reads the tables' rule sets and the views it reads
// each time. The account's role is the one the account store gives now: it is looked up again
// whenever the store's change count moved since the last look-up, so a dropped or demoted
// account loses its rights with its next statement (a remembered text counts only for the role
// it was allowed to). A remembered text counts only under the rule sets it was allowed under (a
// rule set stored, replaced or removed meanwhile drops it) and while no table or view definition
// of any database changed since (the catalogs' change count), so every decision stays the one
// deciding anew would give. Refusals are never remembered. Used by one connection's thread.
class PgGate {
  public:
    explicit PgGate(PgAccount account) : account_(std::move(account)) {}
    // `translate`, when given, answers the engine's translation of `statement` (the same parse
    // the gate would make), read instead of parsing the text again. It is called only when the
    // text is decided anew: a remembered text needs no translation.
    Decision decide(std::string_view statement,
                    const std::function<std::shared_ptr<const sql::StatementList>()>& translate = {});

  private:
    // The account's role now (nothing once the account is gone).
    std::optional<Role> role_now();
    // The engine of the session's document database now, or null; `held` keeps it alive for the
    // statement.
    Engine* documents(std::shared_ptr<Engine>& held);

    struct Allowed {
        std::string text;
        Role role{};
        uint64_t rules = 0;
        uint64_t catalog = 0;
    };
    static constexpr size_t kTexts = 8;
    PgAccount account_;
    // The last role looked up, and the account store's change count read before that look-up.
    std::optional<Role> role_;
    uint64_t role_changes_ = 0;
    bool role_known_ = false;
    // The default database's engine, once looked up (it is never dropped nor replaced), and its
    // rules store as last looked up.
    std::shared_ptr<Engine> default_docs_;
    rules::HeldRulesStore default_rules_;
    std::vector<Allowed> allowed_;
    size_t next_slot_ = 0;
};

}  // namespace tavri::server::access
