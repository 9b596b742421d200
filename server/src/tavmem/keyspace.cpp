/*
 * Keeps keys across five striped value maps plus a separate deadline map, so one name may have a
 * value in several maps and a deadline too. Questions about a key therefore ask each map in turn
 * under that stripe's own lock, then compare the deadline with the clock, since a key whose time
 * is up may still be held. No method here holds a value stripe's lock and the deadlines' lock
 * together, so answers that span maps are not taken at one instant. The rest serves those maps:
 * the two-index sorted set, the reader-writer gate, the WATCH version counters and the hash behind
 * script stripes.
 */
#include "server/src/tavmem/keyspace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "server/src/tavmem/stored_size.h"

namespace tavri::tavmem {

// Copying the index as it stands would leave its pairs viewing the other set's keys, so each
// member goes through insert, which makes the views over this set's own strings and sums stored_
// from zero.
SortedSet::SortedSet(const SortedSet& o) {
    scores.reserve(o.scores.size());
    for (const auto& [score, member] : o.order) insert(member, score);
}

// The copy is built before this set is touched, so an allocation that throws leaves the old
// contents whole. The move then hands over the map's nodes, and the index's views stay valid
// because the key strings do not move.
SortedSet& SortedSet::operator=(const SortedSet& o) {
    if (this != &o) {
        SortedSet copy(o);
        *this = std::move(copy);
    }
    return *this;
}

// Keeps both indexes in step. A member already present only changes place, so the result is false
// and stored_ stays as it was, its share depending on the member alone.
bool SortedSet::insert(std::string_view member, double score) {
    auto it = scores.find(member);
    if (it != scores.end()) {
        if (ScoreIndex::key(it->second) == ScoreIndex::key(score)) return false;  // same place in the order
        // The old pair has to leave the order while it->second still has the old score, as the
        // pair is looked up by it. The new pair views the map's key, not the caller's text, which
        // may not outlive the call.
        order.erase({it->second, it->first});
        it->second = score;
        order.insert({score, it->first});
        return false;
    }
    it = scores.emplace(std::string(member), score).first;
    order.insert({score, it->first});
    stored_ += stored_scored_bytes(member);
    return true;
}

// The order's pair views the key inside the map's node, so it goes first and the node last. The
// size is also taken off before the node is freed, which allows a caller to pass a view of the
// stored key itself.
bool SortedSet::erase(std::string_view member) {
    auto it = scores.find(member);
    if (it == scores.end()) return false;
    order.erase({it->second, it->first});
    stored_ -= stored_scored_bytes(member);
    scores.erase(it);
    return true;
}

// Relaxed order is enough, as only uniqueness matters and no other data is published through the
// number. Counting starts at 1, so 0 can stand for no keyspace.
uint64_t next_keyspace_serial() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The number is fixed for the thread's life. With 16 shards the 17th thread to ask shares shard 0
// with the first, so shards must hold counts, not flags.
size_t thread_shard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
    return shard;
}

// The reader counts itself and then looks at the flag, while a writer raises the flag and then
// looks at the counts. With sequentially consistent atomics at least one of them sees the other,
// so both cannot enter. A thread that already holds the gate must not take it again: with a writer
// waiting in between, each would wait for the other.
void SharedGate::lock_shared() {
    auto& mine = shards_[thread_shard()].readers;
    for (;;) {
        mine.fetch_add(1);
        if (!writer_.load()) return;
        // A writer is in or waiting: step back so that it sees this shard empty, then wait.
        mine.fetch_sub(1);
        mine.notify_all();
        writer_.wait(true);
    }
}

// Must run on the thread that called lock_shared, since the shard is found from the calling
// thread. The count drops before the flag is read, so a writer either sees the lower count or gets
// the wake-up.
void SharedGate::unlock_shared() {
    auto& mine = shards_[thread_shard()].readers;
    mine.fetch_sub(1);
    if (writer_.load()) mine.notify_all();
}

