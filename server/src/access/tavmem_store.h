// The TavMem key mirror's one road into the document engine. While mirroring is on, the
// keyspace is kept in five system collections (_kv, _hash, _list, _set, _zset) that no client
// request reads or writes directly; TavMem reaches them only through this class, and every call
// is decided here first:
//  - the collection must be one of the five (the mirror reaches nothing else);
//  - an insert or delete needs a caller whose role writes (readwrite, admin, authentication off,
//    or the server itself removing a key whose time is up);
//  - dropping them (FLUSHDB, FLUSHALL) is an administrator's act;
//  - reading them whole is the server's own start-up load.
// Writes are decided when they are made (prepare) and then queued in the order they were made
// (submit); one thread at a time applies everything queued so far as one group (make_durable),
// so the writes of many connections share one engine write per collection and one flush. The
// next group applies while the one before it flushes; groups are done (their waiters answered)
// in their order, each only once its own flush and those before it are over, and a failed flush
// fails every change of a later group made over one of its changes.
// A caller that must not block (a loop thread with other connections to serve) hands the apply
// and the flush to the store's own threads instead (make_durable_later) and learns that its
// changes are done from a listener (on_durable) and `done`. How those threads share the work is
// the store's Layout.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/document.h"
#include "doc/common/doc_codec.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "server/src/access/tavmem_key.h"
#include "server/src/access/tavmem_key_ids.h"

namespace tavri {
class DocWal;
class Engine;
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

    // One decided write of the mirror, for one key of one collection. A loop thread makes it and
    // the store's thread reads it from that core's cache: what the apply's look-up of the key
    // reads (kind, collection, hash, a short key) comes first. (Not aligned to a cache line: the
    // aligned allocation of a command's writes costs its loop thread more than the line saves.)
    struct Write {
        enum class Kind : uint8_t {
            // The key's whole value: `doc` replaces every earlier document of the key (without a
            // document, they are all removed).
            Replace,
            // A logged change (a list push or pop, hash field writes): `doc` follows the key's
            // earlier documents, which stay.
            Append,
            // The whole collection goes (FLUSHDB / FLUSHALL); no key.
            Drop,
        };
        Kind kind = Kind::Replace;
        uint8_t collection = 0;  // index in kTavMemCollections
        uint64_t hash = 0;  // TavMemKeyIds::hash_of(key), made once by prepare
        TavMemKey key;
        std::optional<base::Document> doc;
        // The document's stored form instead, made by the caller (see prepare), so that the
        // apply only puts the id in.
        std::optional<doc_codec::Unnumbered> form;
        bool holds() const { return doc || form; }
        // With a time to live (a form never has one): not replaced in place.
        bool timed() const { return doc && doc->get("_ttl") != nullptr; }
    };

    // How the store's own threads apply and flush the groups handed to them.
    enum class Layout : uint8_t {
        // One thread applies a group, flushes it, and only then applies the next.
        Serial,
        // Two threads take the groups in turn: one applies the next group while the other
        // flushes its own.
        Alternating,
        // One thread applies every group and hands each one's flush to a second thread that
        // does nothing but wait on the device and answer the group's waiters; the next group
        // applies on the first thread beside that flush, without a hand-over between threads. A
        // flush covers everything appended before it started, so one flush may finish several
        // groups.
        Pipelined,
    };
    // The layout a store made without one takes: Serial on two CPUs or fewer, else Pipelined.
    static Layout default_layout();

    explicit TavMemStore(std::shared_ptr<Engine> engine, Layout layout = default_layout());
    // Stops the store's threads once their group is done; changes queued after are not applied.
    ~TavMemStore();
    TavMemStore(const TavMemStore&) = delete;
    TavMemStore& operator=(const TavMemStore&) = delete;

    // Decides one write for `caller` (see the head of this file) and makes it; nothing is
    // written until it is submitted. A document counts towards may_hold from here on this thread,
    // and on every thread once submitted.
    // `key_hash`: std::hash<std::string_view> of the key, where the caller has it (0: made here).
    Result<Write> prepare(const Caller& caller, Write::Kind kind, std::string_view collection, std::string_view key,
                          std::optional<base::Document> doc, size_t key_hash = 0);

    // As prepare, with the document given as its stored form (an object with neither "_ttl" nor
    // "_version", see StoredDoc), made by the caller without the document.
    Result<Write> prepare(const Caller& caller, Write::Kind kind, std::string_view collection, std::string_view key,
                          doc_codec::Unnumbered form, size_t key_hash = 0);

    // The decision of prepare for the stored forms that replace keys' documents in one
    // collection, made once for a caller's run of them (a command of many keys): held, it lets
    // prepare_form make each write without deciding again. Only the store makes one.
    class FormRight {
    public:
        uint8_t collection() const { return collection_; }

