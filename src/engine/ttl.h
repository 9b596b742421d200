// TTL expiry of one collection store: the per-document schedule (documents inserted with a
// numeric "_ttl") and the TTL indexes (a date field older than expire_after_seconds).
// Called by the engine's "tavri-ttl" thread each period and by the TTL index creation.
//
// Expiry refuses nothing silently: a write-once-locked document is kept (and, when scheduled,
// tried again once its lock ends), and every removal is logged like a client delete so that a
// restart cannot bring an expired document back.
#pragma once

#include <cstdint>

namespace tavri {

class BtreeStorage;

namespace ttl {

// Wall clock in milliseconds since 1970 (0 before).
uint64_t wall_clock_millis();

// Removes the scheduled documents due at or before now. Returns how many were removed.
uint64_t expire_scheduled(BtreeStorage& store);
// One TTL-index pass over the store (chunks of at most 4096 removals). Returns how many.
uint64_t expire_ttl_indexed(BtreeStorage& store);
// Puts every stored document with a numeric top-level "_ttl" back on the schedule at the time
// its insert gave it, read from the collection's schedule file "<name>.expiry"; a document the
// file does not hold (its entry was lost in a crash) is due `_ttl` seconds from now. Rewrites
// the file with the live entries. Documents already on the schedule are left as they are.
void reschedule_after_open(BtreeStorage& store);
// Appends the entries scheduled since the last save to the schedule file (rewriting it when
// mostly expired entries remain). Run by the TTL thread after each pass and when it stops; a
// failed write is tried again at the next save.
void save_schedule(BtreeStorage& store);

}  // namespace ttl
}  // namespace tavri