// Returns once each shard has been seen at zero after the flag went up. A late reader may briefly
// raise a shard already passed, but it finds the flag and steps back without entering. The caller
// must not hold the gate shared, or it waits for its own count.
void SharedGate::lock() {
    writers_.lock();
    writer_.store(true);
    for (auto& s : shards_)
        for (int n = s.readers.load(); n != 0; n = s.readers.load()) s.readers.wait(n);
}

// The flag drops before the mutex is released. The other way round, the next writer could raise
// the flag and have this store lower it again, letting readers in beside it.
void SharedGate::unlock() {
    writer_.store(false);
    writer_.notify_all();
    writers_.unlock();
}

// Gives the deadline even when it has already passed; callers compare it with the clock
// themselves.
std::optional<Instant> Keyspace::expiry_of(std::string_view key) const {
    if (!any_deadline()) return std::nullopt;
    std::shared_lock lock(deadlines.mutex);
    auto it = deadlines.map.find(key);
    if (it == deadlines.map.end()) return std::nullopt;
    return it->second;
}

bool Keyspace::clear_expiry(std::string_view key) {
    if (!any_deadline()) return false;
    {
        // Most writes clear a deadline the key never had: a shared look first keeps them apart.
        std::shared_lock look(deadlines.mutex);
        if (deadlines.map.find(key) == deadlines.map.end()) return false;
    }
    // The shared lock cannot be turned into an exclusive one, so another thread may have removed
    // the deadline in between. It is looked up again, and only the call that really erases it
    // returns true.
    std::unique_lock lock(deadlines.mutex);
    auto it = deadlines.map.find(key);
    if (it == deadlines.map.end()) return false;
    deadlines.map.erase(it);
    deadlines_changed();
    return true;
}

void Keyspace::set_expiry(std::string_view key, Instant at) {
    std::unique_lock lock(deadlines.mutex);
    auto it = deadlines.map.find(key);
    if (it != deadlines.map.end())
        it->second = at;
    else
        deadlines.map.emplace(std::string(key), at);
    // The count has to be stored before the lock is released, because readers skip the map
    // altogether while it is zero and would miss the new deadline.
    deadlines_changed();
}

namespace {
template <typename S>
bool holds(const S& s, std::string_view key) {
    const auto& g = s.of(key);
    std::shared_lock lock(g.mutex);
    return g.map.find(key) != g.map.end();
}
template <typename S>
bool remove_from(S& s, std::string_view key) {
    auto& g = s.of(key);
    // Declared outside the locked block so that the extracted entry outlives the lock. Freeing a
    // large value then does not hold up other keys of the stripe.
    typename decltype(g.map)::node_type node;
    {
        std::unique_lock lock(g.mutex);
        auto it = g.map.find(key);
        if (it == g.map.end()) return false;
        node = g.map.extract(it);
    }
    return true;  // the value is freed outside the lock
}
// Appends copies of the names, holding one stripe at a time. Keys written or removed meanwhile in
// stripes already passed, or still to come, may or may not show in the list.
template <typename S>
void collect_keys(const S& s, std::vector<std::string>& out) {
    for (const auto& g : s.parts) {
        std::shared_lock lock(g.mutex);
        for (const auto& [k, v] : g.map) out.emplace_back(k.view());
    }
}
}  // namespace

bool Keyspace::held(std::string_view key) const {
    // Stops at the first map that has the key, each map being locked and released before the next
    // is asked.
    return holds(strings, key) || holds(hashes, key) || holds(lists, key) || holds(sets, key) || holds(zsets, key);
}

namespace {
// The stored size of the key's value in map `s`, raised into `largest`; true when the map
// holds the key.
template <typename S, typename Size>
bool stored_in(const S& s, std::string_view key, size_t hash, Size size, size_t& largest) {
    // One hash picks both the stripe and the slot. This relies on KeyHash and the table's hash_of
    // giving the same number; if either changed alone, held keys would not be found.
    const auto& g = s.of_hashed(hash);
    std::shared_lock lock(g.mutex);
    auto it = g.map.find_hashed(key, hash);
    if (it == g.map.end()) return false;
    largest = std::max(largest, size(it->second));
    return true;
}
}  // namespace

