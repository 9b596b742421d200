// The table of one stripe of a value map (key -> value): open addressing over pointers to the
// entries, a control byte per slot (empty, deleted, or seven bits of the key's hash) read sixteen
// at a time, probed as slot_probe.h says. Each entry (its key and value) is allocated on its own and never moves while it is
// held, so references to values stay valid until their entry is erased, as with a node-based map,
// and growing moves only the pointers.
//
// A look-up of a key that is not held (every new key) reads one run of control bytes; one of a
// held key reads that, the slot's pointer and the entry. A chained table instead reads a bucket,
// the node before the chain and the chain, hashing each node's key again to find where its bucket
// ends, and growing it relinks every node.
//
// Iterators name slots: an insert of a new key may invalidate them (a growth); erase never moves
// an entry, so a loop may erase as it goes. Entries keep their slots until a rehash (growth,
// dropping deleted marks, clear), counted by rehashes(): a walk in slot order (SCAN) may stop and
// resume while that count is unchanged. Not thread-safe: the stripe's lock guards a table; only
// its size may be read without it (size()).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "server/src/tavmem/inline_key.h"
#include "server/src/tavmem/slot_probe.h"

namespace tavri::tavmem {

template <typename V>
class KeyTable {
public:
    using key_type = InlineKey;
    using mapped_type = V;
    using Entry = std::pair<const InlineKey, V>;
    using value_type = Entry;
    using size_type = size_t;

    template <bool Const>
    class Iter {
    public:
        using T = std::conditional_t<Const, const Entry, Entry>;
        using TablePtr = std::conditional_t<Const, const KeyTable*, KeyTable*>;
        using iterator_category = std::forward_iterator_tag;
        using difference_type = std::ptrdiff_t;
        using value_type = Entry;
        using pointer = T*;
        using reference = T&;

        Iter() = default;
        Iter(TablePtr t, size_t i) : t_(t), i_(i) { skip(); }
        operator Iter<true>() const  // NOLINT: an iterator converts to a const_iterator
            requires(!Const)
        {
            return Iter<true>(t_, i_);
        }
        T& operator*() const { return *t_->slots_[i_]; }
        T* operator->() const { return t_->slots_[i_]; }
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
        friend class KeyTable;
        void skip() {
            if (!t_) return;
            while (i_ < t_->cap_ && t_->ctrl_[i_] < 0) ++i_;
        }
        TablePtr t_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    // An entry taken out of the table (extract), freed with it.
    class node_type {
    public:
        node_type() = default;
        bool empty() const { return !p_; }
        const InlineKey& key() const { return p_->first; }
        V& mapped() const { return p_->second; }

    private:
        friend class KeyTable;
        explicit node_type(value_type* p) : p_(p) {}
        std::unique_ptr<value_type> p_;
    };

    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    KeyTable(KeyTable&& o) noexcept { steal(o); }
    KeyTable& operator=(KeyTable&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~KeyTable() { release(); }

    static size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // May be read without the stripe's lock: the count is then as fresh as what the reader is
    // ordered after. A reader that holds the lock every writer of some key holds while it changes
    // that key (a mirror key lock) reads 0 only when the table holds no value of that key.
    size_t size() const { return size_.load(std::memory_order_relaxed); }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return cap_; }
    uint32_t rehashes() const { return rehashes_; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, cap_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, cap_); }

    iterator find(std::string_view key) { return iterator(this, find_index(key, hash_of(key))); }
    const_iterator find(std::string_view key) const { return const_iterator(this, find_index(key, hash_of(key))); }
    // As find, for a key whose hash_of is `hash`.
    iterator find_hashed(std::string_view key, size_t hash) { return iterator(this, find_index(key, hash)); }
    const_iterator find_hashed(std::string_view key, size_t hash) const {
        return const_iterator(this, find_index(key, hash));
    }
    bool contains(std::string_view key) const { return find_index(key, hash_of(key)) != cap_; }
    size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

