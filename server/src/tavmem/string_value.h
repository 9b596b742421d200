// The value of a string key: 8 bytes that hold up to 7 bytes in place (most counters, flags and
// short codes) and otherwise point to one heap block of the length, the room and the bytes. A
// std::string is 32 bytes, so a string key's entry (24-byte key + value) took jemalloc's 64-byte
// class and a 100-byte value a second block of 101 bytes (its terminator), 112 in all; with this
// type the entry is 32 bytes and the same value's block 104, one 112-byte class, with no
// terminator kept. Reads as a string_view; the few edits string commands make (assign, append,
// resize, replace, a byte by index) work in place.
//
// Layout (little-endian): when the lowest bit of the word is set, its first byte is
// (length << 1) | 1 and the next seven the bytes. Otherwise the word is the block's address (a
// multiple of 8) with bit 1 telling the block's head: set, two 16-bit numbers (length, room) for
// a room under 64 KiB; clear, two 32-bit ones. A head of 4 bytes, as Redis's short strings have,
// puts a value in the same allocation class as its bytes and a terminator would for all but the
// 3 lengths below each class's top.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavri::tavmem {

static_assert(std::endian::native == std::endian::little, "StringValue keeps its tag in the word's first byte");

class StringValue {
public:
    static constexpr size_t kInline = 7;

