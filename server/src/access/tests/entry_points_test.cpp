// Every entry point of the REST and PostgREST route table, the WebSocket command table and the
// native command table, walked from the tables themselves: each must be classified here (what it
// touches and what it does), and its decision is checked for anonymous, read, readwrite and admin
// callers against a system collection, an unprotected collection, a rule-protected collection, a
// rule-protected SQL table and a rule-protected bucket. A new entry point that this file does not
// classify fails the test. S3's operations are decided for each of its callers (unsigned on a
// server that checks nobody, unsigned where the other doors need logins, a key holder), and the
// Raft port's messages for each kind of peer evidence.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/json.h"
#include "server/src/access/decide.h"
#include "server/src/access/raft_peers.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/dispatch.h"
#include "server/src/native/commands/native_access.h"
#include "server/src/native/prelude.h"
#include "server/src/auth/user_store.h"
#include "doc/engine/database_manager.h"
#include "server/src/rest/routes.h"
#include "server/src/access/rule_store.h"
#include "server/src/access/s3_access.h"
#include "server/src/s3/operations.h"
#include "server/src/ws/commands.h"
#include "doc/engine/engine.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/read_snapshot.h"

namespace tavri::server::access {
namespace {

using O = Object;
using Op = Operation;

// What a caller gets: the whole object, only what a rule admits row by row, or a refusal.
enum class Outcome { Allowed, ByRow, Unauthenticated, Forbidden };

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Allowed: return "allowed";
        case Outcome::ByRow: return "by row";
        case Outcome::Unauthenticated: return "401";
        case Outcome::Forbidden: return "403";
    }
    return "?";
}

Outcome outcome_of(const Decision& d) {
    if (d.kind == Decision::Kind::Refused) return d.status == 401 ? Outcome::Unauthenticated : Outcome::Forbidden;
    return d.whole() ? Outcome::Allowed : Outcome::ByRow;
}

struct Fixture {
    const char* name;
    O kind;
};
// The system collection, a collection without rules, one whose reads are filtered by owner and
// whose writes nobody but the admin makes, and a table and a bucket nobody but the admin touches.
constexpr Fixture kSystem{"_auth_users", O::Collection};
constexpr Fixture kPlain{"plain", O::Collection};
constexpr Fixture kRuled{"rc", O::Collection};
constexpr Fixture kTable{"rt", O::SqlTable};
constexpr Fixture kBucket{"rb", O::Bucket};
constexpr Fixture kFixtures[] = {kSystem, kPlain, kRuled, kTable, kBucket};

enum class Who { Anonymous, Read, ReadWrite, Admin };
constexpr Who kCallers[] = {Who::Anonymous, Who::Read, Who::ReadWrite, Who::Admin};

const char* who_name(Who w) {
    switch (w) {
        case Who::Anonymous: return "anonymous";
        case Who::Read: return "read";
        case Who::ReadWrite: return "readwrite";
        case Who::Admin: return "admin";
    }
    return "?";
}

Caller caller_for(Who w, Door door) {
    switch (w) {
        case Who::Anonymous: return Caller::anonymous(door);
        case Who::Read: return Caller::with_role(door, "u", Role::Read, "read");
        case Who::ReadWrite: return Caller::with_role(door, "u", Role::ReadWrite, "readwrite");
        case Who::Admin: return Caller::with_role(door, "root", Role::Admin, "admin");
    }
    return Caller::anonymous(door);
}

