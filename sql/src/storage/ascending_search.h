// The first position of a strictly ascending sequence of 64-bit keys whose key is not below a
// given one. The append-only runs of the in-memory maps (row ids, integer primary keys), the
// seek points of a snapshot and the keys of an integer primary key's index file are mostly dense: keys drawn from a counter or loaded in order, so the position a key's share of
// the run's spread points at is its own, or next to it. A search therefore first probes there a
// few times, each probe narrowing the range as a bisection step does, and bisects what is left:
// a dense run answers after one probe, where bisection walks ~log2(n) slots spread over the run's
// memory (a cache miss each on a large table), and a skewed run costs at most a few probes more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sql::storage_search {

// Order-preserving image of a key in the unsigned 64-bit range.
inline uint64_t ordered(uint64_t k) { return k; }
inline uint64_t ordered(int64_t k) { return static_cast<uint64_t>(k) ^ (uint64_t{1} << 63); }

// `key_at(i)` for i in [0, n) is strictly ascending.
template <class Key, class KeyAt>
size_t ascending_lower_bound(size_t n, Key key, const KeyAt& key_at) {
    static_assert(std::is_same_v<Key, int64_t> || std::is_same_v<Key, uint64_t>);
    // Every key before lo is below `key`; every key from hi on is not.
    size_t lo = 0, hi = n;
    const uint64_t k = ordered(key);
    for (int probe = 0; probe < 3 && hi - lo > 8; ++probe) {
        const uint64_t first = ordered(static_cast<Key>(key_at(lo)));
        const uint64_t last = ordered(static_cast<Key>(key_at(hi - 1)));
        if (k <= first) return lo;
        if (k > last) return hi;
        // first < k <= last: the guess lies in (lo, hi - 1].
        const size_t guess =
            lo + static_cast<size_t>(static_cast<unsigned __int128>(k - first) * (hi - 1 - lo) / (last - first));
        const uint64_t at = ordered(static_cast<Key>(key_at(guess)));
        if (at == k) return guess;
        if (at < k) lo = guess + 1;
        else hi = guess;
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (ordered(static_cast<Key>(key_at(mid))) < k) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace sql::storage_search
