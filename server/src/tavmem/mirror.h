// Write-behind mirroring of TavMem keys into the document collections "_kv", "_hash", "_list",
// "_set" and "_zset", and the start-up load that rebuilds a keyspace from them. The executor
// mirrors every key a successful command wrote (and every key expired on access or by the expiry
// thread): one whole key at a time, under a per-key lock so that two writers of one key cannot
// leave two documents. Values that are not UTF-8 and hash fields named "_..." are kept in side
// members so that they survive a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/tavmem/inline_list.h"
#include "server/src/tavmem/keyspace.h"
#include "server/src/tavmem/mirror_lock_set.h"
#include "server/src/tavmem/stripe_lock.h"

namespace tavri {
class Engine;
}

namespace tavri::tavmem {

// A list key's documents are its whole list followed by the pushes and pops logged since, a hash
// key's its whole hash followed by the field writes of HSET logged since, applied in log order at
// load; past a bound (the value's size, at least 64) the next change rewrites the whole value.
//
// Durability: a mirror write builds the key's documents (under the key's lock, so each key's
// changes are queued in the order they were made) and queues them; the thread's `mirror_commit`
// then applies what is queued and waits for the device, so that the writes of many connections
// share one engine write per collection and one flush. A connection calls it before it sends the
// replies of the commands that wrote; a loop thread, which serves other connections meanwhile,
// takes a ticket of them instead (MirrorTicket) and sends the replies once it is done.

// Visibility: a change is in memory before it is on the device, so readers are held back from
// it until it is. Each key's slot (a slot per hash, shared by keys that collide) holds the number
// of the last change queued for it. A write command holds the mirror locks of the keys it names
// from before it runs until its change is queued (MirrorWriteHold; a blocking pop from before it
// is served, MirrorServe; a flush every lock, and it raises every slot); a read command, once it
// has read, takes those locks when a writer is running (waiting it out) and waits until its
// keys' slots' changes are done (mirror_settle_read). Writers do not wait: a change queued behind
// a change not yet done of a key it reads or writes is applied only when that one did not fail,
// and its acknowledgement waits for both. When a change fails, its keys are marked before it is
// done (a flush's: the keys it removed from memory): memory may hold what the device does not,
// so the next command that names such a key first writes its whole value again, and is refused
// with the device's error while that fails too. A key found unmarked once its slot's change is
// done thus holds nothing the device lacks, whether that change was its own or another's: a
// value that could not be made durable is never read, and the one a reader got is on the device.
// A read of the whole keyspace waits for every change queued before it (mirror_settle_keyspace),
// and a change's keyspace notifications go out with its acknowledgement (mirror_defer_event).

// Rewrites the key's documents from its current values (deleting those of kinds it no longer
// holds). Engine failures are counted (mirror_failures), logged once per burst and reported by
// the next mirror_commit of the thread.
void mirror_key(Keyspace& ks, std::string_view key);
// As mirror_key, for a key the server removed because its time was up: the removal is the
// server's own act, whoever's request found the key due.
void mirror_expired_key(Keyspace& ks, std::string_view key);
// The lock that orders the mirror writes of one key. A command that logs its own change of a key
// takes it before the key's stripe lock and holds it until the change is logged, so that the log
// follows the order in which changes were made.
using MirrorKeyLock = std::unique_lock<StripeLock>;
MirrorKeyLock mirror_key_lock(std::string_view key);
// Log a push of `values` (argument order) at the head or tail of list `key`, or a pop of `count`
// elements, `now` being the list after the change; called under mirror_key_lock and the stripe.
void mirror_list_push(Keyspace& ks, std::string_view key, bool head, std::span<const std::string_view> values,
                      const List& now);
void mirror_list_pop(Keyspace& ks, std::string_view key, bool tail, size_t count, const List& now);
// Log the fields an HSET wrote to hash `key`, which now is `now`; same locks as above.
void mirror_hash_set(Keyspace& ks, std::string_view key, std::span<const std::pair<std::string, std::string>> fields,
                     const Hash& now);
// Tells the write hold open on this thread that the command just set string key `key` (one of
// its own arguments: those very bytes) to `value`, bytes that live until the command ends: the
// key's mirror write takes the string from here rather than looking it up again. A no-op for a
// key the hold does not name, and without a hold.
void mirror_string_set(std::string_view key, std::string_view value);
// True (once) when the command just run logged its own change of `key`, which then needs no
// rewrite.
bool mirror_logged_by_command(std::string_view key);
// Mirror writes this thread has made (keys written), a running count.
uint64_t mirror_writes();
// Waits until every mirror write of this thread is on the device. Returns the first failure
// since the last call (an append or a flush), or nothing when every write is durable.
std::optional<std::string> mirror_commit();

// What replies wait for without blocking their thread: the mirror writes a thread made since
// its last commit (or ticket), the first failure among them so far, and the keyspace
// notifications that go out once they are durable. Taken by mirror_take_ticket, which leaves
// the thread as a commit does; a thread may hold many, done in the order they were taken.
struct MirrorTicket {
    struct Event {
        Keyspace* ks;
        std::string channel;
        std::string message;
    };
    std::shared_ptr<server::access::TavMemStore> store;
    uint64_t first = 0, last = 0;  // the changes waited for (none when last is 0)
    std::optional<std::string> failure;
    std::vector<Event> events;
};
MirrorTicket mirror_take_ticket();
// Has the store's own threads make the ticket's changes (and every one queued before them)
// durable; never blocks on them.
void mirror_request(const MirrorTicket& t);
// True once the ticket's changes are durable or failed; never blocks.
bool mirror_ticket_done(const MirrorTicket& t);
// Once done (else it waits, as mirror_commit does): the ticket's first failure, or nothing when
// each of its writes is durable; its notifications are sent then, and never after a failure.
std::optional<std::string> mirror_redeem(MirrorTicket& t);
// `listener` hears the number of the changes done, each time more are (see
// TavMemStore::on_durable), for as long as the keyspace's store lives. A no-op without a mirror.
void mirror_on_durable(Keyspace& ks, std::function<void(uint64_t)> listener);
// The mirror writes of the commands run on this thread while it lives (the commands of one
// EXEC, or one script) are gathered, one per key, and queued when it ends as one change that is
// applied as one engine transaction: a restart finds every one of them or none. Made inside the
// exec gate, so no other command's mirror write falls between them. Units do not nest: an inner
// one is a no-op.
class MirrorUnit {
public:
    explicit MirrorUnit(Keyspace& ks);
    ~MirrorUnit();
    MirrorUnit(const MirrorUnit&) = delete;
    MirrorUnit& operator=(const MirrorUnit&) = delete;

private:
    Keyspace& ks_;
    bool owner_ = false;
};

// A write command's hold on the mirror locks of the keys it names (see Visibility above), from
// before it runs until it ends. A command that may wait for a push (`may_wait`) holds no lock
// across its wait: it takes its keys' locks again before it is served (MirrorServe). A command
// of the whole keyspace (`whole`: a flush) holds every lock. A no-op without a mirror.
class MirrorWriteHold {
public:
    MirrorWriteHold(Keyspace& ks, std::span<const std::string_view> keys, bool may_wait, bool whole = false);
    ~MirrorWriteHold();
    MirrorWriteHold(const MirrorWriteHold&) = delete;
    MirrorWriteHold& operator=(const MirrorWriteHold&) = delete;

