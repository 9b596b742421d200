// The member tables of set and hash values: open addressing over one allocation, a control byte
// per slot (empty, deleted, or seven bits of the member's hash) and the entries themselves in a
// flat array. A lookup reads a run of sixteen control bytes and compares only the entries whose
// seven bits match, so it touches about two cache lines, where a node-based table follows a
// bucket pointer and then a chain of nodes, hashing each node again to know where its bucket
// ends. Callers that hold a hot key's lock may hash their members before taking it and look up
// by that hash (`find_hashed`, `insert_hashed`), and prefetch the next member's place.
//
// A table of up to 16 slots (most hash values: a few fields) is one run of control bytes read
// whole, with room for exactly the entries it holds rounded up a little (2, 4, 6, 9, 13, 16), so
// that a small value costs about what its entries take; larger tables have a power of two of
// slots, at most 7/8 full, and probe runs of 16 slots from the place the hash gives.
//
// Iterators and references stay valid until the next insert of a new member or erase by key
// (either may move every entry); erase through an iterator never moves one, so a loop may erase
// as it goes. Not thread-safe: the keyspace stripe lock guards a table.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/src/tavmem/slot_probe.h"
#include "server/src/tavmem/stored_size.h"

namespace tavri::tavmem {

namespace member_table_detail {

using probe::kDeleted;
using probe::kEmpty;
using probe::kGroup;
using probe::match_byte;
using probe::match_free;

inline size_t hash_bytes(std::string_view s) { return std::hash<std::string_view>{}(s); }

// A set entry is its member; a hash entry is its (field, value) pair.
// `stored` is what the entry takes in its key's stored document (stored_size.h).
struct SetEntry {
    using Stored = std::string;
    static std::string_view key(const Stored& s) { return s; }
    static size_t stored(const Stored& s) { return stored_item_bytes(s); }
};
struct MapEntry {
    using Stored = std::pair<std::string, std::string>;
    static std::string_view key(const Stored& s) { return s.first; }
    static size_t stored(const Stored& s) { return stored_field_bytes(s.first, s.second); }
};

// The table shared by both kinds; `E` says what an entry is and where its key is.
template <typename E>
class Table {
public:
    using Stored = typename E::Stored;
    using value_type = Stored;

    template <bool Const>
    class Iter {
    public:
        using T = std::conditional_t<Const, const Stored, Stored>;
        using TablePtr = std::conditional_t<Const, const Table*, Table*>;
        using iterator_category = std::forward_iterator_tag;
        using difference_type = std::ptrdiff_t;
        using value_type = Stored;
        using pointer = T*;
        using reference = T&;

