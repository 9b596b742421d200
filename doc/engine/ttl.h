// TTL expiry of one collection store: the per-document schedule (documents inserted with a
// numeric "_ttl") and the TTL indexes (a date field older than expire_after_seconds).
// Called by the engine's "tavri-ttl" thread each period and by the TTL index creation.
//
// Expiry refuses nothing silently: a write-once-locked document is kept (and, when scheduled,
// tried again once its lock ends), and every removal is logged like a client delete so that a
// restart cannot bring an expired document back.
//
// On a replica (a cluster member) the pass removes nothing itself: each node's clock and thread
// would decide differently, and an update racing the expiry would then change a document on one
// node that another has already dropped. It finds the due documents and hands them to the
// process's ExpiryDecider, which on the leader deletes them through the replicas' common log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavri {

class BtreeStorage;
class Engine;

namespace ttl {

// A document a pass found due, and by what: its "_ttl" (no field), or the TTL index on `field`
// whose age is `expire_after_seconds`. The reason is what a replica checks again when it applies
// the delete, so that a document refreshed meanwhile is kept.
struct DueDocument {
    uint64_t id = 0;
    std::string field;
    uint64_t expire_after_seconds = 0;
};

// Decides the expiry of a replica. Set once at start-up, before the TTL threads start.
class ExpiryDecider {
  public:
    virtual ~ExpiryDecider() = default;
    // Whether this node decides expiry now (it leads); otherwise the pass looks for nothing.
    virtual bool deciding() = 0;
    // Deletes on every replica the documents of `collection` in `engine` found due at `now_ms`
    // (ms since 1970), each only while its reason still holds then. Returns once the deletes
    // applied or were refused; called by the TTL thread outside every engine lock.
    virtual void expire(Engine& engine, const std::string& collection, uint64_t now_ms,
                        std::vector<DueDocument> due) = 0;
};

// The process's decider; none on a single node, whose passes remove documents themselves.
void set_expiry_decider(std::shared_ptr<ExpiryDecider> decider);
std::shared_ptr<ExpiryDecider> expiry_decider();

// The scheduled documents due at or before `now_ms` that are still stored, still carry a numeric
// "_ttl" and are not write-once locked then; they stay on the schedule until they are gone. Ids
// no longer stored or without "_ttl" leave the schedule, locked ones come due again when their
// lock ends. With `collect` false only that
// upkeep runs and nothing is returned (a replica that does not decide).
std::vector<DueDocument> due_scheduled(BtreeStorage& store, uint64_t now_ms, bool collect);
// The documents one TTL-index pass at `now_ms` would remove, not write-once locked then.
std::vector<DueDocument> due_ttl_indexed(BtreeStorage& store, uint64_t now_ms);
// One pass of a replica's TTL thread over every loaded collection of `engine`: removes nothing;
// when the decider decides, hands it each collection's due documents (scheduled and TTL-indexed,
// once each, by id).
void replica_pass(Engine& engine, ExpiryDecider& decider, uint64_t now_ms);

// Wall clock in milliseconds since 1970 (0 before).
uint64_t wall_clock_millis();

// Removes the scheduled documents due at or before now. Returns how many were removed. Both
// removing passes do nothing while an ExpiryDecider is set.
uint64_t expire_scheduled(BtreeStorage& store);
// One TTL-index pass over the store (chunks of at most 4096 removals). Returns how many.
uint64_t expire_ttl_indexed(BtreeStorage& store);
// Puts every stored document with a numeric top-level "_ttl" back on the schedule at the time
// its insert gave it, read from the collection's schedule file "<name>.expiry"; a document the
// file does not hold (its entry was lost in a crash) is due `_ttl` seconds from now. Rewrites
// the file with the live entries. Documents already on the schedule are left as they are.
void reschedule_after_open(BtreeStorage& store);
// Appends the entries scheduled since the last save to the schedule file (rewriting it when
// mostly expired entries remain). Every new expiry is written so as it is scheduled (the
// store's expiry writer); the TTL thread runs this after each pass and when it stops, so that a
// failed write is tried again.
void save_schedule(BtreeStorage& store);

}  // namespace ttl
}  // namespace tavri
