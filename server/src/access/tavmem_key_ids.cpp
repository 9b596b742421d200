#include "server/src/access/tavmem_key_ids.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace tavri::server::access {

void DocIds::add(uint64_t id) {
    if (first == 0) {
        first = id;
        return;
    }
    if (!more) more = std::make_unique<std::vector<uint64_t>>();
    more->push_back(id);
}

void DocIds::clear() {
    first = 0;
    more.reset();
    timed = false;
}

void DocIds::append_to(std::vector<uint64_t>& out) const {
    if (first != 0) out.push_back(first);
    if (more) out.insert(out.end(), more->begin(), more->end());
}

// One cache line: the key's hash (or the mark of a slot never used or of a removed key), its ids,
// and the key, inline up to kInline bytes, else the address of a heap copy in its first bytes.
struct alignas(64) TavMemKeyIds::Slot {
    static constexpr uint64_t kEmpty = 0, kRemoved = 1;
    static constexpr size_t kInline = 28;
    uint64_t hash = kEmpty;
    DocIds ids;
    uint32_t size = 0;
    char key[kInline];

    bool holds() const { return hash > kRemoved; }
    char* heap() const {
        char* p;
        std::memcpy(&p, key, sizeof p);
        return p;
    }
    std::string_view key_view() const { return {size <= kInline ? key : heap(), size}; }
    void set_key(std::string_view k) {
        size = static_cast<uint32_t>(k.size());
        if (k.size() <= kInline) {
            std::memcpy(key, k.data(), k.size());
            return;
        }
        char* p = new char[k.size()];
        std::memcpy(p, k.data(), k.size());
        std::memcpy(key, &p, sizeof p);
    }
    void free_key() {
        if (holds() && size > kInline) delete[] heap();
        size = 0;
    }
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { free_key(); }
};

TavMemKeyIds::TavMemKeyIds() = default;
TavMemKeyIds::~TavMemKeyIds() = default;

TavMemKeyIds::Slot* TavMemKeyIds::probe(std::string_view key, uint64_t hash, bool for_add) {
    const size_t mask = capacity_ - 1;
    Slot* removed = nullptr;
    // The load stays below 3/4 (removed keys' marks counted), so an empty slot ends every probe.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.hash == Slot::kEmpty) return for_add ? (removed ? removed : &s) : nullptr;
        if (s.hash == Slot::kRemoved) {
            if (!removed) removed = &s;
        } else if (s.hash == hash && s.key_view() == key) {
            return &s;
        }
    }
}

void TavMemKeyIds::reserve(size_t more) {
    if ((used_ + more) * 4 <= capacity_ * 3) return;
    // Half full at most after the move, so that a quarter of the table is added before the next.
    rehash(std::bit_ceil(std::max<size_t>(16, (live_ + more) * 2)));
}

std::unique_ptr<TavMemKeyIds::Slot[], TavMemKeyIds::SlotsFree> TavMemKeyIds::make_slots(size_t count) {
    // A large table on huge pages where the system gives them: a look-up lands on a random slot,
    // and on small pages nearly each one misses the address cache besides the slot's line (a
    // table of a hundred thousand keys spans thousands of small pages, a few huge ones).
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = count * sizeof(Slot);
    const size_t align = bytes >= kHuge ? kHuge : alignof(Slot);
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    if (align == kHuge) (void)::madvise(p, bytes, MADV_HUGEPAGE);  // advice: refused, small pages serve
    Slot* slots = static_cast<Slot*>(p);
    std::uninitialized_value_construct_n(slots, count);
    return std::unique_ptr<Slot[], SlotsFree>(slots, SlotsFree{count});
}

void TavMemKeyIds::SlotsFree::operator()(Slot* slots) const {
    std::destroy_n(slots, count);
    std::free(slots);
}

void TavMemKeyIds::rehash(size_t capacity) {
    static_assert(sizeof(Slot) == kSlotBytes && alignof(Slot) == kSlotBytes);
    auto old = std::move(slots_);
    const size_t old_capacity = capacity_;
    slots_ = make_slots(capacity);
    capacity_ = capacity;
    used_ = live_;
    const size_t mask = capacity - 1;
    for (size_t j = 0; j < old_capacity; ++j) {
        Slot& from = old[j];
        if (!from.holds()) continue;
        size_t i = from.hash & mask;
        while (slots_[i].hash != Slot::kEmpty) i = (i + 1) & mask;
        Slot& to = slots_[i];
        to.hash = from.hash;
        to.size = from.size;
        std::memcpy(to.key, from.key, Slot::kInline);  // a heap key's address moves with it
        to.ids = std::move(from.ids);
        from.hash = Slot::kEmpty;  // its key belongs to `to` now
    }
}

DocIds& TavMemKeyIds::find_or_add(std::string_view key, uint64_t h) {
    reserve(1);
    Slot* s = probe(key, h, true);
    if (!s->holds()) {
        if (s->hash == Slot::kEmpty) ++used_;
        s->hash = h;
        s->set_key(key);
        ++live_;
    }
    return s->ids;
}

DocIds* TavMemKeyIds::find(std::string_view key) {
    if (live_ == 0) return nullptr;
    Slot* s = probe(key, hash_of(key), false);
    return s ? &s->ids : nullptr;
}

void TavMemKeyIds::erase(DocIds& ids) {
    const auto at = reinterpret_cast<uintptr_t>(&ids) - reinterpret_cast<uintptr_t>(slots_.get());
    const size_t i = at / sizeof(Slot);
    Slot& s = slots_[i];
    s.free_key();
    s.ids = DocIds{};
    s.hash = Slot::kRemoved;
    --live_;
    // A run of marks that ends at an empty slot ends no probe: it becomes empty again.
    const size_t mask = capacity_ - 1;
    if (slots_[(i + 1) & mask].hash != Slot::kEmpty) return;
    for (size_t j = i; slots_[j].hash == Slot::kRemoved; j = (j - 1) & mask) {
        slots_[j].hash = Slot::kEmpty;
        --used_;
    }
}

bool TavMemKeyIds::erase(std::string_view key) {
    DocIds* ids = find(key);
    if (!ids) return false;
    erase(*ids);
    return true;
}

uint32_t TavMemKeyIds::begin_run() {
    if (++run_ != 0) return run_;
    // Wrapped: no entry may keep a number that comes round again.
    for (size_t i = 0; i < capacity_; ++i) slots_[i].ids.run = 0;
    return run_ = 1;
}

void TavMemKeyIds::clear() {
    slots_.reset();
    capacity_ = live_ = used_ = 0;
}

}  // namespace tavri::server::access
