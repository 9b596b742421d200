/*
 * Keeps the payloads documents had before a change for as long as a pinned sequence may need them,
 * and answers reads as of that sequence. A pin takes the current sequence number and changes
 * recorded later get higher ones, so the first version above a pin shows the document as it was at
 * the pin. Client handles are random keys that lead to a pinned sequence. Releasing or expiring
 * pins ends in prune_locked, which drops versions that no remaining pin can reach. One mutex
 * guards the maps, while two atomic counters let writers and readers return early without it.
 */
#include "doc/storage/read_snapshot.h"

#include <cstdlib>
#include <random>

#include <openssl/rand.h>

namespace tavri {

namespace {

// Accepts digits with whitespace around them and one leading plus, so " +60 " gives 60. Unset,
// blank, signed with a minus or overflowing values give 300.
std::chrono::seconds lifetime_from_env() {
    const char* raw = std::getenv("TAVRI_SNAPSHOT_MAX_SECS");
    if (!raw) return std::chrono::seconds(300);
    std::string_view t(raw);
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::chrono::seconds(300);
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::chrono::seconds(300);
        // Tests before multiplying, so n * 10 + digit cannot wrap: with n = 1844674407370955161 a
        // 5 still fits and a 6 does not.
        if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::chrono::seconds(300);
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0) n = 1;
    // Keep now + lifetime representable on the monotonic clock.
    constexpr uint64_t kMaxSecs = 100ULL * 365 * 86400;
    return std::chrono::seconds(static_cast<int64_t>(std::min(n, kMaxSecs)));
}

// Retries on zero, so a handle is never 0. If RAND_bytes fails, two 32-bit values from
// random_device are joined instead.
uint64_t random_handle() {
    uint64_t v = 0;
    while (v == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
            std::random_device rd;
            v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
        }
    }
    return v;
}

}  // namespace

