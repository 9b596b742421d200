// The key type of the keyspace's value maps: 24 bytes that hold keys of up to 22 bytes in place
// and point to a heap copy of longer ones. A std::string key is 32 bytes and puts anything past
// 15 bytes on the heap, so a map entry of a typical key ("user:000000012345") costs a second
// allocation; with this type and StringValue the entry of a string key is one 32-byte node.
// Reads as a string_view; compares and hashes by its bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavri::tavmem {

class InlineKey {
public:
    static constexpr size_t kInline = 22;

    InlineKey() { set_inline_size(0); }
    InlineKey(std::string_view s) { assign(s); }  // NOLINT: implicit, like std::string's
    InlineKey(const std::string& s) : InlineKey(std::string_view(s)) {}  // NOLINT
    InlineKey(const char* s) : InlineKey(std::string_view(s)) {}  // NOLINT
    InlineKey(const InlineKey& o) { assign(o.view()); }
    InlineKey(InlineKey&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.set_inline_size(0);
    }
    InlineKey& operator=(const InlineKey& o) {
        if (this != &o) {
            InlineKey copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    InlineKey& operator=(InlineKey&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.set_inline_size(0);
        }
        return *this;
    }
    ~InlineKey() { release(); }

    std::string_view view() const noexcept {
        if (on_heap()) {
            const char* p;
            uint64_t n;
            std::memcpy(&p, raw_, sizeof p);
            std::memcpy(&n, raw_ + 8, sizeof n);
            return {p, static_cast<size_t>(n)};
        }
        return {raw_, static_cast<size_t>(static_cast<unsigned char>(raw_[kTag]))};
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as its text
    std::string str() const { return std::string(view()); }
    size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return view().empty(); }

    friend bool operator==(const InlineKey& a, const InlineKey& b) { return a.view() == b.view(); }
    friend bool operator==(const InlineKey& a, std::string_view b) { return a.view() == b; }
    friend auto operator<=>(const InlineKey& a, const InlineKey& b) { return a.view() <=> b.view(); }

private:
    static constexpr size_t kTag = 23;  // inline length, or kHeap
    static constexpr unsigned char kHeap = 0xFF;

    bool on_heap() const { return static_cast<unsigned char>(raw_[kTag]) == kHeap; }
    void set_inline_size(size_t n) { raw_[kTag] = static_cast<char>(n); }
    void assign(std::string_view s) {
        if (s.size() <= kInline) {
            if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
            set_inline_size(s.size());
            return;
        }
        char* p = new char[s.size()];
        std::memcpy(p, s.data(), s.size());
        uint64_t n = s.size();
        std::memcpy(raw_, &p, sizeof p);
        std::memcpy(raw_ + 8, &n, sizeof n);
        raw_[kTag] = static_cast<char>(kHeap);
    }
    void release() {
        if (!on_heap()) return;
        char* p;
        std::memcpy(&p, raw_, sizeof p);
        delete[] p;
        set_inline_size(0);
    }

    char raw_[24];
};

}  // namespace tavri::tavmem
