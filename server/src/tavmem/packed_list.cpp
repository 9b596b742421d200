/*
 * Stores a list of strings packed end to end in heap chunks, which are held in order by a ring of
 * chunk descriptors. Pushes and pops work at the two ends and touch one chunk, while lookups walk
 * from whichever end is nearer. Edits in the middle collect views of the elements that stay and
 * hand them to replace_chunks, which packs them into new buffers. Three things must hold after
 * each operation: no chunk is empty, the ring's capacity is zero or a power of two, and size_ and
 * stored_ match the elements.
 */
#include "server/src/tavmem/packed_list.h"

#include "server/src/tavmem/stored_size.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace tavri::tavmem {

namespace {

// An element is [length][bytes][length]. A length below 128 is one byte; a longer one is the
// marker 0x80 and four little-endian bytes before the bytes, and the same four bytes and the
// marker after them, so the last byte of an element tells how far back its start is.
constexpr unsigned char kLong = 0x80;
constexpr uint32_t kFirstChunk = 64;  // the first chunk of a list doubles up to kChunkBytes

// The cost of one length field; an element has two. A 127-byte string packs into 129 bytes, a
// 128-byte one into 138.
uint32_t header_size(size_t len) { return len < kLong ? 1 : 5; }

uint32_t load32(const char* p) {
    uint32_t v;
    // memcpy, as the length may sit at any offset and a direct 32-bit read could be misaligned.
    std::memcpy(&v, p, 4);
    return v;
}

// Writes the element at `p`; returns its size.
uint32_t write_element(char* p, std::string_view v) {
    auto len = static_cast<uint32_t>(v.size());
    if (v.size() < kLong) {
        p[0] = static_cast<char>(len);
        // An empty view may have a null data pointer, which memcpy must not get even for zero
        // bytes. An empty element is just two zero bytes.
        if (!v.empty()) std::memcpy(p + 1, v.data(), v.size());
        p[1 + len] = static_cast<char>(len);
        return len + 2;
    }
    p[0] = static_cast<char>(kLong);
    std::memcpy(p + 1, &len, 4);
    std::memcpy(p + 5, v.data(), v.size());
    std::memcpy(p + 5 + len, &len, 4);
    p[9 + len] = static_cast<char>(kLong);
    return len + 10;
}

// The element starting at `at`, and the offset just past it.
std::string_view read_element(const char* buf, uint32_t at, uint32_t& next) {
    // `at` is taken by value, so callers may pass one variable as both `at` and `next` to step
    // through a chunk. With "abc" at offset 10 the length byte is 3 and `next` becomes 15. The
    // view points into the buffer and lasts only as long as those bytes do.
    auto b = static_cast<unsigned char>(buf[at]);
    if (b < kLong) {
        next = at + b + 2;
        return {buf + at + 1, b};
    }
    uint32_t len = load32(buf + at + 1);
    next = at + len + 10;
    return {buf + at + 5, len};
}

// The start of the element that ends at `end`.
uint32_t start_before(const char* buf, uint32_t end) {
    // Mirrors read_element from the other side: for "abc" ending at 15 the last byte is 3, so the
    // start is 15 - 3 - 2 = 10. There must be an element before `end`.
    auto b = static_cast<unsigned char>(buf[end - 1]);
    if (b < kLong) return end - b - 2;
    return end - load32(buf + end - 5) - 10;
}

char* allocate(uint32_t cap) { return static_cast<char*>(::operator new(cap)); }
// Sized delete needs the very size that was allocated, so a chunk's `cap` must always be its
// buffer's true capacity.
void deallocate(char* p, uint32_t cap) { ::operator delete(p, cap); }

}  // namespace

size_t packed_size(size_t len) { return len + 2 * header_size(len); }

