// The ids of each key's documents in one of the key mirror's collections: the map TavMemStore's
// apply looks every written key up in (one thread at a time) and the start-up load fills. Keys
// live in an open-addressed table, each slot one cache line holding the key's hash, the key
// itself when it is short (most are) and its ids, so that a look-up of a key costs about one
// cache miss, where a node map costs its bucket, its node and the key's own heap block. Not
// thread safe: its owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tavri::server::access {

// The ids of one key's documents in one collection: most keys have one.
struct DocIds {
    uint64_t first = 0;  // 0: none
    std::unique_ptr<std::vector<uint64_t>> more;
    // Scratch of the store's apply of one run, valid while `run` is that run's number (see
    // TavMemKeyIds::begin_run): whether a replacement of the key comes later in the run than the
    // write looked at last (the apply walks a run from its end).
    uint32_t run = 0;
    bool replaced_later = false;
    // One of the documents carries a "_ttl": the engine removes it by its id at that time, so a
    // new value may not take its place under the same id.
    bool timed = false;
    void add(uint64_t id);
    void clear();
    bool empty() const { return first == 0 && !more; }
    void append_to(std::vector<uint64_t>& out) const;
};

class TavMemKeyIds {
public:
    TavMemKeyIds();
    ~TavMemKeyIds();
    TavMemKeyIds(const TavMemKeyIds&) = delete;
    TavMemKeyIds& operator=(const TavMemKeyIds&) = delete;

    // The key's entry, made empty when the key is not there. Entries stay where they are (a
    // reference stays valid) until an add finds no room: after reserve(n), n adds move none.
    DocIds& find_or_add(std::string_view key) { return find_or_add(key, hash_of(key)); }
    // The same with the key's hash_of, for a caller that prefetched its slot.
    DocIds& find_or_add(std::string_view key, uint64_t hash);
    static uint64_t hash_of(std::string_view key) { return hash_from(std::hash<std::string_view>{}(key)); }
    // hash_of the key whose std::hash<std::string_view> is `h`.
    static uint64_t hash_from(size_t h) { return h < 2 ? h + 2 : h; }  // 0 and 1 mark slots without a key
    // Starts loading the slot where a look-up of a key of this hash begins, so that the look-ups
    // of many keys wait for memory together rather than one after the other. Valid until the
    // table moves (an add beyond the room reserved).
    void prefetch(uint64_t hash) const {
        if (capacity_ != 0)
            __builtin_prefetch(reinterpret_cast<const char*>(slots_.get()) + (hash & (capacity_ - 1)) * kSlotBytes);
    }
    // The key's entry, or null.
    DocIds* find(std::string_view key);
    // Removes the entry `ids` (one of this map's, found or added since the last move); the others
    // stay where they are.
    void erase(DocIds& ids);
    bool erase(std::string_view key);
    // Room for `more` keys beyond those held, so that adding them moves no entry.
    void reserve(size_t more);
    size_t size() const { return live_; }
    void clear();
    // A number for the next run of writes, never 0 and distinct from every `run` its entries
    // hold: so that an entry whose `run` differs is seen for the first time in this run, without
    // a pass over the run's entries to reset their scratch.
    uint32_t begin_run();

private:
    static constexpr size_t kSlotBytes = 64;  // a slot is one cache line
    struct Slot;
    Slot* probe(std::string_view key, uint64_t hash, bool for_add);
    void rehash(size_t capacity);

    // The table's memory (see make_slots), its slots destroyed and freed together.
    struct SlotsFree {
        size_t count;  // value-initialised (0) with the empty table
        void operator()(Slot* slots) const;
    };
    static std::unique_ptr<Slot[], SlotsFree> make_slots(size_t count);
    std::unique_ptr<Slot[], SlotsFree> slots_;
    size_t capacity_ = 0;  // a power of two, or 0
    size_t live_ = 0;      // keys held
    size_t used_ = 0;      // slots holding a key or a removed one's mark (a probe passes both)
    uint32_t run_ = 0;     // the number begin_run gave last
};

}  // namespace tavri::server::access
