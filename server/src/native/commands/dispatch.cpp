/*
 * Answers one request by passing it through a fixed series of stages, where the first stage that
 * has a reply ends the call. An explicit "engine" is tried first, then the command's own op, the
 * document-engine switch, a link on the named collection, and last the handler of the command's
 * row. The document handle is made just before that handler runs, so the earlier stages return
 * without one. The link router is one process-wide pointer shared by all threads, and it must be
 * installed before a command on a linked collection can be answered.
 */
#include "server/src/native/commands/dispatch.h"

#include <atomic>

#include "server/src/common/core_settings.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/families.h"
#include "server/src/native/commands/linked_route.h"
#include "server/src/native/commands/native_access.h"
#include "server/src/native/commands/rec.h"
#include "server/src/common/server_metrics.h"
#include "server/src/engines/rec_stores.h"
#include "server/src/native/commands/sql.h"
#include "server/src/native/commands/tsdb.h"
#include "server/src/native/commands/sql_backup.h"
#include "server/src/engines/sql_engines.h"

namespace tavri::server::handler {

namespace {
std::atomic<LinkedRouter> g_linked_router{nullptr};
}  // namespace

// The release store pairs with the acquire load below: a thread that sees the new pointer also
// sees what the installing thread wrote before this call.
void set_linked_router(LinkedRouter router) { g_linked_router.store(router, std::memory_order_release); }
LinkedRouter linked_router() { return g_linked_router.load(std::memory_order_acquire); }

std::string handle_command(const CommandInput& in, base::Document request) {
    // A request that is not an object gets the same error as one without "cmd". Past the next
    // check the request is known to be an object, so the later lookups need no test.
    const base::Document* cmd_v = request.is_object() ? request.get("cmd") : nullptr;
    if (cmd_v == nullptr || !cmd_v->is_string()) return error_reply("missing or invalid 'cmd' field");
    std::string name = cmd_v->as_string();
    const CommandRow* row = command_table::find(name);
    // Counted before any routing, so refused and unknown commands are counted too.
    ServerMetrics::global().count_command(row ? row->metric : CommandClass::Other);
    const Op op = row ? row->op : Op::None;

    std::optional<std::string> collection;
    // A "collection" of another type is treated as absent, not as an error.
    if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();

    // Engine routing to the SQL, time-series and recommendation bridges.
    if (const auto* e = request.get("engine"); e && e->is_string()) {
        const std::string& eng = e->as_string();
        // The bridge gets the raw name, so a command without a row in the table can still reach
        // it.
        if (eng == "tsdb") return tsdb_bridge::handle_command(name, request, in.caller, in.db_name, in.data_root, in.db.get());
        if (eng == "rec") return rec_bridge::handle_request(name, request, in.read_only, in.db_name);
        if (eng == "sql") {
            switch (op) {
                case Op::Sql:
                case Op::Prepare:
                case Op::Exec:
                case Op::CloseStmt:
                    return sql_bridge::handle_command(name, request, in);
                case Op::Backup: {
                    auto db = sql_bridge::engine_for(in.db_name);
                    if (!db) return error_reply(db.error());
                    return sql_backup::backup_reply(in.caller, **db, request, in.data_root);
                }
                case Op::Restore:
                    return sql_backup::restore_reply(in.caller, request, in.data_root);
                default:
                    return error_reply("SQL engine requests must use cmd \"sql\"");
            }
        }
        if (eng != "doc") return error_reply("unknown engine: " + eng);
        // Engine "doc" changes nothing: the command name routes as without it.
        if (op == Op::Tsdb) return tsdb_bridge::handle_command(name, request, in.caller, in.db_name, in.data_root, in.db.get());
        if (op == Op::Sql) return sql_bridge::handle_command(name, request, in);
    } else if (op == Op::Tsdb) {
        return tsdb_bridge::handle_command(name, request, in.caller, in.db_name, in.data_root, in.db.get());
    } else if (op == Op::Rec) {
        return rec_bridge::handle_request(name, request, in.read_only, in.db_name);
    } else if (op == Op::Sql) {
        return sql_bridge::handle_command(name, request, in);
    }

    // Placed after the bridges, so SQL and time-series requests are answered while documents are
    // off.
    if (!doc_engine_enabled() && op != Op::Ping)
        return error_reply(
            "the document engine is disabled (TAVRI_DOC=0); this server serves the SQL and time-series engines "
            "only — unset TAVRI_DOC to enable documents");

    // Linked collections: the link's adapter answers, on a copy of the link taken under the
    // table's read lock. The commands that manage links name the link itself and run here.
    const bool manages_links = row && row->link == LinkUse::Manage;
    if (collection && !manages_links && in.db && doc_engine_enabled()) {
        if (auto store = links::store_of(*in.db))
            if (auto link = store->find(*collection)) {
                // Loaded once into a local, so the pointer tested is the pointer called.
                LinkedRouter route = linked_router();
                if (route == nullptr)
                    return error_reply("linked collection " + links::quoted_form(link->name) +
                                       " cannot be reached: this server has no link adapters");
                return route(name, *link, request, {in.data_root, in.doc_tx != nullptr && in.doc_tx->has_value()});
            }
    }

    // Comes after the link stage: a name without a row that targets a linked collection goes to
    // the router instead.
    if (row == nullptr || row->handler == nullptr) return error_reply("unknown command: " + name);
    auto docs = access::NativeDocs::admit(in.caller, in.db, collection, native_operation(*row), request);
    if (!docs) return error_reply("permission denied: " + docs.error().text);
    // The command holds references to the request and the handle, both of which end with this
    // call, so a handler must not keep them.
    Command c{in, request, collection, *docs};
    return row->handler(c);
}

}  // namespace tavri::server::handler
