// A list kept inline up to N entries and on the heap past them, for the short lists a command
// makes (the names of its keys, the locks it takes): a command that stays within N allocates
// nothing for them, and the room past its entries is never cleared (each command makes several
// such lists, of hundreds of bytes each, and uses a few entries of them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace tavri::tavmem {

template <typename T, size_t N>
class InlineList {
    // Entries live in raw room, copied as bytes: only plain values fit.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    InlineList() = default;
    // A copy takes the entries only, not the whole room.
    InlineList(const InlineList& o) : size_(o.size_), heap_(o.heap_) {
        if (heap_.empty() && size_ != 0) std::memcpy(inline_, o.inline_, size_ * sizeof(T));
    }
    InlineList& operator=(const InlineList& o) {
        if (this == &o) return *this;
        size_ = o.size_;
        heap_ = o.heap_;
        if (heap_.empty() && size_ != 0) std::memcpy(inline_, o.inline_, size_ * sizeof(T));
        return *this;
    }
    InlineList(InlineList&& o) noexcept : size_(o.size_), heap_(std::move(o.heap_)) {
        if (heap_.empty() && size_ != 0) std::memcpy(inline_, o.inline_, size_ * sizeof(T));
        o.clear();
    }
    InlineList& operator=(InlineList&& o) noexcept {
        if (this == &o) return *this;
        size_ = o.size_;
        heap_ = std::move(o.heap_);
        if (heap_.empty() && size_ != 0) std::memcpy(inline_, o.inline_, size_ * sizeof(T));
        o.clear();
        return *this;
    }

    void push_back(T v) {
        if (heap_.empty() && size_ < N) {
            ::new (static_cast<void*>(inline_ + size_ * sizeof(T))) T(v);
            ++size_;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_data(), inline_data() + size_);
        heap_.push_back(v);
        ++size_;
    }
    void pop_back() {
        --size_;
        if (!heap_.empty()) heap_.pop_back();
    }
    void clear() {
        size_ = 0;
        heap_.clear();
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // While the list is on the heap, heap_ holds exactly its entries.
    const T* data() const { return heap_.empty() ? inline_data() : heap_.data(); }
    T* data() { return heap_.empty() ? inline_data() : heap_.data(); }
    std::span<const T> view() const { return {data(), size_}; }

private:
    T* inline_data() { return std::launder(reinterpret_cast<T*>(inline_)); }
    const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(inline_)); }

    alignas(T) unsigned char inline_[N * sizeof(T)];  // the first size_ entries are the list
    uint32_t size_ = 0;
    std::vector<T> heap_;  // the list once it outgrows inline_
};

}  // namespace tavri::tavmem
