/*
 * Answers one WebSocket request document with one reply document, and decides which change events
 * a session's subscriptions may send. handle_command is the entry: "auth" swaps in a new identity,
 * and other commands go through choosing a database, re-reading the account and an access decision
 * before the document layer runs them. The caller owns the identity and the subscription table,
 * which carry state from one command to the next. A subscription registers a watch on its engine
 * and ends it on destruction, so dropping it from the table is enough. For each change,
 * deliverable gives the verdict and event_object the message.
 */
#include "server/src/ws/commands.h"

#include <chrono>

#include "server/src/access/accounts.h"
#include "server/src/access/databases.h"
#include "server/src/access/documents.h"
#include "server/src/access/expression.h"
#include "server/src/access/read_gate.h"
#include "server/src/auth/jwt.h"
#include "server/src/rest/projects.h"
#include "server/src/rest/router.h"

namespace tavri::server::ws {

namespace {

// A reply holds either "data" or "error", with the boolean "ok" telling which.
base::Document ok(base::Document data) {
    base::Document r = base::Document::object();
    r.set("ok", base::Document(true));
    r.set("data", std::move(data));
    return r;
}

base::Document fail(std::string message) {
    base::Document r = base::Document::object();
    r.set("ok", base::Document(false));
    r.set("error", base::Document::string(std::move(message)));
    return r;
}

// A member of the wrong type reads as missing: {"db": 5} is treated as if no db were given. The
// pointer looks into the document, so it must not outlive it or a change to it.
const std::string* text_member(const base::Document& d, std::string_view key) {
    const base::Document* v = d.is_object() ? d.get(key) : nullptr;
    return v && v->is_string() ? &v->as_string() : nullptr;
}

base::Document one(std::string key, base::Document v) {
    base::Document o = base::Document::object();
    o.set(std::move(key), std::move(v));
    return o;
}

namespace docs = access::documents;

// A refusal's text as the WebSocket answers it: the layer's or the rule's own words.
base::Document failed(const docs::Failure& f) { return fail(f.message); }

// sort (object of field: 1 or -1), skip and limit of a find request.
std::expected<docs::FindPage, std::string> parse_find_options(const base::Document& req) {
    // Options not given keep FindPage's defaults. The request is known to be an object here, since
    // handle_command found a "cmd" string in it.
    docs::FindPage o;
    if (const base::Document* sort = req.get("sort")) {
        if (!sort->is_object()) return std::unexpected(std::string("sort must be an object"));
        for (const auto& [field, dir] : sort->as_object()) {
            auto n = dir.is_number() ? dir.as_i64() : std::nullopt;
            if (!n || (*n != 1 && *n != -1)) return std::unexpected(std::string("sort direction must be 1 (asc) or -1 (desc)"));
            // The flag means descending, so -1 gives true and 1 gives false. Fields are added in
            // the order the object yields them.
            o.sort.emplace_back(field, *n == -1);
        }
    }
    for (const char* key : {"skip", "limit"}) {
        if (const base::Document* v = req.get(key)) {
            // A string such as "10" is refused, not parsed.
            auto n = v->is_number() ? v->as_u64() : std::nullopt;
            if (!n) return std::unexpected(std::string(key) + " must be a non-negative integer");
            (std::string_view(key) == "skip" ? o.skip : o.limit) = *n;
        }
    }
    return o;
}

// Why a command or token may not name this database before it is opened: no directory, no
// name, or the platform's registry, which is never addressed.
std::optional<std::string> unaddressable(const WsContext& ctx, const std::string& name) {
    if (!ctx.manager) return std::string("database targeting is not available");
    // The registry's name is reserved only while the platform is enabled. Its refusal has the same
    // words as an empty name's.
    if (name.empty() || (name == "tavbase" && rest::platform_enabled())) return "database not found: " + name;
    return std::nullopt;
}

// Keeps only the words of a refused decision, as that is all a WebSocket reply carries.
std::expected<std::shared_ptr<Engine>, std::string> opened(std::expected<std::shared_ptr<Engine>, access::Decision> e) {
    if (!e) return std::unexpected(e.error().text);
    return *e;
}

// Opens the database a token names, to look its account up there: the name rules first.
std::expected<std::shared_ptr<Engine>, std::string> open_for_token(const WsContext& ctx, const std::string& name) {
    // No caller exists yet at this point, so the open goes through the credentials road and not
    // through open_database, which needs one.
    if (auto no = unaddressable(ctx, name)) return std::unexpected(*no);
    return opened(access::open_for_credentials(*ctx.manager, name));
}

// Opens the database a command names, for the session's caller.
std::expected<std::shared_ptr<Engine>, std::string> open_for_command(const WsContext& ctx, const access::Caller& caller,
                                                                     const std::string& name) {
    if (auto no = unaddressable(ctx, name)) return std::unexpected(*no);
    return opened(access::open_database(caller, *ctx.manager, name));
}

// Expects handle_command to have chosen the engine and made the collection decision. The caller is
// still passed on to the document layer, whose own refusals come back through failed. Subscribing
// and unsubscribing come first because they can do without a collection; the rest stop at the
// check below them.
base::Document run_document_command(const std::string& cmd, const base::Document& req, Engine& engine,
                                    const access::Caller& caller, SubscriptionTable& subs) {
    const std::string* collection = text_member(req, "collection");
    if (cmd == "subscribe") {
        std::string id = text_member(req, "id") ? *text_member(req, "id") : "default";
        std::optional<Filter> filter;
        // An absent or empty query leaves the filter unset, and deliverable then skips matching.
        // Compiling comes before the watch is registered, so a bad query returns with nothing to
        // undo.
        if (const base::Document* q = req.get("query"); q && !(q->is_object() && q->size() == 0)) {
            auto f = Filter::compile(*q);
            if (!f) return fail("invalid subscription query: " + f.error().message());
            filter = std::move(*f);
        }
        auto watch =
            docs::watch(caller, engine, collection ? std::optional<std::string>(*collection) : std::nullopt);
        if (!watch) return failed(watch.error());
        auto sub = std::make_unique<WsSubscription>();
        sub->id = id;
        // Once both the watch and the engine are set, destroying the subscription unregisters the
        // watch.
        sub->watch = std::move(watch->subscription);
        sub->engine = std::move(watch->engine);
        if (collection) sub->collection = *collection;
        sub->read_rule = std::move(watch->read_rule);
        sub->filter = std::move(filter);
        // Read before the move below, which leaves sub null.
        uint64_t watch_id = sub->watch.id;
        // Subscribing again under the same id replaces the earlier subscription, whose destructor
        // ends its watch. Requests without an id share "default", so a second one of those
        // replaces the first.
        subs.insert_or_assign(id, std::move(sub));
        base::Document data = base::Document::object();
        data.set("subscribed", base::Document::string(id));
        data.set("watch_id", base::Document::unsigned_integer(watch_id));
        return ok(std::move(data));
    }
    if (cmd == "unsubscribe") {
        std::string id = text_member(req, "id") ? *text_member(req, "id") : "default";
        // Erasing is the whole job: the destructor calls unwatch.
        if (subs.erase(id) == 0) return fail("subscription not found");
        return ok(base::Document::string("unsubscribed"));
    }
    if (!collection) return fail("missing 'collection'");
    const std::string& c = *collection;
    // Reads treat a missing query as an empty object. Update and delete look the member up again
    // and refuse when it is absent, so a forgotten query cannot turn into an empty one there.
    base::Document query = req.get("query") ? *req.get("query") : base::Document::object();
    if (cmd == "find") {
        auto options = parse_find_options(req);
        if (!options) return fail(options.error());
        auto found = docs::find(caller, engine, c, query, *options);
        if (!found) return failed(found.error());
        base::Document out = base::Document::array();
        for (auto& d : *found) out.push_back(std::move(d));
        return ok(std::move(out));
    }
    if (cmd == "find_one") {
        auto d = docs::find_one(caller, engine, c, query);
        if (!d) return failed(d.error());
        // No match is a success with a default Document as data, not an error.
        return ok(*d ? std::move(**d) : base::Document());
    }
    if (cmd == "count") {
        auto n = docs::count(caller, engine, c, query);
        if (!n) return failed(n.error());
        return ok(one("count", base::Document::unsigned_integer(*n)));
    }
    if (cmd == "insert") {
        // "doc" wins when both members are present. The reply follows the form used: "id" for one
        // document, "ids" for an array.
        if (const base::Document* doc = req.get("doc")) {
            auto id = docs::insert_one(caller, engine, c, *doc);
            if (!id) return failed(id.error());
            return ok(one("id", base::Document::unsigned_integer(*id)));
        }
        const base::Document* many = req.get("docs");
        if (!many || !many->is_array()) return fail("missing 'doc' or 'docs'");
        auto got = docs::insert_many(caller, engine, c, many->as_array());
        if (!got) return failed(got.error());
        base::Document ids = base::Document::array();
        for (uint64_t id : *got) ids.push_back(base::Document::unsigned_integer(id));
        return ok(one("ids", std::move(ids)));
    }
    if (cmd == "update") {
        const base::Document* q = req.get("query");
        if (!q) return fail("missing 'query'");
        const base::Document* u = req.get("update");
        if (!u) return fail("missing 'update'");
        const base::Document* up = req.get("upsert");
        // Only the boolean true turns upsert on; 1 or "true" counts as false.
        bool upsert = up && up->is_bool() && up->as_bool();
        auto res = docs::update(caller, engine, c, *q, *u, true, upsert);
        if (!res) return failed(res.error());
        base::Document data = one("modified", base::Document::unsigned_integer(res->modified));
        if (res->upserted_id) data.set("upserted", base::Document::unsigned_integer(*res->upserted_id));
        return ok(std::move(data));
    }
    if (cmd == "delete") {
        const base::Document* q = req.get("query");
        if (!q) return fail("missing 'query'");
        auto n = docs::remove(caller, engine, c, *q);
        if (!n) return failed(n.error());
        return ok(one("deleted", base::Document::unsigned_integer(*n)));
    }
    // handle_command passes on only names from ws_commands, and each has a branch above. A row
    // added there without a branch here ends up at this reply.
    return fail("unknown command: " + cmd);
}

}  // namespace

// An object whose engine was never set has registered nothing, so there is nothing to end.
WsSubscription::~WsSubscription() {
    if (engine) docs::unwatch(*engine, watch.id);
}

// A request with "db" is checked against that project's public key with ES256; one without is
// checked against the server's secret with HS256, and the token's own db claim picks the database.
// The identity is built apart and returned whole, so a failure leaves the session's present one as
// it was.
std::expected<WsIdentity, std::string> authenticate(const base::Document& request, const WsContext& ctx) {
    const std::string* token = text_member(request, "token");
    if (!token) return std::unexpected(std::string("missing 'token'"));
    WsIdentity id;
    if (const std::string* db = text_member(request, "db")) {
        if (!ctx.manager) return std::unexpected(std::string("database targeting is not available"));
        if (!rest::platform_enabled()) return std::unexpected(std::string("project authentication is not available"));
        // The text may be a project reference or already a database name, hence the fallback to
        // itself. The resolved name is what gets bound, and handle_command compares later requests
        // with it.
        std::string name = rest::resolve_project(*ctx.manager, *db).value_or(*db);
        auto key = rest::project_public_key(*ctx.manager, name);
        if (!key) return std::unexpected("unknown project: " + *db);
        // The signature is checked before the database is opened, so a token that fails it opens
        // nothing here.
        auto claims = jwt::verify_es256(*token, *key);
        if (!claims) return std::unexpected(claims.error());
        auto engine = open_for_token(ctx, name);
        if (!engine) return std::unexpected(engine.error());
        id.user = claims->sub;
        id.role = claims->role;
        id.bound_database = std::pair{name, *engine};
        // A role text that does not parse becomes Read, which handle_command bars from insert,
        // update and delete. The original text stays in id.role.
        id.access_role = role::parse(claims->role).value_or(Role::Read);
        id.expires_at = claims->exp;
        return id;
    }
    if (!ctx.jwt_secret) return std::unexpected(std::string("auth is not enabled on this server"));
    auto claims = jwt::verify_hs256(*token, *ctx.jwt_secret);
    if (!claims) return std::unexpected(claims.error());
    id.user = claims->sub;
    id.role = claims->role;
    id.access_role = role::parse(claims->role).value_or(Role::Read);
    id.expires_at = claims->exp;
    id.account = claims->account;
    id.account_id = claims->account_id;
    // A login token belongs to the database that issued it; the connection stays there.
    if (claims->db && *claims->db != "tavri") {
        auto engine = open_for_token(ctx, *claims->db);
        if (!engine) return std::unexpected(engine.error());
        id.bound_database = std::pair{*claims->db, *engine};
    } else if (claims->db) {
        // The server's own database is already open as ctx.engine, so this works without a
        // manager. A token with no db claim leaves the session unbound, and its commands may then
        // name a database.
        id.bound_database = std::pair{std::string("tavri"), ctx.engine};
    }
    // The account behind a login token, in the database it belongs to.
    if (id.account) {
        Engine* home = id.bound_database ? id.bound_database->second.get() : ctx.engine.get();
        if (home == nullptr) return std::unexpected(std::string("the token's account no longer exists"));
        auto caller = access::caller_from_claims(*home, *claims, access::Door::WebSocket);
        if (!caller) return std::unexpected(caller.error().text);
        // The account's role replaces the one claimed in the token, so the claimed role stands
        // only for tokens without an account.
        id.role = caller->role_text;
        id.access_role = caller->role;
    }
    return id;
}

std::span<const WsCommandRow> ws_commands() {
    using access::Operation;
    // The last column says whether the command needs a collection; where it is true, the access
    // decision runs even if the request names none. Static storage keeps the returned span valid
    // after the call.
    static constexpr WsCommandRow kRows[] = {
        {"find", Operation::Read, true},        {"find_one", Operation::Read, true},
        {"count", Operation::Read, true},       {"insert", Operation::Insert, true},
        {"update", Operation::Update, true},    {"delete", Operation::Delete, true},
        {"subscribe", Operation::Read, false},  {"unsubscribe", Operation::Read, false},
    };
    return kRows;
}

// Rebuilds just enough claims to look the account up again, so a changed role applies to a session
// already connected. Identities without an account or user pass untouched. On refusal the text is
// returned and the identity is not altered.
std::optional<std::string> refresh_account(WsIdentity& identity, Engine& engine) {
    if (!identity.account || !identity.user) return std::nullopt;
    jwt::Claims claims;
    claims.sub = *identity.user;
    claims.account = true;
    claims.account_id = identity.account_id;
    auto caller = access::caller_from_claims(engine, claims, access::Door::WebSocket);
    if (!caller) return caller.error().text;
    identity.role = caller->role_text;
    identity.access_role = caller->role;
    return std::nullopt;
}

std::optional<std::string> refresh_account(WsIdentity& identity, const WsContext& ctx) {
    // Same choice of home as in authenticate: the bound database, or else the server's own.
    Engine* home = identity.bound_database ? identity.bound_database->second.get() : ctx.engine.get();
    if (home == nullptr) return std::nullopt;
    return refresh_account(identity, *home);
}

bool session_expired(const WsIdentity& identity) {
    // Zero means the token carries no expiry.
    if (identity.expires_at == 0) return false;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The expiry second itself counts as expired: with expires_at 1000, 999 is still valid and
    // 1000 is not. The sign test comes first because a negative clock value would wrap to a huge
    // unsigned number and look expired.
    return now >= 0 && static_cast<uint64_t>(now) >= identity.expires_at;
}

base::Document handle_command(const base::Document& request, const WsContext& ctx, WsIdentity& identity,
                              SubscriptionTable& subscriptions) {
    const std::string* name = text_member(request, "cmd");
    std::string cmd = name ? *name : "";
    if (cmd == "auth") {
        auto id = authenticate(request, ctx);
        if (!id) return fail(id.error());
        // Existing subscriptions were granted to the previous identity, so they end once the new
        // one is accepted. A failed auth returns above and keeps both.
        subscriptions.clear();
        identity = std::move(*id);
        return ok(base::Document::string("authenticated"));
    }
    if ((cmd == "insert" || cmd == "update" || cmd == "delete") && identity.access_role &&
        *identity.access_role != Role::Admin && *identity.access_role != Role::ReadWrite)
        return fail("insufficient privileges: write operations require readWrite or admin");
    // The session's caller: the token's account and role, or open on a road without tokens.
    auto session_caller = [&identity] {
        // Reads the identity by reference at each call, so a call made after refresh_account sees
        // the refreshed role.
        return identity.access_role
                   ? access::Caller::with_role(access::Door::WebSocket, identity.user.value_or(""),
                                               *identity.access_role, identity.role.value_or(""))
                   : access::Caller::open(access::Door::WebSocket);
    };
    std::shared_ptr<Engine> engine;
    const std::string* db = text_member(request, "db");
    if (identity.bound_database) {
        if (db) {
            std::string resolved = *db;
            if (ctx.manager)
                if (auto r = rest::resolve_project(*ctx.manager, *db)) resolved = *r;
            // A bound session may still send "db" if it resolves to the bound name; anything else
            // is refused, not switched to.
            if (resolved != identity.bound_database->first)
                return fail("connection is bound to database " + identity.bound_database->first);
        }
        engine = identity.bound_database->second;
    } else if (!db) {
        engine = ctx.engine;
    } else {
        auto opened = open_for_command(ctx, session_caller(), *db);
        if (!opened) return fail(opened.error());
        engine = *opened;
    }
    // Placed after the database choice, so a ping naming an unavailable database fails, but before
    // the account lookup, which it does not need.
    if (cmd == "ping") return ok(base::Document::string("pong"));
    for (const auto& row : ws_commands()) {
        if (cmd != row.name) continue;
        // Must come before session_caller below, which copies the role into the caller used for
        // the decision and the command.
        if (auto gone = refresh_account(identity, *engine)) return fail(*gone);
        const std::string* collection = text_member(request, "collection");
        access::Caller caller = session_caller();
        if (collection || row.names_collection) {
            // A subscribe without a collection skips this decision; deliverable then checks
            // readability for each event instead.
            auto d = access::decide(caller, engine.get(), access::Object::Collection, collection ? *collection : "", row.op);
            if (d.refused()) return fail(d.text);
        }
        return run_document_command(cmd, request, *engine, caller, subscriptions);
    }
    return fail("unknown command: " + cmd);
}

base::Document event_object(const std::string& subscription, const ChangeEvent& e) {
    base::Document o = base::Document::object();
    o.set("event", base::Document::string("change"));
    o.set("subscription", base::Document::string(subscription));
    o.set("op", base::Document::string(change_operation_name(e.operation)));
    o.set("collection", base::Document::string(e.collection));
    o.set("doc_id", base::Document::unsigned_integer(e.doc_id));
    // An event without a document still has the "doc" member, holding a default Document.
    o.set("doc", e.document ? *e.document : base::Document());
    o.set("token", base::Document::unsigned_integer(e.token));
    return o;
}

bool deliverable(const WsSubscription& s, const ChangeEvent& e, const RequestIdentity& who,
                 rules::ReadDecisions& decisions) {
    // A subscription to every collection sees only the collections the caller may read, each
    // under its own read rule; one to a named collection had its decision at subscribe time.
    if (!s.collection && (!s.engine || !rules::change_readable(*s.engine, e, who, decisions))) return false;
    // A read rule cannot be judged without a document, so such an event is dropped. The filter
    // below is more lenient: with a filter and no read rule, an event without a document is still
    // delivered.
    if (s.read_rule && (!e.document || !rules::evaluate_rule(*s.read_rule, who, &*e.document, nullptr))) return false;
    if (s.filter && e.document && !s.filter->matches(*e.document)) return false;
    return true;
}

}  // namespace tavri::server::ws
