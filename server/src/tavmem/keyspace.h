// The one in-memory store of the TavMem server: five value maps (strings, hashes, lists, sets,
// sorted sets), the expiry deadlines, WATCH versions, the script cache, the locks and the pop
// signal that transactions, scripts and blocking pops share, and the publish/subscribe hub.
// Built once at start-up and shared by the connection threads, the expiry and snapshot threads
// and the brokers. Each value map is striped by key hash, a reader-writer lock per stripe; maps
// are visited in kind order, and within a kind stripes in index order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/src/tavmem/inline_key.h"
#include "server/src/tavmem/key_table.h"
#include "server/src/tavmem/member_table.h"
#include "server/src/tavmem/packed_list.h"
#include "server/src/pubsub/hub.h"
#include "server/src/tavmem/score_index.h"
#include "server/src/tavmem/stripe_lock.h"
#include "server/src/tavmem/string_value.h"

namespace tavri::server::access {
class TavMemStore;
}

namespace tavri::tavmem {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: does not advance during suspend
// A deadline: whole milliseconds of the monotonic clock, as Redis keeps them, so that a time to
// live of centuries fits (nanoseconds from the clock's start run out after 292 years).
using Instant = std::chrono::time_point<Clock, std::chrono::milliseconds>;
// Now in a deadline's unit (rounded down).
inline Instant deadline_now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()); }
// The wall clock's Unix time in milliseconds (0 before 1970), for deadlines given or kept as
// Unix times.
inline uint64_t unix_now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Hash of the key text, shared by every map (transparent, so lookups take string_view).
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <typename V>
using KeyMap = std::unordered_map<std::string, V, KeyHash, KeyEq>;
using StringSet = std::unordered_set<std::string, KeyHash, KeyEq>;
// The map of one value kind, keyed by InlineKey: most keys then take no allocation of their own.
template <typename V>
using ValueMap = KeyTable<V>;
// The value of a hash key (field -> value) and of a set key (its members).
using Hash = FieldMap;
using Members = MemberSet;
using List = PackedList;

// A sorted set: the member map for lookups by member, and the order of (score, member) pairs for
// ranges, whose pairs view the member map's keys. Copies rebuild the order over their own keys.
struct SortedSet {
    KeyMap<double> scores;
    ScoreIndex order;

    SortedSet() = default;
    SortedSet(const SortedSet& o);
    SortedSet& operator=(const SortedSet& o);
    SortedSet(SortedSet&& o) noexcept
        : scores(std::move(o.scores)), order(std::move(o.order)), stored_(std::exchange(o.stored_, 0)) {}
    SortedSet& operator=(SortedSet&& o) noexcept {
        scores = std::move(o.scores);
        order = std::move(o.order);
        stored_ = std::exchange(o.stored_, 0);
        return *this;
    }

    // Inserts or moves the member; true when it is new.
    bool insert(std::string_view member, double score);
    bool erase(std::string_view member);
    size_t size() const { return scores.size(); }
    bool empty() const { return scores.empty(); }
    // What the members take in the key's stored document (stored_size.h), summed as they come
    // and go through insert and erase.
    size_t stored_bytes() const { return stored_; }

private:
    size_t stored_ = 0;
};

template <typename M>
struct alignas(64) Guarded {  // one cache line apart: stripes do not share lines
    mutable StripeLock mutex;
    M map;
};

// A value map split by key hash into stripes, each behind its own reader-writer lock, so that
// writers of different keys do not queue on one lock. A command on one key takes that key's
// stripe; a command on several keys of one kind takes their stripes in ascending index order
// (`lock_stripes`); whole-map visits (KEYS, SCAN, snapshots, FLUSH) go stripe by stripe.
template <typename M>
struct Striped {
    static constexpr size_t kCount = 64;
    std::array<Guarded<M>, kCount> parts;

