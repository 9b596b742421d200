#include "server/src/rest/router.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <openssl/rand.h>

#include "base/file.h"
#include "base/json.h"
#include "http/src/query.h"
#include "server/src/auth/jwt.h"
#include "server/src/rest/auth_endpoints.h"
#include "server/src/rest/handlers.h"
#include "server/src/rest/metrics.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_documents.h"
#include "server/src/rest/postgrest_sql.h"
#include "server/src/rest/postgrest_tsdb.h"
#include "server/src/rest/projects.h"
#include "server/src/common/version.h"
#include "server/src/rest/reply.h"
#include "server/src/rest/storage.h"
#include "server/src/rest/sql_endpoint.h"
#include "server/src/auth/roles.h"
#include "server/src/rules/access.h"
#include "server/src/rules/rule_store.h"
#include "server/src/common/server_metrics.h"
#include "src/engine/archive_backup.h"
#include "src/engine/database_manager.h"
#include "src/engine/engine.h"

namespace tavri::server::rest {

namespace {

using Segments = std::vector<std::string_view>;

constexpr uint64_t kJsonBodyCap = 64ull * 1024 * 1024;

Segments split_path(std::string_view path) {
    Segments out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!seg.empty()) out.push_back(seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is(const Segments& s, std::initializer_list<std::string_view> want) {
    if (s.size() != want.size()) return false;
    size_t i = 0;
    for (auto w : want) {
        if (!w.empty() && s[i] != w) return false;
        ++i;
    }
    return true;
}

uint64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

struct ProjectWindow {
    uint32_t count = 0;
    uint64_t start = 0;
};

// The per-project request table; one mutex, held for the clean-up, lookup and update only.
std::optional<uint64_t> project_rate_refusal(const std::string& database, uint32_t limit) {
    static std::mutex mu;
    static std::unordered_map<std::string, ProjectWindow> table;
    std::lock_guard lock(mu);
    uint64_t now = now_secs();
    if (table.size() > 4096)
        std::erase_if(table, [&](const auto& e) { return (now > e.second.start ? now - e.second.start : 0) >= 60; });
    auto [it, fresh] = table.try_emplace(database, ProjectWindow{0, now});
    uint64_t elapsed = now > it->second.start ? now - it->second.start : 0;
    if (elapsed >= 60) {
        it->second = ProjectWindow{1, now};
        return std::nullopt;
    }
    if (it->second.count < limit) {
        ++it->second.count;
        return std::nullopt;
    }
    return 60 - elapsed;
}

http::Response preflight() {
    http::Response r;
    r.status = 204;
    r.reason = "No Content";
    r.content_type = "application/json";
    return with_cors(std::move(r));
}

http::Response hello() {
    base::Document server = base::Document::object();
    server.set("name", base::Document::string("tavri-server"));
    server.set("version", base::Document::string(kVersion));
    server.set("stable_surface_version", base::Document::string("1.0"));
    server.set("rest_api_version", base::Document::string("v1"));
    server.set("supported_wire_versions", supported_wire_versions());
    base::Document body = base::Document::object();
    body.set("server", std::move(server));
    return with_cors(json_response(200, "OK", body));
}

http::Response ping() {
    base::Document body = base::Document::object();
    body.set("status", base::Document::string("ok"));
    body.set("data", base::Document::string("pong"));
    return with_cors(json_response(200, "OK", body));
}

// Admin-only operations, by method and segments (no keyword tie-breaks here).
bool admin_only(std::string_view m, const Segments& s) {
    if (s.empty() || s[0] != "api") return false;
    if (m == "GET") return s.size() == 3 && s[1] == "rules";
    if (m == "POST") {
        if (s.size() == 2) return s[1] == "procedures" || s[1] == "backup" || s[1] == "alerts";
        if (s.size() == 3) return s[1] == "retention" || s[1] == "rules";
        if (s.size() == 4) return s[1] == "alerts" && s[3] == "test";
        return false;
    }
    if (m == "DELETE" && s.size() == 3)
        return s[1] == "rules" || s[1] == "alerts" || s[1] == "retention" || s[1] == "procedures" || s[1] == "collections";
    return false;
}

// The collection an administration route works on: its creation or drop, its indexes, its text
// index. The document and search routes decide per collection in their handlers.
std::optional<std::string> administered_collection(std::string_view m, const Segments& s, const std::string& body) {
    if (is(s, {"api", "collections"}) && m == "POST") {
        auto b = base::parse_json(body);
        const base::Document* name = b && b->is_object() ? b->get("name") : nullptr;
        if (name && name->is_string()) return name->as_string();
        return std::nullopt;
    }
    if (is(s, {"api", "collections", ""})) return std::string(s[2]);
    if (is(s, {"api", "", ""}) && (s[2] == "indexes" || s[2] == "text_index")) return std::string(s[1]);
    if (is(s, {"api", "", "indexes", ""})) return std::string(s[1]);
    return std::nullopt;
}

bool read_role_may(std::string_view m, const Segments& s, bool tsdb, bool sql_table) {
    bool rest_table = is(s, {"rest", "v1", ""});
    if (tsdb || sql_table) return m == "GET";
    if (m == "GET") return true;
    if (m == "HEAD") return s.size() >= 2 && s[0] == "api" && s[1] == "storage";
    if (m == "POST")
        return is(s, {"api", "sql"}) || (is(s, {"api", "", ""}) && (s[2] == "text_search" || s[2] == "aggregate")) ||
               is(s, {"api", "storage", "_search"}) || rest_table;
    if (m == "PATCH" || m == "DELETE") return rest_table;
    return false;
}

http::Response backup(const RestState& ctx) {
    std::string name = ctx.database_selected ? ctx.database : "default";
    std::string safe = name;
    for (char& c : safe)
        if (c == '/' || c == '\\' || c == '.') c = '_';
    // A private directory under the data root, and a name no other process can guess ahead.
    std::filesystem::path dir = ctx.manager && !ctx.manager->in_memory_mode()
                                    ? ctx.manager->data_root() / "_backups"
                                    : std::filesystem::temp_directory_path() / ("tavri-backups-" + std::to_string(::getuid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    unsigned char rnd[8];
    RAND_bytes(rnd, sizeof rnd);
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
    std::filesystem::path path = dir / ("tavri-backup-" + safe + "-" + std::to_string(::getpid()) + "-" + hex + ".tar.gz");
    auto result = archive::export_archive(*ctx.engine, path.string());
    http::Response reply;
    if (!result) {
        reply = error_response(500, result.error().message());
    } else {
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
        auto bytes = base::read_file(path.string());
        if (!bytes) {
            reply = error_response(500, bytes.error().text());
        } else {
            reply.content_type = "application/gzip";
            reply.body = std::move(*bytes);
            reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "-backup.tar.gz\"");
            reply.headers.emplace_back("X-Backup-Collections", std::to_string(result->collections));
            reply = with_cors(std::move(reply));
        }
    }
    std::filesystem::remove(path, ec);
    return reply;
}

// The read gate of objects that are not document collections (buckets, tables, series).
std::optional<http::Response> read_gate(Engine& engine, std::string_view object, const RequestIdentity& who) {
    if (auto refused = postgrest::read_rule_refusal(engine, object, who)) return error_response(refused->status, refused->message);
    return std::nullopt;
}

// /rest/v1/<name>: the time series of the measurement under the "tsdb" profile, else the SQL
// table of that name, else the document collection. Other methods end in the router's 404.
http::Response postgrest_route(std::string_view m, std::string_view name, bool tsdb, bool sql_table,
                               const http::Request& req, const RestState& ctx, const RequestIdentity& who) {
    std::optional<std::string_view> query = req.query.empty() ? std::nullopt : std::optional<std::string_view>(req.query);
    if (tsdb) {
        if (m == "GET") {
            if (auto refused = read_gate(*ctx.engine, name, who)) return *refused;
            return with_cors(postgrest_tsdb::read_points(ctx.database, name, query));
        }
        if (m == "POST") return with_cors(postgrest_tsdb::write_points(ctx.database, name, req.body));
        if (m == "PATCH" || m == "DELETE")
            return with_cors(postgrest_tsdb::error_reply(
                405, "the time-series engine is append-only; expire data with retention, not per-point PATCH/DELETE"));
        return error_response(404, "not found");
    }
    if (sql_table) {
        if (m == "GET") {
            if (auto refused = read_gate(*ctx.engine, name, who)) return *refused;
            return with_cors(postgrest_sql::select_rows(ctx.database, name, query, *ctx.engine, who));
        }
        if (m == "POST") return with_cors(postgrest_sql::insert_rows(ctx.database, name, req));
        if (m == "PATCH") return with_cors(postgrest_sql::update_rows(ctx.database, name, req));
        if (m == "DELETE") return with_cors(postgrest_sql::delete_rows(ctx.database, name, req));
        return error_response(404, "not found");
    }
    if (m == "GET") return with_cors(postgrest::read_documents(name, req, *ctx.engine, who));
    if (m == "POST") return with_cors(postgrest::insert_documents(name, req, *ctx.engine, who));
    if (m == "PATCH") return with_cors(postgrest::update_documents(name, req, *ctx.engine, who));
    if (m == "DELETE") return with_cors(postgrest::delete_documents(name, req, *ctx.engine, who));
    return error_response(404, "not found");
}

ApiResult dispatch_api(std::string_view m, const Segments& s, const http::Request& req, const RestState& ctx,
                       const RequestIdentity& who, bool& matched) {
    matched = true;
    const std::string& body = req.body;
    if (m == "GET") {
        if (is(s, {"api", "collections"})) return list_collections(ctx);
        if (is(s, {"api", "procedures"})) return list_procedures(ctx);
        if (is(s, {"api", "alerts"})) return list_alerts(ctx);
        if (is(s, {"api", "retention"})) return list_retentions(ctx);
        if (is(s, {"api", "alert-history"})) return list_alert_history(ctx);
        if (is(s, {"api", "", ""})) {
            if (s[2] == "count") return count_documents(s[1], req.query, ctx, who);
            if (s[2] == "indexes") return list_indexes(s[1], ctx);
            if (s[2] == "documents") return find_documents(s[1], req.query, ctx, who);
            if (s[1] == "rules") return get_rules(s[2], ctx);
            if (s[1] == "alerts") return get_alert(s[2], ctx);
            if (s[1] == "retention") return get_retention(s[2], ctx);
        }
    } else if (m == "POST") {
        if (is(s, {"api", "collections"})) return create_collection(body, ctx);
        if (is(s, {"api", "procedures"})) return create_procedure(body, ctx);
        if (is(s, {"api", "alerts"})) return create_alert(body, ctx);
        if (is(s, {"api", "", ""})) {
            if (s[2] == "indexes") return create_index(s[1], body, ctx);
            if (s[2] == "documents") return insert_documents(s[1], body, ctx, who);
            if (s[2] == "aggregate") return aggregate(s[1], body, ctx, who);
            if (s[2] == "text_index") return create_text_index(s[1], body, ctx);
            if (s[2] == "text_search") return text_search(s[1], body, ctx, who);
            if (s[1] == "rules") return rules::handle_set_rules(*ctx.engine, s[2], body);
            if (s[1] == "retention") return set_retention(s[2], body, ctx);
        }
        if (is(s, {"api", "alerts", "", "test"})) return test_alert(s[2], ctx);
        if (is(s, {"api", "procedures", "", "call"})) return call_procedure(s[2], body, ctx);
    } else if (m == "PATCH") {
        if (is(s, {"api", "", "documents"})) return update_documents(s[1], body, ctx, who);
    } else if (m == "DELETE") {
        if (is(s, {"api", "collections", ""})) return drop_collection(s[2], ctx);
        if (is(s, {"api", "", ""})) {
            if (s[2] == "documents") return delete_documents(s[1], req, ctx, who);
            if (s[1] == "rules") return delete_rules(s[2], ctx);
            if (s[1] == "alerts") return delete_alert(s[2], ctx);
            if (s[1] == "retention") return delete_retention(s[2], ctx);
            if (s[1] == "procedures") return delete_procedure(s[2], ctx);
        }
        if (is(s, {"api", "", "indexes", ""})) return drop_index(s[1], s[3], ctx);
    }
    matched = false;
    return api_error(404, "not found");
}

}  // namespace

bool valid_database_name(std::string_view name) {
    return name.empty() || DatabaseManager::is_database_name(name);
}

uint64_t body_cap(std::string_view, std::string_view path) {
    Segments s = split_path(path);
    size_t i = !s.empty() && s[0] == "v1" ? 1 : 0;
    // "<tenant>/api/storage/..." and "api/storage/..." carry object bodies.
    for (size_t k = i; k + 1 < s.size() && k <= i + 1; ++k)
        if (s[k] == "api" && s[k + 1] == "storage") return http::kMaxBodyBytes;
    return kJsonBodyCap;
}

namespace {

// The status route_steps answers an upload's head with when the head passes every check.
constexpr uint16_t kUploadMayProceed = 100;

// Every step of route. With `head_spool` only an upload's head is given (no body yet): the steps
// run up to the storage handler, uncounted and without the project's request limit (the whole
// request counts once), and a head that passes is answered kUploadMayProceed with the spool for
// its body in `head_spool`. `spool` holds the body of a whole upload that was spooled.
http::Response route_steps(const http::Request& req, const RestState& state, UploadSpool* spool,
                           std::unique_ptr<UploadSpool>* head_spool) {
    const bool head_only = head_spool != nullptr;
    if (!head_only) ServerMetrics::global().add(ServerMetrics::kRestRequests);
    const std::string& m = req.method;
    if (m == "OPTIONS") return preflight();
    Segments s = split_path(req.path);
    if (!s.empty() && s[0] == "v1") s.erase(s.begin());

    std::optional<std::string> database;
    if (s.size() >= 2 && s[0] != "api" && s[0] != "rest" && s[0] != "hello" && s[0] != "health" && s[0] != "metrics" &&
        (s[1] == "api" || s[1] == "rest")) {
        if (!state.manager) return error_response(400, "path-based tenant routing is not available");
        auto resolved = resolve_project(*state.manager, s[0]);
        if (!resolved) return error_response(404, "unknown tenant");
        database = std::move(*resolved);
        s.erase(s.begin());
    }
    if (auto raw = query_raw(req.query, "db")) {
        std::string name = http::url_decode(*raw);
        if (state.manager)
            if (auto resolved = resolve_project(*state.manager, name)) name = std::move(*resolved);
        database = std::move(name);
    }
    RestState ctx = state;
    std::optional<ProjectLimits> limits;
    if (database) {
        if (platform_enabled() && *database == "tavbase") return error_response(404, "database not found: tavbase");
        if (!state.manager) return error_response(400, "database targeting is not available");
        // Names are checked before anything touches the disk.
        if (!valid_database_name(*database)) return error_response(404, "database not found: " + *database);
        ctx.database = database->empty() || *database == "postgres" ? "tavri" : *database;
        ctx.database_selected = true;
        limits = project_limits(*state.manager, ctx.database);
        if (limits && limits->max_requests_per_min != 0 && !head_only) {
            if (auto retry = project_rate_refusal(ctx.database, limits->max_requests_per_min)) {
                base::Document body = base::Document::object();
                body.set("error", base::Document::string("rate limit exceeded for this project"));
                body.set("limit", base::Document::unsigned_integer(limits->max_requests_per_min));
                body.set("retry_after", base::Document::unsigned_integer(*retry));
                auto r = json_response(429, "Too Many Requests", body);
                r.headers.emplace_back("Retry-After", std::to_string(*retry));
                return with_cors(std::move(r));
            }
        }
    }
    // Opens the addressed database (only one that exists: opening never creates one).
    auto open_database = [&]() -> std::optional<http::Response> {
        if (!ctx.database_selected) return std::nullopt;
        auto engine = state.manager->get_or_open(ctx.database);
        if (!engine) return error_response(404, engine.error().message());
        ctx.engine = *engine;
        if (limits) {
            ctx.engine->set_max_collections(limits->max_collections);
            ctx.engine->set_max_documents(limits->max_documents);
        }
        return std::nullopt;
    };

    // Routes without a token.
    bool get = m == "GET";
    if (m == "POST" && (is(s, {"api", "auth", "login"}) || is(s, {"api", "auth", "signup"}))) {
        if (auto refused = open_database()) return *refused;
        return s[2] == "login" ? rest_auth::handle_login(req, ctx) : rest_auth::handle_signup(req.body, ctx);
    }
    if (get && is(s, {"hello"})) return hello();
    if (get && is(s, {"metrics"})) {
        if (auto refused = open_database()) return *refused;
        http::Response r;
        r.content_type = "text/plain; version=0.0.4; charset=utf-8";
        r.body = render_metrics(*ctx.engine);
        return r;
    }
    if (get && is(s, {"api", "ping"})) return ping();
    if (get && is(s, {"api", "auth", "verify"})) {
        if (auto refused = open_database()) return *refused;
        return rest_auth::handle_verify(req, ctx);
    }

    // Authentication, before the database is opened.
    std::optional<std::string> project_key;
    if (ctx.database_selected && state.manager && platform_enabled())
        project_key = project_public_key(*state.manager, ctx.database);
    RequestIdentity who;
    std::optional<Role> role;
    if (state.jwt_secret || project_key) {
        const std::string* auth = req.header("authorization");
        if (!auth || auth->size() < 7 || !(auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
            return error_response(401, "missing Authorization: Bearer <token>");
        std::string_view token = std::string_view(*auth).substr(7);
        auto claims = project_key ? jwt::verify_es256(token, *project_key) : jwt::verify_hs256(token, *state.jwt_secret);
        if (!claims) return error_response(401, claims.error());
        // A login token belongs to the database it was issued by.
        if (claims->db && *claims->db != ctx.database) return error_response(401, "token is not valid for this database");
        role = role::parse(claims->role).value_or(Role::Read);
        who.user = claims->sub;
        who.role = claims->role;
    }
    if (auto refused = open_database()) return *refused;

    bool tsdb = false;
    if (const std::string* ap = req.header("accept-profile")) tsdb = *ap == "tsdb";
    else if (const std::string* cp = req.header("content-profile")) tsdb = *cp == "tsdb";
    bool rest_table = is(s, {"rest", "v1", ""});
    bool sql_table = rest_table && !tsdb && postgrest_sql::is_sql_table(ctx.database, s[2]);
    if (role && *role != Role::Admin) {
        bool refused = admin_only(m, s);
        if (!refused && *role != Role::ReadWrite) refused = !read_role_may(m, s, tsdb, sql_table);
        if (refused) return error_response(403, "insufficient privileges for this operation");
    }
    // Accounts, rule sets, alert rules and the other system collections are administered by
    // admins alone: an index (a TTL index above all) changes what they hold.
    if (auto c = administered_collection(m, s, req.body)) {
        auto decision = rules::check_admin(*c, who);
        if (!decision.allowed()) return error_response(403, decision.message);
    }

    if (m == "POST" && is(s, {"api", "sql"}))
        return sql_endpoint(req.body, role && (*role == Role::Read || *role == Role::Authenticated), ctx, role, who);
    if (m == "POST" && is(s, {"api", "backup"})) return backup(ctx);
    if (s.size() >= 2 && s[0] == "api" && s[1] == "storage") {
        if (m == "POST" && s.size() == 3 && s[2] == "_search") return outcome_response(search_objects(req.body, ctx, who));
        if ((get || m == "HEAD") && s.size() >= 3)
            if (auto refused = read_gate(*ctx.engine, s[2], who)) return *refused;
        Segments rest(s.begin() + 2, s.end());
        if (head_only) {
            if (!storage::is_upload(m, rest)) return error_response(400, "not an upload");
            auto prepared = storage::prepare_upload(req, ctx, rest);
            if (!prepared) return with_cors(std::move(prepared.error()));
            *head_spool = std::move(*prepared);
            http::Response proceed;
            proceed.status = kUploadMayProceed;
            return proceed;
        }
        return with_cors(storage::handle_request(req, ctx, rest, spool));
    }
    if (head_only) return error_response(400, "not an upload");
    if (rest_table) return postgrest_route(m, s[2], tsdb, sql_table, req, ctx, who);
    bool matched = false;
    ApiResult result = dispatch_api(m, s, req, ctx, who, matched);
    if (!matched) return error_response(404, "not found");
    return outcome_response(std::move(result));
}

}  // namespace

http::Response route(const http::Request& req, const RestState& state, UploadSpool* spool) {
    return route_steps(req, state, spool, nullptr);
}

bool is_upload_path(std::string_view method, std::string_view path) {
    if (method != "PUT" && method != "POST") return false;
    Segments s = split_path(path);
    if (!s.empty() && s[0] == "v1") s.erase(s.begin());
    // "<tenant>/api/storage/<bucket>/<key>" and "api/storage/<bucket>/<key>"; not the search.
    for (size_t k = 0; k + 1 < s.size() && k <= 1; ++k)
        if (s[k] == "api" && s[k + 1] == "storage")
            return storage::is_upload(method, Segments(s.begin() + k + 2, s.end())) && s[k + 2] != "_search";
    return false;
}

std::expected<std::unique_ptr<UploadSpool>, http::Response> route_upload_head(const http::Request& head,
                                                                             const RestState& state) {
    std::unique_ptr<UploadSpool> spool;
    http::Response r = route_steps(head, state, nullptr, &spool);
    if (r.status != kUploadMayProceed) return std::unexpected(std::move(r));
    return spool;
}

}  // namespace tavri::server::rest
