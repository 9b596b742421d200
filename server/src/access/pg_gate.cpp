#include "server/src/access/pg_gate.h"

#include <mutex>
#include <optional>
#include <vector>

#include "server/src/access/rule_store.h"
#include "server/src/access/sql_gate.h"
#include "server/src/auth/user_store.h"
#include "sql/src/db/database.h"
#include "sql/src/db/describe.h"
#include "src/engine/database_manager.h"

namespace tavri::server::access {

namespace {

Decision pg_refusal(uint16_t status, std::string text) {
    Decision d;
    d.kind = Decision::Kind::Refused;
    d.status = status;
    d.text = std::move(text);
    return d;
}

}  // namespace

Decision decide_pg_statement(const PgAccount& account, std::string_view statement, bool ddl) {
    if (!account.users) return {};
    std::optional<Role> role;
    {
        std::lock_guard lock(account.users->mutex);
        if (account.users->store) role = account.users->store->role_for(account.user, account.database);
    }
    if (!role) return pg_refusal(401, "role \"" + account.user + "\" does not exist");
    Caller caller = Caller::with_role(Door::Pg, account.user, *role, std::string(role::stored_name(*role)));
    if (caller.is_admin()) return {};
    const std::string database = UserStore::canonical_database(account.database);
    std::shared_ptr<Engine> docs;
    if (account.manager)
        if (auto e = account.manager->get_or_open(database)) docs = std::move(*e);
    constexpr std::string_view kInsufficient = "insufficient privileges for this operation";
    // A sequence is no table and has no rules: its statements (NEXT VALUE FOR included) change
    // it, which is a writer's act.
    if (sql::sequence_statement_text(statement))
        return *role == Role::ReadWrite ? Decision{} : pg_refusal(403, std::string(kInsufficient));
    if (!ddl) return decide_sql(caller, docs.get(), database, statement);

    if (*role != Role::ReadWrite) return pg_refusal(403, std::string(kInsufficient));
    auto parsed = sql::parser::parse_sql(statement);
    // Nothing the gate could not read is run, as on every road.
    if (!parsed) return pg_refusal(400, "could not parse the statement");
    std::vector<std::string> names;
    for (const auto& st : *parsed) (void)sql::referenced_tables(st, names);
    for (const auto& name : names) {
        if (is_system_name(name))
            return pg_refusal(403, "access denied: '" + name + "' is a system name, only an administrator may define it");
        if (docs && rules::load_rules(*docs, name))
            return pg_refusal(403, "access denied: '" + name +
                                    "' has security rules, only an administrator may drop, alter or index it");
    }
    return {};
}

}  // namespace tavri::server::access