// The expected decision, written from the rules of the system rather than from the code:
// anonymous callers authenticate first; admins do everything; the server's own collections and
// every drop, alteration and administration are the admin's; writes are readwrite's unless a
// collection's rules say otherwise; the fixtures' rules refuse every write and every whole read
// (the ruled collection admits reads row by row).
Outcome expected(Who who, O kind, const char* name, Op op) {
    if (who == Who::Anonymous) return Outcome::Unauthenticated;
    if (who == Who::Admin) return Outcome::Allowed;
    std::string n = name;
    bool write = op == Op::Insert || op == Op::Update || op == Op::Delete || op == Op::Index;
    if (n == kSystem.name) return Outcome::Forbidden;
    if (op == Op::Drop || op == Op::Alter || op == Op::Admin || kind == O::Account) return Outcome::Forbidden;
    if ((kind == O::Database || kind == O::Procedure) && op != Op::Read) return Outcome::Forbidden;
    if (n.empty() || n == kPlain.name) return write && who == Who::Read ? Outcome::Forbidden : Outcome::Allowed;
    if (n == kRuled.name) return op == Op::Read ? Outcome::ByRow : Outcome::Forbidden;
    return Outcome::Forbidden;  // the table and the bucket
}

struct EntryPoints : ::testing::Test {
    std::shared_ptr<Engine> engine = *Engine::open_in_memory();
    EntryPoints() {
        const std::string locked = R"({"create":"false","update":"false","delete":"false")";
        EXPECT_TRUE(rules::handle_set_rules(*engine, kRuled.name, locked + R"(,"read":"doc.owner == auth.username"})"));
        EXPECT_TRUE(rules::handle_set_rules(*engine, kTable.name, locked + R"(,"read":"false"})"));
        EXPECT_TRUE(rules::handle_set_rules(*engine, kBucket.name, locked + R"(,"read":"false"})"));
    }

    // Checks one entry point's decision against every fixture it can name and every caller.
    void check(const std::string& entry, O kind, bool named, Op op, Door door, bool whole_only) {
        for (const auto& f : kFixtures) {
            // A route names objects of its own kind; PostgREST's collection routes also serve tables.
            bool fits = f.kind == kind || (door == Door::PostgRest && f.kind == O::SqlTable);
            if (named && !fits) continue;
            const char* name = named ? f.name : "";
            O as = door == Door::PostgRest && f.kind == O::SqlTable ? O::SqlTable : kind;
            for (Who who : kCallers) {
                Caller c = caller_for(who, door);
                bool whole = whole_only || as != O::Collection;
                Decision d = whole ? decide_whole(c, engine.get(), as, name, op) : decide(c, engine.get(), as, name, op);
                Outcome want = expected(who, as, name, op);
                if (whole && want == Outcome::ByRow) want = Outcome::Forbidden;
                EXPECT_EQ(outcome_name(outcome_of(d)), std::string(outcome_name(want)))
                    << entry << " on " << name << " as " << who_name(who) << ": " << d.text;
            }
            if (!named) break;
        }
    }
};

struct Class {
    O object;
    Op op;
};