    // The error to answer instead of running the command: a key it names holds a change that
    // failed, and writing its value again failed too.
    const std::optional<std::string>& refusal() const { return refusal_; }
    // The hash of `key` when it is one of the command's own arguments that this hold names and
    // holds the lock of (the very bytes, not a copy), else nothing.
    struct NamedKey {
        const char* data;
        size_t size;
        size_t hash;
        // The string the command set it to, if it told (a value of its arguments: never null).
        const char* value;
        size_t value_size;
    };
    NamedKey* named(std::string_view key);

    // The keys it names, in the order its command gave them, each hashed once (KeyHash): the
    // command finds their hashes here rather than hashing them again. Empty while it holds no
    // lock of theirs (a command that may wait) and without a mirror.
    std::span<const NamedKey> named_keys() const { return named_.view(); }
    // Whether the keys its command writes are queued as one change at its end (it opened the
    // thread's batch of them).
    bool batching() const { return batching_; }

private:
    friend class MirrorServe;
    friend void mirror_string_set(std::string_view key, std::string_view value);
// The write hold open on this thread (the innermost), or nullptr.
const MirrorWriteHold* mirror_open_hold();
    Keyspace& ks_;
    bool active_ = false;
    bool may_wait_ = false;
    std::vector<std::string> wait_keys_;  // the keys a command that may wait names
    bool counted_ = true;  // counted among the write commands running (g_writers)
    bool batching_ = false;  // the keys its command writes are queued as one change at its end
    MirrorLockSet taken_;  // the mirror locks this hold took
    // The keys it names, by where their bytes lie in the command's arguments, with their hashes
    // (KeyHash): the command's bookkeeping of a key it wrote finds the hash and the lock here
    // rather than hashing the key again. Kept while the hold holds their locks (not may_wait).
    InlineList<NamedKey, 16> named_;
    size_t next_named_ = 0;  // where the next look-up starts: keys are mostly written in order
    std::optional<std::string> refusal_;
    MirrorWriteHold* outer_ = nullptr;  // the hold open on this thread before this one
};

// The write hold open on this thread (the innermost), or nullptr.
const MirrorWriteHold* mirror_open_hold();

// A blocking pop's attempt to be served, inside its command's hold: takes the mirror locks of
// every key the command names (as a command that does not wait holds them from the start), so
// that no reader sees the served change before it is queued. When the attempt served (keep), the
// locks stay with the hold, which queues the change at its end; else they go when this ends,
// before the pop waits again. A no-op outside such a hold.
class MirrorServe {
public:
    explicit MirrorServe(Keyspace& ks);
    ~MirrorServe();
    MirrorServe(const MirrorServe&) = delete;
    MirrorServe& operator=(const MirrorServe&) = delete;