// The friend through which the snapshot functions reach the private state. The mutex is not
// recursive, so code already holding it must call release_locked, not release.
struct SnapshotAccess {
    // Pins with no recorded change between them share one entry: two pins at sequence 7 both
    // return 7 and leave refs at 2.
    static uint64_t pin(SnapshotVersions& r) {
        std::lock_guard lock(r.mutex_);
        uint64_t s = r.sequence_;
        auto deadline = std::chrono::steady_clock::now() + r.lifetime_;
        auto& p = r.pinned_[s];
        // On a live entry the deadline only moves later, so a new pin never shortens an older one.
        // An expired entry still held by reads becomes live again.
        if (p.refs == 0 || p.expired) p.deadline = deadline;
        else if (deadline > p.deadline) p.deadline = deadline;
        p.expired = false;
        ++p.refs;
        r.open_pins_.fetch_add(1, std::memory_order_acq_rel);
        return s;
    }
    // The caller holds the mutex. The pin count falls only if an entry is found, because expire
    // has already subtracted the references of an entry it erased.
    static void release_locked(SnapshotVersions& r, uint64_t seq) {
        auto it = r.pinned_.find(seq);
        if (it != r.pinned_.end()) {
            if (--it->second.refs == 0) r.pinned_.erase(it);
            r.open_pins_.fetch_sub(1, std::memory_order_acq_rel);
        }
        r.prune_locked();
    }
    static void release(SnapshotVersions& r, uint64_t seq) {
        std::lock_guard lock(r.mutex_);
        release_locked(r, seq);
    }
    static std::optional<SnapshotVersions::Version> version_as_of(const SnapshotVersions& r, std::string_view coll,
                                                                   uint64_t id, uint64_t seq) {
        if (r.retained_versions() == 0) return std::nullopt;
        std::lock_guard lock(r.mutex_);
        auto c = r.versions_.find(std::string(coll));
        if (c == r.versions_.end()) return std::nullopt;
        auto d = c->second.find(id);
        if (d == c->second.end()) return std::nullopt;
        // The list is in ascending order, so the first hit is the state at seq. With versions 4
        // and 9, seq 5 gives version 9 and seq 9 gives nothing. The returned copy shares the
        // payload, which therefore outlives pruning.
        for (const auto& v : d->second)
            if (v.seq > seq) return v;
        return std::nullopt;
    }
    static std::vector<uint64_t> ids(const SnapshotVersions& r, std::string_view coll) {
        std::vector<uint64_t> out;
        if (r.retained_versions() == 0) return out;
        std::lock_guard lock(r.mutex_);
        auto c = r.versions_.find(std::string(coll));
        if (c == r.versions_.end()) return out;
        out.reserve(c->second.size());
        for (const auto& [id, list] : c->second) out.push_back(id);
        return out;
    }
    static void expire(SnapshotVersions& r) {
        std::lock_guard lock(r.mutex_);
        if (r.pinned_.empty()) return;
        auto now = std::chrono::steady_clock::now();
        for (auto it = r.pinned_.begin(); it != r.pinned_.end();) {
            // With refs 3 and readers 1 the pin count falls by 2 and refs becomes 1. If nothing
            // changes before the next pass, refs equals readers and nothing more is subtracted.
            if (it->second.deadline <= now && it->second.readers > 0) {
                // Reads in progress keep their references (and the versions they need).
                r.open_pins_.fetch_sub(it->second.refs - it->second.readers, std::memory_order_acq_rel);
                it->second.refs = it->second.readers;
                it->second.expired = true;
                ++it;
            } else if (it->second.deadline <= now) {
                r.open_pins_.fetch_sub(it->second.refs, std::memory_order_acq_rel);
                it = r.pinned_.erase(it);
            } else {
                ++it;
            }
        }
        // Handles whose sequence is no longer pinned are dead.
        for (auto it = r.client_handles_.begin(); it != r.client_handles_.end();) {
            auto p = r.pinned_.find(it->second);
            // Handles of expired entries go too, even while reads run: end_read works by sequence
            // and needs no handle. A later close_client then returns false and drops no reference.
            if (p == r.pinned_.end() || p->second.expired) it = r.client_handles_.erase(it);
            else ++it;
        }
        r.prune_locked();
    }
    // The extra reference keeps the versions if the handle is closed during the read, and readers
    // tells expire how many references to spare. The deadline is not compared here; a handle is
    // refused once expire has processed it.
    static std::optional<uint64_t> begin_read(SnapshotVersions& r, uint64_t handle) {
        std::lock_guard lock(r.mutex_);
        auto h = r.client_handles_.find(handle);
        if (h == r.client_handles_.end()) return std::nullopt;
        auto p = r.pinned_.find(h->second);
        if (p == r.pinned_.end() || p->second.expired) return std::nullopt;
        ++p->second.refs;
        ++p->second.readers;
        r.open_pins_.fetch_add(1, std::memory_order_acq_rel);
        return h->second;
    }
    static void end_read(SnapshotVersions& r, uint64_t seq) {
        std::lock_guard lock(r.mutex_);
        // Lowered first, because release_locked may erase the entry.
        if (auto it = r.pinned_.find(seq); it != r.pinned_.end() && it->second.readers > 0) --it->second.readers;
        release_locked(r, seq);
    }
    static uint64_t open_client(SnapshotVersions& r) {
        // pin takes the mutex itself, so it has to run before the lock below.
        uint64_t s = pin(r);
        std::lock_guard lock(r.mutex_);
        uint64_t h = random_handle();
        while (r.client_handles_.contains(h)) h = random_handle();
        r.client_handles_[h] = s;
        return h;
    }
    // Takes no reference, so the sequence may be unpinned right after the call; begin_read is what
    // holds it.
    static std::optional<uint64_t> client_seq(const SnapshotVersions& r, uint64_t h) {
        std::lock_guard lock(r.mutex_);
        auto it = r.client_handles_.find(h);
        if (it == r.client_handles_.end() || !r.pinned_.contains(it->second)) return std::nullopt;
        return it->second;
    }
    static bool close_client(SnapshotVersions& r, uint64_t h) {
        std::lock_guard lock(r.mutex_);
        auto it = r.client_handles_.find(h);
        if (it == r.client_handles_.end()) return false;
        uint64_t s = it->second;
        // Erasing the handle along with its one reference makes a second close return false
        // instead of releasing again.
        r.client_handles_.erase(it);
        release_locked(r, s);
        return true;
    }
};

std::shared_ptr<SnapshotVersions> SnapshotVersions::create() { return create_with_lifetime(lifetime_from_env()); }

std::shared_ptr<SnapshotVersions> SnapshotVersions::create_with_lifetime(std::chrono::seconds lifetime) {
    auto r = std::make_shared<SnapshotVersions>();
    r->lifetime_ = lifetime;
    return r;
}