// Fills the allocator with chunks whose memory has already been written to, so later pushes need
// not wait for fresh pages. Between one and eight chunks are used, however large `bytes` is.
void warm_list_chunks(size_t bytes) {
    constexpr size_t kMost = 8;
    char* chunks[kMost];
    size_t count = std::min(kMost, bytes / PackedList::kChunkBytes + 1);
    for (size_t i = 0; i < count; ++i) {
        chunks[i] = allocate(PackedList::kChunkBytes);
        std::memset(chunks[i], 0, PackedList::kChunkBytes);
    }
    // Freed last to first: the allocator's cache hands out the last freed first.
    for (size_t i = count; i-- > 0;) deallocate(chunks[i], PackedList::kChunkBytes);
}

// Each chunk is copied trimmed to its used bytes and the ring is laid out from slot 0. The copy
// has no spare room, so the first push at either end must enlarge a chunk or add one.
PackedList::PackedList(const PackedList& o) : size_(o.size_), stored_(o.stored_) {
    if (o.chunks_ == 0) return;
    ring_cap_ = std::bit_ceil(o.chunks_);
    ring_ = new Chunk[ring_cap_];
    for (uint32_t i = 0; i < o.chunks_; ++i) {
        const Chunk& s = o.chunk(i);
        Chunk& d = ring_[i];
        d.cap = s.used();
        d.buf = allocate(d.cap);
        std::memcpy(d.buf, s.buf + s.begin, s.used());
        d.begin = 0;
        d.end = d.cap;
        d.count = s.count;
        ++chunks_;
    }
}

PackedList& PackedList::operator=(const PackedList& o) {
    if (this != &o) {
        // The copy is made in full before this list is touched, so a failed allocation leaves it
        // as it was.
        PackedList copy(o);
        *this = std::move(copy);
    }
    return *this;
}

PackedList::PackedList(PackedList&& o) noexcept
    : ring_(std::exchange(o.ring_, nullptr)),
      ring_cap_(std::exchange(o.ring_cap_, 0)),
      head_(std::exchange(o.head_, 0)),
      chunks_(std::exchange(o.chunks_, 0)),
      size_(std::exchange(o.size_, 0)),
      stored_(std::exchange(o.stored_, 0)) {}

// The buffers change owner without being moved, and the source is left as a valid empty list.
PackedList& PackedList::operator=(PackedList&& o) noexcept {
    if (this != &o) {
        release();
        ring_ = std::exchange(o.ring_, nullptr);
        ring_cap_ = std::exchange(o.ring_cap_, 0);
        head_ = std::exchange(o.head_, 0);
        chunks_ = std::exchange(o.chunks_, 0);
        size_ = std::exchange(o.size_, 0);
        stored_ = std::exchange(o.stored_, 0);
    }
    return *this;
}

PackedList::~PackedList() { release(); }

// Chunk buffers go first because chunk(i) finds them through the ring. The fields are reset
// because erase and move assignment go on using the object.
void PackedList::release() {
    for (uint32_t i = 0; i < chunks_; ++i) deallocate(chunk(i).buf, chunk(i).cap);
    delete[] ring_;
    ring_ = nullptr;
    ring_cap_ = head_ = chunks_ = 0;
    size_ = 0;
    stored_ = 0;
}

void PackedList::grow_ring() {
    // Doubling from 2 keeps the capacity a power of two, which the index masks depend on.
    uint32_t cap = ring_cap_ ? ring_cap_ * 2 : 2;
    auto* ring = new Chunk[cap];
    // Copies descriptors only, not element bytes, and unrolls the ring so that the first chunk
    // lands in slot 0 again.
    for (uint32_t i = 0; i < chunks_; ++i) ring[i] = chunk(i);
    delete[] ring_;
    ring_ = ring;
    ring_cap_ = cap;
    head_ = 0;
}

void PackedList::add_front_chunk(uint32_t cap) {
    // Growing comes first: with an empty ring the mask below would be 0 - 1 and the slot
    // meaningless.
    if (chunks_ == ring_cap_) grow_ring();
    // Steps back with wrap-around: from head 0 in a ring of 4 the new head is 3.
    head_ = (head_ - 1) & (ring_cap_ - 1);
    ++chunks_;
    chunk(0) = Chunk{allocate(cap), cap, cap, cap, 0};  // filled from its end
}

