// The order of a sorted set: (score, member) pairs in IEEE 754 total order of the score, then
// bytewise order of the member, kept in short sorted runs ("leaves") with the last pair of each
// run in a separate array. A lookup is a binary search over that array and one over a run, both
// contiguous, where a red-black tree walks a chain of scattered nodes (a cache miss a level on a
// set of 100k members). The members' bytes are not copied: each pair views the member's key in
// the set's member map, whose nodes do not move while the member is present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

namespace tavri::tavmem {

class ScoreIndex {
public:
    struct Item {
        double first;             // the score
        std::string_view second;  // the member, viewing the member map's key
    };

    // The score's bits as an integer in the same total order: negative values flip their
    // magnitude bits, so larger magnitudes sort lower.
    static int64_t key(double d) {
        if (d == 0) d = 0.0;  // -0 is 0: the member decides, as in Redis
        int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits < 0 ? bits ^ INT64_MAX : bits;
    }
    static bool less(const Item& a, const Item& b) {
        int64_t ka = key(a.first), kb = key(b.first);
        if (ka != kb) return ka < kb;
        return a.second < b.second;
    }

    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        using pointer = const Item*;
        using reference = const Item&;

        const_iterator() = default;
        reference operator*() const { return (*leaves_)[leaf_][pos_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++pos_ == (*leaves_)[leaf_].size()) {
                ++leaf_;
                pos_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            auto t = *this;
            ++*this;
            return t;
        }
        const_iterator& operator--() {
            if (pos_ == 0) {
                --leaf_;
                pos_ = (*leaves_)[leaf_].size() - 1;
            } else {
                --pos_;
            }
            return *this;
        }
        const_iterator operator--(int) {
            auto t = *this;
            --*this;
            return t;
        }
        bool operator==(const const_iterator& o) const { return leaf_ == o.leaf_ && pos_ == o.pos_; }

    private:
        friend class ScoreIndex;
        const_iterator(const std::vector<std::vector<Item>>* leaves, size_t leaf, size_t pos)
            : leaves_(leaves), leaf_(leaf), pos_(pos) {}
        const std::vector<std::vector<Item>>* leaves_ = nullptr;
        size_t leaf_ = 0, pos_ = 0;
    };
    using iterator = const_iterator;
    using reverse_iterator = std::reverse_iterator<const_iterator>;
    using const_reverse_iterator = reverse_iterator;

    // Adds the pair (the caller knows it is absent).
    void insert(const Item& item);
    // Removes the pair; false when it was not there.
    bool erase(const Item& item);
    const_iterator find(const Item& item) const;
    // Number of pairs before `it`.
    size_t rank(const_iterator it) const;

    const_iterator begin() const { return {&leaves_, 0, 0}; }
    const_iterator end() const { return {&leaves_, leaves_.size(), 0}; }
    reverse_iterator rbegin() const { return reverse_iterator(end()); }
    reverse_iterator rend() const { return reverse_iterator(begin()); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        leaves_.clear();
        last_.clear();
        size_ = 0;
    }

private:
    static constexpr size_t kLeafMax = 64;

    // The first leaf whose last pair is not below `item` (leaves_.size() when none).
    size_t leaf_for(const Item& item) const;

    std::vector<std::vector<Item>> leaves_;  // each sorted and non-empty
    std::vector<Item> last_;                 // last pair of each leaf
    size_t size_ = 0;
};

}  // namespace tavri::tavmem