namespace {
// Raises `largest` to the stored size of `key`'s value of `kind`; false when it has none.
bool stored_kind(const Keyspace& ks, std::string_view key, size_t hash, ValueKind kind, size_t& largest) {
    switch (kind) {
        case ValueKind::String:
            return stored_in(ks.strings, key, hash, [](const StringValue& v) { return v.size(); }, largest);
        case ValueKind::Hash:
            return stored_in(ks.hashes, key, hash, [](const Hash& v) { return v.stored_bytes(); }, largest);
        case ValueKind::List:
            return stored_in(ks.lists, key, hash, [](const List& v) { return v.stored_bytes(); }, largest);
        case ValueKind::Set:
            return stored_in(ks.sets, key, hash, [](const Members& v) { return v.stored_bytes(); }, largest);
        case ValueKind::SortedSet:
            return stored_in(ks.zsets, key, hash, [](const SortedSet& v) { return v.stored_bytes(); }, largest);
    }
    return false;
}
}  // namespace

// The name is added once, to the largest value only. A 3-byte name with a string of 10 bytes and a
// hash of 40 stored bytes gives 43. An empty string still counts as held, so the separate flag,
// not a zero size, decides between the name's length and 0.
size_t Keyspace::stored_bytes(std::string_view key) const {
    // Every map hashes keys alike: hashed once. A key may hold values of several kinds, each
    // stored as a document of its own: the largest is the one that must fit.
    const size_t h = KeyHash{}(key);
    size_t largest = 0;
    bool any = false;
    for (ValueKind kind : {ValueKind::String, ValueKind::Hash, ValueKind::List, ValueKind::Set, ValueKind::SortedSet})
        any |= stored_kind(*this, key, h, kind, largest);
    return any ? largest + key.size() : 0;
}

size_t Keyspace::stored_bytes(std::string_view key, ValueKind kind) const {
    size_t largest = 0;
    return stored_kind(*this, key, KeyHash{}(key), kind, largest) ? largest + key.size() : 0;
}

size_t Keyspace::stored_as_source(std::string_view key) const {
    const size_t h = KeyHash{}(key);
    size_t largest = 0;
    // A string has no members, so it keeps its plain size below. The other kinds add the per-entry
    // amount once for each member before the largest is chosen.
    auto scored = [](const auto& v) { return v.stored_bytes() + v.size() * kStoredScoreEntryBytes; };
    bool any = stored_in(strings, key, h, [](const StringValue& v) { return v.size(); }, largest);
    any |= stored_in(hashes, key, h, scored, largest);
    any |= stored_in(lists, key, h, scored, largest);
    any |= stored_in(sets, key, h, scored, largest);
    any |= stored_in(zsets, key, h, scored, largest);
    return any ? largest + key.size() : 0;
}

// A deadline equal to the present millisecond already counts as passed, the same edge as
// reached().
bool Keyspace::exists_live(std::string_view key) const {
    if (!held(key)) return false;
    auto d = expiry_of(key);
    return !d || deadline_now() < *d;
}

// The |= form runs every removal, where || would stop at the first map that had the key and leave
// its other values behind. The deadline is cleared even when no value was found, and does not
// affect the result.
bool Keyspace::delete_key(std::string_view key) {
    bool removed = remove_from(strings, key);
    removed |= remove_from(hashes, key);
    removed |= remove_from(lists, key);
    removed |= remove_from(sets, key);
    removed |= remove_from(zsets, key);
    clear_expiry(key);
    return removed;
}

namespace {
// A uniformly random number in [0, n) (n > 0) from this thread's generator.
uint64_t draw_below(uint64_t n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // The range is inclusive, hence n - 1; an n of 0 would wrap to the full 64-bit range, so
    // callers rule out empty sets first.
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}
template <typename S>
std::array<size_t, S::kCount> stripe_sizes(const S& s) {
    std::array<size_t, S::kCount> out{};
    for (size_t i = 0; i < S::kCount; ++i) {
        std::shared_lock lock(s.parts[i].mutex);
        out[i] = s.parts[i].map.size();
    }
    return out;
}
template <typename S>
bool holds_key(const S& s, std::string_view key) {
    const auto& g = s.of(key);
    std::shared_lock lock(g.mutex);
    return g.map.contains(key);
}
}  // namespace