// The REST and PostgREST routes: "METHOD pattern" -> what it touches and does.
const std::map<std::string, Class>& rest_classes() {
    static const std::map<std::string, Class> m = {
        {"POST api/auth/login", {O::Account, Op::Read}},
        {"POST api/auth/signup", {O::Account, Op::Read}},
        {"GET hello", {O::Database, Op::Read}},
        {"GET api/ping", {O::Database, Op::Read}},
        {"GET api/auth/verify", {O::Account, Op::Read}},
        {"GET metrics", {O::Database, Op::Read}},
        {"POST api/sql", {O::SqlTable, Op::Read}},
        {"POST api/backup", {O::Database, Op::Admin}},
        {"GET api/storage", {O::Bucket, Op::Read}},
        {"POST api/storage/_search", {O::Bucket, Op::Read}},
        {"GET api/storage/*", {O::Bucket, Op::Read}},
        {"HEAD api/storage/*", {O::Bucket, Op::Read}},
        {"POST api/storage/*", {O::Bucket, Op::Insert}},
        {"PUT api/storage/*", {O::Bucket, Op::Insert}},
        {"DELETE api/storage/*", {O::Bucket, Op::Drop}},
        {"GET api/storage/*/**", {O::Bucket, Op::Read}},
        {"HEAD api/storage/*/**", {O::Bucket, Op::Read}},
        {"PUT api/storage/*/**", {O::Bucket, Op::Update}},
        {"POST api/storage/*/**", {O::Bucket, Op::Update}},
        {"DELETE api/storage/*/**", {O::Bucket, Op::Delete}},
        {"PATCH api/storage/*/**", {O::Bucket, Op::Update}},
        {"GET rest/v1/*", {O::Collection, Op::Read}},
        {"POST rest/v1/*", {O::Collection, Op::Insert}},
        {"PATCH rest/v1/*", {O::Collection, Op::Update}},
        {"DELETE rest/v1/*", {O::Collection, Op::Delete}},
        {"GET api/collections", {O::Database, Op::Read}},
        {"GET api/procedures", {O::Procedure, Op::Read}},
        {"GET api/alerts", {O::Database, Op::Admin}},
        {"GET api/retention", {O::Database, Op::Admin}},
        {"GET api/alert-history", {O::Database, Op::Admin}},
        {"GET api/*/count", {O::Collection, Op::Read}},
        {"GET api/*/indexes", {O::Collection, Op::Read}},
        {"GET api/*/documents", {O::Collection, Op::Read}},
        {"GET api/rules/*", {O::Collection, Op::Admin}},
        {"GET api/alerts/*", {O::Database, Op::Admin}},
        {"GET api/retention/*", {O::Database, Op::Admin}},
        {"POST api/collections", {O::Collection, Op::Insert}},
        {"POST api/procedures", {O::Procedure, Op::Alter}},
        {"POST api/alerts", {O::Database, Op::Admin}},
        {"POST api/*/indexes", {O::Collection, Op::Index}},
        {"POST api/*/documents", {O::Collection, Op::Insert}},
        {"POST api/*/aggregate", {O::Collection, Op::Read}},
        {"POST api/*/text_index", {O::Collection, Op::Index}},
        {"POST api/*/text_search", {O::Collection, Op::Read}},
        {"POST api/rules/*", {O::Collection, Op::Admin}},
        {"POST api/retention/*", {O::Database, Op::Admin}},
        {"POST api/alerts/*/test", {O::Database, Op::Admin}},
        {"POST api/procedures/*/call", {O::Procedure, Op::Admin}},
        {"PATCH api/*/documents", {O::Collection, Op::Update}},
        {"DELETE api/collections/*", {O::Collection, Op::Drop}},
        {"DELETE api/*/documents", {O::Collection, Op::Delete}},
        {"DELETE api/rules/*", {O::Collection, Op::Admin}},
        {"DELETE api/alerts/*", {O::Database, Op::Admin}},
        {"DELETE api/retention/*", {O::Database, Op::Admin}},
        {"DELETE api/procedures/*", {O::Procedure, Op::Drop}},
        {"DELETE api/*/indexes/*", {O::Collection, Op::Index}},
    };
    return m;
}

TEST_F(EntryPoints, RestAndPostgrestRoutes) {
    std::set<std::string> seen;
    for (const auto& row : rest::rest_routes()) {
        std::string key = std::string(row.method) + " " + std::string(row.pattern);
        ASSERT_TRUE(seen.insert(key).second) << "route listed twice: " << key;
        auto it = rest_classes().find(key);
        if (it == rest_classes().end()) {
            ADD_FAILURE() << "route not classified by this test: " << key;
            continue;
        }
        EXPECT_EQ(row.object, it->second.object) << key;
        EXPECT_EQ(row.op, it->second.op) << key;
        EXPECT_EQ(row.road == rest::Road::Handler, row.handler != nullptr) << key << ": a handler row without one";
        if (row.road == rest::Road::Public) continue;
        Door door = row.road == rest::Road::PostgRest ? Door::PostgRest : Door::Rest;
        bool named = row.name_at != rest::kNoName;
        // File storage and the SQL endpoint cannot apply a rule per row.
        bool whole = row.road == rest::Road::Storage || row.road == rest::Road::Sql;
        check(key, row.object, named, row.op, door, whole);
    }
    EXPECT_EQ(seen.size(), rest_classes().size()) << "this test classifies a route the table no longer has";
}

