// The value of a list key: elements packed end to end in chunks of a few kilobytes, each element
// its bytes between a length before and a length after them (one byte each below 128 bytes), so
// a chunk is walked from either end. A short element costs its bytes and two; a deque of
// std::string cost a 32-byte slot per element, and a growing list was bound by writing that
// memory. The chunks sit in a ring, so pushes and pops at both ends are constant time; reads and
// edits by position walk chunk counts from the nearer end, then the chunk. Edits in the middle
// (LSET to another length, LREM, LTRIM) repack the chunks they touch. Not thread-safe: callers
// hold the key's stripe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tavri::tavmem {

class PackedList {
public:
    // Bytes a chunk is filled to before the next push opens another; an element longer than
    // this has a chunk of its own.
    static constexpr uint32_t kChunkBytes = 4096;

    PackedList() = default;
    PackedList(const PackedList& o);
    PackedList& operator=(const PackedList& o);
    PackedList(PackedList&& o) noexcept;
    PackedList& operator=(PackedList&& o) noexcept;
    ~PackedList();

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // What the elements take in the key's stored document (stored_size.h), summed as they come
    // and go.
    size_t stored_bytes() const { return stored_; }

    void push_front(std::string_view v);
    void push_back(std::string_view v);
    // The list must not be empty.
    std::string pop_front();
    std::string pop_back();
    // Element `i` (< size()); the view lives until the list next changes.
    std::string_view at(size_t i) const;
    // Replaces element `i` (< size()).
    void set(size_t i, std::string_view v);
    // Removes the elements [first, last), last <= size().
    void erase(size_t first, size_t last);
    // Removes elements equal to `v`: the first `count` from the head (count > 0), the last
    // -count from the tail (count < 0), or every one (count == 0). Returns how many went.
    size_t remove(std::string_view v, int64_t count);

    // Forward iteration over the elements as views (valid until the list next changes).
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            auto c = *this;
            ++*this;
            return c;
        }
        bool operator==(const const_iterator& o) const { return chunk_ == o.chunk_ && at_ == o.at_; }

    private:
        friend class PackedList;
        const PackedList* list_ = nullptr;
        size_t chunk_ = 0;  // chunk number from the head; the chunk count at the end
        uint32_t at_ = 0;   // byte offset of the element in its chunk
    };
    const_iterator begin() const;
    const_iterator end() const;
    // The iterator at element `i` (<= size()).
    const_iterator iterator_at(size_t i) const;

    // Bytes held by the chunks (capacity), for memory accounting and tests.
    size_t chunk_bytes() const;
    size_t chunk_count() const { return chunks_; }

private:
    struct Chunk {
        char* buf = nullptr;
        uint32_t cap = 0;
        uint32_t begin = 0;  // data lies in [begin, end)
        uint32_t end = 0;
        uint32_t count = 0;
        uint32_t used() const { return end - begin; }
    };

    Chunk& chunk(size_t i) { return ring_[(head_ + i) & (ring_cap_ - 1)]; }
    const Chunk& chunk(size_t i) const { return ring_[(head_ + i) & (ring_cap_ - 1)]; }
    void grow_ring();
    void add_front_chunk(uint32_t cap);
    void add_back_chunk(uint32_t cap);
    void drop_front_chunk();
    void drop_back_chunk();
    // The chunk holding element `i` and the element's number within it.
    std::pair<size_t, size_t> locate(size_t i) const;
    // The byte offset of element `k` of chunk `c`.
    uint32_t offset_in(const Chunk& c, size_t k) const;
    // Replaces chunks [first, last) by the packing of `elems` (none when it is empty).
    void replace_chunks(size_t first, size_t last, const std::vector<std::string_view>& elems);
    void release();

    Chunk* ring_ = nullptr;
    uint32_t ring_cap_ = 0;  // a power of two, or 0
    uint32_t head_ = 0;
    uint32_t chunks_ = 0;
    size_t size_ = 0;
    size_t stored_ = 0;
};

// Allocates and touches the chunks pushes of `bytes` of elements may open, then frees them to
// this thread's allocator cache, which hands the same memory to the next chunks opened: called
// before a key's lock, it moves the page faults of a growing list out from under the lock.
void warm_list_chunks(size_t bytes);
// Bytes an element of `len` bytes takes in a chunk.
size_t packed_size(size_t len);

}  // namespace tavri::tavmem
