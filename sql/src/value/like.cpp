// LIKE: the pattern is cut at '%' into segments of literal and one-character items; the first
// segment is anchored at the start, the last at the end, and each middle one is placed at its
// leftmost fit. Leftmost placement never loses a match, so no backtracking is needed.
#include "sql/src/value/like.h"

#include <vector>

namespace sql::executor {

namespace {

char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Decodes UTF-8 leniently: a malformed byte stands for itself, so every input decodes.
void like_decode(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out.push_back(0xDC00 + c);  // an unpaired surrogate never equals a decoded character
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out.push_back(0xDC00 + c);
            ++i;
            continue;
        }
        out.push_back(fold(cp));
        i += n;
    }
}

struct Item {
    char32_t c;
    bool any;  // '_'
};

bool fits(const std::vector<Item>& seg, const char32_t* t) {
    for (size_t k = 0; k < seg.size(); ++k)
        if (!seg[k].any && seg[k].c != t[k]) return false;
    return true;
}

}  // namespace

bool like_match(std::string_view text, std::string_view pattern, std::optional<char32_t> escape) {
    // Scratch space reused per thread: a match is called once per row and must not allocate.
    thread_local std::vector<char32_t> t, p;
    thread_local std::vector<std::vector<Item>> segs;
    // ... but a huge text or pattern gives its memory back when the call ends.
    struct Release {
        ~Release() {
            constexpr size_t kKeep = 1 << 16;
            if (t.capacity() > kKeep) std::vector<char32_t>().swap(t);
            if (p.capacity() > kKeep) std::vector<char32_t>().swap(p);
            if (segs.size() > 64) std::vector<std::vector<Item>>().swap(segs);
            for (auto& seg : segs)
                if (seg.capacity() > kKeep) std::vector<Item>().swap(seg);
        }
    } release;
    like_decode(text, t);
    like_decode(pattern, p);
    std::optional<char32_t> esc;
    if (escape) esc = fold(*escape);
    size_t used = 1;
    if (segs.empty()) segs.emplace_back();
    segs[0].clear();
    for (size_t i = 0; i < p.size(); ++i) {
        char32_t c = p[i];
        if (esc && c == *esc) {
            // A trailing escape stands for itself; otherwise the next character is literal.
            if (i + 1 < p.size()) c = p[++i];
            segs[used - 1].push_back({c, false});
        } else if (c == '%') {
            if (used == segs.size()) segs.emplace_back();
            segs[used++].clear();
        } else {
            segs[used - 1].push_back({c, c == '_'});
        }
    }
    const size_t n = t.size();
    if (used == 1) return segs[0].size() == n && fits(segs[0], t.data());
    const auto& first = segs.front();
    const auto& last = segs[used - 1];
    if (first.size() + last.size() > n) return false;
    if (!fits(first, t.data()) || !fits(last, t.data() + (n - last.size()))) return false;
    size_t pos = first.size();
    const size_t end = n - last.size();
    for (size_t s = 1; s + 1 < used; ++s) {
        const auto& seg = segs[s];
        bool found = false;
        while (pos + seg.size() <= end) {
            if (fits(seg, t.data() + pos)) {
                found = true;
                break;
            }
            ++pos;
        }
        if (!found) return false;
        pos += seg.size();
    }
    return true;
}

}  // namespace sql::executor
