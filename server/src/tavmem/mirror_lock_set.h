// A set of the mirror's key locks (see mirror.h), by index. The locks are many, so that two
// commands of ten random keys each running on two threads rarely meet on one: a set names its
// few members (or, for a hold of the whole keyspace, the few it lacks) in a sorted list, kept
// inline up to kInline entries, so that a command's set costs no allocation and its operations
// cost what its keys number, not what the locks do. Walked in index order: every taker of several
// locks takes them in that order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "server/src/tavmem/inline_list.h"

namespace tavri::tavmem {

class MirrorLockSet {
public:
    static constexpr size_t kLocks = 16384;
    static_assert(kLocks <= 65536, "a lock's index is 16 bits");

    // Every lock.
    static MirrorLockSet all() {
        MirrorLockSet s;
        s.complement_ = true;
        return s;
    }
    // The set of the locks listed, in any order and with repeats; sorts `locks` in place. A
    // command's few locks are sorted once rather than each placed in a sorted list.
    static MirrorLockSet of(std::span<uint16_t> locks) {
        std::sort(locks.begin(), locks.end());
        MirrorLockSet s;
        for (size_t k = 0; k < locks.size(); ++k)
            if (k == 0 || locks[k] != locks[k - 1]) s.list_.push_back(locks[k]);
        return s;
    }
    bool has(size_t i) const { return complement_ != listed(i); }
    // Adds lock `i` (a set of named locks: one made by all() has it already).
    void add(size_t i) {
        if (complement_) {
            erase_listed(i);
            return;
        }
        insert_listed(i);
    }
    // The locks of this set the other does not hold.
    MirrorLockSet without(const MirrorLockSet& o) const {
        if (o.empty_list_of_members()) return *this;
        // A complement lists what it lacks: A \ B is A ∩ ¬B, turned into list operations.
        if (!complement_ && !o.complement_) return merged(*this, o, Op::Minus, false);
        if (!complement_) return merged(*this, o, Op::Both, false);
        if (!o.complement_) return merged(*this, o, Op::Either, true);
        return merged(o, *this, Op::Minus, false);
    }
    MirrorLockSet& operator|=(const MirrorLockSet& o) {
        // The common cases first: a thread's first hold, or a hold that took nothing new.
        if (empty_list_of_members()) *this = o;
        else if (o.empty_list_of_members()) return *this;
        else if (!complement_ && !o.complement_) *this = merged(*this, o, Op::Either, false);
        else if (!complement_) *this = merged(o, *this, Op::Minus, true);
        else if (!o.complement_) *this = merged(*this, o, Op::Minus, true);
        else *this = merged(*this, o, Op::Both, true);
        return *this;
    }
    // Removes the other's locks from this set.
    void remove(const MirrorLockSet& o) {
        if (o.empty_list_of_members()) return;
        if (!complement_ && !o.complement_ && same_list(o)) {
            clear();  // the one hold open ends: nothing is left
            return;
        }
        *this = without(o);
    }
    bool empty() const { return complement_ ? list_.size() == kLocks : list_.size() == 0; }
    // Calls f(i) for each lock in the set, in index order.
    template <typename F>
    void each(F&& f) const {
        const uint16_t* l = list_.data();
        if (!complement_) {
            for (size_t k = 0; k < list_.size(); ++k) f(static_cast<size_t>(l[k]));
            return;
        }
        size_t k = 0;
        for (size_t i = 0; i < kLocks; ++i) {
            if (k < list_.size() && l[k] == i) {
                ++k;
                continue;
            }
            f(i);
        }
    }

private:
    static constexpr size_t kInline = 32;
    enum class Op : uint8_t { Either, Both, Minus };  // union, intersection, difference

    bool empty_list_of_members() const { return !complement_ && list_.size() == 0; }
    bool same_list(const MirrorLockSet& o) const {
        return list_.size() == o.list_.size() && std::equal(list_.data(), list_.data() + list_.size(), o.list_.data());
    }
    void clear() {
        complement_ = false;
        list_.clear();
    }
    bool listed(size_t i) const {
        const uint16_t* l = list_.data();
        return std::binary_search(l, l + list_.size(), static_cast<uint16_t>(i));
    }
    void insert_listed(size_t i) {
        const auto v = static_cast<uint16_t>(i);
        uint16_t* l = list_.data();
        uint16_t* at = std::lower_bound(l, l + list_.size(), v);
        if (at != l + list_.size() && *at == v) return;
        const size_t pos = static_cast<size_t>(at - l);
        list_.push_back(v);  // room for one more; then moved into its place
        l = list_.data();
        std::move_backward(l + pos, l + list_.size() - 1, l + list_.size());
        l[pos] = v;
    }
    void erase_listed(size_t i) {
        uint16_t* l = list_.data();
        uint16_t* at = std::lower_bound(l, l + list_.size(), static_cast<uint16_t>(i));
        if (at == l + list_.size() || *at != i) return;
        std::move(at + 1, l + list_.size(), at);
        list_.pop_back();
    }
    // The lists of a and b combined by `op`, as a set of members or (complement) of the missing.
    static MirrorLockSet merged(const MirrorLockSet& a, const MirrorLockSet& b, Op op, bool complement) {
        MirrorLockSet out;
        out.complement_ = complement;
        const uint16_t *x = a.list_.data(), *xe = x + a.list_.size(), *y = b.list_.data(), *ye = y + b.list_.size();
        while (x != xe || y != ye) {
            if (y == ye || (x != xe && *x < *y)) {
                if (op != Op::Both) out.list_.push_back(*x);
                ++x;
            } else if (x == xe || *y < *x) {
                if (op == Op::Either) out.list_.push_back(*y);
                ++y;
            } else {
                if (op != Op::Minus) out.list_.push_back(*x);
                ++x;
                ++y;
            }
        }
        return out;
    }

    bool complement_ = false;  // the list names the locks the set lacks
    InlineList<uint16_t, kInline> list_;  // sorted
};

}  // namespace tavri::tavmem