    private:
        friend class TavMemStore;
        explicit FormRight(uint8_t collection) : collection_(collection) {}
        uint8_t collection_;
    };
    Result<FormRight> decide_forms(const Caller& caller, std::string_view collection);
    // As prepare of Write::Kind::Replace with a stored form, under a right decided before; the
    // write is made at the end of `out`. Counts towards may_hold as prepare's does.
    void prepare_form(const FormRight& right, std::string_view key, doc_codec::Unnumbered form, size_t key_hash,
                      std::vector<Write>& out);

    // Lists the keys a change covers beyond those its writes name (a flush: the keys it removed
    // from memory); asked only when the change fails, so that they are marked with the rest.
    using KeyLister = std::function<void(std::vector<std::string>&)>;

    // Queues the writes of one change behind every write queued before; with `atomic`, a
    // restart finds all of them or none (one engine transaction). With `after` (a change's
    // number, 0 for none), the change was made over the values of changes from `after` on: it
    // is not applied when one of those failed (it is then failed too). `covered` (and what it
    // holds) is released once the change is done, outside the apply. Gives the change's number.
    uint64_t submit(std::vector<Write> writes, bool atomic, uint64_t after = 0, KeyLister covered = {});

    // Returns once every change numbered up to `last` is applied and on the device: the caller
    // applies and flushes what is queued (others' changes too) unless another thread is doing
    // so, whose work it then waits for. Gives the failure of any change in [first, last], or
    // nothing when each is durable.
    std::optional<std::string> make_durable(uint64_t first, uint64_t last);
    // As make_durable, without waiting: the store's threads (started by the first call) apply
    // and flush every change up to `last`; `done` then tells when they are, and the listeners
    // hear of it. Should no thread start, the caller's thread does the work before it returns.
    void make_durable_later(uint64_t last);
    // Called, on the thread that did it, each time the changes up to the number it is given are
    // done, outside the store's locks; it must not call the store back. For the life of the store.
    // A listener that reads `done` after publishing what it waits for, with a sequentially
    // consistent fence between the two, misses no call that it needs.
    void on_durable(std::function<void(uint64_t)> listener);

    // True once change `n` (0: none) is done: applied and flushed, or failed. A failed change
    // marks the keys of its writes before it is done, so a key found unmarked after this holds
    // no value of that change that the device lacks. A false answer may be stale; make_durable
    // then tells for sure.
    bool done(uint64_t n) const { return n <= durable_seen_.load(std::memory_order_acquire); }
    // The number of the last change queued for a key whose hash is `hash`, or 0; keys whose
    // hashes share a slot share it. The caller raises it (under the key's own lock) when it
    // queues a change of the key.
    std::atomic<uint64_t>& change_slot(size_t hash) { return (*changes_)[(hash >> 20) % changes_->size()]; }
    // Raises every slot to `n`: a change of the whole keyspace (a flush); called while no other
    // change can be queued.
    void raise_every_slot(uint64_t n);
    // Keys marked by a failed change (memory may hold what the device does not), until unmarked.
    bool marked(std::string_view key);
    bool any_marked() const { return marked_count_.load() != 0; }
    void unmark(std::string_view key);
    // The keys marked now, in no order.
    std::vector<std::string> marked_keys();
    // The number of the last change queued (0: none yet).
    uint64_t last_submitted();

    // False only when `collection` surely holds no document (none was loaded or written since
    // the last removal of all of them), so a removal there would find nothing. Counted from
    // above: a document counts when it is prepared (on the thread preparing it) or submitted, a
    // removal once applied, and removals inside a transaction not at all.
    bool may_hold(std::string_view collection) const;
    // As may_hold, for the collection at `index` in kTavMemCollections (a caller that asks of
    // every collection for each write, without matching their names).
    bool may_hold_at(size_t index) const;

