#include "server/src/tavmem/mirror.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "base/base64.h"
#include "base/document.h"
#include "base/utf8.h"
#include "server/src/access/tavmem_store.h"
#include "server/src/tavmem/command.h"

namespace tavri::tavmem {

namespace access = server::access;
using Store = access::TavMemStore;

namespace {

std::atomic<uint64_t> g_failures{0};
// The key locks: a word each (spinning a moment before they sleep: a key's hold lasts one
// command), so that the array, touched at random by every write, stays small.
std::array<StripeLock, MirrorLockSet::kLocks> g_key_locks;

// A key's lock, its change slot and its place in the value maps all come from the one hash of
// its name (KeyHash, the maps' own), so that a command hashes each key it writes once for its
// mirror hold and once for its own map work rather than at every step.
size_t lock_of(size_t hash) { return hash % g_key_locks.size(); }
size_t lock_index(std::string_view key) { return lock_of(KeyHash{}(key)); }
StripeLock& key_lock(std::string_view key) { return g_key_locks[lock_index(key)]; }

// The store's slot of the last change queued for a key (see TavMemStore::change_slot): a reader
// of a key waits for its slot's change unless the store says it is durable; keys that share a
// slot only wait for one another's changes, and no entry needs removing once its change is
// durable. Raised under the key's mirror lock.
std::atomic<uint64_t>& change_slot(Store& store, std::string_view key) { return store.change_slot(KeyHash{}(key)); }
void raise_change(Store& store, size_t hash, uint64_t n) {
    auto& slot = store.change_slot(hash);
    uint64_t cur = slot.load();
    while (cur < n && !slot.compare_exchange_weak(cur, n)) {
    }
}
// Write commands running: while it is 0, a reader that saw a change sees its slot raised. A
// writer counts itself before it changes memory.
std::atomic<int64_t> g_writers{0};
// The mirror locks this thread's write holds took: taken again, they are not.
thread_local MirrorLockSet t_held;
// The write hold open on this thread, if any (a blocking pop's attempts find it).
thread_local MirrorWriteHold* t_hold = nullptr;
// The earliest change not yet done that the write commands on this thread read since its last
// change was queued: the next change queued is applied only when none from there on failed.
thread_local uint64_t t_after = 0;

uint64_t earliest(uint64_t a, uint64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

void lock_set(const MirrorLockSet& set) {
    set.each([](size_t i) { g_key_locks[i].lock(); });
}
void unlock_set(const MirrorLockSet& set) {
    set.each([](size_t i) { g_key_locks[i].unlock(); });
}
// The locks of `keys` this thread does not hold yet.
template <typename Keys>
MirrorLockSet locks_to_take(const Keys& keys) {
    MirrorLockSet set;
    for (const auto& k : keys)
        if (size_t i = lock_index(k); !t_held.has(i)) set.add(i);
    return set;
}
// As above, for keys given by their hashes.
MirrorLockSet locks_to_take_hashed(std::span<const size_t> hashes) {
    static thread_local std::vector<uint16_t> locks;  // no other set is built meanwhile
    locks.clear();
    for (size_t h : hashes)
        if (size_t i = lock_of(h); !t_held.has(i)) locks.push_back(static_cast<uint16_t>(i));
    return MirrorLockSet::of(locks);
}
std::vector<size_t> hashes_of(std::span<const std::string> keys) {
    std::vector<size_t> hs;
    hs.reserve(keys.size());
    for (const auto& k : keys) hs.push_back(KeyHash{}(k));
    return hs;
}

std::string not_durable(std::string_view key, const std::string& why) {
    return "key '" + std::string(key) + "' holds a write that could not be made durable: " + why;
}

// What this thread's mirror writes still wait for: the changes it queued since the last commit
// (numbered from `first` to `last` in `store`'s queue), the first failure since then, and the
// count of keys written.
struct Pending {
    std::shared_ptr<Store> store;
    uint64_t first = 0;
    uint64_t last = 0;
    std::optional<std::string> failure;
    uint64_t writes = 0;
    // The key whose change the command itself logged (a list push or pop): its bookkeeping
    // after the command skips the whole-key rewrite.
    std::string logged_key;
    bool logged = false;
};
thread_local Pending t_pending;

// Keyspace notifications of this thread's changes, held until they are durable.
using DeferredEvent = MirrorTicket::Event;
thread_local std::vector<DeferredEvent> t_events;

// The writes of the change being built on this thread, queued together by `submit`.
thread_local std::vector<Store::Write> t_collect;

// While a MirrorUnit is open on this thread: the keys its commands wrote, each once, in the
// order first written.
struct UnitState {
    bool open = false;
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    // Whether a key was written by the commands themselves, not only removed as expired: then
    // the unit is written with its caller's rights, else with the server's.
    bool client_write = false;

    void add(std::string_view key) {
        if (seen.emplace(key).second) keys.emplace_back(key);
    }
};
thread_local UnitState t_unit;

// While a write hold is open on this thread (outside a unit): the keys its command wrote, each
// once, written as one change when the hold ends, so that a command that writes many keys
// (MSET) queues one change rather than one per key. A key that is one of the command's own
// arguments (named by its hold) is kept as a view of those bytes, which live until the command
// ends, after the hold; any other is copied.
struct HoldBatch {
    struct Entry {
        std::string_view key;  // its bytes: the argument's, or (copied) names_[copy]
        size_t copy = SIZE_MAX;
        // The string the key was set to, where its command told (mirror_string_set).
        std::optional<std::string_view> value;
    };
    bool open = false;
    StringSet seen;  // used once the keys are many

    size_t size() const { return count_; }
    std::string_view key(size_t i) const {
        const Entry& e = entries_[i];
        return e.copy == SIZE_MAX ? e.key : std::string_view(names_[e.copy]);
    }
    const std::optional<std::string_view>& value(size_t i) const { return entries_[i].value; }
    // Each key's KeyHash, in the order of the keys.
    std::span<const size_t> hashes() const { return std::span(hashes_).first(count_); }
    // `lasting`: the key's bytes outlive the batch, and are not copied.
    void add(std::string_view key, size_t hash, bool lasting, std::optional<std::string_view> value = std::nullopt) {
        if (count_ < 16) {
            for (size_t i = 0; i < count_; ++i)
                if (hashes_[i] == hash && this->key(i) == key) {
                    entries_[i].value = value;  // the later write of the key is what it holds
                    return;
                }
            push(key, hash, lasting, value);
            return;
        }
        if (seen.empty())
            for (size_t i = 0; i < count_; ++i) seen.emplace(this->key(i));
        if (seen.emplace(key).second) {
            push(key, hash, lasting, value);
        } else {
            // A key written again among many: which entry is its own is not looked for, and no
            // key's string is taken from its command then.
            for (size_t i = 0; i < count_; ++i) entries_[i].value.reset();
        }
    }
    void clear() {
        // What is kept stays small: a command of many keys, or of a long one, does not leave
        // its names allocated.
        if (entries_.size() > 64) {
            entries_ = {};
            hashes_ = {};
        }
        if (names_.size() > 64) names_ = {};
        for (auto& n : names_)
            if (n.capacity() > 256) n = std::string();
        count_ = 0;
        copies_ = 0;
        seen.clear();
    }

private:
    // The copies of earlier commands' keys stay allocated, to be written over by the next.
    void push(std::string_view key, size_t hash, bool lasting, std::optional<std::string_view> value) {
        if (count_ == entries_.size()) {
            entries_.emplace_back();
            hashes_.push_back(0);
        }
        Entry& e = entries_[count_];
        e.key = key;
        e.copy = SIZE_MAX;
        e.value = value;
        if (!lasting) {
            if (copies_ == names_.size()) names_.emplace_back();
            names_[copies_].assign(key);
            e.copy = copies_++;
        }
        hashes_[count_] = hash;
        ++count_;
    }
    std::vector<Entry> entries_;
    std::vector<size_t> hashes_;
    std::vector<std::string> names_;  // the copies
    size_t count_ = 0;
    size_t copies_ = 0;
};
thread_local HoldBatch t_batch;

// Set while the server removes a key whose time is up: that removal is the server's own act,
// whoever's request found the key due.
thread_local bool t_expiring = false;

// The caller the mirror's writes on this thread are decided for: the connection's role (admin
// when authentication is off), or the server itself for expiry. Each is made once per thread
// (a caller holds strings, and every write command asks) and lives as long as the thread.
const access::Caller& mirror_caller() {
    if (t_expiring) {
        static thread_local const access::Caller server_caller = access::tavmem_server_caller();
        return server_caller;
    }
    const server::Role r = current_role();
    static thread_local std::array<std::optional<access::Caller>, 4> by_role;
    static_assert(static_cast<size_t>(server::Role::Authenticated) + 1 == by_role.size());
    auto& c = by_role[static_cast<size_t>(r)];
    if (!c) c = access::Caller::with_role(access::Door::TavMem, std::string(), r, std::string(server::role::as_str(r)));
    return *c;
}

// The mirror's collections by their place in kTavMemCollections.
enum Coll : size_t { kKv, kHash, kList, kSet, kZset };
static_assert(access::kTavMemCollections[kKv] == "_kv" && access::kTavMemCollections[kHash] == "_hash" &&
              access::kTavMemCollections[kList] == "_list" && access::kTavMemCollections[kSet] == "_set" &&
              access::kTavMemCollections[kZset] == "_zset");

// What a pass of the mirror (the documents of the keys one command, unit or rewrite wrote, built
// under those keys' locks) decides once for all its keys: the caller its writes are made for, and
// which collections may hold a document (TavMemStore::may_hold). A collection that held none when
// the pass began holds none of the pass's keys later on either: a key's document is prepared
// only by a writer that holds the key's lock, as the pass does. Made after t_expiring is set.
struct Pass {
    // `forms`: a string key's document goes as its stored form (a command's hold of many keys:
    // MSET), never in a transaction, which takes whole documents.
    explicit Pass(Store& e, bool forms = false);
    const access::Caller& caller;
    std::array<bool, std::size(access::kTavMemCollections)> may_hold{};
    bool forms = false;
    // With forms: the caller's right to write them, decided once for every key of the pass, or
    // why it has none.
    Store::Result<Store::FormRight> form_right = std::unexpected(std::string());
};

Pass::Pass(Store& e, bool forms) : caller(mirror_caller()), forms(forms) {
    for (size_t i = 0; i < may_hold.size(); ++i) may_hold[i] = e.may_hold_at(i);
    if (forms) form_right = e.decide_forms(caller, access::kTavMemCollections[kKv]);
}

void mirror_key_locked(Keyspace& ks, std::string_view key);
// Writes the key's documents from its current values (`hash` is its KeyHash); the caller holds
// the key's lock. `string`: the key's string, where its command told (mirror_string_set), which
// is then not looked up.
void mirror_values(Keyspace& ks, std::string_view key, size_t hash, const Pass& pass,
                   const std::string_view* string = nullptr);
void mirror_values(Keyspace& ks, std::string_view key) {
    Pass pass(*ks.mirror);
    mirror_values(ks, key, KeyHash{}(key), pass);
}

uint64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Counts a failure and logs some (see below).
void count_failure(std::string_view what, std::string_view key, const std::string& msg) {
    uint64_t n = g_failures.fetch_add(1) + 1;
    // The first failure and then one in a thousand reach the log, so a broken disk cannot flood it.
    if (n == 1 || n % 1000 == 0)
        std::fprintf(stderr, "[tavmem] mirror write failed (%s of key %.*s): %s (failures so far: %llu)\n",
                     std::string(what).c_str(), static_cast<int>(key.size()), key.data(), msg.c_str(),
                     static_cast<unsigned long long>(n));
}

// A failure of this thread's writes, reported by its next commit.
void note_failure(std::string_view what, std::string_view key, const std::string& msg) {
    if (!t_pending.failure) t_pending.failure = msg;
    count_failure(what, key, msg);
}

// A value as a JSON string, or {"b64": ...} when its bytes are not UTF-8.
base::Document value_doc(std::string_view v) {
    if (base::is_valid_utf8(v)) return base::Document(v);
    base::Document d = base::Document::object();
    d.set("b64", base::Document(base::base64_encode(v)));
    return d;
}

std::optional<std::string> value_from(const base::Document* d) {
    if (!d) return std::nullopt;
    if (d->is_string()) return d->as_string();
    if (d->is_object()) {
        if (auto* b = d->get("b64"); b && b->is_string()) {
            auto r = base::base64_decode(b->as_string());
            if (r) return *r;
        }
    }
    return std::nullopt;
}


// The key's deadline in a whole document of any kind: "_ttl", the seconds left rounded up,
// "_exp", the Unix second it falls in, and "_pexp", its Unix millisecond, which the load reads
// back first (so that restarts do not stretch a time to live by a second each).
void put_deadline(base::Document& d, std::optional<Instant> deadline) {
    if (!deadline) return;
    int64_t left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - deadline_now()).count();
    uint64_t left = left_ms <= 0 ? 0 : static_cast<uint64_t>(left_ms);
    uint64_t ttl = (left + 999) / 1000;  // time left rounded up
    d.set("_ttl", base::Document::unsigned_integer(ttl));
    d.set("_exp", base::Document::unsigned_integer(unix_now() + ttl));
    d.set("_pexp", base::Document::unsigned_integer(unix_now_ms() + left));
}

// A whole document of `key` begun: "_key", with room for `members` more, the deadline's three
// and the two the engine adds to every document it stores (its id and version), so that the
// members are never moved to a larger block on their way to the device. The caller appends
// members whose names are its own (never "_key" or a deadline's), then calls put_deadline.
base::Document whole_doc(std::string_view key, std::optional<Instant> deadline, size_t members) {
    base::Document d = base::Document::object();
    d.as_object().reserve(1 + members + (deadline ? 3 : 0) + 2);
    d.as_object().push_back_unchecked("_key", base::Document(key));
    return d;
}

// Lists and hashes whose changes were logged as documents of their own (pushes and pops, field
// writes) since their last whole document, by kind and key: past a bound (at least the value's
// size) the next change rewrites the whole value, so that a change costs what it changed and the
// rewrites stay proportional to the changes they replace. A guide for when to rewrite, never read
// for the value; a key's entry changes only under the key's mirror lock.
enum class DeltaKind : size_t { List = 0, Hash = 1 };
// The maps are fewer than the key locks, so each has a lock of its own besides (taken inside the
// key's, never around another).
struct DeltaMap {
    std::mutex mutex;
    KeyMap<uint32_t> map;
};
constexpr size_t kDeltaMaps = 1024;
std::array<std::array<DeltaMap, kDeltaMaps>, 2> g_deltas;
// Keys in each kind's maps: while none, a key's rewrite has nothing to forget and reads no map.
// Its own key's entry is counted under the key's lock, so a holder of that lock sees it counted.
std::array<std::atomic<size_t>, 2> g_delta_keys{};
constexpr uint32_t kMinDeltas = 64;

DeltaMap& deltas_of(DeltaKind kind, size_t hash) { return g_deltas[static_cast<size_t>(kind)][lock_of(hash) % kDeltaMaps]; }
DeltaMap& deltas_of(DeltaKind kind, std::string_view key) { return deltas_of(kind, KeyHash{}(key)); }
[[gnu::noinline]] void erase_deltas(DeltaKind kind, std::string_view key) {
    auto& keys = g_delta_keys[static_cast<size_t>(kind)];
    auto& d = deltas_of(kind, key);
    std::lock_guard lock(d.mutex);
    if (auto it = d.map.find(key); it != d.map.end()) {
        d.map.erase(it);
        keys.fetch_sub(1, std::memory_order_relaxed);
    }
}
void count_delta(DeltaKind kind, std::string_view key) {
    auto& d = deltas_of(kind, key);
    std::lock_guard lock(d.mutex);
    if (auto it = d.map.find(key); it != d.map.end()) {
        ++it->second;
    } else {
        d.map.emplace(std::string(key), 1);
        g_delta_keys[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    }
}
// Every key's rewrite asks, and while no key has logged changes there is nothing to forget.
inline void forget_deltas(DeltaKind kind, std::string_view key) {
    if (g_delta_keys[static_cast<size_t>(kind)].load(std::memory_order_relaxed) != 0) erase_deltas(kind, key);
}
// One logged change of the key, counted unless `bound` are piled already (then the caller
// rewrites the whole value, which forgets them, and true is returned): one look-up under one
// lock, taken inside the key's, which every push of a hot key holds while it waits. `hash` is the
// key's KeyHash.
bool pile_delta(DeltaKind kind, std::string_view key, size_t hash, size_t bound) {
    auto& d = deltas_of(kind, hash);
    std::lock_guard lock(d.mutex);
    auto it = d.map.find(key);
    if (it == d.map.end()) {
        d.map.emplace(std::string(key), 1);
        g_delta_keys[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (it->second >= bound) return true;
    ++it->second;
    return false;
}

// Makes this thread's last change durable before it queues one to another keyspace's store.
void commit_elsewhere(const std::shared_ptr<Store>& store) {
    Pending& p = t_pending;
    if (!p.store || p.store == store) return;
    if (p.last != 0)
        if (auto r = p.store->make_durable(p.first, p.last); r && !p.failure) p.failure = *r;
    p.store.reset();
    p.first = p.last = 0;
}

// Queues the writes built on this thread as one change of `keys` (see Store::submit); called
// under the key locks of every key they write, so that the queue holds each key's changes in
// the order its values were read. The change is applied only when the changes not yet done that
// it was made over (its keys' last ones, and those the command read) did not fail; its keys'
// slots then name it. A change already done needs no check: had it failed for these keys, they
// would be marked and written whole again first.
// The keys are given by their hashes (KeyHash): their slots are all a change needs of them.
uint64_t submit(Keyspace& ks, bool atomic, std::span<const size_t> keys, Store::KeyLister covered = {}) {
    if (t_collect.empty()) return 0;
    commit_elsewhere(ks.mirror);
    uint64_t after = std::exchange(t_after, 0);
    for (size_t h : keys)
        if (uint64_t c = ks.mirror->change_slot(h).load(); !ks.mirror->done(c)) after = earliest(after, c);
    std::vector<Store::Write> writes;
    writes.swap(t_collect);
    uint64_t n = ks.mirror->submit(std::move(writes), atomic, after, std::move(covered));
    Pending& p = t_pending;
    for (size_t h : keys) raise_change(*ks.mirror, h, n);
    p.store = ks.mirror;
    if (p.first == 0) p.first = n;
    p.last = n;
    return n;
}
void submit(Keyspace& ks, bool atomic, std::string_view key) {
    size_t h = KeyHash{}(key);
    (void)submit(ks, atomic, std::span(&h, 1));
}

// Writes the value memory holds for `key`, whose change failed, again (the server's own act)
// and waits until it is durable; then the key is no longer marked. The caller holds the key's
// lock.
std::optional<std::string> rewrite_failed(Keyspace& ks, std::string_view key) {
    bool outer = std::exchange(t_expiring, true);
    mirror_values(ks, key);
    t_expiring = outer;
    std::vector<Store::Write> writes;
    writes.swap(t_collect);
    if (!writes.empty()) {
        uint64_t n = ks.mirror->submit(std::move(writes), false);
        raise_change(*ks.mirror, KeyHash{}(key), n);
        if (auto r = ks.mirror->make_durable(n, n)) return not_durable(key, *r);
    }
    ks.mirror->unmark(key);
    return std::nullopt;
}

// The key's whole value of one kind, replacing its earlier documents there (none: removing
// them), added to the change being built.
void replace(Store& e, const Pass& pass, Coll coll, std::string_view key, std::optional<base::Document>&& doc) {
    // A key's write removes its documents of every kind it no longer holds; where no key has a
    // document of that kind (a keyspace of strings only), there is nothing to look for.
    if (!doc && !pass.may_hold[coll]) return;
    bool insert = doc.has_value();
    auto w = e.prepare(pass.caller, Store::Write::Kind::Replace, access::kTavMemCollections[coll], key, std::move(doc));
    if (!w) {
        note_failure(insert ? "insert" : "delete", key, w.error());
        return;  // the previous document stays rather than leaving none
    }
    t_collect.push_back(std::move(*w));
}

// Sized once: a list rewritten past its bound holds hundreds of thousands of elements, and each
// growth of the array moved every element built before.
base::Document list_items(const List& list) {
    base::Array items;
    items.reserve(list.size());
    for (std::string_view v : list) items.push_back(value_doc(v));
    return base::Document(std::move(items));
}

// The whole list as one document, replacing every document of the key (pushes and pops too).
void write_whole_list(Store& e, const Pass& pass, std::string_view key, const List* list,
                      std::optional<Instant> deadline) {
    std::optional<base::Document> ld;
    if (list) {
        base::Document d = whole_doc(key, deadline, 1);
        d.as_object().push_back_unchecked("_items", list_items(*list));
        put_deadline(d, deadline);
        ld = std::move(d);
    }
    replace(e, pass, kList, key, std::move(ld));
    forget_deltas(DeltaKind::List, key);
}

// A hash field in a document: plain text fields as members, fields named "_..." and values that
// are not UTF-8 in the side member `side`.
void put_field(base::Document& d, base::Document& side, const std::string& f, const std::string& v) {
    if (!f.empty() && f[0] == '_')
        side.set(f, value_doc(v));
    else if (base::is_valid_utf8(v))
        d.set(f, base::Document(v));
    else
        side.set(f, value_doc(v));
}

void write_whole_hash(Store& e, const Pass& pass, std::string_view key, const Hash* hash,
                      std::optional<Instant> deadline) {
    std::optional<base::Document> hd;
    if (hash) {
        base::Document d = whole_doc(key, deadline, hash->size() + 1);
        base::Document side = base::Document::object();
        // A hash's fields are unique, and a plain one never starts with '_' (so never meets
        // "_key" or "_fields"): appended without a look-up, which made a large hash's rewrite
        // quadratic.
        for (const auto& [f, v] : *hash) {
            if (!f.empty() && f[0] == '_')
                side.as_object().push_back_unchecked(f, value_doc(v));
            else if (base::is_valid_utf8(v))
                d.as_object().push_back_unchecked(f, base::Document(v));
            else
                side.as_object().push_back_unchecked(f, value_doc(v));
        }
        if (side.size() > 0) d.set("_fields", std::move(side));
        put_deadline(d, deadline);
        hd = std::move(d);
    }
    replace(e, pass, kHash, key, std::move(hd));
    forget_deltas(DeltaKind::Hash, key);
}

// Logs one change of a list or hash as a document of its own, or, when enough have piled up or
// the value is gone, rewrites it whole through `whole`.
template <typename Whole>
void log_change(Keyspace& ks, DeltaKind kind, std::string_view coll, std::string_view key, size_t size,
                base::Document change, Whole&& whole) {
    Store& e = *ks.mirror;
    ++t_pending.writes;
    t_pending.logged_key.assign(key);
    t_pending.logged = true;
    if (t_unit.open) {
        // The unit writes the whole value once, at its end.
        t_unit.add(key);
        t_unit.client_write = true;
        return;
    }
    // A change that cannot be logged below counted as logged all the same: the count only
    // brings the next rewrite closer. The key is hashed once for its delta map and its slot.
    size_t hash = KeyHash{}(key);
    if (size == 0 || pile_delta(kind, key, hash, std::max<size_t>(kMinDeltas, size))) {
        whole(e, Pass(e));
    } else {
        // A change's own members never meet "_key" (a hash field named "_..." goes in its side
        // member), so it is appended without a look-up.
        change.as_object().push_back_unchecked("_key", base::Document(key));
        auto w = e.prepare(mirror_caller(), Store::Write::Kind::Append, coll, key, std::move(change));
        if (!w) {
            note_failure("insert", key, w.error());
            return;
        }
        t_collect.push_back(std::move(*w));
    }
    (void)submit(ks, false, std::span(&hash, 1));
}

}  // namespace

uint64_t mirror_failures() { return g_failures.load(); }

MirrorKeyLock mirror_key_lock(std::string_view key) {
    if (t_held.has(lock_index(key))) return {};  // the command's hold has it
    return MirrorKeyLock(key_lock(key));
}

void mirror_list_push(Keyspace& ks, std::string_view key, bool head, std::span<const std::string_view> values,
                      const List& now) {
    if (!ks.mirror) return;
    // Built at its final size, "_key" (added by log_change) included: a push's document is made
    // under the key's lock, which every other push of a hot key waits for.
    base::Document d = base::Document::object();
    d.as_object().reserve(3);
    d.as_object().push_back_unchecked("_push", base::Document(head ? "head" : "tail"));
    base::Array items;
    items.reserve(values.size());
    for (std::string_view v : values) items.push_back(value_doc(v));
    d.as_object().push_back_unchecked("_items", base::Document(std::move(items)));
    log_change(ks, DeltaKind::List, "_list", key, now.size(), std::move(d),
               [&](Store& e, const Pass& pass) {
                   write_whole_list(e, pass, key, now.empty() ? nullptr : &now, ks.expiry_of(key));
               });
}

void mirror_list_pop(Keyspace& ks, std::string_view key, bool tail, size_t count, const List& now) {
    if (!ks.mirror || count == 0) return;
    base::Document d = base::Document::object();
    d.as_object().reserve(3);
    d.as_object().push_back_unchecked("_pop", base::Document(tail ? "tail" : "head"));
    d.as_object().push_back_unchecked("_count", base::Document::unsigned_integer(count));
    log_change(ks, DeltaKind::List, "_list", key, now.size(), std::move(d),
               [&](Store& e, const Pass& pass) {
                   write_whole_list(e, pass, key, now.empty() ? nullptr : &now, ks.expiry_of(key));
               });
}

void mirror_hash_set(Keyspace& ks, std::string_view key, std::span<const std::pair<std::string, std::string>> fields,
                     const Hash& now) {
    if (!ks.mirror) return;
    base::Document d = base::Document::object();
    d.set("_set", base::Document(true));
    base::Document side = base::Document::object();
    for (const auto& [f, v] : fields) put_field(d, side, f, v);
    if (side.size() > 0) d.set("_fields", std::move(side));
    log_change(ks, DeltaKind::Hash, "_hash", key, now.size(), std::move(d),
               [&](Store& e, const Pass& pass) {
                   write_whole_hash(e, pass, key, now.empty() ? nullptr : &now, ks.expiry_of(key));
               });
}

bool mirror_logged_by_command(std::string_view key) {
    if (!t_pending.logged) return false;
    t_pending.logged = false;
    return t_pending.logged_key == key;
}

uint64_t mirror_writes() { return t_pending.writes; }

MirrorTicket mirror_take_ticket() {
    Pending& p = t_pending;
    p.logged = false;
    t_after = 0;
    MirrorTicket t;
    t.failure = std::exchange(p.failure, std::nullopt);
    if (p.store && p.last != 0) {
        t.store = p.store;
        t.first = p.first;
        t.last = p.last;
    }
    p.first = p.last = 0;
    t.events.swap(t_events);
    return t;
}

void mirror_request(const MirrorTicket& t) {
    if (t.store && t.last != 0) t.store->make_durable_later(t.last);
}

bool mirror_ticket_done(const MirrorTicket& t) { return !t.store || t.store->done(t.last); }

std::optional<std::string> mirror_redeem(MirrorTicket& t) {
    std::optional<std::string> failure = std::exchange(t.failure, std::nullopt);
    if (t.store && t.last != 0) {
        if (auto r = t.store->make_durable(t.first, t.last)) {
            count_failure("flush", "", *r);
            if (!failure) failure = *r;
        }
    }
    t.store.reset();
    t.first = t.last = 0;
    std::vector<DeferredEvent> events;
    events.swap(t.events);
    if (!failure)
        for (const auto& e : events) e.ks->hub.publish(e.channel, e.message);
    return failure;
}

std::optional<std::string> mirror_commit() {
    MirrorTicket t = mirror_take_ticket();
    return mirror_redeem(t);
}

void mirror_on_durable(Keyspace& ks, std::function<void(uint64_t)> listener) {
    if (ks.mirror) ks.mirror->on_durable(std::move(listener));
}

void mirror_defer_event(Keyspace& ks, std::string channel, std::string message) {
    t_events.push_back(DeferredEvent{&ks, std::move(channel), std::move(message)});
}

std::optional<std::string> mirror_settle_keyspace(Keyspace& ks) {
    if (!ks.mirror) return std::nullopt;
    Store& store = *ks.mirror;
    // Taking every mirror lock waits out the write commands running, whose changes the read may
    // have seen: those are then queued. A writer counts itself before it changes memory, so with
    // none counted every change seen is queued already.
    const MirrorLockSet all = MirrorLockSet::all().without(t_held);
    const bool writers = g_writers.load() != 0;
    if (writers) lock_set(all);
    uint64_t upto = store.last_submitted();
    if (writers) unlock_set(all);
    if (!store.done(upto)) (void)store.make_durable(upto, upto);
    if (!store.any_marked()) return std::nullopt;
    // The marked keys' values are written again, as one change, while no writer runs.
    lock_set(all);
    std::vector<std::string> keys = store.marked_keys();
    bool outer = std::exchange(t_expiring, true);
    {
        Pass pass(store);
        for (const auto& k : keys) mirror_values(ks, k, KeyHash{}(k), pass);
    }
    t_expiring = outer;
    std::vector<Store::Write> writes;
    writes.swap(t_collect);
    std::optional<std::string> failed;
    if (!writes.empty()) {
        uint64_t n = store.submit(std::move(writes), false);
        for (const auto& k : keys) raise_change(store, KeyHash{}(k), n);
        failed = store.make_durable(n, n);
    }
    if (!failed)
        for (const auto& k : keys) store.unmark(k);
    unlock_set(all);
    if (failed && !keys.empty()) return not_durable(keys.front(), *failed);
    return std::nullopt;
}

MirrorWriteHold::MirrorWriteHold(Keyspace& ks, std::span<const std::string_view> keys, bool may_wait,
                                 bool whole)
    : ks_(ks) {
    if (!ks.mirror) return;
    active_ = true;
    may_wait_ = may_wait;
    outer_ = std::exchange(t_hold, this);
    g_writers.fetch_add(1);
    if (whole) {
        // Every key's lock: no reader of any key sees the change before it is queued, and no
        // other write is queued between its reading memory and its change.
        taken_ = MirrorLockSet::all().without(t_held);
        lock_set(taken_);
        t_held |= taken_;
        return;
    }
    // Each key hashed once, for its lock and its change slot. The slots are read below, each a
    // likely cache miss: asked for together first. (No hold is made while this one is being
    // made, so the thread's room for the hashes is free.)
    static thread_local std::vector<size_t> hashes;
    hashes.clear();
    for (std::string_view k : keys) {
        hashes.push_back(KeyHash{}(k));
        __builtin_prefetch(&ks.mirror->change_slot(hashes.back()));
        __builtin_prefetch(&g_key_locks[lock_of(hashes.back())], 1);
    }
    taken_ = locks_to_take_hashed(hashes);
    lock_set(taken_);
    t_held |= taken_;
    uint64_t after = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string_view k = keys[i];
        // The slot is read before the mark: a change found done has marked its keys if it failed.
        uint64_t c = ks.mirror->change_slot(hashes[i]).load();
        bool done = ks.mirror->done(c);
        if (ks.mirror->marked(k)) {
            if (auto e = rewrite_failed(ks, k); e && !refusal_) refusal_ = std::move(e);
            continue;
        }
        if (!done) after = earliest(after, c);
    }
    if (after != 0 && !refusal_) {
        // What the command answers may rest on those changes: its answer waits for them too.
        commit_elsewhere(ks.mirror);
        Pending& p = t_pending;
        p.store = ks.mirror;
        p.first = earliest(p.first, after);
        p.last = std::max(p.last, after);
        ++p.writes;
        t_after = earliest(t_after, after);
    }
    if (may_wait) {
        // No lock across a wait for a push (the pusher needs it), and not counted as running
        // while it changes nothing: each attempt to be served takes its locks (MirrorServe).
        wait_keys_.assign(keys.begin(), keys.end());
        t_held.remove(taken_);
        unlock_set(std::exchange(taken_, MirrorLockSet()));
        g_writers.fetch_sub(1);
        counted_ = false;
    } else {
        for (size_t i = 0; i < keys.size(); ++i)
            named_.push_back(NamedKey{keys[i].data(), keys[i].size(), hashes[i], nullptr, 0});
        if (!t_unit.open && !t_batch.open) {
            batching_ = true;
            t_batch.open = true;
        }
    }
}

MirrorWriteHold::NamedKey* MirrorWriteHold::named(std::string_view key) {
    NamedKey* named = named_.data();
    auto is = [&](size_t i) { return named[i].data == key.data() && named[i].size == key.size(); };
    const size_t n = named_.size();
    size_t i = next_named_;
    if (i >= n || !is(i))
        for (i = 0; i < n && !is(i); ++i) {
        }
    if (i == n) return nullptr;
    next_named_ = i + 1;
    return &named[i];
}

MirrorWriteHold::~MirrorWriteHold() {
    if (!active_) return;
    if (batching_) {
        t_batch.open = false;
        if (const size_t n = t_batch.size(); n != 0) {
            t_collect.reserve(n);  // a key of one kind makes one write
            auto hashes = t_batch.hashes();
            const Pass pass(*ks_.mirror, true);
            for (size_t i = 0; i < n; ++i) {
                const auto& value = t_batch.value(i);
                mirror_values(ks_, t_batch.key(i), hashes[i], pass, value ? &*value : nullptr);
            }
            submit(ks_, false, hashes);
            t_batch.clear();
        }
    }
    t_held.remove(taken_);
    unlock_set(taken_);
    if (counted_) g_writers.fetch_sub(1);
    t_hold = outer_;
}

MirrorServe::MirrorServe(Keyspace& ks) {
    MirrorWriteHold* h = t_hold;
    if (!ks.mirror || !h || !h->may_wait_ || &h->ks_ != &ks) return;
    hold_ = h;
    // Counted before memory changes, as every writer is (see mirror_settle_read). Every key the
    // command names, in index order: its bookkeeping then writes each under a lock it holds.
    g_writers.fetch_add(1);
    taken_ = locks_to_take(h->wait_keys_);
    lock_set(taken_);
    t_held |= taken_;
    // A key's change may have failed while the pop waited (the push that woke it).
    for (const auto& k : h->wait_keys_)
        if (ks.mirror->marked(k))
            if (auto e = rewrite_failed(ks, k); e && !refusal_) refusal_ = std::move(e);
}

void MirrorServe::keep() {
    if (!hold_) return;
    // The hold now owns the locks and the count; its end queues the served change.
    hold_->taken_ |= std::exchange(taken_, MirrorLockSet());
    if (hold_->counted_) g_writers.fetch_sub(1);
    hold_->counted_ = true;
    if (!t_unit.open && !t_batch.open) {
        hold_->batching_ = true;
        t_batch.open = true;
    }
    hold_ = nullptr;
}

MirrorServe::~MirrorServe() {
    if (!hold_) return;
    t_held.remove(taken_);
    unlock_set(taken_);
    g_writers.fetch_sub(1);
}

std::optional<std::string> mirror_settle_read(Keyspace& ks, std::span<const std::string_view> keys) {
    if (!ks.mirror) return std::nullopt;
    Store& store = *ks.mirror;
    auto done = [&](std::string_view k) { return store.done(change_slot(store, k).load()); };
    // With no writer running, slots whose changes are done and then no key marked (a failed
    // change marks its keys before it is done), there is nothing to wait for.
    if (g_writers.load() == 0 && std::all_of(keys.begin(), keys.end(), done) && !store.any_marked())
        return std::nullopt;
    // Taking the keys' locks waits out a writer of them that is running: its change is then
    // queued and its slot raised.
    const MirrorLockSet locks = locks_to_take(keys);
    lock_set(locks);
    std::vector<std::pair<std::string_view, uint64_t>> waits;
    uint64_t upto = 0;
    std::optional<std::string> error;
    for (std::string_view k : keys) {
        uint64_t c = change_slot(store, k).load();
        bool done = store.done(c);
        if (store.marked(k)) {
            if (auto e = rewrite_failed(ks, k); e && !error) error = std::move(e);
            continue;
        }
        if (!done) {
            waits.emplace_back(k, c);
            upto = std::max(upto, c);
        }
    }
    unlock_set(locks);
    if (error || upto == 0) return error;
    (void)store.make_durable(upto, upto);
    for (auto [k, n] : waits) {
        if (!store.make_durable(n, n)) continue;
        // A change of the slot failed; if it was this key's, memory holds what the device does
        // not until it is written again.
        size_t i = lock_index(k);
        bool mine = t_held.has(i);
        if (!mine) g_key_locks[i].lock();
        std::optional<std::string> e;
        if (store.marked(k)) e = rewrite_failed(ks, k);
        if (!mine) g_key_locks[i].unlock();
        if (e) return e;
    }
    return std::nullopt;
}

void mirror_key(Keyspace& ks, std::string_view key) {
    if (!ks.mirror) return;
    ++t_pending.writes;
    if (t_unit.open) {
        t_unit.add(key);
        if (!t_expiring) t_unit.client_write = true;
        return;
    }
    // A key the command's hold has locked is written when the hold ends, with the command's
    // other keys.
    if (t_batch.open && !t_expiring) {
        if (auto* named = t_hold ? t_hold->named(key) : nullptr) {
            // Its bytes live as long as the batch when its hold is the batch's own.
            t_batch.add(key, named->hash, t_hold->batching(),
                        named->value ? std::optional(std::string_view(named->value, named->value_size)) : std::nullopt);
            return;
        }
        size_t h = KeyHash{}(key);
        if (t_held.has(lock_of(h))) {
            t_batch.add(key, h, false);
            return;
        }
    }
    // The key's lock covers reading its values and appending their documents, not the device
    // flush: writers of one key log in the order they read, and share the flush that follows.
    mirror_key_locked(ks, key);
}

void mirror_string_set(std::string_view key, std::string_view value) {
    // Read back (mirror_values) only by the hold's batch, under the key's lock: the string cannot
    // change before then.
    if (!t_hold || !t_hold->batching_) return;
    if (auto* named = t_hold->named(key)) {
        named->value = value.data() ? value.data() : "";
        named->value_size = value.size();
    }
}

const MirrorWriteHold* mirror_open_hold() { return t_hold; }

void mirror_expired_key(Keyspace& ks, std::string_view key) {
    bool outer = std::exchange(t_expiring, true);
    mirror_key(ks, key);
    t_expiring = outer;
}

namespace {

void mirror_key_locked(Keyspace& ks, std::string_view key) {
    std::unique_lock klock = mirror_key_lock(key);
    mirror_values(ks, key);
    submit(ks, false, key);
}

// Calls take(value) with the key's value in one value map, under its stripe's shared lock. Every
// writer of the key holds its mirror lock while it changes it, and so does the caller: a stripe
// found empty without its lock holds no value of the key, and is neither locked nor looked in
// (a keyspace of strings only takes one lock per key here, not five).
template <typename M, typename Take>
void read_value(const Striped<M>& s, std::string_view key, size_t h, Take&& take) {
    const auto& g = s.of_hashed(h);
    if (g.map.empty()) return;
    std::shared_lock l(g.mutex);
    if (auto it = g.map.find_hashed(key, h); it != g.map.end()) take(it->second);
}

void mirror_values(Keyspace& ks, std::string_view key, size_t h, const Pass& pass, const std::string_view* string) {
    // A string looked up is copied into the thread's room for it, kept from key to key (no
    // allocation), so that the stripe's lock is not held while its document is built.
    static thread_local std::string t_room;
    std::string_view value;
    bool str = string != nullptr;
    if (str) value = *string;
    std::optional<Hash> hash;
    std::optional<List> list;
    std::optional<Members> set;
    std::optional<std::vector<std::pair<std::string, double>>> zset;
    Store& e = *ks.mirror;
    // Every map hashes keys alike: the key's one hash serves its five look-ups.
    if (!str)
        read_value(ks.strings, key, h, [&](const StringValue& v) {
            t_room.assign(v.view());
            value = t_room;
            str = true;
        });
    read_value(ks.hashes, key, h, [&](const Hash& v) { hash = v; });
    read_value(ks.lists, key, h, [&](const List& v) {
        if (!v.empty()) list = v;
    });
    read_value(ks.sets, key, h, [&](const Members& v) {
        if (!v.empty()) set = v;
    });
    read_value(ks.zsets, key, h, [&](const SortedSet& v) {
        if (!v.empty()) zset.emplace(v.scores.begin(), v.scores.end());
    });
    auto deadline = ks.any_deadline() ? ks.expiry_of(key) : std::nullopt;

    std::optional<base::Document> kv;
    if (str && !deadline && pass.forms) {
        // The commonest document of all (MSET's, SET's) goes as its stored form, made here
        // without the document: the same bytes, one allocation.
        // The two shapes such a document takes, their fixed bytes made once.
        static constexpr std::string_view kTextNames[] = {"_key", "_value"}, kBinaryNames[] = {"_key", "_value_b64"};
        static const doc_codec::StringsShape kText(kTextNames, 1), kBinary(kBinaryNames, 1);
        const bool text = base::is_valid_utf8(value);
        std::string b64;
        if (!text) b64 = base::base64_encode(value);
        const std::string_view values[] = {key, text ? value : std::string_view(b64)};
        if (pass.form_right)
            e.prepare_form(*pass.form_right, key, (text ? kText : kBinary).encode(values), h, t_collect);
        else
            note_failure("insert", key, pass.form_right.error());
    } else if (str) {
        base::Document d = whole_doc(key, deadline, 1);
        if (base::is_valid_utf8(value))
            d.as_object().push_back_unchecked("_value", base::Document(std::string(value)));
        else
            d.as_object().push_back_unchecked("_value_b64", base::Document(base::base64_encode(value)));
        put_deadline(d, deadline);
        kv = std::move(d);
    }
    if (t_room.capacity() > (64u << 10)) t_room = std::string();  // a long value's room is not kept
    if (!str || deadline || !pass.forms) replace(e, pass, kKv, key, std::move(kv));

    // A kind the key does not hold, in a collection that holds no document, has nothing to
    // write or remove: only its logged changes, if any key has some, are forgotten.
    if (hash || pass.may_hold[kHash]) write_whole_hash(e, pass, key, hash ? &*hash : nullptr, deadline);
    else forget_deltas(DeltaKind::Hash, key);
    if (list || pass.may_hold[kList]) write_whole_list(e, pass, key, list ? &*list : nullptr, deadline);
    else forget_deltas(DeltaKind::List, key);

    std::optional<base::Document> sd;
    if (set) {
        base::Document d = whole_doc(key, deadline, 1);
        base::Document members = base::Document::array();
        for (const auto& v : *set) members.push_back(value_doc(v));
        d.as_object().push_back_unchecked("_members", std::move(members));
        put_deadline(d, deadline);
        sd = std::move(d);
    }
    if (sd || pass.may_hold[kSet]) replace(e, pass, kSet, key, std::move(sd));

    std::optional<base::Document> zd;
    if (zset) {
        base::Document d = whole_doc(key, deadline, 1);
        base::Document members = base::Document::array();
        for (const auto& [m, s] : *zset) {
            base::Document o = base::Document::object();
            o.set("member", value_doc(m));
            if (std::isfinite(s)) {
                o.set("score", base::Document::floating(s));
            } else {
                o.set("score", base::Document());
                // Infinite scores are legal members; their text keeps them across a restart.
                if (!std::isnan(s)) o.set("score_text", base::Document(s > 0 ? "inf" : "-inf"));
            }
            members.push_back(std::move(o));
        }
        d.as_object().push_back_unchecked("_members", std::move(members));
        put_deadline(d, deadline);
        zd = std::move(d);
    }
    if (zd || pass.may_hold[kZset]) replace(e, pass, kZset, key, std::move(zd));
}

}  // namespace

MirrorUnit::MirrorUnit(Keyspace& ks) : ks_(ks) {
    if (!ks_.mirror || t_unit.open) return;
    owner_ = true;
    t_unit.open = true;
}

MirrorUnit::~MirrorUnit() {
    if (!owner_) return;
    t_unit.open = false;
    std::vector<std::string> keys = std::move(t_unit.keys);
    t_unit.keys.clear();
    t_unit.seen.clear();
    bool client_write = std::exchange(t_unit.client_write, false);
    if (keys.empty()) return;
    bool outer = std::exchange(t_expiring, !client_write);
    // The key locks in index order (no deadlock with a writer holding one), held from reading the
    // values to the commit, so that no other write of these keys is logged in between.
    const MirrorLockSet locks = locks_to_take(keys);
    lock_set(locks);
    // One change, applied as one engine transaction; its commands' replies wait for it as for
    // any other write.
    const std::vector<size_t> hashes = hashes_of(keys);
    Pass pass(*ks_.mirror);
    for (size_t i = 0; i < keys.size(); ++i) mirror_values(ks_, keys[i], hashes[i], pass);
    submit(ks_, true, hashes);
    t_expiring = outer;
    for (const auto& k : keys) {
        forget_deltas(DeltaKind::List, k);
        forget_deltas(DeltaKind::Hash, k);
    }
    unlock_set(locks);
}

void mirror_flush(Keyspace& ks, std::function<void(std::vector<std::string>&)> removed) {
    if (!ks.mirror) return;
    ++t_pending.writes;
    if (t_unit.open) {
        // Inside EXEC or a script the flush is part of the unit's one change: each key it took
        // out of memory is written (removed) at the unit's end beside the unit's other writes,
        // so a restart finds the whole transaction or none of it, never the flush alone.
        std::vector<std::string> keys;
        removed(keys);
        for (const auto& k : keys) t_unit.add(k);
        t_unit.client_write = true;
        return;
    }
    // Queued like any change: what was written before goes first, what is written after stays.
    const access::Caller& caller = mirror_caller();
    for (std::string_view c : access::kTavMemCollections) {
        auto w = ks.mirror->prepare(caller, Store::Write::Kind::Drop, c, {}, std::nullopt);
        if (!w) note_failure("drop", c, w.error());
        else t_collect.push_back(std::move(*w));
    }
    uint64_t n = submit(ks, false, std::span<const size_t>(), std::move(removed));
    // Under the hold of the whole keyspace: a read of any key now waits for the drop, and a
    // write of any key is applied only when the drop did not fail.
    if (n != 0) ks.mirror->raise_every_slot(n);
}

std::shared_ptr<Keyspace> load_from_collections(std::shared_ptr<Engine> engine) {
    auto ks = std::make_shared<Keyspace>();
    ks->mirror = std::make_shared<Store>(std::move(engine));
    uint64_t now = unix_now();
    auto read = [&](std::string_view coll) -> std::vector<base::Document> {
        auto docs = ks->mirror->load(access::tavmem_server_caller(), coll);
        if (!docs) return {};
        return std::move(*docs);
    };
    auto key_of = [](const base::Document& d) -> const std::string* {
        if (!d.is_object()) return nullptr;
        auto* k = d.get("_key");
        return k && k->is_string() ? &k->as_string() : nullptr;
    };
    // A whole document's deadline: nothing, passed (its value is not loaded), or milliseconds
    // ahead ("_pexp", else the whole seconds of "_exp").
    uint64_t now_ms = unix_now_ms();
    enum class Due { None, Passed, Ahead };
    auto due_of = [&](const base::Document& d, uint64_t& ms) {
        if (auto* p = d.get("_pexp"); p && p->is_number() && p->as_u64()) {
            uint64_t at = *p->as_u64();
            if (at <= now_ms) return Due::Passed;
            ms = at - now_ms;
            return Due::Ahead;
        }
        auto* x = d.get("_exp");
        if (!x || !x->is_number() || !x->as_u64()) return Due::None;
        uint64_t exp = *x->as_u64();
        if (exp <= now) return Due::Passed;
        ms = (exp - now) * 1000;
        return Due::Ahead;
    };
    // Keys whose last whole document of a kind had passed its deadline: the changes logged after
    // it belong to that value and are not loaded either.
    StringSet dead;
    auto take_due = [&](const base::Document& d, const std::string& k) {
        uint64_t ms = 0;
        Due due = due_of(d, ms);
        if (due == Due::Passed) {
            dead.insert(k);
            return false;
        }
        dead.erase(k);
        if (due == Due::Ahead) ks->set_expiry(k, deadline_now() + std::chrono::milliseconds(ms));
        return true;
    };
    for (const auto& d : read("_kv")) {
        auto* k = key_of(d);
        if (!k) continue;
        std::optional<std::string> v;
        if (auto* s = d.get("_value"); s && s->is_string()) v = s->as_string();
        else if (auto* b = d.get("_value_b64"); b && b->is_string()) {
            if (auto r = base::base64_decode(b->as_string())) v = *r;
        }
        if (!v) continue;
        uint64_t ms = 0;
        Due due = due_of(d, ms);
        if (due == Due::Passed) {
            // A later document whose time is up: the key's earlier ones (left by a stop between
            // writing a value and removing the one it replaced) are older still.
            ks->strings.of(*k).map.erase(*k);
            ks->clear_expiry(*k);
            continue;
        }
        ks->strings.of(*k).map.insert_or_assign(*k, std::move(*v));
        if (due == Due::Ahead) ks->set_expiry(*k, deadline_now() + std::chrono::milliseconds(ms));
        else if (ks->any_deadline()) ks->clear_expiry(*k);  // an older document's deadline is not this one's
    }
    // A key's documents in log order: its whole hash, then the field writes logged after it.
    for (const auto& d : read("_hash")) {
        auto* k = key_of(d);
        if (!k) continue;
        auto& map = ks->hashes.of(*k).map;
        bool delta = d.get("_set") != nullptr;
        if (delta ? dead.contains(*k) : !take_due(d, *k)) {
            if (!delta) map.erase(*k);
            continue;
        }
        Hash fresh;
        Hash& h = delta ? map[*k] : fresh;
        for (const auto& [f, v] : d.as_object()) {
            if (!f.empty() && f[0] == '_') continue;
            if (v.is_string()) h.insert_or_assign(f, v.as_string());
        }
        if (auto* side = d.get("_fields"); side && side->is_object())
            for (const auto& [f, v] : side->as_object())
                if (auto val = value_from(&v)) h.insert_or_assign(f, std::move(*val));
        if (delta) {
            count_delta(DeltaKind::Hash, *k);
        } else {
            map.insert_or_assign(*k, std::move(fresh));
            forget_deltas(DeltaKind::Hash, *k);
        }
    }
    // A key's documents in log order: its whole list, then the pushes and pops logged after it.
    dead.clear();
    for (const auto& d : read("_list")) {
        auto* k = key_of(d);
        if (!k) continue;
        auto& map = ks->lists.of(*k).map;
        bool delta = d.get("_pop") || d.get("_push");
        if (delta ? dead.contains(*k) : !take_due(d, *k)) {
            if (!delta) map.erase(*k);
            continue;
        }
        if (auto* pop = d.get("_pop"); pop && pop->is_string()) {
            auto* c = d.get("_count");
            uint64_t n = c && c->is_number() ? c->as_u64().value_or(0) : 0;
            auto it = map.find(*k);
            if (it != map.end()) {
                bool tail = pop->as_string() == "tail";
                for (uint64_t i = 0; i < n && !it->second.empty(); ++i)
                    (void)(tail ? it->second.pop_back() : it->second.pop_front());
                if (it->second.empty()) map.erase(it);
            }
            count_delta(DeltaKind::List, *k);
            continue;
        }
        auto* items = d.get("_items");
        if (!items || !items->is_array()) continue;
        if (auto* push = d.get("_push"); push && push->is_string()) {
            List& l = map[*k];
            bool head = push->as_string() == "head";
            // The elements in argument order; a push at the head keeps that order in front.
            const auto& arr = items->as_array();
            if (head) {
                for (size_t i = arr.size(); i-- > 0;)
                    if (auto v = value_from(&arr[i])) l.push_front(*v);
            } else {
                for (const auto& it : arr)
                    if (auto v = value_from(&it)) l.push_back(*v);
            }
            if (l.empty()) map.erase(*k);
            count_delta(DeltaKind::List, *k);
            continue;
        }
        List l;
        for (const auto& it : items->as_array())
            if (auto v = value_from(&it)) l.push_back(std::move(*v));
        map.insert_or_assign(*k, std::move(l));
        forget_deltas(DeltaKind::List, *k);
    }
    for (const auto& d : read("_set")) {
        auto* k = key_of(d);
        if (!k) continue;
        auto* items = d.get("_members");
        if (!items || !items->is_array()) continue;
        if (!take_due(d, *k)) {
            ks->sets.of(*k).map.erase(*k);
            continue;
        }
        Members s;
        for (const auto& it : items->as_array())
            if (auto v = value_from(&it)) s.insert(std::move(*v));
        ks->sets.of(*k).map.insert_or_assign(*k, std::move(s));
    }
    for (const auto& d : read("_zset")) {
        auto* k = key_of(d);
        if (!k) continue;
        auto* items = d.get("_members");
        if (!items || !items->is_array()) continue;
        if (!take_due(d, *k)) {
            ks->zsets.of(*k).map.erase(*k);
            continue;
        }
        SortedSet z;  // a later document of the key replaces an earlier one
        for (const auto& it : items->as_array()) {
            if (!it.is_object()) continue;
            auto m = value_from(it.get("member"));
            if (!m) continue;
            std::optional<double> score;
            if (auto* s = it.get("score"); s && s->is_number()) {
                auto f = s->as_f64();
                if (f && std::isfinite(*f)) score = f;
            } else if (auto* t = it.get("score_text"); t && t->is_string()) {
                if (t->as_string() == "inf") score = INFINITY;
                if (t->as_string() == "-inf") score = -INFINITY;
            }
            if (score) z.insert(*m, *score);
        }
        ks->zsets.of(*k).map.insert_or_assign(*k, std::move(z));
    }
    return ks;
}

}  // namespace tavri::tavmem
