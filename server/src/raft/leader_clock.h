// The clock readings of a replicated write, taken once on the node that proposes it.
//
// Every node applies a committed entry at its own moment; a value the apply read from the node's
// own clock would differ from node to node. The proposing node (the leader) therefore writes the
// time into the request before it goes into the log: `$currentDate` becomes a `$set` of the
// leader's time, so every replica stores the same text, and every document write carries the
// leader's reading (`leader_time_micros`), by which every replica judges write-once locks (also
// whether a released one has ended) and schedules the expiry of the "_ttl" documents it inserts. ClusterNode::write calls it for every
// proposal; entries logged before keep their `$currentDate` and read each node's clock.
#pragma once

#include <chrono>

#include "server/src/raft/request.h"

namespace raft {

// `request` with every `$currentDate` of its updates (also in a committed transaction's writes and
// inside Scoped) replaced by a `$set` of `now` in the text `$currentDate` writes, and `now` as the
// clock reading of a document write that has none yet. An update that the engine refuses anyway
// (an operator value that is not an object) is left as it is.
TavriRequest with_leader_clock(TavriRequest request, std::chrono::system_clock::time_point now);

}  // namespace raft