    // The upper bits of the key hash: the maps' buckets use the lower ones.
    static size_t index_of_hashed(size_t hash) { return (hash >> 40) % kCount; }
    static size_t index_of(std::string_view key) { return index_of_hashed(KeyHash{}(key)); }
    Guarded<M>& of(std::string_view key) { return parts[index_of(key)]; }
    const Guarded<M>& of(std::string_view key) const { return parts[index_of(key)]; }
    // The stripe of a key whose KeyHash is `hash`.
    Guarded<M>& of_hashed(size_t hash) { return parts[index_of_hashed(hash)]; }
    const Guarded<M>& of_hashed(size_t hash) const { return parts[index_of_hashed(hash)]; }
    // Keys held, summed stripe by stripe (each stripe read under its own shared lock).
    size_t size() const {
        size_t n = 0;
        for (const auto& g : parts) {
            std::shared_lock lock(g.mutex);
            n += g.map.size();
        }
        return n;
    }
};

// Some stripes of one map held together, exclusively or (Shared) for reading, from when it is
// made until it ends. The stripes are a set of bits (Striped::index_of_hashed), taken in
// ascending index order: every taker of several stripes of a map takes them in that order, and
// duplicates are taken once. Taking them allocates nothing.
template <typename M, bool Shared>
class StripeHold {
public:
    using Map = std::conditional_t<Shared, const Striped<M>, Striped<M>>;
    static_assert(Striped<M>::kCount <= 64, "a stripe set is one word");

    StripeHold(Map& s, uint64_t stripes) : s_(s), stripes_(stripes) {
        for (uint64_t b = stripes_; b; b &= b - 1) {
            auto& m = s_.parts[static_cast<size_t>(std::countr_zero(b))].mutex;
            if constexpr (Shared) m.lock_shared();
            else m.lock();
        }
    }
    ~StripeHold() {
        for (uint64_t b = stripes_; b; b &= b - 1) {
            auto& m = s_.parts[static_cast<size_t>(std::countr_zero(b))].mutex;
            if constexpr (Shared) m.unlock_shared();
            else m.unlock();
        }
    }
    StripeHold(const StripeHold&) = delete;
    StripeHold& operator=(const StripeHold&) = delete;

    static uint64_t bit_of_hashed(size_t hash) { return uint64_t{1} << Striped<M>::index_of_hashed(hash); }

private:
    Map& s_;
    uint64_t stripes_;
};

// Exclusive locks on the stripes of `keys`, in ascending index order.
template <typename M, typename Keys>
StripeHold<M, false> lock_stripes(Striped<M>& s, const Keys& keys) {
    uint64_t set = 0;
    for (const auto& k : keys) set |= StripeHold<M, false>::bit_of_hashed(KeyHash{}(k));
    return StripeHold<M, false>(s, set);
}

// Shared locks on the stripes of `keys`, as lock_stripes, for reads of several keys at once.
template <typename M, typename Keys>
StripeHold<M, true> share_stripes(const Striped<M>& s, const Keys& keys) {
    uint64_t set = 0;
    for (const auto& k : keys) set |= StripeHold<M, true>::bit_of_hashed(KeyHash{}(k));
    return StripeHold<M, true>(s, set);
}

// Exclusive locks on every stripe, in index order.
template <typename M>
std::vector<std::unique_lock<StripeLock>> lock_every_stripe(Striped<M>& s) {
    std::vector<std::unique_lock<StripeLock>> out;
    out.reserve(Striped<M>::kCount);
    for (auto& g : s.parts) out.emplace_back(g.mutex);
    return out;
}

// The blocking pops waiting for a push, in arrival order per key. A pop that must wait joins the
// queue of each of its keys (list and sorted-set pops apart, `kind` 'l' or 'z') and takes from a
// key only while it is first in that key's queue, so clients are served first come, first served;
// a push wakes only the first waiter of the key it pushed to, and a waiter that leaves (served,
// timed out, gone) wakes the next one of each queue it headed, so no push goes unserved. A pusher
// looks at `waiters` after its push, a waiter counts itself before its last look at its keys:
// either the pusher sees the waiter, or the waiter's look sees the pushed value.
struct PopSignal {
    struct Waiter {
        std::condition_variable cv;
        bool woken = false;
    };
    std::mutex mutex;  // guards the queues and every waiter's flag
    std::atomic<int> waiters{0};
    // The pops in the queues: INFO's blocked_clients. A pop counts once it has joined its keys'
    // queues, so a client counted blocked is one a later pop queues behind.
    std::atomic<int64_t> blocked{0};
    std::unordered_map<std::string, std::deque<Waiter*>> queues;  // kind byte + key

