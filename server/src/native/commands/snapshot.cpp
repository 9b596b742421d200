// Read-snapshot commands: snapshot_begin, snapshot_find, snapshot_count, snapshot_aggregate,
// snapshot_end. A snapshot is a client handle standing for a pinned version sequence of the
// engine's snapshot registry; any connection may read through it until it is closed or expires.
#include "server/src/native/commands/families.h"
#include "server/src/native/list_reply.h"
#include "server/src/common/request_fields.h"

namespace tavri::server::handler {

namespace {

const char* const kMissingSnap = "missing 'snap'";

// The handle a snapshot read names, after its collection: the refusal reply when either is missing.
std::expected<uint64_t, std::string> read_handle(const Command& c) {
    if (!c.collection) return std::unexpected(error_reply(kMissingCollection));
    auto handle = fields::non_negative_integer(c.request.get("snap"));
    if (!handle) return std::unexpected(error_reply(kMissingSnap));
    return *handle;
}

}  // namespace

namespace snapshot_family {

std::string snapshot_begin(Command& c) {
    auto handle = c.docs.snapshot_open();
    if (!handle) return engine_error_reply(handle.error());
    base::Object o;
    o.push_back_unchecked("snap", base::Document::unsigned_integer(*handle));
    return ok_reply(base::Document(std::move(o)));
}

std::string snapshot_end(Command& c) {
    auto handle = fields::non_negative_integer(c.request.get("snap"));
    if (!handle) return error_reply(kMissingSnap);
    c.docs.snapshot_close(*handle);
    return ok_reply(base::Document("snapshot closed"));
}

std::string snapshot_find(Command& c) {
    auto handle = read_handle(c);
    if (!handle) return handle.error();
    auto docs = c.docs.snapshot_find(*handle, query_or_empty(c.request));
    return docs ? documents_reply(*docs) : engine_error_reply(docs.error());
}

std::string snapshot_count(Command& c) {
    auto handle = read_handle(c);
    if (!handle) return handle.error();
    auto n = c.docs.snapshot_count(*handle, query_or_empty(c.request));
    return n ? ok_reply(base::Document::unsigned_integer(*n)) : engine_error_reply(n.error());
}

std::string snapshot_aggregate(Command& c) {
    auto handle = read_handle(c);
    if (!handle) return handle.error();
    const auto* p = c.request.get("pipeline");
    if (p == nullptr) return error_reply("missing 'pipeline'");
    auto docs = c.docs.snapshot_aggregate(*handle, *p);
    return docs ? documents_reply(*docs) : engine_error_reply(docs.error());
}

}  // namespace snapshot_family

}  // namespace tavri::server::handler
