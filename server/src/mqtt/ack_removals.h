// Removal of the records of deliveries a client acknowledged, off its connection's thread. The
// connection hands the records over and goes on sending; one thread removes everything handed
// over meanwhile: the records whose ids are known in one write for every client, the others by
// client and sequence number. Nothing waits for these removals: a record that a crash keeps
// brings its message back once more, which a QoS 1 delivery allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/src/mqtt/mqtt_session.h"

namespace tavri::mqtt {

// Queues the removal of the "msg" records `refs` of `client`'s session (the thread is started on
// first use).
void remove_acknowledged(const std::string& client, std::vector<mqtt_session::StoredRef> refs);

}  // namespace tavri::mqtt
