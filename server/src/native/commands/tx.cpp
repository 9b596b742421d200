// Document transaction commands: begin_tx, commit_tx, rollback_tx.
#include "server/src/native/commands/families.h"
#include "server/src/common/server_metrics.h"

namespace tavri::server::handler {

std::optional<std::string> tx_command(Command& c) {
    DocTxSlot& slot = *c.in.doc_tx;
    if (c.name == "begin_tx") {
        if (slot) return error_reply("transaction already active");
        uint64_t id = c.engine().begin_transaction();
        slot = id;
        base::Object o;
        o.push_back_unchecked("tx_id", base::Document::unsigned_integer(id));
        return ok_reply(base::Document(std::move(o)));
    }
    if (c.name == "commit_tx") {
        DocTxSlot taken = slot;
        slot.reset();
        if (!taken) return error_reply("no active transaction");
        auto r = c.engine().commit_transaction(*taken);
        if (!r) {
            if (r.error().kind() == EngineError::Kind::TransactionConflict)
                ServerMetrics::global().add(ServerMetrics::kTxConflicts);
            return engine_error_reply(r.error());
        }
        ServerMetrics::global().add(ServerMetrics::kTxCommits);
        return ok_reply(base::Document("committed"));
    }
    if (c.name == "rollback_tx") {
        DocTxSlot taken = slot;
        slot.reset();
        if (!taken) return error_reply("no active transaction");
        (void)c.engine().take_transaction(*taken);
        return ok_reply(base::Document("rolled back"));
    }
    return std::nullopt;
}

}  // namespace tavri::server::handler
