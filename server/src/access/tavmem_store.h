// The TavMem key mirror's one road into the document engine. While mirroring is on, the
// keyspace is kept in five system collections (_kv, _hash, _list, _set, _zset) that no client
// request reads or writes directly; TavMem reaches them only through this class, and every call
// is decided here first:
//  - the collection must be one of the five (the mirror reaches nothing else);
//  - an insert or delete needs a caller whose role writes (readwrite, admin, authentication off,
//    or the server itself removing a key whose time is up);
//  - dropping them (FLUSHDB, FLUSHALL) is an administrator's act;
//  - reading them whole is the server's own start-up load.
// Writes made outside a transaction are appended without waiting for the device; their waits
// gather in a Pending that the caller syncs before it answers, so many writes share one flush.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"

namespace tavri {
class Engine;
class DocWal;
class WalSyncDeferral;
}  // namespace tavri

namespace tavri::server::access {

// The mirror's collections, in the order the start-up load reads them.
inline constexpr std::string_view kTavMemCollections[] = {"_kv", "_hash", "_list", "_set", "_zset"};

bool is_tavmem_collection(std::string_view name);

// The caller of the server's own mirror writes: expiry and the start-up load.
Caller tavmem_server_caller();

// The decision for one mirror call (see the head of this file); Refused carries the text.
Decision decide_tavmem(const Caller& caller, std::string_view collection, Operation op);

class TavMemStore {
public:
    template <typename T>
    using Result = std::expected<T, std::string>;

    // What one thread's writes still wait for on the device, and the collections they wrote,
    // kept alive until the flush.
    class Pending {
    public:
        // Waits until every gathered write is on the device; the first failure, or nothing.
        std::optional<std::string> sync();

    private:
        friend class TavMemStore;
        void add(DocWal* wal, uint64_t seq);
        void keep(std::shared_ptr<void> store);
        std::vector<std::pair<DocWal*, uint64_t>> waits_;
        std::vector<std::shared_ptr<void>> stores_;
    };

    explicit TavMemStore(std::shared_ptr<Engine> engine);

    // One document into `collection`: inside the transaction `tx` when it is not 0 (applied at
    // its commit), else appended now with its wait gathered in `pending`. Gives the new id.
    Result<uint64_t> insert(const Caller& caller, std::string_view collection, base::Document doc, uint64_t tx,
                            Pending& pending);
    // Every document matching `filter`, as insert() places it.
    Result<void> remove(const Caller& caller, std::string_view collection, const base::Document& filter, uint64_t tx,
                        Pending& pending);

    // False only when `collection` surely holds no document (none was loaded or written since
    // the last removal of all of them), so a removal there would find nothing. Counted from
    // above: an insert counts before it is made, a removal after, and removals inside a
    // transaction not at all.
    bool may_hold(std::string_view collection) const;

    // A transaction for a group of writes that a restart finds all or none of.
    uint64_t begin();
    // Commits `tx` to the device; on failure it is rolled back.
    Result<void> commit(uint64_t tx);

    // Drops one of the collections; an absent one is nothing to drop.
    Result<void> drop(const Caller& caller, std::string_view collection);

    // Every document of `collection` (made indexed by "_key" first, which keeps the per-write
    // delete by key cheap), in insertion order; may_hold counts from here.
    Result<std::vector<base::Document>> load(const Caller& caller, std::string_view collection);

private:
    // Moves the waits of one write into `pending`, keeping its collection alive with them.
    void gather(std::string_view collection, WalSyncDeferral& deferral, Pending& pending);
    std::atomic<int64_t>* documents_of(std::string_view collection);
    std::shared_ptr<Engine> engine_;
    // Documents each collection may hold, an upper bound (kTavMemCollections' order).
    std::array<std::atomic<int64_t>, std::size(kTavMemCollections)> documents_{};
};

}  // namespace tavri::server::access
