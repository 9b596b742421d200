#include "server/src/access/sql_gate.h"

#include <set>

#include "server/src/engines/sql_engines.h"
#include "sql/src/db/describe.h"
#include "sql/src/plan/admin.h"

namespace tavri::server::access {

namespace {

constexpr std::string_view kDenied = "access denied: read on this object is not allowed";

Decision refusal(uint16_t status, std::string_view text) {
    Decision d;
    d.kind = Decision::Kind::Refused;
    d.status = status;
    d.text = std::string(text);
    return d;
}

}  // namespace

Decision decide_sql(const Caller& caller, Engine* docs, const std::string& database, std::string_view text) {
    if (caller.is_admin()) return {};
    // Database and user statements are answered (and refused) by the runner.
    if (sql::parser::parse_user_statement(text) || sql::parser::parse_admin_statement(text)) return {};
    auto parsed = sql::parser::parse_sql(text);
    if (!parsed) return refusal(400, "could not parse the statement");
    std::set<Operation> ops{Operation::Read};
    for (const auto& st : *parsed) {
        using K = sql::StatementDescriptor::Kind;
        auto kind = sql::describe_statement(st).kind;
        Decision d;
        if (kind == K::Tag) d = decide(caller, nullptr, Object::SqlTable, "", Operation::Alter);
        else if (kind == K::Call) d = decide(caller, nullptr, Object::Procedure, "", Operation::Admin);
        if (d.refused()) return d;
        if (kind == K::Insert) ops.insert(Operation::Insert);
        if (kind == K::Update) ops.insert(Operation::Update);
        if (kind == K::Delete) ops.insert(Operation::Delete);
    }
    auto db = sql_bridge::engine_for(database);
    // Without an engine nothing can be read; the runner answers why.
    if (!db) return {};
    auto touched = sql::touched_tables(**db, text);
    if (!touched || touched->everything) return refusal(403, kDenied);
    for (const auto& name : touched->names)
        for (auto op : ops) {
            auto d = decide_whole(caller, docs, Object::SqlTable, name, op);
            if (d.refused()) return d;
        }
    return {};
}

}  // namespace tavri::server::access
