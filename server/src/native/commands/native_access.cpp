#include "server/src/native/commands/native_access.h"

#include "base/settings.h"
#include "server/src/access/sql_gate.h"
#include "server/src/native/reply.h"
#include "server/src/access/native_docs.h"

namespace tavri::server::handler {

access::Operation native_operation(const CommandRow& row) {
    using access::Operation;
    switch (row.op) {
        case Op::DropCollection: return Operation::Drop;
        case Op::CreateIndex:
        case Op::CreateUniqueIndex:
        case Op::CreateGeoIndex:
        case Op::CreateTextIndex:
        case Op::CreateCompositeIndex:
        case Op::CreateTtlIndex:
        case Op::DropIndex: return Operation::Index;
        case Op::Insert:
        case Op::InsertMany:
        case Op::CreateCollection:
        case Op::CreateCollectionWithOptions: return Operation::Insert;
        case Op::Delete:
        case Op::DeleteOne: return Operation::Delete;
        default: break;
    }
    if (row.name == "create_vector_index") return Operation::Index;
    return row.writes == Writes::Collection ? Operation::Update : Operation::Read;
}

std::optional<std::string> access_refusal(std::optional<Role> role, std::string_view cmd,
                                          const base::Document& request) {
    if (!role || *role == Role::Admin || !request.is_object()) return std::nullopt;
    const CommandRow* row = command_table::find(cmd);
    if (row == nullptr) return std::nullopt;
    access::Caller caller =
        access::Caller::with_role(access::Door::Native, "", *role, std::string(role::stored_name(*role)));
    std::optional<std::string> collection;
    if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();
    // The same decision the dispatcher's handle is made by, asked before the cluster hook.
    auto d = access::NativeDocs::decide_command(caller, collection, native_operation(*row), request);
    if (!d.refused()) return std::nullopt;
    return error_reply("permission denied: " + d.text);
}

std::optional<std::string> replicated_rule_refusal(const access::Caller& caller, std::string_view cmd,
                                                   const base::Document& request, Engine& docs) {
    if (caller.kind != access::Caller::Kind::Account || caller.is_admin() || !request.is_object()) return std::nullopt;
    const CommandRow* row = command_table::find(cmd);
    if (row == nullptr) return std::nullopt;
    std::optional<std::string> collection;
    if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();
    access::Operation op = native_operation(*row);
    auto d = access::NativeDocs::decide_command(caller, collection, op, request, &docs);
    if (d.refused()) return error_reply("permission denied: " + d.text);
    // What the log holds is applied without a caller: a rule that must see each document the
    // write touches cannot be applied to a proposed write.
    if (collection && row->writes == Writes::Collection) {
        auto whole = access::decide_whole(caller, &docs, access::Object::Collection, *collection, op);
        if (whole.refused()) return error_reply("permission denied: " + whole.text);
    }
    return std::nullopt;
}

std::optional<std::string> sql_refusal(Role role, const std::string& user, std::string_view cmd,
                                       const base::Document& request, const std::string& db_name,
                                       Engine& docs, uint64_t session_id, bool read_only) {
    const Op op = command_table::op_of(cmd);
    if (role == Role::Admin || !request.is_object()) return std::nullopt;
    access::Caller caller =
        access::Caller::with_role(access::Door::Native, user, role, std::string(role::stored_name(role)));
    access::Decision d;
    if (op == Op::Exec) {
        const base::Document* id = request.get("stmt");
        std::optional<uint64_t> n = id && id->is_number() ? base::parse_u64(id->number_text()) : std::nullopt;
        // Without a statement id the runner answers.
        if (!n) return std::nullopt;
        d = access::decide_sql_stored(caller, &docs, db_name, *n, session_id, read_only);
    } else if (op == Op::Sql || op == Op::Prepare) {
        const base::Document* text = request.get("sql");
        if (!text || !text->is_string()) return std::nullopt;
        d = access::decide_sql(caller, &docs, db_name, text->as_string(), read_only);
    } else {
        return std::nullopt;
    }
    // A text that does not parse is answered by the runner with the parser's own error.
    if (!d.refused() || d.status == 400) return std::nullopt;
    return error_reply("permission denied: " + d.text);
}

}  // namespace tavri::server::handler
