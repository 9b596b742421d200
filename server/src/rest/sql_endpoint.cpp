/*
 * Answers a SQL request whose JSON body holds the statement in "sql" and optional values in
 * "params". A caller with a role other than Admin first passes the SQL gate in sql_endpoint;
 * sql_execute then turns away user management, hands database statements to database_statement and
 * runs the rest on the addressed database. sql_execute asks for no table decision itself, so that
 * decision has to be made before it is called. Successful answers share one shape, a "results"
 * array.
 */
#include "server/src/rest/sql_endpoint.h"


#include "server/src/access/databases.h"
#include "server/src/access/decide.h"
#include "server/src/access/sql_gate.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_sql.h"
#include "server/src/rest/projects.h"
#include "server/src/rest/reply.h"
#include "server/src/engines/sql_engines.h"
#include "sql/src/db/describe.h"
#include "sql/src/db/statements.h"
#include "doc/common/engine_error.h"

namespace tavri::server::rest {

namespace {

// Wraps the array as {"results": [...]} and adds the CORS headers.
http::Response results_reply(base::Document results) {
    base::Document body = base::Document::object();
    body.set("results", std::move(results));
    return with_cors(json_response(200, "OK", body));
}

// Gives {"results": [{"ddl": true}]}, the same answer whether a database was changed or IF EXISTS
// or IF NOT EXISTS made the statement a no-op.
http::Response ddl_done() {
    base::Document one = base::Document::object();
    one.set("ddl", base::Document(true));
    base::Document list = base::Document::array();
    list.push_back(std::move(one));
    return results_reply(std::move(list));
}

http::Response database_statement(const sql::parser::AdminStatement& st, const RestState& ctx, std::optional<Role> role) {
    namespace p = sql::parser;
    // USE has no meaning here whether or not databases can be managed.
    if (std::holds_alternative<p::Use>(st))
        return error_response(400, "USE has no session over REST; target a database with ?db=<name>");
    if (!ctx.manager) return error_response(400, "database management is not available");
    // No role is the road without tokens, where every caller acts as the administrator.
    access::Caller caller = role ? access::Caller::with_role(access::Door::Rest, "", *role, std::string(role::stored_name(*role)))
                                 : access::Caller::open(access::Door::Rest);
    // The role was found in the addressed database: only the server's own database's
    // administrator changes the directory.
    const access::DirectoryChange change{
        caller, ctx.database, "creating or dropping databases requires the admin role of the server's own database"};
    // The directory's own error, or the caller's refusal with its status.
    auto failure = [](const access::DirectoryFailure& f) {
        return f.error ? error_response(400, f.error->message()) : error_response(f.refusal.status, f.refusal.text);
    };
    if (const auto* c = std::get_if<p::CreateDatabase>(&st)) {
        auto r = access::create_database(change, *ctx.manager, c->name);
        // IF NOT EXISTS forgives only the "already exists" error. A refusal carries no directory
        // error, so it fails the middle test and is still reported.
        if (!r && !(c->if_not_exists && r.error().error &&
                    r.error().error->kind() == EngineError::Kind::DatabaseAlreadyExists))
            return failure(r.error());
        return ddl_done();
    }
    if (const auto* d = std::get_if<p::DropDatabase>(&st)) {
        auto r = access::drop_database(change, *ctx.manager, d->name);
        if (!r) {
            // Likewise only "not found" is forgiven, and this path returns before any engine is
            // dropped.
            if (d->if_exists && r.error().error && r.error().error->kind() == EngineError::Kind::DatabaseNotFound)
                return ddl_done();
            return failure(r.error());
        }
        // Comes after the directory has dropped the database, so a refused or failed drop leaves
        // the SQL engine of that name alone.
        sql_bridge::drop_engine(d->name);
        return ddl_done();
    }
    if (std::holds_alternative<p::ShowDatabases>(st)) {
        base::Document columns = base::Document::array();
        columns.push_back(base::Document::string("database"));
        base::Document one = base::Document::object();
        one.set("columns", std::move(columns));
        one.set("rows", database_rows(access::list_databases(*ctx.manager)));
        base::Document list = base::Document::array();
        list.push_back(std::move(one));
        return results_reply(std::move(list));
    }
    return error_response(400, "USE has no session over REST; target a database with ?db=<name>");
}

}  // namespace

// False also when no engine can be had for the database, so a caller cannot tell that from a
// missing table.
bool sql_table_exists(const std::string& database, const std::string& table) {
    auto db = sql_bridge::engine_for(database);
    return db && (*db)->table_def(table).has_value();
}

// One single-cell row per name, in the given order: a and b become [["a"], ["b"]], and no names
// give an empty array.
base::Document database_rows(const std::vector<std::string>& names) {
    base::Document rows = base::Document::array();
    for (const auto& n : names) {
        base::Document row = base::Document::array();
        row.push_back(base::Document::string(n));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Overwrites the limit kept on the database's engine; without an engine it does nothing and
// reports nothing.
void apply_table_limit(const std::string& database, uint64_t limit) {
    auto db = sql_bridge::engine_for(database);
    if (db) (*db)->table_limit.store(limit);
}

http::Response sql_endpoint(std::string_view body, bool read_only, const RestState& ctx, std::optional<Role> role,
                            const RequestIdentity& who) {
    // An administrator, or a caller without a role, skips the gate.
    if (role && *role != Role::Admin) {
        auto b = parse_json_body(body);
        std::string text;
        // A body that cannot be used leaves the text empty here; sql_execute parses the body again
        // and is the one that words the error.
        if (b && b->is_object())
            if (const base::Document* s = b->get("sql"); s && s->is_string()) text = s->as_string();
        auto caller = access::Caller::with_role(access::Door::Rest, who.user.value_or(""), *role,
                                                who.role.value_or(std::string(role::stored_name(*role))));
        auto d = access::decide_sql(caller, ctx.engine.get(), ctx.database, text);
        if (d.refused()) return error_response(d.status, d.text);
    }
    return sql_execute(body, read_only, ctx, role);
}

http::Response sql_execute(std::string_view body, bool read_only, const RestState& ctx, std::optional<Role> role) {
    auto b = parse_json_body(body);
    if (!b) return error_response(b.error().status, b.error().message);
    const base::Document* sql = b->is_object() ? b->get("sql") : nullptr;
    if (!sql || !sql->is_string()) return error_response(400, "missing 'sql'");
    // A reference into the parsed body, as params is below, so b must outlive the run.
    const std::string& text = sql->as_string();
    if (sql::parser::parse_user_statement(text))
        return error_response(400, "user management statements are not available over REST; use the wire protocol");
    if (auto admin = sql::parser::parse_admin_statement(text)) return database_statement(*admin, ctx, role);
    // Set again before each ordinary statement on a selected database, so a changed project limit
    // holds from the next request on. When no limits are found, the engine keeps the value it had.
    if (ctx.database_selected && ctx.manager)
        if (auto limits = project_limits(*ctx.manager, ctx.database)) apply_table_limit(ctx.database, limits->max_tables);
    // The body is known to be an object here, since otherwise sql would have been null; params is
    // null when the member is absent.
    const base::Document* params = b->get("params");
    auto result = postgrest_sql::run_sql(ctx.database, text, params, read_only);
    if (!result) return error_response(400, result.error());
    return results_reply(std::move(*result));
}

}  // namespace tavri::server::rest