// Adds the map sizes, takes off repeated names, then takes off keys whose time is up. The maps are
// read one after another, so under concurrent writes the result is an estimate.
Keyspace::Counts Keyspace::counts() const {
    // The positions here are the kind numbers used by both switches below; the three lists have to
    // stay in the same order.
    std::array<size_t, 5> sizes = {strings.size(), hashes.size(), lists.size(), sets.size(), zsets.size()};
    size_t total = 0, kinds = 0, largest = 0;
    for (size_t k = 0; k < 5; ++k) {
        total += sizes[k];
        if (sizes[k]) ++kinds;
        if (sizes[k] > sizes[largest]) largest = k;
    }
    auto held_by = [&](size_t kind, std::string_view key) {
        switch (kind) {
            case 0: return holds_key(strings, key);
            case 1: return holds_key(hashes, key);
            case 2: return holds_key(lists, key);
            case 3: return holds_key(sets, key);
            default: return holds_key(zsets, key);
        }
    };
    if (kinds > 1) {
        // A name held by several maps is counted once: each map but the largest is listed, and
        // a name also held by a map after it (the largest last) is one too many. Usually every
        // key has one kind and the smaller maps are small.
        std::vector<size_t> order;
        for (size_t k = 0; k < 5; ++k)
            if (k != largest && sizes[k]) order.push_back(k);
        // With the largest map last, its names are never listed, only looked up. A key in strings,
        // hashes and sets, strings being largest, adds 3 to the total; the hashes pass finds it in
        // sets and the sets pass finds it in strings, each taking off one, which leaves 1.
        order.push_back(largest);
        for (size_t at = 0; at + 1 < order.size(); ++at) {
            std::vector<std::string> names;
            names.reserve(sizes[order[at]]);
            switch (order[at]) {
                case 0: collect_keys(strings, names); break;
                case 1: collect_keys(hashes, names); break;
                case 2: collect_keys(lists, names); break;
                case 3: collect_keys(sets, names); break;
                default: collect_keys(zsets, names); break;
            }
            for (const auto& n : names)
                for (size_t later = at + 1; later < order.size(); ++later)
                    if (held_by(order[later], n)) {
                        --total;
                        break;
                    }
        }
    }
    Counts c;
    if (any_deadline()) {
        auto now = deadline_now();
        // Names are copied out so that the look-ups in the value maps happen after the deadlines'
        // lock is released. A deadline may also outlast its value, so only names still held are
        // taken off, and the check for zero keeps the unsigned total from wrapping.
        std::vector<std::string> due;
        double left_ms = 0;
        {
            std::shared_lock lock(deadlines.mutex);
            for (const auto& [k, d] : deadlines.map) {
                if (reached(d, now)) {
                    due.push_back(k);
                } else {
                    ++c.expires;
                    left_ms += std::chrono::duration<double, std::milli>(d - now).count();
                }
            }
        }
        // Due keys the expiry thread has not removed yet are not live.
        for (const auto& k : due)
            if (held(k) && total > 0) --total;
        // The mean is cut to whole milliseconds: 1000 and 2001 left give 1500. With no deadline
        // ahead it stays 0 and the division is skipped.
        if (c.expires) c.avg_ttl_ms = static_cast<uint64_t>(left_ms / static_cast<double>(c.expires));
    }
    c.keys = total;
    return c;
}

