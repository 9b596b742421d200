// The value of a string key: 8 bytes that hold up to 7 bytes in place (most counters, flags and
// short codes) and otherwise point to one heap block of the length, the room and the bytes. A
// std::string is 32 bytes, so a string key's entry (24-byte key + value) took jemalloc's 64-byte
// class and a 100-byte value a second block of 101 bytes (its terminator), 112 in all; with this
// type the entry is 32 bytes and the same value's block 108, one 112-byte class, with no
// terminator kept. Reads as a string_view; the few edits string commands make (assign, append,
// resize, replace, a byte by index) work in place.
//
// Layout (little-endian): when the lowest bit of the word is set, its first byte is
// (length << 1) | 1 and the next seven the bytes; otherwise the word is the block's address.
#pragma once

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
        return on_heap() ? block()->size : static_cast<size_t>(static_cast<unsigned char>(raw_[0]) >> 1);
    }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return on_heap() ? block()->bytes() : raw_ + 1; }
    char* data() noexcept { return on_heap() ? block()->bytes() : raw_ + 1; }
    std::string_view view() const noexcept {
        if (on_heap()) {
            const Block* b = block();
            return {b->bytes(), b->size};
        }
        return {raw_ + 1, static_cast<size_t>(static_cast<unsigned char>(raw_[0]) >> 1)};
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as its bytes
    std::string str() const { return std::string(view()); }
    // Bytes it can hold without another allocation.
    size_t room() const noexcept { return on_heap() ? block()->room : kInline; }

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
            Block* b = block();
            if (s.size() <= b->room && s.size() >= b->room / 2) {
                std::memmove(b->bytes(), s.data(), s.size());
                b->size = static_cast<uint32_t>(s.size());
                return *this;
            }
        }
        Block* nb = Block::make(s.size(), s.size());
        std::memcpy(nb->bytes(), s.data(), s.size());
        release();
        set_block(nb);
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
    // The heap form: length and room, then the bytes (no terminator).
    struct Block {
        uint32_t size;
        uint32_t room;
        char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
        const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }

        // A block of at least `room` bytes holding `size`; its room takes the whole 16-byte
        // multiple the allocation is rounded to anyway, for later in-place writes.
        static Block* make(size_t size, size_t room) {
            if (room > UINT32_MAX - 64) throw std::length_error("string value too long");
            size_t total = (sizeof(Block) + room + 15) / 16 * 16;
            void* mem = std::malloc(total);
            if (!mem) throw std::bad_alloc();
            auto* b = static_cast<Block*>(mem);
            b->size = static_cast<uint32_t>(size);
            b->room = static_cast<uint32_t>(total - sizeof(Block));
            return b;
        }
    };
    static_assert(sizeof(Block) == 8);

    bool on_heap() const noexcept { return (static_cast<unsigned char>(raw_[0]) & 1) == 0; }
    Block* block() const noexcept {
        Block* b;
        std::memcpy(&b, raw_, sizeof b);
        return b;
    }
    void set_block(Block* b) noexcept { std::memcpy(raw_, &b, sizeof b); }
    void set_inline_size(size_t n) noexcept { raw_[0] = static_cast<char>((n << 1) | 1); }
    void set_size(size_t n) noexcept {
        if (on_heap()) block()->size = static_cast<uint32_t>(n);
        else set_inline_size(n);
    }
    void init(std::string_view s) {
        if (s.size() <= kInline) {
            if (!s.empty()) std::memcpy(raw_ + 1, s.data(), s.size());
            set_inline_size(s.size());
            return;
        }
        Block* b = Block::make(s.size(), s.size());
        std::memcpy(b->bytes(), s.data(), s.size());
        set_block(b);
    }
    // Room for at least n bytes, keeping the bytes held: doubles while under 1 MiB, then adds
    // 1 MiB, so a run of appends copies each byte a bounded number of times.
    void reserve_for_growth(size_t n) {
        if (n <= room()) return;
        size_t cur = room();
        size_t want = cur < (size_t{1} << 20) ? std::max(n, cur * 2) : std::max(n, cur + (size_t{1} << 20));
        Block* nb = Block::make(size(), want);
        std::memcpy(nb->bytes(), data(), size());
        release();
        set_block(nb);
    }
    void release() noexcept {
        if (on_heap()) std::free(block());
        set_inline_size(0);
    }

    alignas(8) char raw_[8];
};

static_assert(sizeof(StringValue) == 8);

}  // namespace tavri::tavmem