TEST_F(EntryPoints, WebSocketCommands) {
    const std::map<std::string, Op> classes = {
        {"find", Op::Read},   {"find_one", Op::Read}, {"count", Op::Read},     {"insert", Op::Insert},
        {"update", Op::Update}, {"delete", Op::Delete}, {"subscribe", Op::Read}, {"unsubscribe", Op::Read},
    };
    size_t n = 0;
    for (const auto& row : ws::ws_commands()) {
        ++n;
        auto it = classes.find(std::string(row.name));
        if (it == classes.end()) {
            ADD_FAILURE() << "WebSocket command not classified by this test: " << row.name;
            continue;
        }
        EXPECT_EQ(row.op, it->second) << row.name;
        check("ws " + std::string(row.name), O::Collection, true, row.op, Door::WebSocket, false);
    }
    EXPECT_EQ(n, classes.size());
}

// The native commands by what they do to the collection they name.
const std::map<std::string, Op>& native_classes() {
    static const std::map<std::string, Op> m = [] {
        std::map<std::string, Op> out;
        for (const char* n : {"drop_collection"}) out[n] = Op::Drop;
        for (const char* n : {"create_index", "create_unique_index", "create_geo_index", "create_text_index",
                              "create_composite_index", "create_ttl_index", "drop_index", "create_vector_index"})
            out[n] = Op::Index;
        for (const char* n : {"insert", "insert_many", "create_collection", "create_collection_with_options"})
            out[n] = Op::Insert;
        for (const char* n : {"delete", "delete_one"}) out[n] = Op::Delete;
        for (const char* n : {"compact", "find_and_modify", "find_for_update", "update", "update_one", "worm_lock",
                              "worm_release"})
            out[n] = Op::Update;
        for (const char* n :
             {"aggregate", "aggregate_docs", "archive_status", "auth_simple", "authenticate", "authenticate_continue",
              "backup", "begin_tx", "bucket_fts_size", "call_procedure", "close_stmt", "commit_tx",
              "compile_tavscript", "count", "create_alert", "create_bucket", "create_database", "create_procedure",
              "create_schedule", "create_user", "delete_alert", "delete_bucket", "delete_object", "delete_procedure",
              "delete_retention", "delete_schedule", "disable_schedule", "disk_usage", "drop_database", "drop_user",
              "enable_schedule", "exec", "explain", "extract_text", "find", "find_one", "fts_status", "get_alert",
              "get_object", "get_procedure", "get_retention", "get_schedule", "grant_db_role", "head_object", "hello",
              "link_collection", "list_alert_history", "list_alerts", "list_buckets", "list_collections",
              "list_databases", "list_indexes", "list_links", "list_objects", "list_procedures", "list_retentions",
              "list_schedules", "list_users", "ping", "pipeline", "prepare", "proc_status", "put_object", "rec",
              "restore", "restore_to_point", "revoke_db_role", "rollback_tx", "search", "set_retention",
              "snapshot_aggregate", "snapshot_begin", "snapshot_count", "snapshot_end", "snapshot_find", "sql",
              "test_alert", "text_search", "tsdb", "unlink_collection", "unwatch", "update_user", "use_db",
              "vector_search", "watch", "worm_status"})
            out[n] = Op::Read;
        return out;
    }();
    return m;
}