namespace {
// A held key of `s` at random (see random_live_key), or nothing after a number of misses.
template <typename S>
std::optional<std::string> random_key_of(const S& s) {
    auto sizes = stripe_sizes(s);
    size_t sum = 0;
    for (size_t n : sizes) sum += n;
    if (sum == 0) return std::nullopt;
    // Walking the sizes weights each stripe by its keys. With sizes 3, 0 and 5 a pick of 4 becomes
    // 1 after the first stripe, passes the empty one and stops at the third. As the pick is below
    // the sum, the walk ends inside the array.
    uint64_t pick = draw_below(sum);
    size_t stripe = 0;
    while (pick >= sizes[stripe]) pick -= sizes[stripe++];
    const auto& g = s.parts[stripe];
    std::shared_lock lock(g.mutex);
    size_t cap = g.map.capacity();
    // The sizes were read under earlier locks, so the chosen stripe may have been emptied since;
    // from here on the lock keeps the table still.
    if (cap == 0 || g.map.empty()) return std::nullopt;
    // A table is at least 7/16 full, so a few draws find a held slot.
    for (int tries = 0; tries < 64; ++tries) {
        std::optional<std::string> found;
        g.map.visit_slot(draw_below(cap), [&](const auto& e) { found = std::string(e.first.view()); });
        if (found) return found;
    }
    // The table is known not to be empty, so begin() names a held entry. This choice is not
    // random, but it bounds the work in a sparse table.
    return std::string(g.map.begin()->first.view());
}
}  // namespace

// Draws a kind by its size, then a key of that kind, and throws away keys whose time is up. A name
// held in two maps can be drawn through either, so it comes up more often.
std::optional<std::string> Keyspace::random_live_key() const {
    std::array<size_t, 5> sizes = {strings.size(), hashes.size(), lists.size(), sets.size(), zsets.size()};
    size_t total = 0;
    for (size_t n : sizes) total += n;
    if (total == 0) return std::nullopt;
    auto now = deadline_now();
    for (int attempt = 0; attempt < 32; ++attempt) {
        uint64_t pick = draw_below(total);
        size_t kind = 0;
        while (pick >= sizes[kind]) pick -= sizes[kind++];
        std::optional<std::string> key;
        switch (kind) {
            case 0: key = random_key_of(strings); break;
            case 1: key = random_key_of(hashes); break;
            case 2: key = random_key_of(lists); break;
            case 3: key = random_key_of(sets); break;
            default: key = random_key_of(zsets); break;
        }
        // The chosen map may have been emptied since its size was read; that uses up one attempt.
        if (!key) continue;
        auto d = expiry_of(*key);
        if (!d || !reached(*d, now)) return key;
    }
    // Mostly keys whose time is up: the live ones, listed.
    auto keys = live_keys();
    if (keys.empty()) return std::nullopt;
    return keys[draw_below(keys.size())];
}

std::array<std::atomic<uint64_t>, 5>& keys_by_type() {
    static std::array<std::atomic<uint64_t>, 5> counts{};
    return counts;
}

// Accepts digits with at most one leading plus sign, so "+500" gives 500 and "0" gives 0. Absent
// or empty text, a lone "+", "-1" and "5k" all give the default.
uint64_t parse_versions_gc(std::optional<std::string_view> text) {
    constexpr uint64_t kDefault = 100000;
    if (!text) return kDefault;
    std::string_view s = *text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return kDefault;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefault;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5
        // just reaches UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160, and the
        // default is returned.
        if (v > (UINT64_MAX - d) / 10) return kDefault;
        v = v * 10 + d;
    }
    return v;
}

uint64_t versions_gc_limit() {
    // The environment is read on the first call only, so a later change to the variable has no
    // effect.
    static const uint64_t limit = [] {
        const char* v = std::getenv("TAVMEM_VERSIONS_GC");
        return parse_versions_gc(v ? std::optional<std::string_view>(v) : std::nullopt);
    }();
    return limit;
}