void PackedList::add_back_chunk(uint32_t cap) {
    if (chunks_ == ring_cap_) grow_ring();
    ++chunks_;
    chunk(chunks_ - 1) = Chunk{allocate(cap), cap, 0, 0, 0};
}

void PackedList::drop_front_chunk() {
    deallocate(chunk(0).buf, chunk(0).cap);
    head_ = (head_ + 1) & (ring_cap_ - 1);
    --chunks_;
}

void PackedList::drop_back_chunk() {
    deallocate(chunk(chunks_ - 1).buf, chunk(chunks_ - 1).cap);
    --chunks_;
}

namespace {

// The capacity of a list's first chunk, or of a chunk for one long element.
uint32_t opening_cap(uint32_t need) {
    if (need >= PackedList::kChunkBytes) return need;
    return std::max(kFirstChunk, std::bit_ceil(need));
}

}  // namespace

// Tries the cheapest way first: room in front, then sliding the data within the chunk, then
// doubling a short chunk, and last a new chunk.
void PackedList::push_front(std::string_view v) {
    auto need = static_cast<uint32_t>(packed_size(v.size()));
    if (chunks_ == 0) add_front_chunk(opening_cap(need));
    Chunk* c = &chunk(0);
    if (c->begin < need) {
        uint32_t used = c->used();
        if (used + need <= c->cap) {
            // Room, but on the other side: the data moves to leave half the room at the front.
            uint32_t free = c->cap - used;
            // With cap 64, used 40 and need 10, free is 24 and the data moves to offset 12. The
            // max guarantees room for this element; the half split keeps alternating pushes at
            // both ends from sliding the data each time.
            uint32_t at = std::max(need, free / 2);
            std::memmove(c->buf + at, c->buf + c->begin, used);
            c->begin = at;
            c->end = at + used;
        } else if (c->cap >= kChunkBytes || used + need > kChunkBytes) {
            add_front_chunk(std::max(kChunkBytes, need));
            // Fetched again, since chunk(0) is now the new chunk and the ring itself may have been
            // reallocated.
            c = &chunk(0);
        } else {
            // A short first chunk doubles, its data at the end, the room in front.
            uint32_t cap = std::min(kChunkBytes, std::max(c->cap * 2, std::bit_ceil(used + need)));
            // With cap 64, used 60 and need 10, the new cap is 128 and the data goes to offset 68.
            // The limit of kChunkBytes cannot make it too small, as larger totals took the branch
            // above.
            char* buf = allocate(cap);
            std::memcpy(buf + cap - used, c->buf + c->begin, used);
            deallocate(c->buf, c->cap);
            *c = Chunk{buf, cap, cap - used, cap, c->count};
        }
    }
    c->begin -= need;
    write_element(c->buf + c->begin, v);
    ++c->count;
    ++size_;
    // stored_ counts the elements' stored size, not the chunks' memory; every change to the
    // elements has to adjust it.
    stored_ += stored_item_bytes(v);
}

void PackedList::push_back(std::string_view v) {
    auto need = static_cast<uint32_t>(packed_size(v.size()));
    if (chunks_ == 0) add_back_chunk(opening_cap(need));
    Chunk* c = &chunk(chunks_ - 1);
    if (c->cap - c->end < need) {
        uint32_t used = c->used();
        if (used + need <= c->cap) {
            uint32_t free = c->cap - used;
            // The mirror of push_front: the min leaves at least `need` bytes behind the data. For
            // cap 64, used 40 and need 10 it is min(14, 12) = 12, which leaves 12 bytes at the
            // end.
            uint32_t at = std::min(free - need, free / 2);
            std::memmove(c->buf + at, c->buf + c->begin, used);
            c->begin = at;
            c->end = at + used;
        } else if (c->cap >= kChunkBytes || used + need > kChunkBytes) {
            add_back_chunk(std::max(kChunkBytes, need));
            c = &chunk(chunks_ - 1);
        } else {
            uint32_t cap = std::min(kChunkBytes, std::max(c->cap * 2, std::bit_ceil(used + need)));
            char* buf = allocate(cap);
            std::memcpy(buf, c->buf + c->begin, used);
            deallocate(c->buf, c->cap);
            *c = Chunk{buf, cap, 0, used, c->count};
        }
    }
    c->end += write_element(c->buf + c->end, v);
    ++c->count;
    ++size_;
    stored_ += stored_item_bytes(v);
}

