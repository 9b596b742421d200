// JSON reader (recursive descent, exact number text, positions on error) and writers.
#include "base/json.h"

#include "base/utf8.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace base {

std::string JsonError::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// ---- reader ----

// Scratch stacks reused by every parse on a thread, so small documents allocate only their own
// nodes. Capped after use (about 16 KiB per thread) so one huge document does not pin memory.
struct Scratch {
    std::vector<Document> values;
    std::vector<Object::Member> members;
    std::vector<uint64_t> hashes;  // parallel to members

    // Runs after each parse, failed ones included: a parse that stops midway leaves its unfinished
    // entries on the stacks. The swap with an empty vector gives the memory back, which clear()
    // alone would not do.
    void trim() {
        constexpr size_t kKeep = 128;
        if (values.capacity() > kKeep) std::vector<Document>().swap(values);
        if (members.capacity() > kKeep) std::vector<Object::Member>().swap(members);
        if (hashes.capacity() > kKeep) std::vector<uint64_t>().swap(hashes);
        values.clear();
        members.clear();
        hashes.clear();
    }
};

// One pass over the text by recursive descent. p_ is the next unread character, and the parse
// methods return false once fail() has filled err_, so callers just pass the false up. The text
// and the scratch stacks are borrowed and must outlive the reader.
class Reader {
  public:
    Reader(std::string_view text, Scratch& scratch)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          values_(scratch.values),
          members_(scratch.members),
          hashes_(scratch.hashes) {}

    std::expected<Document, JsonError> run() {
        Document doc;
        skip_ws();
        if (!parse_value(doc, 0)) return std::unexpected(std::move(err_));
        skip_ws();
        if (p_ != end_) {
            fail("trailing characters", p_);
            return std::unexpected(std::move(err_));
        }
        return doc;
    }

  private:
    // Records an error at the character `at`. Line and column are 1-based; at end of input the
    // column is that of the last character read (0 on an empty line).
    bool fail(const char* message, const char* at) {
        err_.message = message;
        size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < at; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        if (at < end_ && *at == '\n') {
            // The offending newline counts as read: it starts the next line.
            err_.line = line + 1;
            err_.column = 0;
            return false;
        }
        err_.line = line;
        err_.column = static_cast<size_t>(at - line_start) + (at < end_ ? 1 : 0);
        return false;
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Expects whitespace to be skipped already and dispatches on the first character. `depth` is
    // the number of containers around this value; the two container cases add one and test the
    // limit themselves, so scalars at the deepest level are still accepted.
    bool parse_value(Document& out, size_t depth) {
        if (p_ == end_) return fail("EOF while parsing a value", p_);
        switch (*p_) {
            case '{':
                return parse_object(out, depth + 1);
            case '[':
                return parse_array(out, depth + 1);
            case '"':
                // The string is read in place, straight into the document. On an error it stays
                // half filled, which does no harm because run() then returns only the error.
                out = Document(std::string());
                return parse_string(out.as_string());
            case 't':
                if (!literal("true")) return false;
                out = Document(true);
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = Document(false);
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = Document();
                return true;
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
                return fail("expected value", p_);
        }
    }

    bool literal(std::string_view word) {
        // The switch in parse_value has matched the first letter already. Only the word itself is
        // consumed: in "truex" the x is left for the caller, which rejects it as a missing comma,
        // bracket or end of input.
        ++p_;
        for (size_t i = 1; i < word.size(); ++i, ++p_) {
            if (p_ == end_) return fail("EOF while parsing a value", p_);
            if (*p_ != word[i]) return fail("expected ident", p_);
        }
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON number grammar while moving p_, then hands over the digits as written, with
    // no conversion here that could round them. It stops at the first character that cannot
    // continue the number and leaves it to the caller.
    bool parse_number(Document& out) {
        const char* start = p_;
        if (*p_ == '-') {
            ++p_;
            if (p_ == end_) return fail("EOF while parsing a value", p_);
        }
        if (*p_ == '0') {
            ++p_;
            // A leading zero must stand alone before a dot or exponent: "0.5" passes, "01" fails
            // at the 1.
            if (p_ < end_ && is_digit(*p_)) return fail("invalid number", p_);
        } else if (is_digit(*p_)) {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            return fail("invalid number", p_);
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_) return fail("EOF while parsing a value", p_);
            if (!is_digit(*p_)) return fail("invalid number", p_);
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return fail("EOF while parsing a value", p_);
            if (!is_digit(*p_)) return fail("invalid number", p_);
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        out = Document::number_from_text(std::string(start, p_));
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads the 4 hex digits after "\u"; p_ is at the first digit.
    bool hex4(uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return fail("EOF while parsing a string", p_);
            int h = hex_value(*p_);
            if (h < 0) return fail("invalid escape", p_);
            cp = cp << 4 | static_cast<uint32_t>(h);
        }
        return true;
    }

    static void put_utf8(uint32_t cp, std::string& out) { base::append_utf8(out, static_cast<char32_t>(cp)); }

    // Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or 0 when invalid.
    size_t utf8_len(const char* p) const {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        size_t avail = static_cast<size_t>(end_ - p);
        unsigned char c = u[0];
        auto cont = [&](size_t i) { return i < avail && (u[i] & 0xC0) == 0x80; };
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms. They, stray
        // continuation bytes and 0xF5 upwards fall through to the final 0.
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xE0 && u[1] < 0xA0) return 0;   // overlong
            if (c == 0xED && u[1] >= 0xA0) return 0;  // surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            if (c == 0xF0 && u[1] < 0x90) return 0;   // overlong
            if (c == 0xF4 && u[1] >= 0x90) return 0;  // above U+10FFFF
            return 4;
        }
        return 0;
    }