        Iter() = default;
        Iter(TablePtr t, size_t i) : t_(t), i_(i) { skip(); }
        operator Iter<true>() const  // NOLINT: an iterator converts to a const_iterator
            requires(!Const)
        {
            return Iter<true>(t_, i_);
        }
        T& operator*() const { return t_->slots_[i_]; }
        T* operator->() const { return &t_->slots_[i_]; }
        Iter& operator++() {
            ++i_;
            skip();
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

    private:
        friend class Table;
        void skip() {
            if (!t_) return;
            while (i_ < t_->cap_ && t_->ctrl_[i_] < 0) ++i_;
        }
        TablePtr t_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    Table() = default;
    Table(const Table& o) { copy_from(o); }
    Table(Table&& o) noexcept { steal(o); }
    Table& operator=(const Table& o) {
        if (this != &o) {
            Table copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Table& operator=(Table&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~Table() { release(); }

    static size_t hash_of(std::string_view key) { return hash_bytes(key); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // What the entries take in the key's stored document, summed as they come and go (an entry
    // changed through an iterator is not seen: values change through the table's own calls).
    size_t stored_bytes() const { return stored_; }
    // Slots held: the table's room (tests and memory figures).
    size_t capacity() const { return cap_; }
    // Entries keep their slots until a rehash (growth, shrinking, or dropping deleted marks), so
    // a walk in slot order may stop and resume later while this count is unchanged.
    uint32_t rehashes() const { return rehashes_; }
    // Calls `f` on the entries in slots [from, capacity) in slot order while it returns true;
    // returns the slot after the last entry visited, or the capacity when the walk is done.
    template <typename F>
    size_t walk_from(size_t from, F&& f) const {
        for (size_t i = from; i < cap_; ++i)
            if (ctrl_[i] >= 0 && !f(slots_[i])) return i + 1;
        return cap_;
    }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, cap_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, cap_); }

    iterator find(std::string_view key) { return find_hashed(key, hash_of(key)); }
    const_iterator find(std::string_view key) const { return const_iterator(this, find_index(key, hash_of(key))); }
    iterator find_hashed(std::string_view key, size_t hash) { return iterator(this, find_index(key, hash)); }
    bool contains(std::string_view key) const { return find_index(key, hash_of(key)) != cap_; }

    // Brings the control bytes and first entry of the key's place into the cache.
    void prefetch(size_t hash) const {
        if (cap_ == 0) return;
        size_t pos = small() ? 0 : probe::start(hash, cap_);
        __builtin_prefetch(ctrl_ + pos);
        __builtin_prefetch(slots_ + pos);
    }

    // Puts `make()` (constructed in place) under `key` unless the key is there; the entry and
    // whether it is new.
    template <typename Make>
    std::pair<iterator, bool> insert_with(std::string_view key, size_t hash, Make&& make) {
        size_t found = find_index(key, hash);
        if (found != cap_) return {iterator(this, found), false};
        if (cap_ == 0) grow();
        size_t i = free_slot(hash);
        if (growth_left_ == 0 && (i == cap_ || ctrl_[i] == kEmpty)) {
            grow();
            i = free_slot(hash);
        }
        if (ctrl_[i] == kEmpty) --growth_left_;
        ::new (static_cast<void*>(slots_ + i)) value_type(make());
        set_ctrl(i, probe::tag_of(hash));
        ++size_;
        stored_ += E::stored(slots_[i]);
        return {iterator(this, i), true};
    }

    size_t erase(std::string_view key) {
        size_t i = find_index(key, hash_of(key));
        if (i == cap_) return 0;
        erase_at(i);
        // A table left mostly empty gives its room back.
        if (!small() && size_ * 8 < cap_) rehash(fitting(size_));
        return 1;
    }
    iterator erase(const_iterator it) {
        erase_at(it.i_);
        return iterator(this, it.i_ + 1);
    }

    void clear() {
        release();
        *this = Table();
    }
    void reserve(size_t n) {
        if (fitting(n) > cap_) rehash(fitting(n));
    }

    // Removes every entry for which `pred` holds.
    template <typename Pred>
    size_t erase_if(Pred pred) {
        size_t n = 0;
        for (auto it = begin(); it != end();) {
            if (pred(*it)) {
                it = erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

    friend bool operator==(const Table& a, const Table& b) {
        if (a.size() != b.size()) return false;
        for (const auto& e : a) {
            auto it = b.find(E::key(e));
            if (it == b.end() || !(*it == e)) return false;
        }
        return true;
    }

private:
    // A small table's one run of control bytes covers every slot (the bytes past its slots stay
    // empty): a look-up reads it once, no slot is ever passed over, and it may be full.
    bool small() const { return cap_ <= kGroup; }

    size_t find_index(std::string_view key, size_t hash) const {
        if (cap_ == 0) return 0;
        if (small()) {
            const int8_t h2 = probe::tag_of(hash);
            for (uint32_t m = match_byte(ctrl_, h2); m; m &= m - 1) {
                size_t i = static_cast<size_t>(std::countr_zero(m));
                if (E::key(slots_[i]) == key) return i;
            }
            return cap_;
        }
        return probe::find(ctrl_, cap_, hash, [&](size_t i) { return E::key(slots_[i]) == key; });
    }
    // The first empty or deleted slot on the key's probe path (a large table always has one: see
    // max_load), or cap_ for a full small table.
    size_t free_slot(size_t hash) const {
        if (small()) {
            uint32_t m = match_free(ctrl_) & ((1u << cap_) - 1);
            return m ? static_cast<size_t>(std::countr_zero(m)) : cap_;  // a full small table: none
        }
        return probe::free_slot(ctrl_, cap_, hash);
    }
    // Sets slot i's control byte and its copies past the end, which let a 16-byte read that
    // starts near the end (or covers a table of fewer than 16 slots several times) see the
    // slots it wraps around to.
    void set_ctrl(size_t i, int8_t v) {
        ctrl_[i] = v;
        if (small()) return;
        for (size_t j = i + cap_; j < cap_ + kGroup - 1; j += cap_) ctrl_[j] = v;
    }
    void erase_at(size_t i) {
        stored_ -= E::stored(slots_[i]);
        slots_[i].~value_type();
        --size_;
        // A small table is read whole: no probe passes over one of its slots.
        if (!small() && probe::stays_marked(ctrl_, cap_, i)) {
            set_ctrl(i, kDeleted);
        } else {
            set_ctrl(i, kEmpty);
            ++growth_left_;
        }
    }
    // Entries a table of `cap` slots holds: a small one may be full; a larger one 7/8 of it, so
    // that every probe meets an empty slot and ends.
    static size_t max_load(size_t cap) { return cap <= kGroup ? cap : probe::max_load(cap); }
    // The next room up: small tables by about half again, then powers of two from 32.
    static size_t next_room(size_t cap) {
        if (cap >= kGroup) return cap * 2;
        return std::min(kGroup, cap + std::max<size_t>(2, cap / 2));
    }
    // Slots for n entries.
    static size_t fitting(size_t n) {
        size_t cap = 2;
        while (max_load(cap) < n) cap = next_room(cap);
        return cap;
    }
    // Grows the room, or only drops the deleted marks when they fill most of it.
    void grow() {
        if (cap_ == 0) return rehash(2);
        rehash(small() || size_ + 1 > max_load(cap_) / 2 ? next_room(cap_) : size_t{cap_});
    }

    // Control bytes: a small table's one run, or one per slot and copies of the first 15.
    static size_t ctrl_bytes(size_t cap) { return cap <= kGroup ? kGroup : cap + kGroup - 1; }
    static size_t slots_offset(size_t cap) {
        size_t bytes = ctrl_bytes(cap);
        return (bytes + alignof(value_type) - 1) / alignof(value_type) * alignof(value_type);
    }
    void allocate(size_t cap) {
        size_t off = slots_offset(cap);
        auto* mem = static_cast<unsigned char*>(::operator new(off + cap * sizeof(value_type)));
        ctrl_ = reinterpret_cast<int8_t*>(mem);
        std::memset(ctrl_, static_cast<unsigned char>(kEmpty), ctrl_bytes(cap));
        slots_ = reinterpret_cast<value_type*>(mem + off);
        cap_ = static_cast<uint32_t>(cap);
        size_ = 0;
        growth_left_ = static_cast<uint32_t>(max_load(cap));
    }
    void rehash(size_t cap) {
        ++rehashes_;
        int8_t* old_ctrl = ctrl_;
        value_type* old_slots = slots_;
        size_t old_cap = cap_;
        allocate(cap);
        for (size_t i = 0; i < old_cap; ++i) {
            if (old_ctrl[i] < 0) continue;
            size_t h = hash_of(E::key(old_slots[i]));
            size_t j = free_slot(h);
            ::new (static_cast<void*>(slots_ + j)) value_type(std::move(old_slots[i]));
            old_slots[i].~value_type();
            set_ctrl(j, probe::tag_of(h));
            ++size_;
            --growth_left_;
        }
        if (old_ctrl) ::operator delete(old_ctrl);
    }
    void copy_from(const Table& o) {
        if (o.cap_ == 0) return;
        allocate(o.cap_);
        std::memcpy(ctrl_, o.ctrl_, ctrl_bytes(o.cap_));
        size_t i = 0;
        try {
            for (; i < o.cap_; ++i)
                if (o.ctrl_[i] >= 0) ::new (static_cast<void*>(slots_ + i)) value_type(o.slots_[i]);
        } catch (...) {
            // Out of memory half-way: undo the entries made so far.
            while (i-- > 0)
                if (o.ctrl_[i] >= 0) slots_[i].~value_type();
            ::operator delete(ctrl_);
            ctrl_ = nullptr;
            slots_ = nullptr;
            cap_ = 0;
            throw;
        }
        size_ = o.size_;
        growth_left_ = o.growth_left_;
        rehashes_ = o.rehashes_;
        stored_ = o.stored_;
    }
    void steal(Table& o) {
        ctrl_ = std::exchange(o.ctrl_, nullptr);
        slots_ = std::exchange(o.slots_, nullptr);
        cap_ = std::exchange(o.cap_, 0);
        size_ = std::exchange(o.size_, 0);
        growth_left_ = std::exchange(o.growth_left_, 0);
        rehashes_ = std::exchange(o.rehashes_, 0);
        stored_ = std::exchange(o.stored_, 0);
    }
    void release() {
        if (!ctrl_) return;
        for (size_t i = 0; i < cap_; ++i)
            if (ctrl_[i] >= 0) slots_[i].~value_type();
        ::operator delete(ctrl_);
        ctrl_ = nullptr;
        slots_ = nullptr;
        cap_ = size_ = growth_left_ = 0;
        stored_ = 0;
    }

    int8_t* ctrl_ = nullptr;
    value_type* slots_ = nullptr;
    uint32_t cap_ = 0;
    uint32_t size_ = 0;
    uint32_t growth_left_ = 0;  // inserts into empty slots left before the table must grow
    uint32_t rehashes_ = 0;
    size_t stored_ = 0;

protected:
    // A value changed in place under its key: the sum follows (FieldMap's assignments).
    void restored(size_t before, size_t after) { stored_ = stored_ - before + after; }
};

}  // namespace member_table_detail

// The members of a set value.
class MemberSet : public member_table_detail::Table<member_table_detail::SetEntry> {
public:
    using Table::Table;
    MemberSet() = default;
    template <typename It>
    MemberSet(It first, It last) {
        insert(first, last);
    }

    template <typename S>
    std::pair<iterator, bool> insert(S&& member) {
        std::string_view key(member);
        return insert_hashed(std::forward<S>(member), hash_of(key));
    }
    template <typename S>
    std::pair<iterator, bool> insert_hashed(S&& member, size_t hash) {
        std::string_view key(member);
        return insert_with(key, hash, [&] { return std::string(std::forward<S>(member)); });
    }
    template <typename It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }
    template <typename S>
    std::pair<iterator, bool> emplace(S&& member) {
        return insert(std::forward<S>(member));
    }
};

// The fields of a hash value and their values.
class FieldMap : public member_table_detail::Table<member_table_detail::MapEntry> {
public:
    using Table::Table;
    using key_type = std::string;
    using mapped_type = std::string;

    // Sets the field (new or not); the entry and whether the field is new.
    template <typename F, typename V>
    std::pair<iterator, bool> insert_or_assign(F&& field, V&& value) {
        std::string_view key(field);
        return assign_hashed(std::forward<F>(field), std::forward<V>(value), hash_of(key));
    }
    template <typename F, typename V>
    std::pair<iterator, bool> assign_hashed(F&& field, V&& value, size_t hash) {
        std::string_view key(field);
        bool made = false;
        auto r = insert_with(key, hash, [&] {
            made = true;
            return value_type(std::string(std::forward<F>(field)), std::string(std::forward<V>(value)));
        });
        if (!made) {
            size_t before = member_table_detail::MapEntry::stored(*r.first);
            r.first->second = std::forward<V>(value);
            restored(before, member_table_detail::MapEntry::stored(*r.first));
        }
        return r;
    }
    // Adds the field unless it is there (then nothing changes).
    template <typename F, typename V>
    std::pair<iterator, bool> emplace(F&& field, V&& value) {
        std::string_view key(field);
        return insert_with(key, hash_of(key), [&] {
            return value_type(std::string(std::forward<F>(field)), std::string(std::forward<V>(value)));
        });
    }
};

}  // namespace tavri::tavmem