    StringValue() noexcept { set_inline_size(0); }
    StringValue(std::string_view s) { init(s); }  // NOLINT: implicit, like std::string's
    StringValue(const char* s) : StringValue(std::string_view(s)) {}  // NOLINT
    StringValue(const std::string& s) : StringValue(std::string_view(s)) {}  // NOLINT
    StringValue(const StringValue& o) { init(o.view()); }
    StringValue(StringValue&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.set_inline_size(0);
    }
    StringValue& operator=(const StringValue& o) {
        if (this != &o) assign(o.view());
        return *this;
    }
    StringValue& operator=(StringValue&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.set_inline_size(0);
        }
        return *this;
    }
    StringValue& operator=(std::string_view s) { return assign(s); }
    StringValue& operator=(const std::string& s) { return assign(s); }
    StringValue& operator=(const char* s) { return assign(std::string_view(s)); }
    ~StringValue() { release(); }

    size_t size() const noexcept {
        return on_heap() ? head().size() : static_cast<size_t>(static_cast<unsigned char>(raw_[0]) >> 1);
    }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return on_heap() ? head().bytes() : raw_ + 1; }
    char* data() noexcept { return on_heap() ? head().bytes() : raw_ + 1; }
    std::string_view view() const noexcept {
        if (on_heap()) {
            Head h = head();
            return {h.bytes(), h.size()};
        }
        return {raw_ + 1, static_cast<size_t>(static_cast<unsigned char>(raw_[0]) >> 1)};
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as its bytes
    std::string str() const { return std::string(view()); }
    // Bytes it can hold without another allocation.
    size_t room() const noexcept { return on_heap() ? head().room() : kInline; }

    char& operator[](size_t i) noexcept { return data()[i]; }
    char operator[](size_t i) const noexcept { return data()[i]; }

    // Replaces the bytes, in place when they fit and would not leave most of the room unused
    // (a value that shrinks a lot gives its memory back).
    StringValue& assign(std::string_view s) {
        if (s.size() <= kInline) {
            char tmp[kInline];
            if (!s.empty()) std::memcpy(tmp, s.data(), s.size());  // s may view this value
            release();
            if (!s.empty()) std::memcpy(raw_ + 1, tmp, s.size());
            set_inline_size(s.size());
            return *this;
        }
        if (on_heap()) {
            Head h = head();
            if (s.size() <= h.room() && s.size() >= h.room() / 2) {
                std::memmove(h.bytes(), s.data(), s.size());
                h.set_size(s.size());
                return *this;
            }
        }
        Head h = make(s.size(), s.size());
        std::memcpy(h.bytes(), s.data(), s.size());
        release();
        set_block(h);
        return *this;
    }

    // Makes it n bytes long; bytes added are `fill`. Growth leaves room for more, as appends do.
    void resize(size_t n, char fill = '\0') {
        size_t old = size();
        if (n > old) {
            reserve_for_growth(n);
            std::memset(data() + old, fill, n - old);
        }
        set_size(n);
    }
    StringValue& append(std::string_view s) {
        size_t old = size();
        if (s.empty()) return *this;
        if (old + s.size() > room()) {
            // s may view this value: copy it out before the bytes move.
            std::string keep(s);
            reserve_for_growth(old + keep.size());
            std::memcpy(data() + old, keep.data(), keep.size());
        } else {
            std::memmove(data() + old, s.data(), s.size());
        }
        set_size(old + s.size());
        return *this;
    }
    StringValue& operator+=(std::string_view s) { return append(s); }
    // Overwrites `count` bytes from `pos` with s; the range lies within the value.
    StringValue& replace(size_t pos, size_t count, std::string_view s) {
        if (count == s.size()) {
            std::memmove(data() + pos, s.data(), s.size());
            return *this;
        }
        std::string out(view());
        out.replace(pos, count, s);
        return assign(out);
    }

    friend bool operator==(const StringValue& a, const StringValue& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const StringValue& a, std::string_view b) noexcept { return a.view() == b; }

private:
    static constexpr uintptr_t kInlineBit = 1, kShortHead = 2, kTagBits = 3;
    static constexpr size_t kShortRoom = 0xFFFF;  // the most a short head's room may say

    // A block's head as read from the word: where its bytes start and its two numbers.
    struct Head {
        unsigned char* base;
        bool short_head;
        char* bytes() const noexcept { return reinterpret_cast<char*>(base + (short_head ? 4 : 8)); }
        size_t size() const noexcept { return short_head ? load<uint16_t>(0) : load<uint32_t>(0); }
        size_t room() const noexcept { return short_head ? load<uint16_t>(2) : load<uint32_t>(4); }
        void set_size(size_t n) const noexcept {
            if (short_head) store<uint16_t>(0, n);
            else store<uint32_t>(0, n);
        }
        template <typename T>
        size_t load(size_t at) const noexcept {
            T v;
            std::memcpy(&v, base + at, sizeof v);
            return v;
        }
        template <typename T>
        void store(size_t at, size_t v) const noexcept {
            T t = static_cast<T>(v);
            std::memcpy(base + at, &t, sizeof t);
        }
    };

    // A block of at least `room` bytes holding `size` (its bytes not yet written): its room takes
    // the whole 16-byte multiple the allocation is rounded to anyway, for later in-place writes.
    static Head make(size_t size, size_t room) {
        if (room > UINT32_MAX - 64) throw std::length_error("string value too long");
        bool short_head = (4 + room + 15) / 16 * 16 - 4 <= kShortRoom;
        size_t head = short_head ? 4 : 8;
        size_t total = (head + room + 15) / 16 * 16;
        void* mem = std::malloc(total);
        if (!mem) throw std::bad_alloc();
        Head h{static_cast<unsigned char*>(mem), short_head};
        h.set_size(size);
        if (short_head) h.store<uint16_t>(2, total - head);
        else h.store<uint32_t>(4, total - head);
        return h;
    }

    uintptr_t word() const noexcept {
        uintptr_t w;
        std::memcpy(&w, raw_, sizeof w);
        return w;
    }
    bool on_heap() const noexcept { return (static_cast<unsigned char>(raw_[0]) & kInlineBit) == 0; }
    Head head() const noexcept {
        uintptr_t w = word();
        return {reinterpret_cast<unsigned char*>(w & ~kTagBits), (w & kShortHead) != 0};
    }
    void set_block(const Head& h) noexcept {
        auto w = reinterpret_cast<uintptr_t>(h.base);
        if ((w & kTagBits) != 0) std::abort();  // malloc aligns every block to 8 bytes at least
        if (h.short_head) w |= kShortHead;
        std::memcpy(raw_, &w, sizeof w);
    }
    void set_inline_size(size_t n) noexcept { raw_[0] = static_cast<char>((n << 1) | kInlineBit); }
    void set_size(size_t n) noexcept {
        if (on_heap()) head().set_size(n);
        else set_inline_size(n);
    }
    void init(std::string_view s) {
        if (s.size() <= kInline) {
            if (!s.empty()) std::memcpy(raw_ + 1, s.data(), s.size());
            set_inline_size(s.size());
            return;
        }
        Head h = make(s.size(), s.size());
        std::memcpy(h.bytes(), s.data(), s.size());
        set_block(h);
    }
    // Room for at least n bytes, keeping the bytes held: doubles while under 1 MiB, then adds
    // 1 MiB, so a run of appends copies each byte a bounded number of times.
    void reserve_for_growth(size_t n) {
        if (n <= room()) return;
        size_t cur = room();
        size_t want = cur < (size_t{1} << 20) ? std::max(n, cur * 2) : std::max(n, cur + (size_t{1} << 20));
        Head h = make(size(), want);
        std::memcpy(h.bytes(), data(), size());
        release();
        set_block(h);
    }
    void release() noexcept {
        if (on_heap()) std::free(head().base);
        set_inline_size(0);
    }

    alignas(8) char raw_[8];
};

static_assert(sizeof(StringValue) == 8);

}  // namespace tavri::tavmem