    static std::string queue_name(char kind, std::string_view key) {
        std::string q(1, kind);
        q += key;
        return q;
    }
    // After a push of `kind` to `key`: wakes that key's first waiter.
    void raise(char kind, std::string_view key) {
        if (waiters.load() == 0) return;
        std::lock_guard lock(mutex);
        wake_first_locked(queue_name(kind, key));
    }
    void wake_first_locked(const std::string& queue) {
        auto it = queues.find(queue);
        if (it == queues.end() || it->second.empty()) return;
        Waiter* w = it->second.front();
        w->woken = true;
        w->cv.notify_one();
    }
};

// One blocking pop's place in the queues of its keys while it lives (see PopSignal).
class PopWaiter {
public:
    PopWaiter(PopSignal& s, char kind, const std::vector<std::string_view>& keys) : s_(s) {
        s_.waiters.fetch_add(1);
        std::lock_guard lock(s_.mutex);
        for (auto k : keys) {
            std::string q = PopSignal::queue_name(kind, k);
            if (std::find(queues_.begin(), queues_.end(), q) != queues_.end()) continue;
            s_.queues[q].push_back(&self_);
            queues_.push_back(std::move(q));
        }
        s_.blocked.fetch_add(1);
    }
    ~PopWaiter() {
        s_.blocked.fetch_sub(1);
        {
            std::lock_guard lock(s_.mutex);
            for (const auto& q : queues_) {
                auto it = s_.queues.find(q);
                if (it == s_.queues.end()) continue;
                auto& d = it->second;
                bool was_first = !d.empty() && d.front() == &self_;
                d.erase(std::remove(d.begin(), d.end(), &self_), d.end());
                if (d.empty()) s_.queues.erase(it);
                else if (was_first) s_.wake_first_locked(q);  // what is left of a push goes on
            }
        }
        s_.waiters.fetch_sub(1);
    }
    PopWaiter(const PopWaiter&) = delete;
    PopWaiter& operator=(const PopWaiter&) = delete;

    // Whether this pop is first in the queue of `key` (it may take from it).
    bool first_for(char kind, std::string_view key) {
        std::lock_guard lock(s_.mutex);
        auto it = s_.queues.find(PopSignal::queue_name(kind, key));
        return it != s_.queues.end() && !it->second.empty() && it->second.front() == &self_;
    }
    // Waits until woken or `until`; true when woken (the flag is taken).
    template <typename TimePoint>
    bool wait_until(TimePoint until) {
        std::unique_lock lock(s_.mutex);
        self_.cv.wait_until(lock, until, [&] { return self_.woken; });
        return std::exchange(self_.woken, false);
    }

private:
    PopSignal& s_;
    PopSignal::Waiter self_;
    std::vector<std::string> queues_;
};

// A small number naming the calling thread's shard of striped counters and gates (assigned
// round-robin on first use).
size_t thread_shard();
inline constexpr size_t kThreadShards = 16;

// A reader-writer gate whose readers touch only their own thread's shard, so that ordinary
// commands on many threads do not all write one cache line. A writer raises its flag and waits
// for every shard to empty; readers that meet the flag step back and wait for it to drop, so a
// writer is not starved by a stream of readers. Same lock/unlock names as std::shared_mutex.
class SharedGate {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    struct alignas(64) Shard {
        std::atomic<int> readers{0};
    };
    std::array<Shard, kThreadShards> shards_;
    std::atomic<bool> writer_{false};
    std::mutex writers_;  // one writer at a time
};

enum class ValueKind : uint8_t { String, Hash, List, Set, SortedSet };

// A number no other keyspace of this process has had.
uint64_t next_keyspace_serial();

class Keyspace {
public:
    static constexpr size_t kStripes = 128;

