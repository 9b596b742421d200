/*
 * Translates native commands into the access layer's operations and asks that layer whether they
 * may run. The three refusal functions share one contract: a string is the finished error reply,
 * and an empty result means no objection from here. Malformed or unknown requests also give an
 * empty result, so that the code that runs the command can report them in its own words. One
 * function decides by role and command, one decides replicated writes document by document and may
 * rewrite the request, and one decides SQL texts and stored statements.
 */
#include "server/src/native/commands/native_access.h"

#include "base/settings.h"
#include "server/src/access/sql_gate.h"
#include "server/src/native/reply.h"
#include "server/src/access/native_docs.h"

namespace tavri::server::handler {

// Listed ops map directly. For the rest the row's write flag decides: a row that writes its
// collection counts as Update, any other as Read. A new command that needs Drop, Index, Insert or
// Delete must therefore be added here, or it is checked under the wrong right.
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
    // Matched by name, not by op, so renaming this command in the table would drop it to the
    // default below.
    if (row.name == "create_vector_index") return Operation::Index;
    return row.writes == Writes::Collection ? Operation::Update : Operation::Read;
}

std::optional<std::string> access_refusal(std::optional<Role> role, std::string_view cmd,
                                          const base::Document& request) {
    // An absent role and the administrator pass without a lookup. A request that is not an object
    // is left to the dispatcher, which answers it with its "cmd" error.
    if (!role || *role == Role::Admin || !request.is_object()) return std::nullopt;
    const CommandRow* row = command_table::find(cmd);
    if (row == nullptr) return std::nullopt;
    // The user name is empty because just the role is known here, so this decision cannot depend
    // on which account is asking.
    access::Caller caller =
        access::Caller::with_role(access::Door::Native, "", *role, std::string(role::stored_name(*role)));
    std::optional<std::string> collection;
    if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();
    // The same decision the dispatcher's handle is made by, asked before the cluster hook.
    auto d = access::NativeDocs::decide_command(caller, collection, native_operation(*row), request);
    if (!d.refused()) return std::nullopt;
    return error_reply("permission denied: " + d.text);
}

namespace {

// The reply one node gives when the handle refuses the write.
std::string replicated_refusal_reply(const access::NativeDocs::Failure& f) { return error_reply(f.message()); }

}  // namespace

// Works in two stages: first the command as a whole is decided for its collection, then a write is
// decided by its kind. The request changes in place only when an update or delete is accepted; a
// refusal leaves its "query" as it came.
std::optional<std::string> replicated_rule_refusal(const access::Caller& caller, std::string_view cmd,
                                                   base::Document& request, std::shared_ptr<Engine> docs,
                                                   const std::function<bool()>& settled) {
    if (caller.kind != access::Caller::Kind::Account || caller.is_admin() || !request.is_object()) return std::nullopt;
    const CommandRow* row = command_table::find(cmd);
    if (row == nullptr) return std::nullopt;
    std::optional<std::string> collection;
    if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();
    access::Operation op = native_operation(*row);
    auto d = access::NativeDocs::decide_command(caller, collection, op, request, docs.get());
    if (d.refused()) return error_reply("permission denied: " + d.text);
    // Reads and commands without a collection are finished here. Everything below may dereference
    // the collection because of this test.
    if (!collection || row->writes != Writes::Collection) return std::nullopt;
    // The document writes are decided here as the handle decides them on one node; the entry the
    // cluster proposes carries the filter narrowed to the documents checked. A request the
    // cluster does not propose (a member missing or of the wrong type) runs here and is decided
    // by the handle then.
    auto handle = access::NativeDocs::admit(caller, docs, collection, op, request);
    if (!handle) return error_reply("permission denied: " + handle.error().text);
    const bool document_write = row->op == Op::Insert || row->op == Op::InsertMany || row->op == Op::Update ||
                                row->op == Op::UpdateOne || row->op == Op::Delete || row->op == Op::DeleteOne;
    // Asked before any document is examined, since a decision made on documents that lag behind
    // the log could differ from the state the entry is applied to. Writes that are not document
    // writes skip the question.
    if (document_write && !settled()) return error_reply("raft error: server is not the leader");
    const base::Document* query = request.get("query");
    switch (row->op) {
        case Op::Insert: {
            const base::Document* doc = request.get("doc");
            if (!doc) return std::nullopt;
            // A span of length one over the single document lets insert share the decision that
            // insert_many uses for its whole array.
            if (auto ok = handle->decide_inserts(std::span<const base::Document>(doc, 1)); !ok)
                return replicated_refusal_reply(ok.error());
            return std::nullopt;
        }
        case Op::InsertMany: {
            const base::Document* many = request.get("docs");
            if (!many || !many->is_array()) return std::nullopt;
            if (auto ok = handle->decide_inserts(many->as_array()); !ok) return replicated_refusal_reply(ok.error());
            return std::nullopt;
        }
        case Op::Update:
        case Op::UpdateOne: {
            const base::Document* update = request.get("update");
            if (!query || !update) return std::nullopt;
            const base::Document* array_filters = request.get("array_filters");
            // Both spellings are accepted; when a request carries both, "array_filters" wins.
            if (!array_filters) array_filters = request.get("arrayFilters");
            auto target = handle->decide_update(*query, *update, row->op == Op::Update, array_filters);
            if (!target) return replicated_refusal_reply(target.error());
            // The old filter was the input of the decision, so it is replaced only after that
            // call. The local query pointer refers into the request and must not be relied on
            // after this line.
            request.set("query", std::move(*target));
            return std::nullopt;
        }
        case Op::Delete:
        case Op::DeleteOne: {
            if (!query) return std::nullopt;
            // An empty limit means no bound. Op::DeleteOne fixes it at 1, while Op::Delete takes
            // it from the request and treats an absent or null "limit" as no bound.
            std::optional<uint64_t> limit;
            if (row->op == Op::DeleteOne) {
                limit = 1;
            } else if (const base::Document* l = request.get("limit"); l && !l->is_null()) {
                // As the proposed entry reads it.
                limit = l->as_u64();
                // A limit that is not a usable unsigned integer ends the check without a refusal
                // and with the query untouched.
                if (!limit || !l->is_integer_literal()) return std::nullopt;
            }
            auto target = handle->decide_delete(*query, limit);
            if (!target) return replicated_refusal_reply(target.error());
            request.set("query", std::move(*target));
            return std::nullopt;
        }
        default:
            break;
    }
    // The other writes to a collection read no document: decided as a whole.
    auto whole = access::decide_whole(caller, docs.get(), access::Object::Collection, *collection, op);
    if (whole.refused()) return error_reply("permission denied: " + whole.text);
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
    // Exec carries no SQL text, just the number of a prepared statement. Statements belong to a
    // connection, which is why the session id goes into this decision.
    if (op == Op::Exec) {
        const base::Document* id = request.get("stmt");
        // Parsed from the number's own text. A missing, non-numeric or unparsable id gives an
        // empty value and so no decision here.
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
