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
#include "server/src/rest/postgrest_accept.h"
#include "server/src/rest/postgrest_documents.h"
#include "server/src/rest/postgrest_sql.h"
#include "server/src/rest/postgrest_tsdb.h"
#include "server/src/rest/projects.h"
#include "server/src/rest/routes.h"
#include "server/src/access/accounts.h"
#include "server/src/access/admin_backup.h"
#include "server/src/access/databases.h"
#include "server/src/access/projects_registry.h"
#include "server/src/access/decide.h"
#include "server/src/common/version.h"
#include "server/src/rest/reply.h"
#include "server/src/rest/storage.h"
#include "server/src/rest/sql_endpoint.h"
#include "server/src/auth/roles.h"
#include "server/src/common/server_metrics.h"

namespace tavri::server::rest {

namespace {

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

http::Response backup(const RestState& ctx, const access::Caller& caller) {
    std::string name = ctx.database_selected ? ctx.database : "default";
    std::string safe = name;
    for (char& c : safe)
        if (c == '/' || c == '\\' || c == '.') c = '_';
    // A private directory under the data root, and a name no other process can guess ahead.
    std::optional<std::filesystem::path> root = ctx.manager ? access::directory_root(*ctx.manager) : std::nullopt;
    std::filesystem::path dir = root ? *root / "_backups"
                                     : std::filesystem::temp_directory_path() / ("tavri-backups-" + std::to_string(::getuid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    unsigned char rnd[8];
    RAND_bytes(rnd, sizeof rnd);
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
    std::filesystem::path path = dir / ("tavri-backup-" + safe + "-" + std::to_string(::getpid()) + "-" + hex + ".tar.gz");
    auto result = access::rest_backup::export_archive(caller, *ctx.engine, path.string());
    http::Response reply;
    if (!result) {
        const access::RestStop& stop = result.error();
        reply = stop.engine ? error_response(500, stop.engine->message()) : error_response(stop.decision.status, stop.decision.text);
    } else {
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
        auto bytes = base::read_file(path.string());
        if (!bytes) {
            reply = error_response(500, bytes.error().text());
        } else {
            reply.content_type = "application/gzip";
            reply.body = std::move(*bytes);
            reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "-backup.tar.gz\"");
            reply.headers.emplace_back("X-Backup-Collections", std::to_string(*result));
            reply = with_cors(std::move(reply));
        }
    }
    std::filesystem::remove(path, ec);
    return reply;
}

// A path segment as the layer and the handlers see it. One of plain ASCII without '%' or '+'
// decodes to itself, so it is copied instead.
std::string decoded_segment(std::string_view seg) {
    for (unsigned char c : seg)
        if (c == '%' || c == '+' || c >= 0x80) return http::url_decode(seg);
    return std::string(seg);
}

// The layer's refusal as the peer's answer.
http::Response refusal(const access::Decision& d) {
    auto r = error_response(d.status, d.text);
    if (d.status == 429) r.headers.emplace_back("Retry-After", std::to_string(d.retry_after));
    return r;
}

// The number of rows a write's body holds (an array's elements, else one); nothing for a body
// the handler refuses.
std::optional<uint64_t> body_rows(std::string_view body) {
    auto parsed = base::parse_json(body);
    if (!parsed) return std::nullopt;
    if (parsed->is_array()) return parsed->as_array().size();
    if (parsed->is_object()) return 1;
    return std::nullopt;
}

// /rest/v1/<name>: the time series of the measurement under the "tsdb" profile, else the SQL
// table of that name, else the document collection. The layer has decided the operation.
http::Response postgrest_handler(std::string_view m, std::string_view name, bool tsdb, bool sql_table,
                                 const http::Request& req, const RestState& ctx, const RequestIdentity& who,
                                 const postgrest::Preferences& prefs) {
    auto query = req.query.empty() ? std::nullopt : std::optional<std::string_view>(req.query);
    if (tsdb) {
        if (m == "GET") return postgrest_tsdb::read_points(ctx.database, name, query, prefs);
        if (m == "POST") return postgrest_tsdb::write_points(ctx.database, name, req.body, prefs);
        return postgrest_tsdb::error_reply(
            405, "the time-series engine is append-only; expire data with retention, not per-point PATCH/DELETE");
    }
    if (sql_table) {
        if (m == "GET") return postgrest_sql::select_rows(ctx.database, name, query, *ctx.engine, who, prefs);
        if (m == "POST") return postgrest_sql::insert_rows(ctx.database, name, req, prefs);
        if (m == "PATCH") return postgrest_sql::update_rows(ctx.database, name, req, prefs);
        return postgrest_sql::delete_rows(ctx.database, name, req, prefs);
    }
    if (m == "GET") return postgrest::read_documents(name, req, *ctx.engine, who, prefs);
    if (m == "POST") return postgrest::insert_documents(name, req, *ctx.engine, who, prefs);
    if (m == "PATCH") return postgrest::update_documents(name, req, *ctx.engine, who, prefs);
    return postgrest::delete_documents(name, req, *ctx.engine, who, prefs);
}

// The request's Range and Prefer headers, its Accept, and a name that is neither a table nor a
// collection are answered here; the handler then runs. Asked for one object, an insert of
// another number of rows is refused before it runs, a PATCH or DELETE writes only when it touches
// exactly one row (the handler decides that within the write: PostgREST rolls such a write
// back), and an answer of rows becomes the one row.
http::Response postgrest_route(std::string_view m, std::string_view name, bool tsdb, bool sql_table,
                               const http::Request& req, const RestState& ctx, const RequestIdentity& who) {
    // PostgREST's other way to page, the Range header, is not part of this API: refused, not ignored.
    if (req.header("range") || req.header("range-unit"))
        return with_cors(postgrest::error_reply(400, "the Range header is not supported: page with limit and offset"));
    auto prefs = postgrest::parse_preferences(req);
    if (prefs && m == "GET")
        if (auto refused = postgrest::read_refusal(*prefs)) prefs = std::unexpected(*refused);
    if (!prefs) return with_cors(postgrest::error_reply(prefs.error().status, prefs.error().message));
    auto shape = postgrest::accepted_shape(req);
    if (!shape) return with_cors(std::move(shape.error()));
    // A collection is made by its first insert; reading or changing one that is not there is
    // PostgREST's missing table.
    if (!tsdb && !sql_table && m != "POST" && !postgrest::collection_exists(*ctx.engine, name))
        return with_cors(postgrest::missing_table_reply(ctx.database, name));
    if (*shape == postgrest::Shape::Array)
        return with_cors(postgrest_handler(m, name, tsdb, sql_table, req, ctx, who, *prefs));
    if (m == "POST")
        if (auto rows = body_rows(req.body); rows && *rows != 1) return with_cors(postgrest::not_one_row(*rows));
    prefs->one_row = true;
    auto r = postgrest_handler(m, name, tsdb, sql_table, req, ctx, who, *prefs);
    if (m == "GET" || prefs->represent()) r = postgrest::singular(std::move(r));
    return with_cors(std::move(r));
}

// The object name a row names, decoded.
std::string route_object_name(const RestRoute& row, const Segments& s, const std::string& body) {
    if (row.name_at == kBodyName) {
        auto b = base::parse_json(body);
        const base::Document* name = b && b->is_object() ? b->get("name") : nullptr;
        return name && name->is_string() ? name->as_string() : std::string();
    }
    if (row.name_at >= 0 && static_cast<size_t>(row.name_at) < s.size()) return std::string(s[row.name_at]);
    return {};
}

}  // namespace

bool valid_database_name(std::string_view name) {
    return name.empty() || access::is_database_name(name);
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
    // Opens the addressed database (only one that exists: opening never creates one), to check
    // the request's credentials against its accounts; the request is decided on it below.
    auto open_database = [&]() -> std::optional<http::Response> {
        if (!ctx.database_selected) return std::nullopt;
        auto engine = access::open_for_credentials(*state.manager, ctx.database);
        if (!engine) return error_response(404, engine.error().text);
        ctx.engine = *engine;
        if (limits) access::projects::install_quotas(*ctx.engine, limits->max_collections, limits->max_documents);
        return std::nullopt;
    };

    // Names are decoded once, here; the layer and the handlers see the same text.
    std::vector<std::string> decoded;
    decoded.reserve(s.size());
    for (auto seg : s) decoded.push_back(decoded_segment(seg));
    const Segments ds(decoded.begin(), decoded.end());
    const RestRoute* row = match_route(m, ds);

    // The claims of the request's bearer token, checked against the secret (or the project's
    // key); nothing when the road runs without tokens.
    std::optional<std::string> project_key;
    if (ctx.database_selected && state.manager && platform_enabled())
        project_key = project_public_key(*state.manager, ctx.database);
    auto bearer_claims = [&]() -> std::expected<std::optional<jwt::Claims>, http::Response> {
        if (!state.jwt_secret && !project_key) return std::nullopt;
        const std::string* auth = req.header("authorization");
        if (!auth || auth->size() < 7 || !(auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
            return std::unexpected(error_response(401, "missing Authorization: Bearer <token>"));
        std::string_view token = std::string_view(*auth).substr(7);
        auto verified = project_key ? jwt::verify_es256(token, *project_key)
                                    : jwt::verify_hs256(token, *state.jwt_secret);
        if (!verified) return std::unexpected(error_response(401, verified.error()));
        // A login token belongs to the database it was issued by.
        if (verified->db && *verified->db != ctx.database)
            return std::unexpected(error_response(401, "token is not valid for this database"));
        return std::optional<jwt::Claims>(std::move(*verified));
    };

    // Routes without a token.
    if (row && row->road == Road::Public) {
        if (is(ds, {"hello"})) return hello();
        if (is(ds, {"api", "ping"})) return ping();
        if (auto refused = open_database()) return *refused;
        if (is(ds, {"api", "auth", "verify"})) return rest_auth::handle_verify(req, ctx);
        if (ds[2] == "login") return rest_auth::handle_login(req, ctx);
        // Anyone may sign up on the server's own database; another database's accounts are
        // made by an administrator, who sends the signup with a token of its own.
        if (state.jwt_secret && ctx.database != state.database) {
            access::Caller caller = access::Caller::anonymous(access::Door::Rest);
            if (req.header("authorization")) {
                auto claims = bearer_claims();
                if (!claims) return std::move(claims.error());
                if (*claims) {
                    auto found = access::caller_from_claims(*ctx.engine, **claims, access::Door::Rest);
                    if (!found) return refusal(found.error());
                    caller = std::move(*found);
                }
            }
            if (auto d = access::decide_signup(caller, ctx.database); d.refused()) return refusal(d);
        }
        return rest_auth::handle_signup(req.body, ctx);
    }

    // Authentication, before the database is opened; the account behind a login token is
    // looked up once it is.
    const bool rest_table = row && row->road == Road::PostgRest;
    const access::Door door = rest_table ? access::Door::PostgRest : access::Door::Rest;
    std::optional<jwt::Claims> claims;
    {
        auto verified = bearer_claims();
        if (!verified) return std::move(verified.error());
        claims = std::move(*verified);
    }
    if (auto refused = open_database()) return *refused;
    access::Caller caller = access::Caller::open(door);
    if (claims) {
        auto found = access::caller_from_claims(*ctx.engine, *claims, door);
        if (!found) return refusal(found.error());
        caller = std::move(*found);
    }
    // An unknown route is answered only once the caller has authenticated.
    if (!row) return error_response(404, "not found");
    const RequestIdentity who = caller.identity();
    std::optional<Role> role = caller.role;

    bool tsdb = false;
    if (const std::string* ap = req.header("accept-profile")) tsdb = *ap == "tsdb";
    else if (const std::string* cp = req.header("content-profile")) tsdb = *cp == "tsdb";
    bool sql_table = rest_table && !tsdb && postgrest_sql::is_sql_table(ctx.database, ds[2]);

    // The one decision of the request, before any handler runs. Roads that cannot apply a rule
    // row by row (tables, series, buckets, the database as a whole) ask for the whole object.
    access::Object object = sql_table ? access::Object::SqlTable : row->object;
    std::string name = route_object_name(*row, ds, req.body);
    bool whole = object != access::Object::Collection || tsdb;
    auto decision = whole ? access::decide_whole(caller, ctx.engine.get(), object, name, row->op)
                          : access::decide(caller, ctx.engine.get(), object, name, row->op);
    if (decision.refused()) {
        // PostgREST's own error shape on its document road.
        if (rest_table && !whole && decision.status == 403 && decision.text.starts_with("access denied"))
            return with_cors(postgrest::error_reply(403, "access denied"));
        return refusal(decision);
    }
    // Prefer: return=representation answers with the rows written, headers-only with their key:
    // they must be readable too.
    if (sql_table && row->op != access::Operation::Read && postgrest::reads_back(req)) {
        auto read = access::decide_whole(caller, ctx.engine.get(), object, name, access::Operation::Read);
        if (read.refused()) return refusal(read);
    }

    // An upload's head goes no further than the storage road: its body is still to come.
    if (head_only && row->road != Road::Storage) return error_response(400, "not an upload");
    switch (row->road) {
        case Road::Metrics: {
            auto text = render_metrics(*ctx.engine, caller);
            if (!text) return refusal(text.error().decision);
            http::Response r;
            r.content_type = "text/plain; version=0.0.4; charset=utf-8";
            r.body = std::move(*text);
            return r;
        }
        case Road::Backup: return backup(ctx, caller);
        case Road::Sql:
            return sql_endpoint(req.body, role && (*role == Role::Read || *role == Role::Authenticated), ctx, role, who);
        case Road::Storage: {
            Segments rest(s.begin() + 2, s.end());
            if (head_only) {
                if (!storage::is_upload(m, rest)) return error_response(400, "not an upload");
                auto prepared = storage::prepare_upload(req, ctx, caller, rest);
                if (!prepared) return with_cors(std::move(prepared.error()));
                *head_spool = std::move(*prepared);
                http::Response proceed;
                proceed.status = kUploadMayProceed;
                return proceed;
            }
            // The store's listing names only the buckets the caller may read.
            if (ds.size() == 2) return with_cors(storage::list_store(ctx, caller));
            return with_cors(storage::handle_request(req, ctx, caller, rest, spool));
        }
        case Road::PostgRest: return postgrest_route(m, ds[2], tsdb, sql_table, req, ctx, who);
        case Road::Handler: return row->handler(ds, req, ctx, caller);
        case Road::Public: break;
    }
    return error_response(404, "not found");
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