    // The entry of `key`, made from `args` when the key is not held (then they are not touched).
    template <typename K, typename... A>
    std::pair<iterator, bool> try_emplace(K&& key, A&&... args) {
        std::string_view k(key);
        size_t hash = hash_of(k);
        size_t found = find_index(k, hash);
        if (found != cap_) return {iterator(this, found), false};
        size_t i = place_for(hash);
        slots_[i] = new value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                   std::forward_as_tuple(std::forward<A>(args)...));
        if (ctrl_[i] == probe::kEmpty) --growth_left_;
        set_ctrl(i, probe::tag_of(hash));
        size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return {iterator(this, i), true};
    }
    template <typename K, typename M>
    std::pair<iterator, bool> emplace(K&& key, M&& value) {
        return try_emplace(std::forward<K>(key), std::forward<M>(value));
    }
    template <typename K, typename M>
    std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
        auto r = try_emplace(std::forward<K>(key), std::forward<M>(value));
        if (!r.second) r.first->second = std::forward<M>(value);
        return r;
    }
    template <typename K>
    V& operator[](K&& key) {
        return try_emplace(std::forward<K>(key)).first->second;
    }

    iterator erase(const_iterator it) {
        delete slots_[it.i_];
        clear_slot(it.i_);
        return iterator(this, it.i_ + 1);
    }
    size_t erase(std::string_view key) {
        size_t i = find_index(key, hash_of(key));
        if (i == cap_) return 0;
        erase(const_iterator(this, i));
        return 1;
    }
    node_type extract(const_iterator it) {
        node_type n(slots_[it.i_]);
        clear_slot(it.i_);
        return n;
    }
    node_type extract(std::string_view key) {
        size_t i = find_index(key, hash_of(key));
        if (i == cap_) return node_type();
        return extract(const_iterator(this, i));
    }

    void clear() {
        uint32_t r = rehashes_;
        release();
        rehashes_ = r + 1;
    }
    void reserve(size_t n) {
        if (fitting(n) > cap_) rehash(fitting(n));
    }

    // A look-up of a key of `hash` that is not cached reads, one after the other, its run of
    // control bytes and slot pointers, then its entry. These two ask for them ahead: a caller of
    // many look-ups asks for every key's first reads, then every key's entry, then looks them up,
    // so that the cache misses of the keys overlap. Under the stripe's lock, as a look-up.
    void prefetch_run(size_t hash) const {
        if (cap_ == 0) return;
        size_t pos = probe::start(hash, cap_);
        __builtin_prefetch(ctrl_ + pos);
        __builtin_prefetch(slots_ + pos);
        __builtin_prefetch(slots_ + pos + kGroup - 1);
    }
    // The entry of the first slot of the run whose tag matches (most often the key's own).
    void prefetch_entry(size_t hash) const {
        if (cap_ == 0) return;
        size_t pos = probe::start(hash, cap_);
        if (uint32_t m = probe::match_byte(ctrl_ + pos, probe::tag_of(hash)))
            __builtin_prefetch(slots_[probe::wrap(pos + static_cast<size_t>(std::countr_zero(m)), cap_)]);
    }

    // Calls f(entry) for the entry in slot i, if any (a walk in slot order, see the head).
    template <typename F>
    void visit_slot(size_t i, F&& f) const {
        if (i < cap_ && ctrl_[i] >= 0) f(*slots_[i]);
    }