    // p_ is at the opening quote; on success p_ is past the closing quote.
    bool parse_string(std::string& out) {
        ++p_;
        for (;;) {
            // Copy the run of plain ASCII bytes at once.
            const char* run = p_;
            // Eight bytes at a time while none is a quote, a backslash, a control or non-ASCII byte.
            constexpr uint64_t kLo = 0x0101010101010101ull, kHi = 0x8080808080808080ull;
            // The bound keeps the 8-byte load inside the text; the last few bytes are left to the
            // byte loop below.
            while (end_ - p_ >= 8) {
                uint64_t w;
                // memcpy because p_ may have any alignment.
                std::memcpy(&w, p_, 8);
                // The XOR turns a byte equal to the quote (in q) or the backslash (in b) into
                // zero, so that one test for a zero byte serves both.
                const uint64_t q = w ^ (kLo * '"'), b = w ^ (kLo * '\\');
                // Each term sets the top bit of a byte that needs care: w itself for non-ASCII,
                // the second for bytes below 0x20, the others for a zero in q or b. A quote gives
                // 0 there, and 0 - 1 = 0xFF has the top bit set. A borrow can mark a byte wrongly
                // only above a real hit, so a nonzero result is always right, though not which
                // byte it marks.
                const uint64_t special =
                    (w | ((w - kLo * 0x20) & ~w) | ((q - kLo) & ~q) | ((b - kLo) & ~b)) & kHi;
                // The byte loop below then finds the exact place.
                if (special) break;
                p_ += 8;
            }
            while (p_ < end_) {
                unsigned char c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            // Appended before any check of the stopping byte, so `out` holds everything up to p_
            // when an escape or a multi-byte character is added.
            out.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_) return fail("EOF while parsing a string", p_);
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
            if (c >= 0x80) {
                size_t n = utf8_len(p_);
                if (n == 0) return fail("invalid unicode code point", p_);
                out.append(p_, n);
                p_ += n;
                continue;
            }
            // Backslash escape.
            ++p_;
            if (p_ == end_) return fail("EOF while parsing a string", p_);
            // p_ moves past the escape letter here, which is why errors about that letter are
            // reported at p_ - 1.
            char e = *p_++;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) return false;
                    // Surrogate faults are reported at the last hex digit read.
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return fail("lone leading surrogate in hex escape", p_ - 1);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // Text that ends after the first half, or just after the next backslash,
                        // is reported as end of input; only then may p_[1] be read below.
                        if (p_ == end_ || (p_[0] == '\\' && end_ - p_ < 2))
                            return fail("EOF while parsing a string", end_);
                        if (p_[0] != '\\' || p_[1] != 'u')
                            return fail("lone leading surrogate in hex escape", p_ - 1);
                        p_ += 2;
                        uint32_t lo;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF)
                            return fail("lone leading surrogate in hex escape", p_ - 1);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(cp, out);
                    break;
                }
                default:
                    return fail("invalid escape", p_ - 1);
            }
        }
    }

    // Containers collect their children on shared scratch stacks and move them into a vector of
    // exactly the right size at the closing bracket: no regrowth per container.
    bool parse_array(Document& out, size_t depth) {
        // The outermost container has depth 1, so exactly kJsonMaxDepth nested containers are
        // accepted. The limit bounds the recursion, and with it the use of the call stack.
        if (depth > kJsonMaxDepth) return fail("recursion limit exceeded", p_);
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a list", p_);
        if (*p_ == ']') {
            ++p_;
            out = Document(Array{});
            return true;
        }
        // This array owns the entries from `base` up; those below belong to the containers around
        // it. In [1,[2,3],4] the inner array starts at 1, takes 2 and 3 off again when it closes,
        // and is then pushed as entry 1 of the outer one.
        const size_t base = values_.size();
        for (;;) {
            if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
                // A nested container grows the stacks: read it aside, then push it.
                Document v;
                if (!parse_value(v, depth)) return false;
                values_.push_back(std::move(v));
            } else {
                // A scalar pushes nothing on the stacks, so the reference to the new entry stays
                // valid while it is filled.
                values_.emplace_back();
                if (!parse_value(values_.back(), depth)) return false;
            }
            skip_ws();
            if (p_ == end_) return fail("EOF while parsing a list", p_);
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                // Tested here because the loop would otherwise report the bracket as "expected
                // value".
                if (p_ < end_ && *p_ == ']') return fail("trailing comma", p_);
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            return fail("expected `,` or `]`", p_);
        }
        Array arr;
        arr.reserve(values_.size() - base);
        for (size_t i = base; i < values_.size(); ++i) arr.push_back(std::move(values_[i]));
        // Drops the moved-from entries, so that the enclosing container finds its own elements on
        // top again.
        values_.resize(base);
        out = Document(std::move(arr));
        return true;
    }

    // A prefilter, not an identity: length and the first and last 8 bytes.
    static uint64_t key_hash(std::string_view k) {
        uint64_t a = 0, b = 0;
        const size_t n = k.size();
        if (n >= 8) {
            std::memcpy(&a, k.data(), 8);
            std::memcpy(&b, k.data() + n - 8, 8);
        } else {
            std::memcpy(&a, k.data(), n);
        }
        uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
        return h ^ (h >> 29) ^ n;
    }

    // Small objects are checked for a repeated key as they are read; past this size the check is
    // one sort at the end, so large objects stay O(n log n).
    static constexpr size_t kInlineDupCheck = 64;

    bool parse_object(Document& out, size_t depth) {
        if (depth > kJsonMaxDepth) return fail("recursion limit exceeded", p_);
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object", p_);
        if (*p_ == '}') {
            ++p_;
            out = Document(Object{});
            return true;
        }
        const size_t base = members_.size();
        for (;;) {
            // p_ is known to be inside the text: the check before the loop covers the first key
            // and the check after the comma covers later ones.
            if (*p_ != '"') return fail("key must be a string", p_);
            // The key is read straight into a new stack entry (reading a string never grows the
            // stacks); a repeated key drops that entry again.
            members_.emplace_back();
            if (!parse_string(members_.back().first)) return false;
            // An index and not a reference, because a nested value may make members_ reallocate.
            const size_t slot = members_.size() - 1;
            const uint64_t h = key_hash(members_.back().first);
            hashes_.push_back(h);
            size_t dup = slot;
            // Counts distinct keys held so far, as repeats are popped. Places 0 to 63 are compared
            // here; from place 64 on a repeat is kept, and by then the object has more than 64
            // members, so dedupe() runs at the end.
            if (slot - base < kInlineDupCheck) {
                for (size_t i = base; i < slot; ++i) {
                    if (hashes_[i] == h && members_[i].first == members_[slot].first) {
                        dup = i;
                        break;
                    }
                }
            }
            if (dup != slot) {
                // Both stacks shrink together, since hashes_[i] must belong to members_[i]. The
                // repeated key's value then replaces the one at `dup`, so {"a":1,"b":2,"a":3}
                // becomes a: 3, b: 2.
                members_.pop_back();
                hashes_.pop_back();
            }
            skip_ws();
            if (p_ == end_) return fail("EOF while parsing an object", p_);
            if (*p_ != ':') return fail("expected `:`", p_);
            ++p_;
            skip_ws();
            // Only a new key with a scalar value is filled in place. A container may move the
            // stack, and a repeated key no longer has an entry of its own; at end of input the
            // other branch lets parse_value report the error.
            if (dup == slot && p_ < end_ && *p_ != '[' && *p_ != '{') {
                if (!parse_value(members_[slot].second, depth)) return false;
            } else {
                Document v;
                if (!parse_value(v, depth)) return false;
                members_[dup].second = std::move(v);
            }
            skip_ws();
            if (p_ == end_) return fail("EOF while parsing an object", p_);
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ == end_) return fail("EOF while parsing a value", p_);
                if (*p_ == '}') return fail("trailing comma", p_);
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            return fail("expected `,` or `}`", p_);
        }
        Object obj;
        auto& members = obj.members();
        members.reserve(members_.size() - base);
        for (size_t i = base; i < members_.size(); ++i) members.push_back(std::move(members_[i]));
        members_.resize(base);
        hashes_.resize(base);
        if (members.size() > kInlineDupCheck) dedupe(members);
        out = Document(std::move(obj));
        return true;
    }

    // Resolves repeated keys of a large object: the last value wins at the first key's position.
    static void dedupe(std::vector<Object::Member>& members) {
        // Sorts indexes and leaves the members where they are, so the order of first appearance is
        // kept.
        std::vector<uint32_t> idx(members.size());
        std::iota(idx.begin(), idx.end(), 0u);
        // Must be stable: equal keys then stay in reading order, so the first index of a group is
        // the earliest place and the last one the newest value.
        std::stable_sort(idx.begin(), idx.end(),
                         [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
        bool any = false;
        std::vector<bool> drop(members.size(), false);
        for (size_t i = 1; i < idx.size(); ++i) {
            if (members[idx[i]].first != members[idx[i - 1]].first) continue;
            // Group [first .. i]: find its start, move the newest value to the first position.
            size_t j = i;
            while (j + 1 < idx.size() && members[idx[j + 1]].first == members[idx[i]].first) ++j;
            // For keys a, b, a the sorted indexes are 0, 2, 1. The group is 0 and 2, so g points
            // at member 0, which takes the value of member 2, and member 2 is dropped.
            size_t g = i - 1;
            members[idx[g]].second = std::move(members[idx[j]].second);
            for (size_t k = i; k <= j; ++k) drop[idx[k]] = true;
            any = true;
            // Continues after the group, whose members are dealt with.
            i = j;
        }
        if (!any) return;
        // Closes the gaps in one pass, with w as the next place to fill; the test w != r avoids
        // moving a member onto itself.
        size_t w = 0;
        for (size_t r = 0; r < members.size(); ++r) {
            if (drop[r]) continue;
            if (w != r) members[w] = std::move(members[r]);
            ++w;
        }
        members.resize(w);
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    JsonError err_;
    std::vector<Document>& values_;
    std::vector<Object::Member>& members_;
    std::vector<uint64_t>& hashes_;
};

// ---- writer ----

// For each byte: 0 = copy as is, otherwise the escape letter ('u' for \u00xx).
struct EscapeTable {
    char t[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) t[c] = 'u';
        t['\b'] = 'b';
        t['\t'] = 't';
        t['\n'] = 'n';
        t['\f'] = 'f';
        t['\r'] = 'r';
        t['"'] = '"';
        t['\\'] = '\\';
    }
};
constexpr EscapeTable kEscape;

// Output buffer written through a raw pointer: the string is grown without zero-filling and
// trimmed to the written length when the sink goes away.
class Sink {
  public:
    // Writing starts at the present end, so text already in the string is kept.
    explicit Sink(std::string& s) : s_(s), pos_(s.size()) { grow(64); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { s_.resize(pos_); }

    void put(char c) {
        if (pos_ == s_.size()) grow(1);
        s_[pos_++] = c;
    }
    // `p` must not point into the sink's own string, because growing may move that string before
    // the copy.
    void put(const char* p, size_t n) {
        if (s_.size() - pos_ < n) grow(n);
        std::memcpy(s_.data() + pos_, p, n);
        pos_ += n;
    }
    void put(std::string_view v) { put(v.data(), v.size()); }

  private:
    // Uses the spare capacity first; past it, doubles (so appending many small texts to one
    // large buffer stays linear).
    void grow(size_t n) {
        // With size 64, capacity 100 and need 70, the wish for 128 is held to 100 and nothing is
        // reallocated. With need 101 the string grows to 200.
        const size_t need = pos_ + n;
        const size_t cap = s_.capacity();
        const size_t want =
            need <= cap ? std::min(cap, std::max(need, s_.size() * 2)) : std::max(need, cap * 2);
        // The callback returns the full length without writing, so the new bytes stay
        // indeterminate; put() fills them before pos_ passes them.
        s_.resize_and_overwrite(want, [](char*, size_t len) { return len; });
    }

    std::string& s_;
    size_t pos_;
};

void write_string(std::string_view s, Sink& out) {
    out.put('"');
    const char* p = s.data();
    const char* end = p + s.size();
    // `run` is the first byte not yet copied. Plain bytes only move p, and the whole stretch goes
    // out at once when an escape or the end is reached.
    const char* run = p;
    constexpr uint64_t kLo = 0x0101010101010101ull, kHi = 0x8080808080808080ull;
    for (;;) {
        // Skip eight bytes at a time while none is a quote, a backslash or a control byte.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            const uint64_t q = w ^ (kLo * '"'), b = w ^ (kLo * '\\');
            // The same test as in the reader but without w itself, so bytes from 0x80 up pass as
            // plain: the ~ masks clear their top bit.
            if ((((w - kLo * 0x20) & ~w) | ((q - kLo) & ~q) | ((b - kLo) & ~b)) & kHi) break;
            p += 8;
        }
        if (p >= end) break;
        char e = kEscape.t[static_cast<unsigned char>(*p)];
        if (e == 0) {
            ++p;
            continue;
        }
        out.put(run, static_cast<size_t>(p - run));
        // The escaped byte is left out of the next run, as its escape stands for it.
        run = p + 1;
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(*p);
            char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.put(buf, 6);
        } else {
            char buf[2] = {'\\', e};
            out.put(buf, 2);
        }
        ++p;
    }
    out.put(run, static_cast<size_t>(end - run));
    out.put('"');
}

