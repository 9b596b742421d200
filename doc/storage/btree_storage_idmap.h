// The id maps of BtreeStorage. Ids are issued by the store's counter, so they are dense and
// ascending: the maps are arrays of pages indexed by id (a two-level directory of 1024-slot pages,
// created on first write), which cost a few bytes per document, walk in id order without sorting
// and look up without a lock. Ids at or past 2^30 (never issued in practice) go to an ordered side
// map so that any id still works.
//
// LocationMap (disk-first: id -> packed record location) is lock-free per slot; PayloadMap
// (memory mode: id -> encoded document) guards its slots with striped reader-writer locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavri::btree_storage {

inline constexpr unsigned kPageBits = 10;
inline constexpr uint64_t kPageSlots = 1ull << kPageBits;

// Page directory: page index -> page, created on demand, never freed before the directory.
template <typename Page>
class PageDirectory {
public:
    static constexpr unsigned kFanBits = 10;
    static constexpr uint64_t kFan = 1ull << kFanBits;
    static constexpr uint64_t kMaxPages = kFan * kFan;
    static constexpr uint64_t kMaxId = kMaxPages * kPageSlots;  // ids below this live in pages

    PageDirectory() = default;
    PageDirectory(const PageDirectory&) = delete;
    PageDirectory& operator=(const PageDirectory&) = delete;
    ~PageDirectory() {
        for (auto& t : top_) {
            Mid* m = t.load(std::memory_order_relaxed);
            if (!m) continue;
            for (auto& p : m->pages) delete p.load(std::memory_order_relaxed);
            delete m;
        }
    }

    // The page with index p (< kMaxPages), or null when it was never written.
    Page* find(uint64_t p) const {
        Mid* m = top_[p >> kFanBits].load(std::memory_order_acquire);
        return m ? m->pages[p & (kFan - 1)].load(std::memory_order_acquire) : nullptr;
    }
    // The page with index p, created when missing.
    Page& get(uint64_t p) {
        std::atomic<Mid*>& t = top_[p >> kFanBits];
        Mid* m = t.load(std::memory_order_acquire);
        if (!m) {
            Mid* fresh = new Mid();
            if (t.compare_exchange_strong(m, fresh, std::memory_order_acq_rel))
                m = fresh;
            else
                delete fresh;
        }
        std::atomic<Page*>& slot = m->pages[p & (kFan - 1)];
        Page* pg = slot.load(std::memory_order_acquire);
        if (!pg) {
            Page* fresh = new Page();
            if (slot.compare_exchange_strong(pg, fresh, std::memory_order_acq_rel)) {
                pg = fresh;
                pages_.fetch_add(1, std::memory_order_relaxed);
                uint64_t e = end_.load(std::memory_order_relaxed);
                while (e < p + 1 && !end_.compare_exchange_weak(e, p + 1, std::memory_order_relaxed)) {
                }
            } else {
                delete fresh;
            }
        }
        return *pg;
    }
    // One past the largest page index ever created.
    uint64_t end() const { return end_.load(std::memory_order_relaxed); }
    uint64_t page_count() const { return pages_.load(std::memory_order_relaxed); }
    // Bytes held by the directory and its pages.
    uint64_t resident_bytes() const {
        uint64_t mids = 0;
        for (auto& t : top_)
            if (t.load(std::memory_order_relaxed)) ++mids;
        return sizeof(*this) + mids * sizeof(Mid) + page_count() * sizeof(Page);
    }

private:
    struct Mid {
        std::atomic<Page*> pages[kFan]{};
    };
    std::atomic<Mid*> top_[kFan]{};
    std::atomic<uint64_t> end_{0};
    std::atomic<uint64_t> pages_{0};
};

class LocationMap {
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    // The id's location, or nothing.
    std::optional<uint64_t> find(uint64_t id) const;
    bool contains(uint64_t id) const { return find(id).has_value(); }
    // Starts loading the id's slot, so that the look-ups of many ids wait for memory together.
    void prefetch(uint64_t id) const {
        if (id >= Dir::kMaxId) return;
        if (const Page* pg = pages_.find(id >> kPageBits)) __builtin_prefetch(&pg->slot[id & (kPageSlots - 1)]);
    }
    // Puts id -> loc; returns the previous location or kNone.
    uint64_t exchange(uint64_t id, uint64_t loc);
    // Removes the id; returns its location or kNone.
    uint64_t erase(uint64_t id);

    // Visits live entries with id >= from ascending; f(id, loc) returns false to stop. Returns
    // false when f stopped the walk.
    template <typename F>
    bool scan_from(uint64_t from, F&& f) const;
    // Visits live entries descending; f(id, loc) returns false to stop.
    template <typename F>
    void scan_down(F&& f) const;
    // Live ids at or past the paged range, ascending.
    std::vector<std::pair<uint64_t, uint64_t>> overflow_entries() const;
    uint64_t resident_bytes() const;

private:
    struct Page {
        Page() {
            for (auto& s : slot) s.store(kNone, std::memory_order_relaxed);
        }
        std::atomic<uint64_t> slot[kPageSlots];
        // How many slots hold a location. Pages are never freed, so under ids that keep
        // growing (documents replaced by newer ones) most pages end up empty: the scans skip
        // those instead of reading their every slot.
        std::atomic<uint32_t> live{0};
    };
    static void count_change(Page& pg, uint64_t prev, uint64_t loc) {
        if (prev == kNone && loc != kNone) pg.live.fetch_add(1, std::memory_order_release);
        else if (prev != kNone && loc == kNone) pg.live.fetch_sub(1, std::memory_order_release);
    }
    using Dir = PageDirectory<Page>;
    Dir pages_;
    mutable std::shared_mutex overflow_mutex_;
    std::map<uint64_t, uint64_t> overflow_;
    std::atomic<bool> has_overflow_{false};
};

