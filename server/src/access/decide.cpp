/*
 * Turns a caller, an object and an operation into a Decision through a fixed order of checks: an
 * operator's setting, open and anonymous callers, administrators, system names, the role table,
 * and last the stored security rules. The first check that settles the matter ends the walk, so
 * moving one changes who gets in. `decide` works without a document and hands back the rule text
 * when the rule reads one. `decide_whole` turns such an answer into a refusal, while
 * `decide_document` runs `decide` first and then judges the documents at hand.
 */
#include "server/src/access/decide.h"

#include "server/src/access/rule_check.h"
#include "server/src/access/expression.h"
#include "server/src/access/rule_store.h"

namespace tavri::server::access {

namespace {

constexpr std::string_view kInsufficient = "insufficient privileges for this operation";
constexpr std::string_view kReadDenied = "access denied: read on this object is not allowed";

Decision allowed() { return Decision{}; }

// A plain, case-sensitive text search, not a parse. "newDoc." needs its own search because its
// capital D keeps "doc." from matching inside it. A hit inside a string literal counts too; the
// rule is then put off to the documents instead of being judged here.
bool reads_documents(std::string_view rule) {
    return rule.find("doc.") != std::string_view::npos || rule.find("newDoc.") != std::string_view::npos;
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// Index is a write because it can delete documents or refuse inserts. Drop, Alter and Admin are
// left out: `decide` refuses them to non-administrators before it asks this.
bool is_write(Operation op) {
    return op == Operation::Insert || op == Operation::Update || op == Operation::Delete || op == Operation::Index;
}

// A rule judged without a document: PerDocument (or RowFilter for reads) when it reads one.
Decision judge(std::string_view rule_text, const Caller& caller, Operation op, std::string_view name) {
    // A copy, because the Decision carries the rule out of `decide`, where the rule set that
    // `rule_text` comes from is a local and dies on return.
    std::string rule(rules::trim(rule_text));
    if (reads_documents(rule)) {
        Decision d;
        d.kind = op == Operation::Read ? Decision::Kind::RowFilter : Decision::Kind::PerDocument;
        d.rule = std::move(rule);
        return d;
    }
    // A rule that reads no document gives one answer for the whole request, so it is evaluated
    // once, with null documents.
    if (rules::evaluate_rule(rule, caller.identity(), nullptr, nullptr)) return allowed();
    if (op == Operation::Read) return refused(403, std::string(kReadDenied));
    return refused(403, "access denied: " + std::string(operation_name(op)) + " on " + quoted(name) +
                            " not allowed");
}

}  // namespace

std::string_view door_name(Door d) {
    switch (d) {
        case Door::Native: return "native";
        case Door::Pg: return "postgresql";
        case Door::Rest: return "rest";
        case Door::PostgRest: return "postgrest";
        case Door::WebSocket: return "websocket";
        case Door::TavMem: return "tavmem";
        case Door::Mqtt: return "mqtt";
        case Door::Amqp: return "amqp";
        case Door::S3: return "s3";
        case Door::Ingest: return "ingest";
        case Door::Procedure: return "procedure";
        case Door::Raft: return "cluster";
    }
    return "unknown";
}

// What the rules see of the caller. Only an account has an identity; the other kinds give an empty
// one, whatever their fields hold. `role_text` wins over the `role` enumerator, and an account
// with neither keeps its name but has no role.
RequestIdentity Caller::identity() const {
    if (kind != Kind::Account) return {};
    if (role_text) return RequestIdentity{account, role_text};
    if (role) return RequestIdentity{account, std::string(role::stored_name(*role))};
    return RequestIdentity{account, std::nullopt};
}

std::string_view object_name(Object o) {
    switch (o) {
        case Object::Collection: return "collection";
        case Object::SqlTable: return "table";
        case Object::Bucket: return "bucket";
        case Object::Database: return "database";
        case Object::Procedure: return "procedure";
        case Object::Account: return "account";
    }
    return "object";
}

// Insert is called "create", the same word the rule sets use for it; these words end up in the
// refusal texts.
std::string_view operation_name(Operation o) {
    switch (o) {
        case Operation::Read: return "read";
        case Operation::Insert: return "create";
        case Operation::Update: return "update";
        case Operation::Delete: return "delete";
        case Operation::Index: return "index";
        case Operation::Drop: return "drop";
        case Operation::Alter: return "alter";
        case Operation::Admin: return "administration";
    }
    return "operation";
}

// The empty test comes first because front() on an empty view is undefined.
bool is_system_name(std::string_view name) { return !name.empty() && name.front() == '_'; }

Decision decide(const Caller& caller, Engine* engine, Object object, std::string_view name, Operation op) {
    // Tables and buckets share the collections' names and their reserved prefix.
    bool system = (object == Object::Collection || object == Object::SqlTable || object == Object::Bucket) &&
                  is_system_name(name);
    // An operator's route writes for whoever sends the data: never into the server's own records.
    if (caller.operator_setting && system && object == Object::Collection)
        return refused(403, "access denied: " + quoted(name) + " is a system collection");
    // Has to stay below the operator's check: open callers and administrators are allowed from
    // here on without another look at the name, which would let an operator's route write into a
    // system collection.
    if (caller.kind == Caller::Kind::Open) return allowed();
    if (caller.kind == Caller::Kind::Anonymous) return refused(401, "authentication required");
    if (caller.is_admin()) return allowed();
    // An account without a known role counts as a reader, so it writes only where a collection's
    // rules open the way.
    const Role role = caller.role.value_or(Role::Read);
    if (system) {
        if (object == Object::Collection)
            return refused(403, "access denied: " + quoted(name) + " is a system collection");
        return refused(403, std::string(op == Operation::Read ? kReadDenied : kInsufficient));
    }

    // The role table: dropping, altering and administering anything, and every change to
    // databases, procedures and accounts, are an administrator's acts; writing is readwrite's.
    bool admin_act = op == Operation::Drop || op == Operation::Alter || op == Operation::Admin ||
                     object == Object::Account ||
                     ((object == Object::Database || object == Object::Procedure) && op != Operation::Read);
    // Settled before the rules are loaded, so no stored rule can grant an administrator's act to
    // another role.
    if (admin_act) return refused(403, std::string(kInsufficient));
    // A collection's rules may let the read role write it (its documents' owners, say); every
    // other write is readwrite's.
    std::optional<rules::SecurityRules> set;
    // With a null engine or an empty name no set is loaded, and the role table's answer is final.
    bool rule_object = engine != nullptr && !name.empty() &&
                       (object == Object::Collection || object == Object::SqlTable || object == Object::Bucket);
    if (rule_object) set = rules::load_rules(*engine, name);
    // An operation the set leaves out has no rule: the role table's answer stands.
    auto ruled = [&](Operation o) {
        // Whatever is not an insert, update or delete falls to "read", Index included. That is why
        // the index branches ask for Insert and Delete by name and never pass Index on.
        std::string_view word = o == Operation::Insert ? "create" : o == Operation::Update ? "update"
                                : o == Operation::Delete ? "delete" : "read";
        return set && set->given(word);
    };
    bool role_writes = role == Role::ReadWrite;
    // A reader inserting into a collection whose set gives "create" goes on to have that rule
    // judged; the same reader inserting into a table or bucket is refused here. For an index, both
    // "create" and "delete" must be given.
    if (is_write(op) && !role_writes) {
        bool opened = object == Object::Collection &&
                      (op == Operation::Index ? ruled(Operation::Insert) && ruled(Operation::Delete) : ruled(op));
        if (!opened) return refused(403, std::string(kInsufficient));
    }
    // An operation without a rule is allowed at this point because callers whose role could not do
    // it have already been turned away.
    auto judge_op = [&](std::string_view rule_text, Operation o) {
        return ruled(o) ? judge(rule_text, caller, o, name) : allowed();
    };

    // The security rules of collections, tables and buckets.
    if (!set) return allowed();
    switch (op) {
        case Operation::Read: return judge_op(set->read, op);
        case Operation::Insert: return judge_op(set->create, op);
        case Operation::Update: return judge_op(set->update, op);
        case Operation::Delete: return judge_op(set->del, op);
        case Operation::Index: {
            // A TTL index deletes and a unique index refuses others' inserts: an index is a right
            // only where the caller may delete and insert every document.
            auto del = judge_op(set->del, Operation::Delete);
            auto ins = judge_op(set->create, Operation::Insert);
            // PerDocument does not count as whole. If the delete rule passes outright but the
            // create rule reads "newDoc.", the index is refused.
            if (del.whole() && ins.whole()) return allowed();
            return refused(403, "access denied: an index on " + quoted(name) +
                                    " deletes or refuses documents, which its rules do not let this caller do");
        }
        default: return allowed();
    }
}

// Allowed and Refused pass through unchanged. RowFilter comes only from reads and PerDocument only
// from inserts, updates and deletes, since `decide` settles an index by itself.
Decision decide_whole(const Caller& caller, Engine* engine, Object object, std::string_view name, Operation op) {
    Decision d = decide(caller, engine, object, name, op);
    if (d.kind == Decision::Kind::RowFilter)
        return refused(403,
                       "access denied: a row-level read rule cannot be applied to this engine, so the read is refused");
    if (d.kind == Decision::Kind::PerDocument)
        return refused(403, "access denied: " + quoted(name) + " has a per-document " + std::string(operation_name(op)) +
                                " rule, which this request cannot apply");
    return d;
}

Decision decide_document(const Caller& caller, Engine& engine, std::string_view collection, Operation op,
                         const base::Document* doc, const base::Document* new_doc) {
    Decision first = decide(caller, &engine, Object::Collection, collection, op);
    // A read that is allowed whole ends here, but a write goes on even when its rule already
    // passed, because its rate limits are still to be checked.
    if (first.refused() || (op == Operation::Read && first.whole())) return first;
    if (op == Operation::Read) {
        // Only RowFilter is left for a read at this point, so `first.rule` is filled.
        if (rules::evaluate_rule(first.rule, caller.identity(), doc, nullptr)) return allowed();
        return refused(403, "access denied: read on " + quoted(collection) + " not allowed");
    }
    // Open callers and administrators leave before `check_access`, so neither rules nor rate
    // limits bind them.
    if (caller.kind == Caller::Kind::Open || caller.is_admin()) return allowed();
    // Writes: the rule with the documents, and the rate limits of the operation.
    std::string_view word = op == Operation::Insert ? "create" : op == Operation::Update ? "update" : "delete";
    auto d = rules::check_access(engine, collection, word, caller.identity(), doc, new_doc);
    if (d.kind == rules::AccessDecision::Kind::RateLimited) {
        Decision out = refused(429, d.message);
        out.retry_after = d.retry_after;
        return out;
    }
    if (!d.allowed()) return refused(403, d.message);
    return allowed();
}

// A default Decision means Allowed, so the kind must be set along with the status and text.
Decision refused(uint16_t status, std::string text) {
    Decision d;
    d.kind = Decision::Kind::Refused;
    d.status = status;
    d.text = std::move(text);
    return d;
}

}  // namespace tavri::server::access
