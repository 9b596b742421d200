// Document read commands: find, find_one, count, explain, aggregate, aggregate_docs.
#include "server/src/native/find_options.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/families.h"
#include "server/src/native/list_reply.h"
#include "server/src/native/protocol.h"

namespace tavri::server::handler {

namespace read_family {

// Tries up to four sources in order: the open transaction, two encoded forms for TavWire replies,
// and the plain document list.
std::string find(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    base::Document query = query_or_empty(c.request);
    // The slot pointer must be set here; an empty slot means no open transaction. This branch
    // returns before the find options are read, so they play no part inside a transaction.
    if (*c.in.doc_tx) {
        auto r = c.docs.tx_find(**c.in.doc_tx, query);
        if (!r) return engine_error_reply(r.error());
        return documents_reply(*r);
    }
    auto opts = read_find_options(c.request);
    if (!opts) return error_reply(opts.error());
    if (protocol::reply_format() == WireFormat::TavWire) {
        // The result has two layers: a failure is an error to report, while a success holding
        // nothing means this path does not serve the query and the next one is tried. The scan
        // below follows the same rule.
        auto fast = c.docs.find_encoded_fast(query, *opts);
        if (!fast) return engine_error_reply(fast.error());
        if (*fast) return tavwire::reply_from_encoded(**fast);
        auto scan = c.docs.find_encoded_scan(query, *opts);
        if (!scan) return engine_error_reply(scan.error());
        if (*scan) return tavwire::reply_from_body((*scan)->bytes, (*scan)->count);
    }
    // Reached for the other reply formats, and for TavWire when both encoded paths gave nothing.
    auto docs = c.docs.find(query, *opts);
    if (!docs) return engine_error_reply(docs.error());
    return documents_reply(*docs);
}

std::string find_one(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    base::Document query = query_or_empty(c.request);
    if (*c.in.doc_tx) {
        // Inside a transaction the whole match list is fetched and its first document is returned.
        auto r = c.docs.tx_find(**c.in.doc_tx, query);
        if (!r) return engine_error_reply(r.error());
        if (r->empty()) return ok_reply(base::Document());
        return ok_reply(std::move(r->front()));
    }
    auto r = c.docs.find_one(query);
    if (!r) return engine_error_reply(r.error());
    // No match is a successful reply with an empty document, not an error, just as in the
    // transaction branch.
    return ok_reply(*r ? std::move(**r) : base::Document());
}

std::string count(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto r = c.docs.count(query_or_empty(c.request));
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("count", base::Document::unsigned_integer(*r));
    return ok_reply(base::Document(std::move(o)));
}

// Plans the request held in "inner" without calling that command's handler. The collection comes
// from "inner" too, so the outer request needs none.
std::string explain(Command& c) {
    const auto* inner = c.request.get("inner");
    if (inner == nullptr) return error_reply("explain requires an 'inner' request object");
    const auto* icmd = inner->get("cmd");
    if (icmd == nullptr || !icmd->is_string()) return error_reply("explain 'inner' requires a 'cmd'");
    const auto* icoll = inner->get("collection");
    if (icoll == nullptr || !icoll->is_string()) return error_reply("explain 'inner' requires a 'collection'");
    const std::string& cmd = icmd->as_string();
    // The inner command's collection is read for its plan: decided as a read of it.
    auto target = c.docs.other(icoll->as_string(), access::Operation::Read);
    if (!target) return engine_error_reply(target.error());
    // The inner command is known by its row's handler, not by a second spelling of its name.
    const CommandRow* row = command_table::find(cmd);
    // An unknown name, or a row without a handler, gives a null pointer that matches no branch and
    // ends in the "supports" error below.
    Handler inner_handler = row ? row->handler : nullptr;
    // Starts as a success with an empty document; the branches below either replace it or return.
    access::NativeDocs::Result<base::Document> plan = base::Document();
    if (inner_handler == &count) {
        plan = target->count_planned(query_or_empty(*inner));
    } else if (inner_handler == &find || inner_handler == &find_one) {
        // find and find_one share this path, so a bad option is reported here with the message
        // that find itself would give.
        auto opts = read_find_options(*inner);
        if (!opts) return error_reply(opts.error());
        plan = target->explain(query_or_empty(*inner), *opts);
    } else if (inner_handler == &aggregate) {
        const auto* p = inner->get("pipeline");
        if (p == nullptr) return error_reply("explain aggregate requires 'pipeline'");
        plan = target->explain_aggregate(*p);
    } else {
        return error_reply("explain supports find/count/aggregate, got: " + cmd);
    }
    if (!plan) return engine_error_reply(plan.error());
    return ok_reply(std::move(*plan));
}

std::string aggregate(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    const auto* p = c.request.get("pipeline");
    if (p == nullptr) return error_reply("missing 'pipeline'");
    // The type of "pipeline" is not checked here; a pipeline that the handle rejects comes back as
    // the error below.
    auto r = c.docs.aggregate(*p);
    if (!r) return engine_error_reply(r.error());
    return documents_reply(*r);
}

// Runs the pipeline over the request's own documents; no collection is read for the input.
std::string aggregate_docs(Command& c) {
    const auto* p = c.request.get("pipeline");
    if (p == nullptr) return error_reply("missing 'pipeline'");
    // Not const, because the array is moved out of the request further down.
    auto* d = c.request.get("docs");
    if (d == nullptr || !d->is_array()) return error_reply("missing 'docs' array");
    // The whole array is checked before anything is moved, so one wrong element refuses the
    // request. An empty array passes and the pipeline runs over no input.
    for (const auto& doc : d->as_array())
        if (!doc.is_object()) return error_reply("'docs' must be an array of documents");
    // After this move the request's "docs" must not be read again. The pipeline is a separate
    // member and stays valid.
    auto r = c.docs.aggregate_documents(*p, std::move(d->as_array()));
    if (!r) return engine_error_reply(r.error());
    return documents_reply(*r);
}

}  // namespace read_family

}  // namespace tavri::server::handler
