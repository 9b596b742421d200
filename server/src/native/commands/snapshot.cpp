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

// The handle a snapshot read names, after its collection: the refusal reply when either is missing.
std::expected<uint64_t, std::string> read_handle(const Command& c) {
    if (!c.collection) return std::unexpected(error_reply(kMissingCollection));
    auto handle = fields::non_negative_integer(c.request.get("snap"));
    if (!handle) return std::unexpected(error_reply(kMissingSnap));
    return *handle;
}

// A read as of the pin behind the handle, which it holds for the read so an expiry meanwhile
// cannot prune what it reads.
template <typename Read>
std::string read_at(Command& c, uint64_t handle, Read read) {
    auto reg = c.engine().snapshot_versions();
    if (!reg) return no_registry();
    auto seq = snapshot::begin_client_read(*reg, handle);
    if (!seq) return engine_error_reply(EngineError::snapshot_expired(handle));
    std::string reply = read(*seq);
    snapshot::end_client_read(*reg, *seq);
    return reply;
}

}  // namespace

namespace snapshot_family {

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

std::string snapshot_find(Command& c) {
    auto handle = read_handle(c);
    if (!handle) return handle.error();
    return read_at(c, *handle, [&](uint64_t seq) {
        auto docs = c.engine().find_matching(seq, *c.collection, query_or_empty(c.request));
        return docs ? documents_reply(*docs) : engine_error_reply(docs.error());
    });
}

std::string snapshot_count(Command& c) {
    auto handle = read_handle(c);
    if (!handle) return handle.error();
    return read_at(c, *handle, [&](uint64_t seq) {
        auto n = c.engine().count_in_snapshot(seq, *c.collection, query_or_empty(c.request));
        return n ? ok_reply(base::Document::unsigned_integer(*n)) : engine_error_reply(n.error());
    });
}

std::string snapshot_aggregate(Command& c) {
    auto handle = read_handle(c);
    if (!handle) return handle.error();
    const auto* p = c.request.get("pipeline");
    if (p == nullptr) return error_reply("missing 'pipeline'");
    base::Document pipeline = *p;
    return read_at(c, *handle, [&](uint64_t seq) {
        auto docs = snapshot::aggregate_on_snapshot(c.engine(), *c.collection, pipeline, seq);
        return docs ? documents_reply(*docs) : engine_error_reply(docs.error());
    });
}

}  // namespace snapshot_family

}  // namespace tavri::server::handler