// The list must not be empty. The element is copied out before its chunk can be freed, as
// read_element only gives a view.
std::string PackedList::pop_front() {
    Chunk& c = chunk(0);
    uint32_t next;
    std::string out(read_element(c.buf, c.begin, next));
    c.begin = next;
    --size_;
    stored_ -= stored_item_bytes(out);
    // An emptied chunk is dropped at once; iteration and peeking at the ends rely on no chunk
    // being empty.
    if (--c.count == 0) drop_front_chunk();
    return out;
}

std::string PackedList::pop_back() {
    Chunk& c = chunk(chunks_ - 1);
    uint32_t start = start_before(c.buf, c.end), next;
    std::string out(read_element(c.buf, start, next));
    c.end = start;
    --size_;
    stored_ -= stored_item_bytes(out);
    if (--c.count == 0) drop_back_chunk();
    return out;
}

// Needs i < size_. Returns the chunk's index and the position inside it. With chunks of 4, 3 and 3
// elements, i = 8 is searched from the back: from_end is 2, which fits the last chunk, giving {2,
// 1}.
std::pair<size_t, size_t> PackedList::locate(size_t i) const {
    if (i < size_ / 2) {
        for (size_t ci = 0;; ++ci) {
            if (i < chunk(ci).count) return {ci, i};
            i -= chunk(ci).count;
        }
    }
    size_t from_end = size_ - i;  // >= 1
    for (size_t ci = chunks_; ci-- > 0;) {
        if (from_end <= chunk(ci).count) return {ci, chunk(ci).count - from_end};
        from_end -= chunk(ci).count;
    }
    return {0, 0};  // not reached: i < size()
}

// Elements differ in length, so the offset is found by stepping, at most about half the chunk:
// forward by leading lengths or backward by trailing ones.
uint32_t PackedList::offset_in(const Chunk& c, size_t k) const {
    if (k <= c.count / 2) {
        uint32_t at = c.begin;
        for (; k > 0; --k) read_element(c.buf, at, at);
        return at;
    }
    uint32_t at = c.end;
    for (size_t j = c.count; j > k; --j) at = start_before(c.buf, at);
    return at;
}

// The view points into the chunk and must not be kept across a change to the list.
std::string_view PackedList::at(size_t i) const {
    auto [ci, k] = locate(i);
    const Chunk& c = chunk(ci);
    uint32_t next;
    return read_element(c.buf, offset_in(c, k), next);
}

void PackedList::set(size_t i, std::string_view v) {
    auto [ci, k] = locate(i);
    Chunk& c = chunk(ci);
    uint32_t at = offset_in(c, k), next;
    std::string_view old = read_element(c.buf, at, next);
    // Done before the bytes are overwritten, because `old` is a view of them; it serves both paths
    // below.
    stored_ = stored_ - stored_item_bytes(old) + stored_item_bytes(v);
    if (old.size() == v.size()) {
        // Equal length means the two length fields stay right, so only the bytes change. memmove
        // allows `v` to overlap the old bytes.
        if (!v.empty()) std::memmove(const_cast<char*>(old.data()), v.data(), v.size());
        return;
    }
    // Another length shifts all that follows, so the whole chunk is repacked; a much longer value
    // may split it into several.
    std::vector<std::string_view> elems;
    elems.reserve(c.count);
    for (uint32_t p = c.begin, j = 0; p < c.end; ++j) {
        std::string_view e = read_element(c.buf, p, p);
        elems.push_back(j == k ? v : e);
    }
    replace_chunks(ci, ci + 1, elems);
}

