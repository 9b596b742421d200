/*
 * Tests in one forward pass, without allocating, whether bytes are a single compact JSON value. A
 * Checker holds a cursor and an end pointer; a parsing method moves the cursor past what it
 * accepts and returns true, or returns false and leaves it where it stopped, so one Checker serves
 * one check. The first byte of a value picks the method, and objects and arrays recurse for their
 * contents. Whitespace between tokens matches no case and so fails without a test of its own.
 */
#include "server/src/common/compact_json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavri::server::compact_json {

namespace {

// Bounds the recursion through value(), object() and array(), and with it the stack one text can
// use: 128 nested arrays pass, the 129th bracket fails.
constexpr int kMaxDepth = 128;

class Checker {
public:
    explicit Checker(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

    // Both halves matter: "{}x" starts with a valid value but leaves the cursor short of the end.
    bool whole() { return value(0) && p_ == end_; }

private:
    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool word(std::string_view w) {
        // The length is compared first, so the view never reaches past the end of the text.
        if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    bool object(int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        if (p_ != end_ && *p_ == '}') return ++p_, true;
        for (;;) {
            // A comma leads back here, so a trailing one fails on the missing quote. Duplicate
            // keys are not looked for.
            if (p_ == end_ || *p_ != '"' || !string()) return false;
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            if (!value(depth)) return false;
            if (p_ == end_) return false;
            if (*p_ == '}') return ++p_, true;
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    bool array(int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        if (p_ != end_ && *p_ == ']') return ++p_, true;
        for (;;) {
            if (!value(depth)) return false;
            if (p_ == end_) return false;
            if (*p_ == ']') return ++p_, true;
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    static unsigned hex_value(char c) {
        // Needs a character that hex() accepts. Setting bit 0x20 folds capitals, so 'B' and 'b'
        // both give 11.
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    }

    // Whether any of the eight bytes is a quote, a backslash, a control or a non-ASCII byte.
    static bool special(uint64_t w) {
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        auto zero_byte = [](uint64_t x) { return (x - ones) & ~x & highs; };
        // Subtracting 0x20 from a smaller byte borrows and sets its top bit; ~w drops bytes that
        // had that bit before. A borrow can also mark the next byte, but only after a true hit, so
        // the yes or no stays right.
        uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        return ((w & highs) | below_space | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) != 0;
    }

    bool string() {
        ++p_;
        while (p_ != end_) {
            // Plain ASCII runs go eight bytes at a time.
            while (end_ - p_ >= 8) {
                uint64_t w;
                // Copied because the cursor may be unaligned for a 64-bit read.
                std::memcpy(&w, p_, 8);
                if (special(w)) break;
                p_ += 8;
            }
            if (p_ == end_) break;
            auto b = static_cast<unsigned char>(*p_);
            if (b == '"') return ++p_, true;
            if (b < 0x20) return false;
            if (b == '\\') {
                if (++p_ == end_) return false;
                char e = *p_;
                if (e == 'u') {
                    if (end_ - p_ < 5) return false;
                    // The digits build the value from the left: 00e9 gives 233. Proper surrogate
                    // pairs also end in false, since their first half already lies in the refused
                    // range.
                    unsigned cp = 0;
                    for (int i = 1; i <= 4; ++i) {
                        if (!hex(p_[i])) return false;
                        cp = cp * 16 + hex_value(p_[i]);
                    }
                    // Lone surrogates are left to the full reader.
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
                    p_ += 5;
                    continue;
                }
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                    return false;
                ++p_;
                continue;
            }
            if (b < 0x80) {
                ++p_;
                continue;
            }
            if (!utf8()) return false;
        }
        return false;
    }

    bool utf8() {
        auto b0 = static_cast<unsigned char>(p_[0]);
        // The top bits of the lead byte give the length: 0xC3 means 2, 0xE2 means 3, and a stray
        // continuation byte gives 0.
        size_t len = (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
        if (len == 0 || static_cast<size_t>(end_ - p_) < len) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(p_[k]) & 0xC0) != 0x80) return false;
        auto b1 = static_cast<unsigned char>(p_[1]);
        // Lead and continuation patterns alone would admit overlong forms (0xC0 0x80), surrogates
        // (from 0xED 0xA0) and values past U+10FFFF (from 0xF4 0x90); these three tests refuse
        // them.
        if (len == 2 && b0 < 0xC2) return false;
        if (len == 3 && ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0))) return false;
        if (len == 4 && ((b0 == 0xF0 && b1 < 0x90) || b0 > 0xF4 || (b0 == 0xF4 && b1 >= 0x90))) return false;
        p_ += len;
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool number() {
        if (*p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            // A leading zero stands alone: of "01" only the 0 is taken, and the caller then fails
            // on the 1.
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

bool is_compact_json(std::string_view text) { return Checker(text).whole(); }

}  // namespace tavri::server::compact_json
