#include "server/src/access/pg_gate.h"

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "server/src/access/databases.h"
#include "server/src/access/rule_store.h"
#include "server/src/access/sql_gate.h"
#include "server/src/auth/user_store.h"
#include "sql/src/db/database.h"
#include "sql/src/db/describe.h"
#include "doc/engine/database_manager.h"

namespace tavri::server::access {

namespace {

std::optional<Role> pg_role(const PgAccount& account) {
    std::lock_guard lock(account.users->mutex);
    if (!account.users->store) return std::nullopt;
    return account.users->store->session_role(account.user, account.account_id, account.database);
}

Decision pg_no_role(const PgAccount& account) { return refused(401, "role \"" + account.user + "\" does not exist"); }

std::shared_ptr<Engine> pg_documents(const PgAccount& account) {
    std::shared_ptr<Engine> docs;
    if (account.manager)
        if (auto e = account.manager->get_or_open(UserStore::canonical_database(account.database))) docs = std::move(*e);
    return docs;
}

Decision pg_decide(const PgAccount& account, Role granted, Engine* docs, std::string_view statement,
                   const std::shared_ptr<const sql::StatementList>& translated) {
    Caller caller = Caller::with_role(Door::Pg, account.user, granted, std::string(role::stored_name(granted)));
    if (caller.is_admin()) return {};
    return decide_sql(caller, docs, UserStore::canonical_database(account.database), statement, false, translated);
}

}  // namespace

Decision decide_pg_statement(const PgAccount& account, std::string_view statement) {
    if (!account.users) return {};
    auto role = pg_role(account);
    if (!role) return pg_no_role(account);
    auto docs = pg_documents(account);
    return pg_decide(account, *role, docs.get(), statement, nullptr);
}

std::optional<Role> PgGate::role_now() {
    const std::unique_ptr<UserStore>& store = account_.users->store;
    if (!store) return std::nullopt;
    // Read before the look-up: a change made meanwhile moves the count past the one kept, so the
    // role is looked up again at the next statement.
    const uint64_t changes = store->changes();
    if (role_known_ && changes == role_changes_) return role_;
    role_ = pg_role(account_);
    role_changes_ = changes;
    role_known_ = true;
    return role_;
}

Engine* PgGate::documents(std::shared_ptr<Engine>& held) {
    if (default_docs_) return default_docs_.get();
    held = pg_documents(account_);
    // The default database is never dropped nor made anew, so its engine is the one the
    // directory hands out for as long as the server runs. Any other database is looked up for
    // every statement: a drop, or a drop and a new database of the name, counts at once.
    if (held && UserStore::canonical_database(account_.database) == kDefaultDatabase) default_docs_ = held;
    return held.get();
}

Decision PgGate::decide(std::string_view statement,
                        const std::function<std::shared_ptr<const sql::StatementList>()>& translate) {
    if (!account_.users) return {};
    auto role = role_now();
    if (!role) return pg_no_role(account_);
    if (*role == Role::Admin) return {};
    // Read before anything the decision reads: a definition changed while it is taken moves the
    // count, so the text is decided anew at its next run.
    const uint64_t catalog = sql::Catalog::change_count();
    std::shared_ptr<Engine> held;
    Engine* docs = documents(held);
    uint64_t rules = 0;
    if (docs) rules = docs == default_docs_.get() ? rules::rules_fingerprint(*docs, default_rules_) : rules::rules_fingerprint(*docs);
    for (const Allowed& a : allowed_)
        if (a.role == *role && a.rules == rules && a.catalog == catalog && a.text == statement) return {};
    Decision d = pg_decide(account_, *role, docs, statement, translate ? translate() : nullptr);
    if (d.refused()) return d;
    Allowed entry{std::string(statement), *role, rules, catalog};
    if (allowed_.size() < kTexts) {
        allowed_.push_back(std::move(entry));
    } else {
        allowed_[next_slot_] = std::move(entry);
        next_slot_ = (next_slot_ + 1) % kTexts;
    }
    return d;
}

}  // namespace tavri::server::access