    // Every document of `collection`, in insertion order; may_hold and the ids of each key's
    // documents count from here.
    Result<std::vector<base::Document>> load(const Caller& caller, std::string_view collection);

private:
    struct Change {
        std::vector<Write> writes;
        bool atomic = false;
        uint64_t after = 0;
        KeyLister covered;
    };
    struct Failed {
        uint64_t first, last;
        std::string what;
    };
    // What a group's flush waits for, gathered by its apply: the logs and the write sequences
    // its entries need, the collections written (alive until their flush), and whether a
    // collection was dropped (its folder is flushed then).
    struct Flush {
        std::vector<std::pair<DocWal*, uint64_t>> waits;
        std::vector<std::shared_ptr<void>> keep;
        bool dropped = false;
    };
    // Applies queued changes (numbered from `from`) in their order, without flushing them (but
    // for a transaction's, which flushes itself); what the flush waits for goes to `flush`. The
    // first failure; once one fails, the rest are not applied (they fail with it). The writes
    // keep their keys.
    std::optional<std::string> apply(std::vector<Change>& changes, uint64_t from, Flush& flush);
    // Puts a group's applied writes on the device; the first failure. Runs outside the mutex,
    // beside the next group's apply.
    std::optional<std::string> sync(Flush& flush);
    // A group of changes applied together, on its way to the device.
    struct Group {
        uint64_t from = 0, to = 0;  // the numbers of its changes
        std::vector<Change> changes;
        Flush flush;
        std::optional<std::string> failure;
        bool told = false;  // its apply failed, which was noted at once
    };
    // Whether a group may be applied now: none is being applied and, with a flushing thread,
    // no applied group is still waiting for it (so that the next group gathers everything queued
    // while the flush before it runs, rather than going in pieces). Holds the mutex.
    bool may_apply_locked() const;
    // Applies everything queued as one group, its failure noted at once (so that the next group
    // fails the changes made over its changes); called with the mutex held and may_apply_locked,
    // returns with it held.
    Group apply_group(std::unique_lock<std::mutex>& lock);
    // Applies a group (apply_group), then flushes it here or hands it to the flushing thread;
    // called and returns as apply_group.
    void lead(std::unique_lock<std::mutex>& lock);
    // Flushes an applied group and marks it done, in order after the group before; called
    // without the mutex.
    void finish(Group& group);
    // Starts the store's threads, once; with none, the callers do the work. Holds the mutex.
    void start_locked();
    // A store thread's body: leads a group whenever one is wanted and one may be applied.
    void work();
    // The flushing thread's body (Layout::Pipelined): finishes the applied groups in order.
    void flush_work();
    // Whether a change numbered in [first, last) failed; takes the mutex.
    bool failed_between(uint64_t first, uint64_t last);
    bool failed_between_locked(uint64_t first, uint64_t last) const;  // holds the mutex
    void note_failed_locked(uint64_t from, uint64_t to, std::string what);  // holds the mutex
    // A run of writes outside transactions: per collection one engine write (a key held by one
    // document, neither it nor its replacement with a time to live, takes the replacement in
    // place, under the same id; the other documents still needed are inserted) and one removal
    // of the documents that the other replacements supersede.
    // The collections written are added to `keep`, which holds them open until their flush.
    // Moves the documents out of the writes, not their keys.
    std::optional<std::string> apply_run(std::vector<Write*>& run, std::vector<std::shared_ptr<void>>& keep);
    std::optional<std::string> apply_atomic(std::vector<Write>& writes);
    std::atomic<int64_t>* documents_of(std::string_view collection);
    // The decision of prepare (see the head of this file), the refusal's text or nothing.
    static std::optional<std::string> decide(const Caller& caller, Write::Kind kind, std::string_view collection,
                                             bool with_document);

    // Not noexcept on purpose: the standard library's map then keeps each key's hash in its node,
    // so that a look-up passes the other keys of its bucket on their hashes instead of reading
    // each key (most keys are longer than a string holds inline: a cache miss apiece), and a
    // rehash as the map grows hashes no key again.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::shared_ptr<Engine> engine_;
    // Documents each collection may hold, an upper bound (kTavMemCollections' order). Each on a
    // cache line of its own: every write counts its collection's, and the others' are read as
    // often (may_hold), mostly unchanged.
    struct alignas(64) DocumentCount {
        std::atomic<int64_t> n{0};
    };
    std::array<DocumentCount, std::size(kTavMemCollections)> documents_{};
    // Per collection, the ids of each key's documents, so that a key's documents are removed by
    // id. Only the thread applying (one at a time, see make_durable) and the load touch them.
    std::array<TavMemKeyIds, std::size(kTavMemCollections)> ids_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable applied_;
    std::vector<Change> queue_;
    uint64_t submitted_ = 0;  // number of the last change queued
    uint64_t applied_to_ = 0;  // every change up to here is applied (perhaps not yet flushed), or failed
    uint64_t durable_ = 0;     // every change up to here is applied and flushed, or failed
    bool applying_ = false;    // a thread is applying a group (the one before may be flushing)
    const Layout layout_;
    std::condition_variable work_;  // a group is wanted and may be applied, or the store stops
    uint64_t wanted_ = 0;           // make_durable_later asked for every change up to here
    bool stopping_ = false;
    bool started_ = false;  // start_locked ran
    std::vector<std::thread> workers_;  // the threads that apply (and, but when pipelined, flush)
    // Layout::Pipelined: the thread that flushes, and the groups applied and waiting for it.
    std::thread flusher_;
    std::condition_variable flush_wanted_;  // a group waits for the flusher, or the store stops
    std::deque<Group> flushing_;
    std::deque<Failed> failed_;  // the latest failed ranges
    uint64_t forgotten_ = 0;     // failures of changes up to here are no longer told apart
    std::atomic<uint64_t> failed_to_{0};  // the last change of any failed range (the highest)
    std::atomic<uint64_t> durable_seen_{0};  // durable_, read without the mutex
    std::unique_ptr<std::array<std::atomic<uint64_t>, size_t{1} << 16>> changes_ =
        std::make_unique<std::array<std::atomic<uint64_t>, size_t{1} << 16>>();
    std::mutex listeners_mutex_;
    std::vector<std::function<void(uint64_t)>> listeners_;  // under listeners_mutex_
    std::mutex marked_mutex_;
    std::unordered_map<std::string, bool, KeyHash, std::equal_to<>> marked_;  // under marked_mutex_
    std::atomic<size_t> marked_count_{0};
};

}  // namespace tavri::server::access