// The native door: the command table's grants are its role table and its accounts answer to no
// REST rule, so the layer adds the system-collection rule (and a pipeline's collections).
TEST_F(EntryPoints, NativeCommandTable) {
    size_t n = 0;
    for (const auto& row : handler::command_table::rows()) {
        ++n;
        std::string name(row.name);
        auto it = native_classes().find(name);
        if (it == native_classes().end()) {
            ADD_FAILURE() << "native command not classified by this test: " << name;
            continue;
        }
        EXPECT_EQ(handler::native_operation(row), it->second) << name;
        for (Role role : {Role::Read, Role::ReadWrite, Role::Admin}) {
            // The grant refuses it before the layer is asked.
            if (!role::permits(role, row.roles)) continue;
            for (const Fixture& f : {kSystem, kPlain}) {
                base::Document req = base::Document::object();
                req.set("cmd", base::Document::string(name));
                req.set("collection", base::Document::string(f.name));
                bool refused = handler::access_refusal(role, name, req).has_value();
                bool want = role != Role::Admin && std::string(f.name) == kSystem.name;
                EXPECT_EQ(refused, want) << name << " on " << f.name << " as " << role::as_str(role);
            }
        }
    }
    EXPECT_EQ(n, native_classes().size()) << "this test classifies a command the table no longer has";
    // A pipeline's other collections go through the same rule.
    base::Document lookup = *base::parse_json(
        R"({"cmd":"aggregate","collection":"plain","pipeline":[{"$lookup":{"from":"_auth_users","localField":"a","foreignField":"b","as":"u"}}]})");
    EXPECT_TRUE(handler::access_refusal(Role::ReadWrite, "aggregate", lookup).has_value());
    base::Document out = *base::parse_json(R"({"cmd":"aggregate","collection":"plain","pipeline":[{"$out":"_security_rules"}]})");
    EXPECT_TRUE(handler::access_refusal(Role::ReadWrite, "aggregate", out).has_value());
    EXPECT_FALSE(handler::access_refusal(Role::Admin, "aggregate", out).has_value());
}

// Every native command that reads or writes the collection it names, run through the dispatcher
// as a read and a readwrite account against the rule-protected collection (reads by owner, no
// writes): whatever its arguments, no command changes a document or returns one the rule hides,
// neither on one node nor as a cluster decides and applies it. A command whose road reaches the
// engine without the collection's rules fails here.
TEST_F(EntryPoints, NativeCommandsUnderRules) {
    ASSERT_TRUE(engine->insert_one(kRuled.name, *base::parse_json(R"({"owner":"u","n":1,"v":"own"})")));
    ASSERT_TRUE(engine->insert_one(kRuled.name, *base::parse_json(R"({"owner":"other","n":2,"v":"hidden-row"})")));
    // A collection whose rules read every document: only another's document is in it, and no
    // document the commands below insert passes its create rule.
    const char* owned = "rd";
    ASSERT_TRUE(rules::handle_set_rules(
        *engine, owned,
        R"({"read":"doc.owner == auth.username","create":"newDoc.owner == 'nobody'",)"
        R"("update":"doc.owner == auth.username","delete":"doc.owner == auth.username"})"));
    ASSERT_TRUE(engine->insert_one(owned, *base::parse_json(R"({"owner":"other","n":2,"v":"hidden-row"})")));
    auto stored = [&] {
        std::string out;
        for (const char* name : {kRuled.name, owned}) {
            auto docs = engine->find_json(name, base::Document::object(), {});
            out += docs ? base::to_json(base::Document(base::Array(docs->begin(), docs->end()))) : std::string("?");
        }
        return out;
    };
    const std::string before = stored();
    // Every argument a document command may read, so each runs as far as it can.
    const std::string args =
        R"("query":{},"filter":{},"doc":{"owner":"u","n":3},"docs":[{"owner":"u","n":4}],)"
        R"("update":{"$set":{"v":"changed"}},"multi":true,"field":"n","fields":["n"],"expire_after_seconds":1,)"
        R"("pipeline":[{"$match":{}}],"query_text":"hidden","text":"hidden","limit":10,"id":2,"doc_id":2,)"
        R"("locked_until":9999999999999999,"dimension":2,"vector":[1,0],"options":{})";
    size_t ran = 0;
    for (const auto& row : handler::command_table::rows()) {
        Op op = handler::native_operation(row);
        bool names_documents = row.writes == handler::Writes::Collection || op == Op::Index ||
                               row.name == "find" || row.name == "find_one" || row.name == "count" ||
                               row.name == "explain" || row.name == "text_search" || row.name == "vector_search" ||
                               row.name.starts_with("snapshot_");
        if (!names_documents) continue;
        for (const char* collection : {kRuled.name, owned})
        for (Who who : {Who::Read, Who::ReadWrite}) {
            Caller c = caller_for(who, Door::Native);
            if (!role::permits(*c.role, row.roles)) continue;
            handler::CommandInput in;
            in.db = engine;
            in.db_name = "tavri";
            DocTxSlot tx;
            std::optional<uint64_t> sql_tx;
            in.doc_tx = &tx;
            in.sql_tx = &sql_tx;
            in.role = c.role;
            in.caller = c;
            uint64_t snap = 0;
            if (auto reg = engine->snapshot_versions()) snap = snapshot::open_client_snapshot(*reg);
            std::string text = R"({"cmd":")" + std::string(row.name) + R"(","collection":")" + collection +
                               R"(",)" + args + R"(,"snap":)" + std::to_string(snap) + "}";
            std::string reply = handler::handle_command(in, *base::parse_json(text));
            ++ran;
            const std::string what = std::string(row.name) + " on " + collection + " as " + who_name(who);
            EXPECT_EQ(reply.find("hidden-row"), std::string::npos) << what << ": " << reply;
            EXPECT_EQ(stored(), before) << what << " changed the collection: " << reply;
            if (row.writes != handler::Writes::Collection) continue;
            // In a cluster the write is decided before it is proposed, and what is proposed is
            // applied on every node without a caller: applied so, it changes nothing either.
            base::Document proposed = *base::parse_json(text);
            if (handler::replicated_rule_refusal(c, row.name, proposed, engine, [] { return true; })) continue;
            handler::CommandInput apply;
            apply.db = engine;
            apply.db_name = "tavri";
            DocTxSlot apply_tx;
            apply.doc_tx = &apply_tx;
            apply.caller = Caller::open(Door::Raft);
            std::string applied = handler::handle_command(apply, proposed);
            EXPECT_EQ(stored(), before) << what << " was proposed to a cluster and changed the collection: " << applied;
        }
    }
    EXPECT_GT(ran, 20u);
    // The same commands as an administrator do write: the run above reached the handlers.
    handler::CommandInput in;
    in.db = engine;
    in.db_name = "tavri";
    DocTxSlot tx;
    in.doc_tx = &tx;
    in.caller = caller_for(Who::Admin, Door::Native);
    in.role = Role::Admin;
    handler::handle_command(in, *base::parse_json(R"({"cmd":"delete","collection":"rc","query":{"n":2}})"));
    EXPECT_EQ(engine->count(kRuled.name, base::Document::object()).value_or(0), 1u);
}

