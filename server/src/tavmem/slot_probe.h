// The probe shared by TavMem's open-addressing tables (the key tables of the value maps, the
// member tables of hashes and sets): a control byte per slot (empty, deleted, or seven bits of
// the hash), read sixteen at a time, and copies of the first fifteen past the end so that a read
// that starts near the end sees the slots it wraps around to. A table of `cap` slots (a multiple
// of 16, so that its room can grow in steps smaller than doubling) is probed in runs of 16 from
// the place the hash's upper bits give; each table keeps its entries its own way and says here
// only how to tell its key.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavri::tavmem::probe {

inline constexpr int8_t kEmpty = -128;  // 0x80
inline constexpr int8_t kDeleted = -2;  // 0xFE
inline constexpr size_t kGroup = 16;

// Bit i set for each of the 16 control bytes at `p` equal to `v`.
inline uint32_t match_byte(const int8_t* p, int8_t v) {
#if defined(__SSE2__)
    __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(g, _mm_set1_epi8(v))));
#else
    uint32_t m = 0;
    for (size_t i = 0; i < kGroup; ++i) m |= static_cast<uint32_t>(p[i] == v) << i;
    return m;
#endif
}
// Bit i set for each empty or deleted control byte (both have the sign bit, full ones do not).
inline uint32_t match_free(const int8_t* p) {
#if defined(__SSE2__)
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#else
    uint32_t m = 0;
    for (size_t i = 0; i < kGroup; ++i) m |= static_cast<uint32_t>(p[i] < 0) << i;
    return m;
#endif
}

// The seven bits of a hash its slot's control byte holds.
inline int8_t tag_of(size_t hash) { return static_cast<int8_t>(hash & 0x7F); }

// Where the probe path of `hash` starts: the hash scaled to the room by its upper bits (its low
// seven are the tag).
inline size_t start(size_t hash, size_t cap) {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * cap) >> 64);
}
// Slot i of a path that may have run past the end (i < 2 cap).
inline size_t wrap(size_t i, size_t cap) { return i >= cap ? i - cap : i; }

// The slot whose entry `is_key(slot)` names, on the probe path of `hash`, or `cap` when none does.
template <typename IsKey>
inline size_t find(const int8_t* ctrl, size_t cap, size_t hash, IsKey&& is_key) {
    const int8_t tag = tag_of(hash);
    size_t pos = start(hash, cap);
    for (;;) {
        for (uint32_t m = match_byte(ctrl + pos, tag); m; m &= m - 1) {
            size_t i = wrap(pos + static_cast<size_t>(std::countr_zero(m)), cap);
            if (is_key(i)) return i;
        }
        if (match_byte(ctrl + pos, kEmpty)) return cap;
        pos = wrap(pos + kGroup, cap);
    }
}

// The first empty or deleted slot on the probe path of `hash` (a table at most 7/8 full always
// has one).
inline size_t free_slot(const int8_t* ctrl, size_t cap, size_t hash) {
    size_t pos = start(hash, cap);
    for (;;) {
        if (uint32_t m = match_free(ctrl + pos)) return wrap(pos + static_cast<size_t>(std::countr_zero(m)), cap);
        pos = wrap(pos + kGroup, cap);
    }
}

// Whether slot i, once its entry is gone, must stay marked deleted rather than empty: it lies
// inside a run of 16 full or deleted slots, which a probe could have crossed on its way to a
// later slot, so such probes must go on past it.
inline bool stays_marked(const int8_t* ctrl, size_t cap, size_t i) {
    uint32_t after = match_byte(ctrl + i, kEmpty);
    uint32_t before = match_byte(ctrl + wrap(i + cap - kGroup, cap), kEmpty);
    int run_after = after ? std::countr_zero(after) : static_cast<int>(kGroup);
    int run_before = before ? std::countl_zero(before << 16) : static_cast<int>(kGroup);
    return run_after + run_before >= static_cast<int>(kGroup);
}

// Entries a table of `cap` slots (at least 16) may hold: 7/8 of it, so that every probe meets
// an empty slot and ends.
inline constexpr size_t max_load(size_t cap) { return cap - cap / 8; }

}  // namespace tavri::tavmem::probe
