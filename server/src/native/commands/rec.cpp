#include "server/src/native/commands/rec.h"

#include "server/src/engines/rec_stores.h"
#include "server/src/native/reply.h"

namespace tavri::server::rec_bridge {

namespace {

std::optional<std::string> string_member(const base::Document& request, std::string_view key) {
    const base::Document* v = request.is_object() ? request.get(key) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

}  // namespace

std::string handle_request(const std::string& cmd, const base::Document& request, bool read_only,
                           const std::string& db) {
    if (cmd != "rec") return handler::error_reply("unknown rec command: " + cmd);
    auto op = string_member(request, "op");
    if (!op) return handler::error_reply("missing 'op' (track, related, for_basket, stats, checkpoint)");
    auto r = handle_command(*op, request, read_only, db);
    return r ? handler::ok_reply(std::move(*r)) : handler::error_reply(r.error());
}

}  // namespace tavri::server::rec_bridge
