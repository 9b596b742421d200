// Document read commands: find, find_one, count, explain, aggregate, aggregate_docs.
#include "server/src/native/find_options.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/families.h"
#include "server/src/native/list_reply.h"
#include "server/src/native/protocol.h"
#include "src/engine/pipeline_run.h"

namespace tavri::server::handler {

namespace read_family {

std::string find(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    base::Document query = query_or_empty(c.request);
    if (*c.in.doc_tx) {
        auto r = c.engine().tx_find(**c.in.doc_tx, *c.collection, query);
        if (!r) return engine_error_reply(r.error());
        return documents_reply(*r);
    }
    auto opts = read_find_options(c.request);
    if (!opts) return error_reply(opts.error());
    if (protocol::reply_format() == WireFormat::TavWire) {
        auto fast = c.engine().find_tavwire_fast(*c.collection, query, *opts);
        if (!fast) return engine_error_reply(fast.error());
        if (*fast) return tavwire::reply_from_encoded(**fast);
        auto scan = c.engine().find_tavwire_scan(*c.collection, query, *opts);
        if (!scan) return engine_error_reply(scan.error());
        if (*scan) return tavwire::reply_from_body((*scan)->bytes, (*scan)->count);
    }
    auto docs = c.engine().find(*c.collection, query, *opts);
    if (!docs) return engine_error_reply(docs.error());
    return documents_reply(*docs);
}

std::string find_one(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    base::Document query = query_or_empty(c.request);
    if (*c.in.doc_tx) {
        auto r = c.engine().tx_find(**c.in.doc_tx, *c.collection, query);
        if (!r) return engine_error_reply(r.error());
        if (r->empty()) return ok_reply(base::Document());
        return ok_reply(std::move(r->front()));
    }
    auto r = c.engine().find_one(*c.collection, query);
    if (!r) return engine_error_reply(r.error());
    return ok_reply(*r ? std::move(**r) : base::Document());
}

std::string count(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto r = c.engine().count(*c.collection, query_or_empty(c.request));
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("count", base::Document::unsigned_integer(*r));
    return ok_reply(base::Document(std::move(o)));
}

std::string explain(Command& c) {
    const auto* inner = c.request.get("inner");
    if (inner == nullptr) return error_reply("explain requires an 'inner' request object");
    const auto* icmd = inner->get("cmd");
    if (icmd == nullptr || !icmd->is_string()) return error_reply("explain 'inner' requires a 'cmd'");
    const auto* icoll = inner->get("collection");
    if (icoll == nullptr || !icoll->is_string()) return error_reply("explain 'inner' requires a 'collection'");
    const std::string& cmd = icmd->as_string();
    const std::string& coll = icoll->as_string();
    // The inner command is known by its row's handler, not by a second spelling of its name.
    const CommandRow* row = command_table::find(cmd);
    Handler inner_handler = row ? row->handler : nullptr;
    std::expected<base::Document, EngineError> plan = base::Document();
    if (inner_handler == &count) {
        plan = c.engine().count_planned(coll, query_or_empty(*inner));
    } else if (inner_handler == &find || inner_handler == &find_one) {
        auto opts = read_find_options(*inner);
        if (!opts) return error_reply(opts.error());
        plan = c.engine().explain(coll, query_or_empty(*inner), *opts);
    } else if (inner_handler == &aggregate) {
        const auto* p = inner->get("pipeline");
        if (p == nullptr) return error_reply("explain aggregate requires 'pipeline'");
        plan = c.engine().explain_aggregate(coll, *p);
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
    auto r = c.engine().aggregate(*c.collection, *p);
    if (!r) return engine_error_reply(r.error());
    return documents_reply(*r);
}

// Runs the pipeline over the request's own documents; no collection is read for the input.
std::string aggregate_docs(Command& c) {
    const auto* p = c.request.get("pipeline");
    if (p == nullptr) return error_reply("missing 'pipeline'");
    auto* d = c.request.get("docs");
    if (d == nullptr || !d->is_array()) return error_reply("missing 'docs' array");
    for (const auto& doc : d->as_array())
        if (!doc.is_object()) return error_reply("'docs' must be an array of documents");
    auto stages = pipeline::parse_pipeline(*p);
    if (!stages) return engine_error_reply(stages.error());
    pipeline::PipelineContext ctx;
    ctx.engine = c.in.db.get();
    auto r = pipeline::run_stages(*stages, 0, std::move(d->as_array()), ctx);
    if (!r) return engine_error_reply(r.error());
    return documents_reply(*r);
}

}  // namespace read_family

}  // namespace tavri::server::handler
