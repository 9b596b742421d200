// A set of the mirror's key locks (see mirror.h), by index. The locks are many, so that two
// commands of ten random keys each running on two threads rarely meet on one: a set names its
// few members (or, for a hold of the whole keyspace, the few it lacks) in a sorted list, kept
// inline up to kInline entries, so that a command's set costs no allocation and its operations
// cost what its keys number, not what the locks do. Walked in index order: every taker of several
// locks takes them in that order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
    bool empty() const { return complement_ ? size_ == kLocks : size_ == 0; }
    // Calls f(i) for each lock in the set, in index order.
    template <typename F>
    void each(F&& f) const {
        const uint16_t* l = data();
        if (!complement_) {
            for (size_t k = 0; k < size_; ++k) f(static_cast<size_t>(l[k]));
            return;
        }
        size_t k = 0;
        for (size_t i = 0; i < kLocks; ++i) {
            if (k < size_ && l[k] == i) {
                ++k;
                continue;
            }
            f(i);
        }
    }

private:
    static constexpr size_t kInline = 32;
    enum class Op : uint8_t { Either, Both, Minus };  // union, intersection, difference

    bool empty_list_of_members() const { return !complement_ && size_ == 0; }
    bool same_list(const MirrorLockSet& o) const {
        return size_ == o.size_ && std::equal(data(), data() + size_, o.data());
    }
    void clear() {
        complement_ = false;
        size_ = 0;
        heap_.clear();
    }
    // While the list is on the heap, heap_ holds exactly its entries.
    const uint16_t* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    uint16_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
    bool listed(size_t i) const {
        const uint16_t* l = data();
        return std::binary_search(l, l + size_, static_cast<uint16_t>(i));
    }
    // Appends an index above every listed one.
    void push(uint16_t i) {
        if (heap_.empty() && size_ < kInline) {
            inline_[size_++] = i;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + size_);
        heap_.push_back(i);
        ++size_;
    }
    void insert_listed(size_t i) {
        const auto v = static_cast<uint16_t>(i);
        uint16_t* l = data();
        uint16_t* at = std::lower_bound(l, l + size_, v);
        if (at != l + size_ && *at == v) return;
        const size_t pos = static_cast<size_t>(at - l);
        push(v);  // room for one more; then moved into its place
        l = data();
        std::move_backward(l + pos, l + size_ - 1, l + size_);
        l[pos] = v;
    }
    void erase_listed(size_t i) {
        uint16_t* l = data();
        uint16_t* at = std::lower_bound(l, l + size_, static_cast<uint16_t>(i));
        if (at == l + size_ || *at != i) return;
        std::move(at + 1, l + size_, at);
        --size_;
        if (!heap_.empty()) heap_.pop_back();
    }
    // The lists of a and b combined by `op`, as a set of members or (complement) of the missing.
    static MirrorLockSet merged(const MirrorLockSet& a, const MirrorLockSet& b, Op op, bool complement) {
        MirrorLockSet out;
        out.complement_ = complement;
        const uint16_t *x = a.data(), *xe = x + a.size_, *y = b.data(), *ye = y + b.size_;
        while (x != xe || y != ye) {
            if (y == ye || (x != xe && *x < *y)) {
                if (op != Op::Both) out.push(*x);
                ++x;
            } else if (x == xe || *y < *x) {
                if (op == Op::Either) out.push(*y);
                ++y;
            } else {
                if (op != Op::Minus) out.push(*x);
                ++x;
                ++y;
            }
        }
        return out;
    }

    bool complement_ = false;  // the list names the locks the set lacks
    uint32_t size_ = 0;        // entries listed
    std::array<uint16_t, kInline> inline_{};  // the first size_ are the list
    std::vector<uint16_t> heap_;  // the list once it outgrows inline_
};

}  // namespace tavri::tavmem
