// Read-snapshot commands: snapshot_begin, snapshot_find, snapshot_count, snapshot_aggregate,
// snapshot_end. A snapshot is a client handle standing for a pinned version sequence of the
// engine's snapshot registry; any connection may read through it until it is closed or expires.
#include <mutex>

#include "server/src/native/commands/families.h"
#include "server/src/native/list_reply.h"
#include "server/src/common/request_fields.h"
#include "src/engine/pipeline_run.h"
#include "src/storage/read_snapshot.h"

namespace tavri::server::handler {

namespace {

const char* const kMissingSnap = "missing 'snap'";

std::string no_registry() { return error_reply("read snapshots are not available on this database"); }

std::string snapshot_begin(Command& c) {
    auto reg = c.engine().snapshot_versions();
    if (!reg) return no_registry();
    uint64_t handle;
    {
        std::unique_lock lock(c.engine().commit_lock());
        handle = snapshot::open_client_snapshot(*reg);
    }
    base::Object o;
    o.push_back_unchecked("snap", base::Document::unsigned_integer(handle));
    return ok_reply(base::Document(std::move(o)));
}

std::string snapshot_end(Command& c) {
    auto handle = fields::non_negative_integer(c.request.get("snap"));
    if (!handle) return error_reply(kMissingSnap);
    if (auto reg = c.engine().snapshot_versions()) (void)snapshot::close_client_snapshot(*reg, *handle);
    return ok_reply(base::Document("snapshot closed"));
}

// snapshot_find, snapshot_count and snapshot_aggregate: reads as of the pin behind the handle.
std::string snapshot_read(Command& c) {
    if (!c.collection) return error_reply(kMissingCollection);
    auto handle = fields::non_negative_integer(c.request.get("snap"));
    if (!handle) return error_reply(kMissingSnap);
    base::Document pipeline;
    if (c.name == "snapshot_aggregate") {
        const auto* p = c.request.get("pipeline");
        if (p == nullptr) return error_reply("missing 'pipeline'");
        pipeline = *p;
    }
    auto reg = c.engine().snapshot_versions();
    if (!reg) return no_registry();
    // The read holds a reference on the pin, so an expiry meanwhile cannot prune what it reads.
    auto seq = snapshot::begin_client_read(*reg, *handle);
    if (!seq) return engine_error_reply(EngineError::snapshot_expired(*handle));
    std::string reply;
    if (c.name == "snapshot_count") {
        auto n = c.engine().count_in_snapshot(*seq, *c.collection, query_or_empty(c.request));
        reply = n ? ok_reply(base::Document::unsigned_integer(*n)) : engine_error_reply(n.error());
    } else {
        auto docs = c.name == "snapshot_find" ? c.engine().find_matching(*seq, *c.collection, query_or_empty(c.request))
                                              : snapshot::aggregate_on_snapshot(c.engine(), *c.collection, pipeline, *seq);
        reply = docs ? documents_reply(*docs) : engine_error_reply(docs.error());
    }
    snapshot::end_client_read(*reg, *seq);
    return reply;
}

}  // namespace

std::optional<std::string> snapshot_command(Command& c) {
    if (c.name == "snapshot_begin") return snapshot_begin(c);
    if (c.name == "snapshot_end") return snapshot_end(c);
    if (c.name == "snapshot_find" || c.name == "snapshot_count" || c.name == "snapshot_aggregate")
        return snapshot_read(c);
    return std::nullopt;
}

}  // namespace tavri::server::handler