void SnapshotVersions::record_prior_version(std::string_view collection, uint64_t doc_id,
                                            std::optional<std::string_view> prior) {
    if (open_pins_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mutex_);
    // The last pin may have gone between the unlocked test and taking the mutex.
    if (pinned_.empty()) return;
    // Incremented before use, so the version lies above every existing pin. With a pin at 7 the
    // change gets 8; a pin taken afterwards is also 8 and passes over this version.
    uint64_t seq = ++sequence_;
    // Copies the bytes, as prior is only a view. An existing but empty payload gives a non-null
    // pointer, distinct from a new document.
    PriorPayload payload = prior ? std::make_shared<const std::string>(*prior) : nullptr;
    versions_[std::string(collection)][doc_id].push_back(Version{seq, std::move(payload)});
    retained_.fetch_add(1, std::memory_order_acq_rel);
}

bool SnapshotVersions::is_pinned(uint64_t seq) const {
    std::lock_guard lock(mutex_);
    return pinned_.contains(seq);
}

bool SnapshotVersions::changed_since(std::string_view collection, uint64_t seq) const {
    if (retained_versions() == 0) return false;
    std::lock_guard lock(mutex_);
    auto c = versions_.find(std::string(collection));
    if (c == versions_.end()) return false;
    // The last version of a list has its highest sequence, so testing it is enough.
    for (const auto& [id, list] : c->second)
        if (!list.empty() && list.back().seq > seq) return true;
    return false;
}

// The caller holds the mutex. With no pins left everything goes, counted first so that retained_
// stays in step.
void SnapshotVersions::prune_locked() {
    if (pinned_.empty()) {
        uint64_t n = 0;
        for (const auto& [c, docs] : versions_)
            for (const auto& [id, list] : docs) n += list.size();
        retained_.fetch_sub(n, std::memory_order_acq_rel);
        versions_.clear();
        return;
    }
    // The map is ordered, so this is the oldest pin. Lookups want a sequence above their pin, so
    // versions at or below m serve nobody: with pins 5 and 9 and versions 4, 5 and 7, only 7
    // stays.
    uint64_t m = pinned_.begin()->first;
    uint64_t dropped = 0;
    for (auto c = versions_.begin(); c != versions_.end();) {
        for (auto d = c->second.begin(); d != c->second.end();) {
            auto& list = d->second;
            size_t keep_from = 0;
            while (keep_from < list.size() && list[keep_from].seq <= m) ++keep_from;
            dropped += keep_from;
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep_from));
            // Emptied lists are removed, so ids() reports only documents that still have a
            // version.
            d = list.empty() ? c->second.erase(d) : std::next(d);
        }
        c = c->second.empty() ? versions_.erase(c) : std::next(c);
    }
    retained_.fetch_sub(dropped, std::memory_order_acq_rel);
}

namespace snapshot {

uint64_t pin_read_snapshot(SnapshotVersions& reg) { return SnapshotAccess::pin(reg); }
void release_read_snapshot(SnapshotVersions& reg, uint64_t seq) { SnapshotAccess::release(reg, seq); }
std::optional<SnapshotVersions::Version> version_as_of(const SnapshotVersions& reg, std::string_view collection,
                                                        uint64_t doc_id, uint64_t seq) {
    return SnapshotAccess::version_as_of(reg, collection, doc_id, seq);
}
std::vector<uint64_t> versioned_document_ids(const SnapshotVersions& reg, std::string_view collection) {
    return SnapshotAccess::ids(reg, collection);
}
void expire_read_snapshots(SnapshotVersions& reg) { SnapshotAccess::expire(reg); }
uint64_t open_client_snapshot(SnapshotVersions& reg) { return SnapshotAccess::open_client(reg); }
std::optional<uint64_t> client_snapshot_sequence(const SnapshotVersions& reg, uint64_t handle) {
    return SnapshotAccess::client_seq(reg, handle);
}
bool close_client_snapshot(SnapshotVersions& reg, uint64_t handle) { return SnapshotAccess::close_client(reg, handle); }
std::optional<uint64_t> begin_client_read(SnapshotVersions& reg, uint64_t handle) {
    return SnapshotAccess::begin_read(reg, handle);
}
// Call once for each successful begin_client_read, with the sequence it returned.
void end_client_read(SnapshotVersions& reg, uint64_t seq) { SnapshotAccess::end_read(reg, seq); }

}  // namespace snapshot
}  // namespace tavri