void PackedList::erase(size_t first, size_t last) {
    // The range is [first, last), cut to the list's size; an empty range does nothing.
    last = std::min(last, size_);
    if (first >= last) return;
    if (first == 0 && last == size_) {
        release();
        return;
    }
    // The elements that go are read once for their stored size (the chunks between the first and
    // the last are dropped whole, unread, below).
    {
        // Must run before replace_chunks, which corrects size_ but not stored_.
        auto it = iterator_at(first);
        for (size_t i = first; i < last; ++i, ++it) stored_ -= stored_item_bytes(*it);
    }
    auto [c0, k0] = locate(first);
    // last - 1 is the last element to go. It may share a chunk with the first: erasing [2, 4) from
    // a chunk of six keeps 0 and 1 here, then 4 and 5 below, still in order.
    auto [c1, k1] = locate(last - 1);
    // The elements of the first and last chunks outside the range stay; the chunks between go.
    std::vector<std::string_view> kept;
    {
        const Chunk& c = chunk(c0);
        uint32_t p = c.begin;
        for (size_t j = 0; j < k0; ++j) kept.push_back(read_element(c.buf, p, p));
    }
    {
        const Chunk& c = chunk(c1);
        uint32_t p = offset_in(c, k1), next;
        read_element(c.buf, p, next);
        for (p = next; p < c.end;) kept.push_back(read_element(c.buf, p, p));
    }
    replace_chunks(c0, c1 + 1, kept);
}

size_t PackedList::remove(std::string_view v, int64_t count) {
    // Zero means no limit and a negative count walks from the tail. Adding 1 before negating
    // avoids overflow for the lowest int64_t: -3 becomes 2, then 3.
    size_t quota = count == 0 ? size_ : count > 0 ? static_cast<size_t>(count) : static_cast<size_t>(-(count + 1)) + 1;
    size_t removed = 0;
    std::vector<std::string_view> kept;
    auto repack = [&](size_t ci, bool from_tail) {
        // Removes up to the quota's rest of `v` from chunk `ci`, nearest the walk's end first.
        // Returns how many chunks now stand in its place (its packing may take 0, 1 or more).
        const Chunk& c = chunk(ci);
        std::vector<std::string_view> elems;
        elems.reserve(c.count);
        bool any = false;
        for (uint32_t p = c.begin; p < c.end;) {
            elems.push_back(read_element(c.buf, p, p));
            any |= elems.back() == v;
        }
        // A chunk without a match is neither rewritten nor reallocated, and still counts as one
        // chunk for the walk.
        if (!any) return size_t{1};
        kept.clear();
        if (!from_tail) {
            for (auto e : elems) {
                if (removed < quota && e == v) ++removed;
                else kept.push_back(e);
            }
        } else {
            // Walking backward spends the quota on matches nearest the tail; the kept elements
            // come out reversed and are turned round afterwards.
            for (size_t j = elems.size(); j-- > 0;) {
                if (removed < quota && elems[j] == v) ++removed;
                else kept.push_back(elems[j]);
            }
            std::reverse(kept.begin(), kept.end());
        }
        size_t before = chunks_;
        replace_chunks(ci, ci + 1, kept);
        // If 5 chunks became 4, this is 0, and the forward walk stays at the same index, where the
        // next chunk now stands.
        return chunks_ + 1 - before;
    };
    if (count >= 0) {
        for (size_t ci = 0; ci < chunks_ && removed < quota;) ci += repack(ci, false);
    } else {
        // The result is not needed here: replacing chunk `ci` does not shift the chunks before it.
        for (size_t ci = chunks_; ci-- > 0 && removed < quota;) repack(ci, true);
    }
    // The removed elements all equal `v`, so one stored size times their number is enough.
    stored_ -= removed * stored_item_bytes(v);
    return removed;
}

