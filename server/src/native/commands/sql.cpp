#include "server/src/native/commands/sql.h"

#include "base/settings.h"
#include "server/src/engines/sql_engines.h"
#include "server/src/engines/sql_session.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/dispatch.h"
#include "server/src/native/reply.h"
#include "sql/src/db/json_bridge.h"
#include "sql/src/db/values.h"

namespace tavri::server::sql_bridge {

namespace {

std::optional<std::string> string_field(const base::Document& request, std::string_view key) {
    const base::Document* v = request.is_object() ? request.get(key) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// A statement id: a JSON number written with decimal digits only that fits 64 bits.
std::optional<uint64_t> stmt_field(const base::Document& request) {
    const base::Document* v = request.is_object() ? request.get("stmt") : nullptr;
    if (v == nullptr || !v->is_number()) return std::nullopt;
    std::string_view t = v->number_text();
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    return base::parse_u64(t);
}

const base::Document* params_field(const base::Document& request) {
    return request.is_object() ? request.get("params") : nullptr;
}

}  // namespace

std::string handle_command(const std::string& cmd, const base::Document& request, const handler::CommandInput& in) {
    using handler::error_reply;
    using handler::ok_reply;
    std::optional<uint64_t> no_slot;
    std::optional<uint64_t>& slot = in.sql_tx ? *in.sql_tx : no_slot;
    const handler::Op op = handler::command_table::op_of(cmd);
    if (op == handler::Op::Sql || op == handler::Op::Prepare) {
        auto text = string_field(request, "sql");
        if (!text) return error_reply("missing 'sql' field");
        if (op == handler::Op::Prepare && in.read_only) {
            auto db = engine_for(in.db_name);
            if (!db) return error_reply(db.error());
            auto ro = (*db)->parse_sql(*text);
            if (!ro) return error_reply("sql error: " + ro.error().message());
            if (!*ro) return error_reply(sql::sql_json::kReadOnlyRefusal);
        }
        auto db = engine_for(in.db_name);
        if (!db) return error_reply(db.error());
        if (op == handler::Op::Sql) {
            auto r = execute_json(**db, *text, params_field(request), in.read_only, slot);
            if (!r) return error_reply(r.error());
            return ok_reply(std::move(*r));
        }
        auto id = (*db)->prepare_statement(*text, in.session_id);
        if (!id) return error_reply("sql error: " + id.error().message());
        base::Object o;
        o.push_back_unchecked("stmt", base::Document(*id));
        return ok_reply(base::Document(std::move(o)));
    }
    if (op == handler::Op::Exec || op == handler::Op::CloseStmt) {
        auto id = stmt_field(request);
        if (!id) return error_reply("missing 'stmt' field");
        auto db = engine_for(in.db_name);
        if (!db) return error_reply(db.error());
        if (op == handler::Op::Exec) {
            auto r = execute_stored_json(**db, *id, in.session_id, params_field(request), in.read_only, slot);
            if (!r) return error_reply(r.error());
            return ok_reply(std::move(*r));
        }
        base::Object o;
        o.push_back_unchecked("closed", base::Document((*db)->close_statement(*id, in.session_id)));
        return ok_reply(base::Document(std::move(o)));
    }
    return error_reply("SQL engine requests must use cmd \"sql\"");
}

}  // namespace tavri::server::sql_bridge