// A native session after its account changed, for every command of the table: once demoted to
// read, no command the read role lacks runs; once the account is dropped, no command runs but
// the greeting, ping and a new login. A door that trusts the login it saw at the start fails here.
TEST_F(EntryPoints, NativeSessionsAfterAnAccountChange) {
    std::string templ = (std::filesystem::temp_directory_path() / "tavri_entry_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const std::filesystem::path dir = templ;
    auto opened = UserStore::open(dir.string());
    ASSERT_TRUE(opened) << opened.error();
    auto users = std::make_shared<LockedUserStore>();
    users->store = std::make_unique<UserStore>(std::move(*opened));
    ASSERT_TRUE(users->store->create_user("u", "pw", Role::ReadWrite));
    ServerContext ctx;
    ctx.default_engine = engine;
    ctx.manager = DatabaseManager::in_memory(engine);
    ctx.users = users;
    ctx.auth_enabled = true;
    ConnectionState state = ConnectionState::initial(true);
    state.authenticated = true;
    state.user = "u";
    state.account_id = users->store->get("u")->id;
    state.role = Role::ReadWrite;
    DocTxSlot tx;
    auto run = [&](std::string_view name) {
        std::string text = R"({"cmd":")" + std::string(name) +
                           R"(","collection":"plain","doc":{"n":1},"docs":[{"n":2}],"query":{},"update":{"$set":{"n":3}},)"
                           R"("field":"n","name":"x","bucket":"b","key":"k","data":"eA==","sql":"SELECT 1","op":"stats"})";
        return handle_request(*base::parse_json(text), ctx, state, tx);
    };
    ASSERT_EQ(run("insert").find("\"ok\":true"), 1u) << "the account writes before the change";
    const std::set<handler::Op> greeting = {handler::Op::Hello, handler::Op::Ping, handler::Op::AuthSimple,
                                            handler::Op::Authenticate, handler::Op::AuthenticateContinue,
                                            handler::Op::Watch, handler::Op::Pipeline};
    ASSERT_TRUE(users->store->update_user("u", std::nullopt, Role::Read));
    for (const auto& row : handler::command_table::rows()) {
        if (greeting.contains(row.op) || role::permits(Role::Read, row.roles)) continue;
        std::string reply = run(row.name);
        EXPECT_NE(reply.find("permission denied"), std::string::npos) << row.name << " after a demotion: " << reply;
    }
    // Dropped, and dropped then made again under the same name and password: either way the
    // session's account is gone.
    const uint64_t logged_in = state.account_id;
    ASSERT_TRUE(users->store->drop_user("u"));
    for (bool made_again : {false, true}) {
        if (made_again) ASSERT_TRUE(users->store->create_user("u", "pw", Role::ReadWrite));
        for (const auto& row : handler::command_table::rows()) {
            if (greeting.contains(row.op)) continue;
            state.authenticated = true;  // as the connection still believes after its login
            state.user = "u";
            state.account_id = logged_in;
            state.role = Role::ReadWrite;
            std::string reply = run(row.name);
            EXPECT_NE(reply.find("authentication required"), std::string::npos)
                << row.name << (made_again ? " after the account was made again: " : " after a drop: ") << reply;
        }
    }
    EXPECT_EQ(engine->count("plain", base::Document::object()).value_or(0), 1u);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Operator settings (ingest routes) never write the server's own collections; open mode (no