private:
    static constexpr size_t kGroup = probe::kGroup;

    size_t find_index(std::string_view key, size_t hash) const {
        if (cap_ == 0) return 0;
        return probe::find(ctrl_, cap_, hash, [&](size_t i) { return slots_[i]->first.view() == key; });
    }
    size_t free_slot(size_t hash) const { return probe::free_slot(ctrl_, cap_, hash); }
    // The slot a new key of `hash` goes to, growing the table first when it must.
    size_t place_for(size_t hash) {
        if (cap_ == 0) rehash(kGroup);
        size_t i = free_slot(hash);
        if (growth_left_ == 0 && ctrl_[i] == probe::kEmpty) {
            // Grow, or only drop the deleted marks when they fill most of the room.
            rehash(size() + 1 > max_load(cap_) / 2 ? next_room(cap_) : cap_);
            i = free_slot(hash);
        }
        return i;
    }
    // Sets slot i's control byte and its copy past the end, which lets a 16-byte read that starts
    // near the end see the slots it wraps around to.
    void set_ctrl(size_t i, int8_t v) {
        ctrl_[i] = v;
        if (i < kGroup - 1) ctrl_[i + cap_] = v;
    }
    // Empties slot i (its entry already freed or taken), or marks it deleted where a probe may
    // have passed over it.
    void clear_slot(size_t i) {
        size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (probe::stays_marked(ctrl_, cap_, i)) {
            set_ctrl(i, probe::kDeleted);
        } else {
            set_ctrl(i, probe::kEmpty);
            ++growth_left_;
        }
    }
    static size_t max_load(size_t cap) { return probe::max_load(cap); }
    // The room after `cap`: doubled while small, then a quarter more (in whole runs of 16), so that
    // the slots of a large table (9 bytes each) stay between 70% and 88% full rather than between
    // 44% and 88%: at a million keys they are a third of the table's cost per key otherwise.
    static size_t next_room(size_t cap) {
        return cap < 256 ? cap * 2 : (cap + cap / 4 + kGroup - 1) / kGroup * kGroup;
    }
    static size_t fitting(size_t n) {
        size_t cap = kGroup;
        while (max_load(cap) < n) cap = next_room(cap);
        return cap;
    }
    void rehash(size_t cap) {
        ++rehashes_;
        int8_t* old_ctrl = ctrl_;
        value_type** old_slots = slots_;
        size_t old_cap = cap_;
        size_t bytes = cap + kGroup - 1;
        size_t off = (bytes + alignof(value_type*) - 1) / alignof(value_type*) * alignof(value_type*);
        auto* mem = static_cast<unsigned char*>(::operator new(off + cap * sizeof(value_type*)));
        ctrl_ = reinterpret_cast<int8_t*>(mem);
        std::memset(ctrl_, static_cast<unsigned char>(probe::kEmpty), bytes);
        slots_ = reinterpret_cast<value_type**>(mem + off);
        cap_ = static_cast<uint32_t>(cap);
        growth_left_ = static_cast<uint32_t>(max_load(cap) - size());
        for (size_t i = 0; i < old_cap; ++i) {
            if (old_ctrl[i] < 0) continue;
            size_t h = hash_of(old_slots[i]->first.view());
            size_t j = free_slot(h);
            slots_[j] = old_slots[i];
            set_ctrl(j, probe::tag_of(h));
        }
        if (old_ctrl) ::operator delete(old_ctrl);
    }
    void steal(KeyTable& o) {
        ctrl_ = std::exchange(o.ctrl_, nullptr);
        slots_ = std::exchange(o.slots_, nullptr);
        cap_ = std::exchange(o.cap_, 0);
        size_.store(o.size_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
        growth_left_ = std::exchange(o.growth_left_, 0);
        rehashes_ = o.rehashes_++;
    }
    void release() {
        if (!ctrl_) return;
        for (size_t i = 0; i < cap_; ++i)
            if (ctrl_[i] >= 0) delete slots_[i];
        ::operator delete(ctrl_);
        ctrl_ = nullptr;
        slots_ = nullptr;
        cap_ = growth_left_ = 0;
        size_.store(0, std::memory_order_relaxed);
    }

    int8_t* ctrl_ = nullptr;
    value_type** slots_ = nullptr;
    uint32_t cap_ = 0;
    std::atomic<uint32_t> size_{0};
    uint32_t growth_left_ = 0;  // inserts into empty slots left before the table must grow
    uint32_t rehashes_ = 0;
};

}  // namespace tavri::tavmem