void write_compact(const Document& d, Sink& out) {
    switch (d.type()) {
        case Document::Type::Null:
            out.put("null", 4);
            return;
        case Document::Type::Bool:
            if (d.as_bool())
                out.put("true", 4);
            else
                out.put("false", 5);
            return;
        case Document::Type::Number:
            // Written as stored, so a number's text is not reformatted.
            out.put(d.number_text());
            return;
        case Document::Type::String:
            write_string(d.as_string(), out);
            return;
        case Document::Type::Array: {
            out.put('[');
            bool first = true;
            for (const auto& e : d.as_array()) {
                if (!first) out.put(',');
                first = false;
                write_compact(e, out);
            }
            out.put(']');
            return;
        }
        case Document::Type::Object: {
            out.put('{');
            bool first = true;
            for (const auto& [k, v] : d.as_object()) {
                if (!first) out.put(',');
                first = false;
                write_string(k, out);
                out.put(':');
                write_compact(v, out);
            }
            out.put('}');
            return;
        }
    }
}

// Starts a new line and indents it by two spaces for each level.
void indent(Sink& out, size_t level) {
    out.put('\n');
    for (size_t i = 0; i < level; ++i) out.put("  ", 2);
}

void write_pretty(const Document& d, Sink& out, size_t level) {
    switch (d.type()) {
        case Document::Type::Array: {
            const auto& a = d.as_array();
            // Empty containers stay on one line; the code below would put a line break between
            // their brackets.
            if (a.empty()) {
                out.put("[]", 2);
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.put(',');
                first = false;
                // Children sit one level deeper and the closing bracket returns to `level`, so [1]
                // at level 0 has its 1 indented by two spaces and its bracket by none.
                indent(out, level + 1);
                write_pretty(e, out, level + 1);
            }
            indent(out, level);
            out.put(']');
            return;
        }
        case Document::Type::Object: {
            const auto& o = d.as_object();
            if (o.empty()) {
                out.put("{}", 2);
                return;
            }
            out.put('{');
            bool first = true;
            for (const auto& [k, v] : o) {
                if (!first) out.put(',');
                first = false;
                indent(out, level + 1);
                write_string(k, out);
                out.put(": ", 2);
                write_pretty(v, out, level + 1);
            }
            indent(out, level);
            out.put('}');
            return;
        }
        default:
            write_compact(d, out);
            return;
    }
}

}  // namespace

std::expected<Document, JsonError> parse_json(std::string_view text) {
    // One scratch for each thread, so parses on different threads share nothing and need no lock.
    thread_local Scratch scratch;
    auto r = Reader(text, scratch).run();
    // The result is not affected: finished children were moved off the stacks into their
    // containers.
    scratch.trim();
    return r;
}

// Appends the quoted and escaped text to `out`; the sink trims the string to its true length on
// return.
void write_json_string(std::string_view s, std::string& out) {
    Sink sink(out);
    write_string(s, sink);
}

void write_json(const Document& doc, std::string& out) {
    Sink sink(out);
    write_compact(doc, sink);
}

std::string to_json(const Document& doc) {
    std::string out;
    write_json(doc, out);
    return out;
}

std::string to_json_pretty(const Document& doc) {
    std::string out;
    {
        Sink sink(out);
        write_pretty(doc, sink, 0);
    }
    return out;
}

// The qualifier is needed: inside the class a plain to_json would find this member, which takes no
// argument.
std::string Document::to_json() const { return base::to_json(*this); }

}  // namespace base