// authentication on the road) is everything, as before.
TEST_F(EntryPoints, OperatorSettingsAndOpenMode) {
    Caller route = Caller::open(Door::Mqtt);
    route.operator_setting = true;
    EXPECT_TRUE(decide(route, nullptr, O::Collection, "_auth_users", Op::Insert).refused());
    EXPECT_FALSE(decide(route, nullptr, O::Collection, "pings", Op::Insert).refused());
    Caller open = Caller::open(Door::Rest);
    for (const auto& f : kFixtures)
        EXPECT_TRUE(decide(open, engine.get(), f.kind, f.name, Op::Drop).whole()) << f.name;
}

// S3 has no accounts: an unsigned request is the open caller only while the server checks nobody
// anywhere, and nobody once logins or REST tokens are required elsewhere; a key holder is the
// administrator. Every operation, through the decision that makes its bucket handles, on a system
// bucket, one without rules and one whose rules refuse everything.
TEST_F(EntryPoints, S3Operations) {
    const std::map<std::string, std::optional<Op>> classes = {
        {"ListBuckets", Op::Read}, {"HeadBucket", Op::Read}, {"CreateBucket", Op::Insert},
        {"DeleteBucket", Op::Drop}, {"GetBucketLocation", Op::Read}, {"GetBucketVersioning", Op::Read},
        {"ListObjects", Op::Read}, {"PutBucketLifecycleConfiguration", Op::Alter},
        {"GetBucketLifecycleConfiguration", Op::Read}, {"DeleteBucketLifecycle", Op::Alter},
        {"HeadObject", Op::Read}, {"GetObject", Op::Read}, {"PutObject", Op::Update}, {"CopyObject", Op::Update},
        {"DeleteObject", Op::Delete}, {"DeleteObjects", Op::Delete}, {"GetObjectTagging", Op::Read},
        {"PutObjectTagging", Op::Update}, {"DeleteObjectTagging", Op::Update}, {"CreateMultipartUpload", Op::Update},
        {"UploadPart", Op::Update}, {"UploadPartCopy", Op::Update}, {"CompleteMultipartUpload", Op::Update},
        {"AbortMultipartUpload", Op::Update}, {"(not implemented)", std::nullopt},
        {"(method not allowed)", std::nullopt},
    };
    struct S3Caller {
        const char* who;
        Caller caller;
        bool served;
    };
    const S3Caller callers[] = {
        {"unsigned, nobody checked", s3_caller(false, false, ""), true},
        {"unsigned, logins required elsewhere", s3_caller(false, true, ""), false},
        {"a key holder where logins are required elsewhere", s3_caller(true, true, "AKID"), true},
        {"a key holder", s3_caller(true, false, "AKID"), true},
    };
    EXPECT_TRUE(callers[3].caller.is_admin());
    s3::S3State state;
    state.engine = engine;
    http::Request request;
    size_t n = 0;
    for (const auto& row : s3::operation_rights()) {
        ++n;
        auto it = classes.find(std::string(row.name));
        if (it == classes.end()) {
            ADD_FAILURE() << "S3 operation not classified by this test: " << row.name;
            continue;
        }
        EXPECT_EQ(row.right, it->second) << row.name;
        if (!row.right) continue;
        for (const char* bucket : {"_sys", kPlain.name, kBucket.name}) {
            // A copy also reads its source: the bucket under test.
            request.headers["x-amz-copy-source"] = "/" + std::string(bucket) + "/k";
            const s3::QueryMap query = {{"uploadId", "none"}};
            for (const auto& c : callers) {
                auto d = s3::decide_operation(state, c.caller, row.op, request, bucket, query);
                EXPECT_EQ(d.has_value(), c.served) << row.name << " on " << bucket << " for " << c.who;
                if (!d) {
                    EXPECT_EQ(d.error().status, 403) << row.name << " on " << bucket << " for " << c.who;
                }
            }
        }
    }
    EXPECT_EQ(n, classes.size()) << "this test classifies an operation the table no longer has";
}

