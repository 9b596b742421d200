// A list kept inline up to N entries and on the heap past them, for the short lists a command
// makes (the names of its keys, the locks it takes): a command that stays within N allocates
// nothing for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavri::tavmem {

template <typename T, size_t N>
class InlineList {
public:
    void push_back(T v) {
        if (heap_.empty() && size_ < N) {
            inline_[size_++] = v;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + size_);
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
    const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
    std::span<const T> view() const { return {data(), size_}; }

private:
    std::array<T, N> inline_{};  // the first size_ are the list
    uint32_t size_ = 0;
    std::vector<T> heap_;  // the list once it outgrows inline_
};

}  // namespace tavri::tavmem
