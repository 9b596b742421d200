#include "server/src/access/sql_gate.h"

#include <algorithm>
#include <set>
#include <variant>

#include "server/src/access/rule_store.h"
#include "server/src/engines/sql_engines.h"
#include "sql/src/db/backup.h"
#include "sql/src/db/database.h"
#include "sql/src/db/describe.h"
#include "sql/src/db/statements.h"

namespace tavri::server::access {

namespace {

constexpr std::string_view kDenied = "access denied: read on this object is not allowed";

constexpr std::string_view kInsufficient = "insufficient privileges for this operation";

// DDL by a caller who is not an administrator. Over REST, where anyone may have signed up, it is
// the administrator's alone. On the native and PostgreSQL ports the readwrite role defines
// tables, views and indexes, as the account roles have always given it there, except what the
// administrator protects: a table with security rules, a system name, and procedures, which run
// with the engine's rights for whoever calls them (the administrator included).
Decision decide_ddl(const Caller& caller, Engine* docs, const sql::parser::Statement& st) {
    if (caller.door != Door::Native && caller.door != Door::Pg)
        return decide(caller, nullptr, Object::SqlTable, "", Operation::Alter);
    if (!caller.role || *caller.role != Role::ReadWrite) return refused(403, std::string(kInsufficient));
    if (std::holds_alternative<sql::parser::CreateProcedure>(st) || std::holds_alternative<sql::parser::DropProcedure>(st))
        return refused(403, std::string(kInsufficient));
    std::vector<std::string> names;
    (void)sql::referenced_tables(st, names);
    // A view is named like a table and reads what its query names: both are what it defines.
    if (const auto* view = std::get_if<sql::parser::CreateView>(&st)) {
        names.push_back(view->name);
        auto query = sql::parser::parse_sql(view->sql);
        if (!query) return refused(400, "could not parse the statement");
        for (const auto& inner : *query)
            if (!sql::referenced_tables(inner, names)) return refused(403, std::string(kInsufficient));
    } else if (const auto* dropped = std::get_if<sql::parser::DropView>(&st)) {
        names.push_back(dropped->name);
    }
    for (const auto& name : names) {
        if (is_system_name(name))
            return refused(403, "access denied: '" + name + "' is a system name, only an administrator may define it");
        if (docs && rules::load_rules(*docs, name))
            return refused(403, "access denied: '" + name +
                                    "' has security rules, only an administrator may drop, alter or index it");
    }
    return {};
}

bool lists_tables(const sql::parser::Statement& st) {
    const auto* show = std::get_if<sql::parser::Show>(&st);
    return show && show->what.kind == sql::parser::ShowKind::Kind::Tables;
}

// SHOW TABLES counts every table's rows: a count is read from the table, so each table the
// caller may not read whole refuses it.
Decision decide_table_list(const Caller& caller, Engine* docs, sql::SqlDatabase& db) {
    if (docs == nullptr) return {};
    auto listed = db.show_tables();
    if (!listed || listed->empty()) return {};
    for (const auto& row : listed->front().rows) {
        if (row.empty() || row.front().kind() != sql::Value::Kind::Text) continue;
        const std::string& name = row.front().as_text();
        if (decide_whole(caller, docs, Object::SqlTable, name, Operation::Read).refused())
            return refused(403, "access denied: SHOW TABLES counts the rows of '" + name +
                                    "', which this caller may not read");
    }
    return {};
}

// What the statements do (DDL as decide_ddl says, CALL an administrator's), then every table they touch
// under each kind of statement among them. `touch` reads the tables once the kinds passed; `db`
// is the SQL database when it is open.
template <typename Touch>
Decision decide_statements(const Caller& caller, Engine* docs,
                           const std::vector<sql::parser::Statement>& statements, bool runner_refuses_writes,
                           sql::SqlDatabase* db, Touch touch) {
    std::set<Operation> ops{Operation::Read};
    for (const auto& st : statements) {
        if (db && lists_tables(st))
            if (auto d = decide_table_list(caller, docs, *db); d.refused()) return d;
        if (runner_refuses_writes && !sql::statement_is_read_only(st)) return {};
        using K = sql::StatementDescriptor::Kind;
        auto kind = sql::describe_statement(st).kind;
        Decision d;
        if (kind == K::Tag) d = decide_ddl(caller, docs, st);
        else if (kind == K::Call) d = decide(caller, nullptr, Object::Procedure, "", Operation::Admin);
        if (d.refused()) return d;
        if (kind == K::Insert) ops.insert(Operation::Insert);
        if (kind == K::Update) ops.insert(Operation::Update);
        if (kind == K::Delete) ops.insert(Operation::Delete);
    }
    std::optional<sql::SqlResult<sql::TouchedTables>> touched = touch();
    // Without an engine nothing can be read; the runner answers why.
    if (!touched) return {};
    if (!*touched || (*touched)->everything) return refused(403, std::string(kDenied));
    for (const auto& name : (*touched)->names)
        for (auto op : ops) {
            auto d = decide_whole(caller, docs, Object::SqlTable, name, op);
            if (d.refused()) return d;
        }
    return {};
}

}  // namespace

Decision decide_sql(const Caller& caller, Engine* docs, const std::string& database, std::string_view text,
                    bool runner_refuses_writes, const std::shared_ptr<const sql::StatementList>& translated) {
    if (caller.is_admin()) return {};
    // Database and user statements are answered (and refused) by the runner.
    if (sql::parser::parse_user_statement(text) || sql::parser::parse_admin_statement(text)) return {};
    // A sequence is no table and has no rules: its statements (NEXT VALUE FOR included) change
    // it, which is a writer's act; creating and dropping one is DDL, an administrator's over REST
    // as any other.
    if (auto seq = sql::sequence_statement_text(text)) {
        if (runner_refuses_writes) return {};
        constexpr std::string_view kNext = "select";
        bool ddl = seq->size() < kNext.size() ||
                   !std::equal(kNext.begin(), kNext.end(), seq->begin(),
                               [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
        if (ddl && caller.door != Door::Native && caller.door != Door::Pg)
            return decide(caller, nullptr, Object::SqlTable, "", Operation::Alter);
        return caller.role && *caller.role == Role::ReadWrite ? Decision{} : refused(403, std::string(kInsufficient));
    }
    auto db = sql_bridge::engine_for(database);
    if (translated) {
        return decide_statements(caller, docs, translated->statements, runner_refuses_writes, db ? db->get() : nullptr,
                                 [&]() -> std::optional<sql::SqlResult<sql::TouchedTables>> {
                                     if (!db) return std::nullopt;
                                     return sql::touched_tables(**db, translated);
                                 });
    }
    auto parsed = sql::parser::parse_sql(text);
    if (!parsed) return refused(400, "could not parse the statement");
    return decide_statements(caller, docs, *parsed, runner_refuses_writes, db ? db->get() : nullptr,
                             [&]() -> std::optional<sql::SqlResult<sql::TouchedTables>> {
                                 if (!db) return std::nullopt;
                                 return sql::touched_tables(**db, text);
                             });
}

Decision decide_sql_stored(const Caller& caller, Engine* docs, const std::string& database, uint64_t id,
                           uint64_t owner, bool runner_refuses_writes) {
    if (caller.is_admin()) return {};
    auto db = sql_bridge::engine_for(database);
    if (!db) return {};
    auto stored = (*db)->wire_statement(id, owner);
    if (!stored || !stored->statements) return {};
    return decide_statements(caller, docs, stored->statements->statements, runner_refuses_writes, db->get(),
                             [&]() -> std::optional<sql::SqlResult<sql::TouchedTables>> {
                                 return sql::touched_tables(**db, stored->statements);
                             });
}

std::expected<uint64_t, Decision> backup_sql(const Caller& caller, sql::SqlDatabase& db,
                                             const std::string& path) {
    Decision d = decide(caller, nullptr, Object::Database, "", Operation::Admin);
    if (d.refused()) return std::unexpected(std::move(d));
    auto size = db.backup(path);
    if (!size) return std::unexpected(refused(500, size.error().message()));
    return *size;
}

std::expected<void, Decision> restore_sql(const Caller& caller, const std::string& archive,
                                          const std::string& target) {
    Decision d = decide(caller, nullptr, Object::Database, "", Operation::Admin);
    if (d.refused()) return std::unexpected(std::move(d));
    if (auto r = sql::restore_backup(archive, target); !r) return std::unexpected(refused(500, r.error().message()));
    return {};
}

}  // namespace tavri::server::access