// The Raft port: its messages write as the leader does, so a frame is served only on the cluster
// key's signature, or, on a node without a key and without accounts, from this host. The
// connection itself is decided before any frame (a keyed node waits for the first one).
TEST(EntryPointsRaft, EveryMessageOfTheRaftPort) {
    struct Row {
        const char* peer;
        PeerEvidence evidence;
        Outcome frame, connection;
    };
    using E = PeerEvidence;
    const Row rows[] = {
        {"signed, keyed node", E{true, false, false, true}, Outcome::Allowed, Outcome::Allowed},
        {"signed, keyed node with accounts", E{true, true, true, true}, Outcome::Allowed, Outcome::Allowed},
        {"unsigned on this host, keyed node", E{true, false, true, false}, Outcome::Unauthenticated, Outcome::Allowed},
        {"unsigned on this host, keyed node with accounts", E{true, true, true, false}, Outcome::Unauthenticated,
         Outcome::Allowed},
        {"this host, keyless node", E{false, false, true, false}, Outcome::Allowed, Outcome::Allowed},
        {"another host, keyless node", E{false, false, false, false}, Outcome::Forbidden, Outcome::Forbidden},
        {"this host, keyless node with accounts", E{false, true, true, false}, Outcome::Unauthenticated,
         Outcome::Unauthenticated},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(outcome_name(outcome_of(decide_peer(row.evidence, ""))), outcome_name(row.connection))
            << "the connection of " << row.peer;
        for (std::string_view kind : kRaftMessages)
            EXPECT_STREQ(outcome_name(outcome_of(decide_peer(row.evidence, kind))), outcome_name(row.frame))
                << kind << " from " << row.peer;
        // Nothing but the protocol's messages, from anyone.
        Decision other = decide_peer(row.evidence, "client_write");
        EXPECT_TRUE(other.refused()) << row.peer;
        if (row.frame == Outcome::Allowed) {
            EXPECT_EQ(other.status, 400) << row.peer;
        }
    }
}

}  // namespace
}  // namespace tavri::server::access
