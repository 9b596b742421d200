// Document transaction commands: begin_tx, commit_tx, rollback_tx, over the connection's slot.
#include "server/src/native/commands/families.h"
#include "server/src/common/server_metrics.h"

namespace tavri::server::handler::tx_family {

// The slot holds at most one transaction id per connection. A second begin_tx is refused and
// leaves the open transaction as it was.
std::string begin_tx(Command& c) {
    DocTxSlot& slot = *c.in.doc_tx;
    if (slot) return error_reply("transaction already active");
    uint64_t id = c.docs.begin_transaction();
    slot = id;
    base::Object o;
    o.push_back_unchecked("tx_id", base::Document::unsigned_integer(id));
    return ok_reply(base::Document(std::move(o)));
}

// The slot is emptied before the engine is called, so a failed commit also ends the transaction
// for this connection, and the client can begin a new one at once.
std::string commit_tx(Command& c) {
    DocTxSlot& slot = *c.in.doc_tx;
    DocTxSlot taken = slot;
    slot.reset();
    if (!taken) return error_reply("no active transaction");
    auto r = c.docs.commit_transaction(*taken);
    if (!r) {
        // Conflicts alone are counted here; other commit errors are returned without touching a
        // metric.
        if (r.error().is(EngineError::Kind::TransactionConflict))
            ServerMetrics::global().add(ServerMetrics::kTxConflicts);
        return engine_error_reply(r.error());
    }
    ServerMetrics::global().add(ServerMetrics::kTxCommits);
    return ok_reply(base::Document("committed"));
}

// An empty slot is the one error; otherwise the slot is cleared and the engine's result is not
// consulted.
std::string rollback_tx(Command& c) {
    DocTxSlot& slot = *c.in.doc_tx;
    DocTxSlot taken = slot;
    slot.reset();
    if (!taken) return error_reply("no active transaction");
    (void)c.docs.rollback_transaction(*taken);
    return ok_reply(base::Document("rolled back"));
}

}  // namespace tavri::server::handler::tx_family