    Striped<ValueMap<StringValue>> strings;
    Striped<ValueMap<Hash>> hashes;
    Striped<ValueMap<List>> lists;
    Striped<ValueMap<Members>> sets;
    Striped<ValueMap<SortedSet>> zsets;
    // Expiry deadlines. `deadline_count` follows the map's size (set under its exclusive lock by
    // every change, see `deadlines_changed`), so the common case of no deadline at all is seen
    // without taking the lock.
    Guarded<KeyMap<Instant>> deadlines;
    std::atomic<size_t> deadline_count{0};
    // WATCH versions, striped by key so that writers of different keys do not queue on one lock;
    // `version_count` is their total, for the clearing limit.
    static constexpr size_t kVersionStripes = 64;
    std::array<Guarded<KeyMap<uint64_t>>, kVersionStripes> versions;
    std::atomic<size_t> version_count{0};
    Guarded<KeyMap<std::string>> scripts;
    std::atomic<uint64_t> script_flushes{0};  // SCRIPT FLUSH runs, for the threads' last-script memo
    // Tells keyspaces apart for per-thread memos (a later keyspace may reuse an address).
    const uint64_t serial = next_keyspace_serial();

    PubSubHub hub;
    PopSignal push_signal;
    std::atomic<bool> script_kill{false};
    SharedGate exec_gate;
    std::mutex exec_mutex;
    std::atomic<uint64_t> epoch{0};
    std::atomic<int64_t> watchers{0};
    // Whether keyspace notifications are on, and which (notify.h's bits; every class on both
    // channels until CONFIG SET says otherwise).
    std::atomic<bool> notify{false};
    std::atomic<uint32_t> notify_flags{0xfff};
    std::shared_ptr<server::access::TavMemStore> mirror;  // present in mirroring mode

    bool any_deadline() const { return deadline_count.load(std::memory_order_acquire) != 0; }
    // Call under the deadlines' exclusive lock after changing the map directly.
    void deadlines_changed() { deadline_count.store(deadlines.map.size(), std::memory_order_release); }
    std::optional<Instant> expiry_of(std::string_view key) const;
    bool clear_expiry(std::string_view key);
    void set_expiry(std::string_view key, Instant at);
    bool exists_live(std::string_view key) const;
    // True when any value map holds the key (deadline not looked at).
    bool held(std::string_view key) const;
    // What the key's largest value takes in durable mode's stored form (a document per kind of
    // value it holds), its name included, by the running sums its values keep (a string counts
    // its bytes, as value_fits does): a look-up per value map, no walk of a value; 0 when no map
    // holds the key.
    size_t stored_bytes(std::string_view key) const;
    // As above for the key's value of one kind only: one look-up.
    size_t stored_bytes(std::string_view key, ValueKind kind) const;
    // What the key's members could take once copied into a value of any kind (a STORE's source:
    // a set's members become sorted-set members, which take more each): the largest of its
    // values' stored sizes with each member counted as a sorted-set member, its name included.
    size_t stored_as_source(std::string_view key) const;
    bool delete_key(std::string_view key);
    // Call after the write it records; a no-op while no session watches any key.
    void bump_version(std::string_view key);
    uint64_t version_of(std::string_view key) const;
    std::vector<std::string> live_keys() const;
    // DBSIZE's and INFO's numbers without listing the keys: each map's size, less the names two
    // maps hold and the keys whose deadline has passed (those two are looked up one by one, so
    // they cost what they count), and the deadlines still ahead with their mean time left.
    struct Counts {
        size_t keys = 0;
        size_t expires = 0;
        uint64_t avg_ttl_ms = 0;
    };
    Counts counts() const;
    // A live key drawn at random (RANDOMKEY): a map by its size, a stripe by its size, then
    // random slots of that stripe's table until one is held; nothing when no key is live.
    std::optional<std::string> random_live_key() const;
    // Stripe of a key for script isolation: SipHash-1-3 (zero keys) of key + 0xFF, mod 128.
    static size_t stripe_of(std::string_view key);
};

// Live-key counts by kind (string, hash, list, set, zset), refreshed by the expiry thread for
// the metrics output.
std::array<std::atomic<uint64_t>, 5>& keys_by_type();

// Limit above which bump_version clears the version map (TAVMEM_VERSIONS_GC, default 100000).
uint64_t versions_gc_limit();
// The limit read from a setting's text (tests).
uint64_t parse_versions_gc(std::optional<std::string_view> text);

// SipHash-1-3 with a 128-bit key (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

// True when the deadline has been reached at `now`.
inline bool reached(Instant deadline, Instant now) { return now >= deadline; }

}  // namespace tavri::tavmem
