// The broker's flusher of stored publications. A connection appends the records of a batch of
// PUBLISH packets without waiting for the device and hands their flush here; one thread makes
// everything handed over so far durable with one flush and then calls each batch's `done`, in
// the order the batches were handed over. Meanwhile the connection reads and appends its next
// batch, so a publisher's window is written while the previous flush runs instead of behind it.
#pragma once

#include <functional>

#include "server/src/access/broker_state.h"

namespace tavri::mqtt {

// `done(ok)` runs on the flusher thread (started on first use): it must be quick and never
// block. An empty `pending` runs it at once, on the caller's thread.
void flush_later(server::access::BrokerDurability pending, std::function<void(bool ok)> done);

}  // namespace tavri::mqtt