// Replaces chunks [first, last) by the packed `elems`, which may be views into those very chunks:
// the new buffers are filled before the old ones are freed. Updates size_; stored_ is the caller's
// to adjust.
void PackedList::replace_chunks(size_t first, size_t last, const std::vector<std::string_view>& elems) {
    // Packed greedily into chunks of up to kChunkBytes; a long element has a chunk of its own.
    std::vector<Chunk> fresh;
    for (size_t i = 0; i < elems.size();) {
        uint32_t bytes = 0;
        size_t j = i;
        while (j < elems.size()) {
            auto need = static_cast<uint32_t>(packed_size(elems[j].size()));
            // The j > i test lets the first element in whatever its size, so each chunk gets at
            // least one and the loop always advances.
            if (j > i && bytes + need > kChunkBytes) break;
            bytes += need;
            ++j;
        }
        Chunk c{allocate(bytes), bytes, 0, 0, 0};
        for (; i < j; ++i) {
            c.end += write_element(c.buf + c.end, elems[i]);
            ++c.count;
        }
        fresh.push_back(c);
    }
    size_t dropped = 0;
    for (size_t ci = first; ci < last; ++ci) {
        dropped += chunk(ci).count;
        deallocate(chunk(ci).buf, chunk(ci).cap);
    }
    size_ = size_ - dropped + elems.size();
    // With the same number of chunks the descriptors are swapped in place and the ring is kept.
    if (fresh.size() == last - first) {
        for (size_t k = 0; k < fresh.size(); ++k) chunk(first + k) = fresh[k];
        return;
    }
    uint32_t n = static_cast<uint32_t>(chunks_ - (last - first) + fresh.size());
    // Keeps the power of two the masks need. With no chunks left there is no ring either, and the
    // next push builds one through grow_ring.
    uint32_t cap = n == 0 ? 0 : std::max<uint32_t>(2, std::bit_ceil(n));
    Chunk* ring = cap ? new Chunk[cap] : nullptr;
    size_t at = 0;
    // chunk(ci) still reads the old ring through ring_ and head_, so those change only after all
    // descriptors are copied.
    for (size_t ci = 0; ci < first; ++ci) ring[at++] = chunk(ci);
    for (const auto& c : fresh) ring[at++] = c;
    for (size_t ci = last; ci < chunks_; ++ci) ring[at++] = chunk(ci);
    delete[] ring_;
    ring_ = ring;
    ring_cap_ = cap;
    head_ = 0;
    chunks_ = n;
}

PackedList::const_iterator PackedList::begin() const {
    const_iterator it;
    it.list_ = this;
    it.chunk_ = 0;
    // An empty list gives chunk 0 and offset 0, the same position as end().
    it.at_ = chunks_ ? chunk(0).begin : 0;
    return it;
}

PackedList::const_iterator PackedList::end() const {
    const_iterator it;
    it.list_ = this;
    it.chunk_ = chunks_;
    it.at_ = 0;
    return it;
}

PackedList::const_iterator PackedList::iterator_at(size_t i) const {
    // locate must not be asked for an index past the end, so that case is answered here.
    if (i >= size_) return end();
    auto [ci, k] = locate(i);
    const_iterator it;
    it.list_ = this;
    it.chunk_ = ci;
    it.at_ = offset_in(chunk(ci), k);
    return it;
}

std::string_view PackedList::const_iterator::operator*() const {
    uint32_t next;
    return read_element(list_->chunk(chunk_).buf, at_, next);
}

PackedList::const_iterator& PackedList::const_iterator::operator++() {
    const Chunk& c = list_->chunk(chunk_);
    read_element(c.buf, at_, at_);
    // At a chunk's end the iterator moves to the start of the next. After the last chunk the
    // offset becomes 0, so that the position matches end().
    if (at_ == c.end) {
        ++chunk_;
        at_ = chunk_ < list_->chunks_ ? list_->chunk(chunk_).begin : 0;
    }
    return *this;
}

// Sums capacities, spare room included, so it can exceed the packed size of the elements; the ring
// array is not counted.
size_t PackedList::chunk_bytes() const {
    size_t n = 0;
    for (uint32_t i = 0; i < chunks_; ++i) n += chunk(i).cap;
    return n;
}

}  // namespace tavri::tavmem
