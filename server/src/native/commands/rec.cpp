#include "server/src/native/commands/rec.h"

#include "server/src/common/request_fields.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/engines/rec_stores.h"
#include "server/src/native/reply.h"

namespace tavri::server::rec_bridge {

std::string handle_request(const std::string& cmd, const base::Document& request, bool read_only,
                           const std::string& db) {
    if (handler::command_table::op_of(cmd) != handler::Op::Rec) return handler::error_reply("unknown rec command: " + cmd);
    auto op = fields::string_member(request, "op");
    if (!op) return handler::error_reply("missing 'op' (track, related, for_basket, stats, checkpoint)");
    auto r = handle_command(*op, request, read_only, db);
    return r ? handler::ok_reply(std::move(*r)) : handler::error_reply(r.error());
}

}  // namespace tavri::server::rec_bridge