template <typename F>
bool LocationMap::scan_from(uint64_t from, F&& f) const {
    const uint64_t end = pages_.end();
    for (uint64_t p = from >> kPageBits; p < end && p < Dir::kMaxPages; ++p) {
        const Page* pg = pages_.find(p);
        if (!pg || pg->live.load(std::memory_order_acquire) == 0) continue;
        uint64_t base = p << kPageBits;
        for (uint64_t i = (base < from ? from - base : 0); i < kPageSlots; ++i) {
            uint64_t loc = pg->slot[i].load(std::memory_order_acquire);
            if (loc != kNone && !f(base + i, loc)) return false;
        }
    }
    if (has_overflow_.load(std::memory_order_acquire))
        for (auto& [id, loc] : overflow_entries())
            if (id >= from && !f(id, loc)) return false;
    return true;
}

template <typename F>
void LocationMap::scan_down(F&& f) const {
    if (has_overflow_.load(std::memory_order_acquire)) {
        auto o = overflow_entries();
        for (size_t k = o.size(); k-- > 0;)
            if (!f(o[k].first, o[k].second)) return;
    }
    for (uint64_t p = pages_.end(); p-- > 0;) {
        const Page* pg = pages_.find(p);
        if (!pg || pg->live.load(std::memory_order_acquire) == 0) continue;
        for (uint64_t i = kPageSlots; i-- > 0;) {
            uint64_t loc = pg->slot[i].load(std::memory_order_acquire);
            if (loc != kNone && !f((p << kPageBits) + i, loc)) return;
        }
    }
}

class PayloadMap {
public:
    static constexpr size_t kStripes = 64;

    // Runs f(const std::string&) on the id's payload under its stripe's shared lock; false when
    // the id is absent.
    template <typename F>
    bool with(uint64_t id, F&& f) const;
    bool contains(uint64_t id) const;
    // Puts id -> payload; returns the previous payload when there was one.
    std::optional<std::string> put(uint64_t id, std::string payload);
    // Removes the id; returns its payload when it was present.
    std::optional<std::string> erase(uint64_t id);

    // Visits live ids >= from ascending (ids only, no lock held during f); f(id) returns false
    // to stop. Returns false when f stopped the walk.
    template <typename F>
    bool scan_ids_from(uint64_t from, F&& f) const;
    template <typename F>
    void scan_ids_down(F&& f) const;
    uint64_t resident_bytes() const;

private:
    struct Page {
        std::string slot[kPageSlots];
        std::atomic<uint64_t> present[kPageSlots / 64]{};
        bool has(uint64_t i) const { return (present[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1; }
    };
    using Dir = PageDirectory<Page>;
    std::shared_mutex& stripe(uint64_t id) const { return stripes_[id % kStripes].m; }
    std::vector<uint64_t> overflow_ids() const;

    struct alignas(64) Stripe {
        mutable std::shared_mutex m;
    };
    mutable Stripe stripes_[kStripes];
    Dir pages_;
    mutable std::shared_mutex overflow_mutex_;
    std::map<uint64_t, std::string> overflow_;
    std::atomic<bool> has_overflow_{false};
};

template <typename F>
bool PayloadMap::with(uint64_t id, F&& f) const {
    if (id >= Dir::kMaxId) {
        std::shared_lock g(overflow_mutex_);
        auto it = overflow_.find(id);
        if (it == overflow_.end()) return false;
        f(static_cast<const std::string&>(it->second));
        return true;
    }
    const Page* pg = pages_.find(id >> kPageBits);
    if (!pg) return false;
    const uint64_t i = id & (kPageSlots - 1);
    std::shared_lock g(stripe(id));
    if (!pg->has(i)) return false;
    f(static_cast<const std::string&>(pg->slot[i]));
    return true;
}

template <typename F>
bool PayloadMap::scan_ids_from(uint64_t from, F&& f) const {
    const uint64_t end = pages_.end();
    for (uint64_t p = from >> kPageBits; p < end && p < Dir::kMaxPages; ++p) {
        const Page* pg = pages_.find(p);
        if (!pg) continue;
        const uint64_t base = p << kPageBits;
        for (uint64_t w = 0; w < kPageSlots / 64; ++w) {
            uint64_t bits = pg->present[w].load(std::memory_order_acquire);
            while (bits) {
                uint64_t id = base + w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                if (id >= from && !f(id)) return false;
            }
        }
    }
    if (has_overflow_.load(std::memory_order_acquire))
        for (uint64_t id : overflow_ids())
            if (id >= from && !f(id)) return false;
    return true;
}

template <typename F>
void PayloadMap::scan_ids_down(F&& f) const {
    if (has_overflow_.load(std::memory_order_acquire)) {
        auto o = overflow_ids();
        for (size_t k = o.size(); k-- > 0;)
            if (!f(o[k])) return;
    }
    for (uint64_t p = pages_.end(); p-- > 0;) {
        const Page* pg = pages_.find(p);
        if (!pg) continue;
        for (uint64_t w = kPageSlots / 64; w-- > 0;) {
            uint64_t bits = pg->present[w].load(std::memory_order_acquire);
            while (bits) {
                unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(bits));
                bits &= ~(1ull << top);
                if (!f((p << kPageBits) + w * 64 + top)) return;
            }
        }
    }
}

}  // namespace tavri::btree_storage