    // The error to answer instead of serving: a key holds a change that failed, and writing its
    // value again failed too.
    const std::optional<std::string>& refusal() const { return refusal_; }
    void keep();

private:
    MirrorWriteHold* hold_ = nullptr;
    MirrorLockSet taken_;
    std::optional<std::string> refusal_;
};

// After a read command named `keys` and read them: returns once what it read is durable, or the
// error to answer instead when a key's change failed and its value could not be written again.
std::optional<std::string> mirror_settle_read(Keyspace& ks, std::span<const std::string_view> keys);

// After a read of the whole keyspace (KEYS, SCAN, DBSIZE, RANDOMKEY, INFO's keyspace section)
// read memory: returns once every change queued before it is durable (sharing the group flush, as
// a key's read does), or the error to answer instead while a key's change failed and its value
// could not be written again: memory may then hold a key the device does not, or lack one it
// holds, so neither a list nor a count of keys can be given.
std::optional<std::string> mirror_settle_keyspace(Keyspace& ks);

// A keyspace notification of a change made on this thread: sent by the thread's next
// mirror_commit once its changes are durable, and never when that reports a failure.
void mirror_defer_event(Keyspace& ks, std::string channel, std::string message);

// Drops the five collections (FLUSHDB / FLUSHALL), queued behind the writes made before, under a
// hold of the whole keyspace; the caller must be an administrator. Every key's readers then wait
// for the drop to be durable; when it fails, the keys `removed` lists (those the flush took out
// of memory) are marked, as a failed write's are: each is written again (removed from the
// device) before it is read or written, and refused while that fails. Inside a MirrorUnit the
// flush drops nothing itself: the keys it removed are written with the unit's one change.
void mirror_flush(Keyspace& ks, std::function<void(std::vector<std::string>&)> removed);
uint64_t mirror_failures();

// Builds a keyspace from the five collections of `engine`, which then mirrors it. Every read and
// write of them goes through the access layer's key-mirror road, which decides it first.
std::shared_ptr<Keyspace> load_from_collections(std::shared_ptr<Engine> engine);

}  // namespace tavri::tavmem