// Clears the versions if there are too many and nobody watches, then counts one write to the key
// if somebody does.
void Keyspace::bump_version(std::string_view key) {
    if (version_count.load(std::memory_order_relaxed) > versions_gc_limit() && watchers.load() == 0) {
        // Clearing takes every stripe in index order; the count is checked again under them.
        std::array<std::unique_lock<StripeLock>, kVersionStripes> all;
        // Threads that clear at once take the stripes in the same order and cannot deadlock. The
        // locks end with this block, before one stripe is locked again below; held longer, they
        // would block this same thread.
        for (size_t i = 0; i < kVersionStripes; ++i) all[i] = std::unique_lock(versions[i].mutex);
        if (version_count.load() > versions_gc_limit() && watchers.load() == 0) {
            for (auto& v : versions) v.map.clear();
            version_count.store(0);
            // After a clearing version_of answers 0 for every key until it is bumped again, so
            // version numbers from before and after cannot be compared; the epoch tells the two
            // apart.
            epoch.fetch_add(1);
        }
    }
    // Versions are only ever compared by WATCH. Every caller bumps after its write, so when no
    // session watches at that moment, a session that starts watching later stamps the key after
    // the write and cannot miss it: the bump (and its map entry) can be skipped.
    if (watchers.load() == 0) return;
    auto& stripe = versions[KeyHash{}(key) % kVersionStripes];
    std::unique_lock lock(stripe.mutex);
    auto it = stripe.map.find(key);
    if (it == stripe.map.end()) {
        // Starts at 0 and is raised below, so the first recorded write gives 1 and differs from
        // the 0 of a key without an entry. The total is raised under the stripe's lock, so it
        // cannot fall between a clearing's emptied maps and its reset to 0.
        it = stripe.map.emplace(std::string(key), 0).first;
        version_count.fetch_add(1, std::memory_order_relaxed);
    }
    ++it->second;
}

uint64_t Keyspace::version_of(std::string_view key) const {
    const auto& stripe = versions[KeyHash{}(key) % kVersionStripes];
    std::shared_lock lock(stripe.mutex);
    auto it = stripe.map.find(key);
    return it == stripe.map.end() ? 0 : it->second;
}

std::vector<std::string> Keyspace::live_keys() const {
    std::vector<std::string> out;
    collect_keys(strings, out);
    collect_keys(hashes, out);
    collect_keys(lists, out);
    collect_keys(sets, out);
    collect_keys(zsets, out);
    // Sorting brings a name held by several maps together, which unique needs, as it drops only
    // neighbouring repeats. The result stays in byte order after the filtering below.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (!any_deadline()) return out;
    auto now = deadline_now();
    std::shared_lock lock(deadlines.mutex);
    if (deadlines.map.empty()) return out;
    std::erase_if(out, [&](const std::string& k) {
        auto it = deadlines.map.find(k);
        return it != deadlines.map.end() && reached(it->second, now);
    });
    return out;
}

namespace {
// Needs b from 1 to 63, as a shift by 64 would be undefined; the rounds below use 13 to 32.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}
}  // namespace

// Runs one round per 8-byte word and three at the end. Stripe numbers are derived from the result,
// so the constants, rotations and order of steps must stay exactly as they are.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    size_t n = data.size();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t full = n / 8 * 8;
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = 0;
        // Reads the word lowest byte first whatever the machine's byte order or the data's
        // alignment, so the hash is the same on every platform.
        for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<size_t>(b)];
        v3 ^= m;
        sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word has the length modulo 256 in its top byte and the up to 7 left-over bytes
    // below it. For "abc" it is 0x0300000000636261. It is mixed in even when no bytes are left
    // over, so inputs that differ only in trailing zero bytes still give different words.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (size_t i = full; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - full));
    v3 ^= last;
    sipround(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Unrelated to the value maps' stripes, which use another hash and number 64, so holding one kind
// of stripe says nothing about the other.
size_t Keyspace::stripe_of(std::string_view key) {
    char local[128];
    std::string heap;
    std::string_view k;
    // Strictly less, to leave room for the marker byte: a 127-byte key fills the buffer exactly,
    // and one of 128 goes to the heap.
    if (key.size() < sizeof local) {
        std::memcpy(local, key.data(), key.size());
        local[key.size()] = static_cast<char>(0xFF);
        k = std::string_view(local, key.size() + 1);
    } else {
        heap.reserve(key.size() + 1);
        heap.append(key);
        heap.push_back(static_cast<char>(0xFF));
        k = heap;
    }
    return static_cast<size_t>(siphash13(0, 0, k) % kStripes);
}

}  // namespace tavri::tavmem
