// A few threads that write what publishers left in MQTT connections' outboxes. A QoS 0 fan-out
// past the publisher's first direct writes is kept in each subscriber's outbox and written by
// the writer of that outbox's shard, without blocking: a publication then wakes a handful of
// writers instead of one connection thread per subscriber (each wake-up costs the publisher a
// system call), and the sends run on several cores at once. A socket that is full, or busy with
// its connection's own writes, is left to that connection's thread, which is woken for it.
#pragma once

#include <cstddef>
#include <memory>

namespace tavri::mqtt {

class Outbox;

// The shard an outbox made now belongs to (round robin over the writers).
size_t next_fanout_shard();
// Has the shard's writer call write_kept() on `outbox` soon (once, however often asked before).
void schedule_fanout_write(size_t shard, std::weak_ptr<Outbox> outbox);

}  // namespace tavri::mqtt
