// The fifteen methods of a STRING receiver. Positions and lengths count code points; searches
// match UTF-8 encodings at character boundaries.
#include "zefra/src/methods.h"

#include "zefra/src/ops.h"
#include "zefra/src/text.h"

namespace zefra_methods {

using namespace zefra;
using zefra_value::type_name;

namespace {

// Wraps a message as a thrown VmError. Returned directly, it becomes the failing side of
// NativeResult, so argument mistakes and the memory limit leave string_method by the same path.
std::unexpected<VmError> string_fail(std::string m) { return std::unexpected(VmError::thrown(std::move(m))); }

std::string string_arity_msg(std::string_view name, size_t want, size_t got) {
    return "wrong number of arguments to " + std::string(name) + ": want=" + std::to_string(want) + ", got=" + std::to_string(got);
}

// UTF-8 continuation bytes have the form 10xxxxxx, so a byte with other top bits starts a
// character. Positions at or past the end count as boundaries, which lets an empty needle match
// after the last character.
bool boundary(std::string_view s, size_t i) { return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; }

// Next match of sub at a character boundary at or after `from`; npos when none. An empty sub
// matches at every boundary.
size_t find_at(std::string_view s, std::string_view sub, size_t from) {
    // After a match inside a character the search resumes one byte further, not past the whole
    // needle, so an overlapping match is not skipped. A start beyond the text makes find give npos
    // and ends the loop.
    for (size_t p = s.find(sub, from); p != std::string_view::npos; p = s.find(sub, p + 1))
        if (boundary(s, p)) return p;
    return std::string_view::npos;
}

// Moves at least one byte, so a loop over it makes progress. For "é" (two bytes) and i = 0 it
// gives 2.
size_t next_boundary(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && !boundary(s, i)) ++i;
    return i;
}

NativeResult make_checked(std::string s) {
    // Ask here first, because make_string charges too but ignores a refusal; this is where an
    // oversized result turns into an error.
    if (!charge(s.size())) return string_fail(zefra_ops::kMemoryLimit);
    return make_string(std::move(s));
}

// Clamped character positions for slice and substr.
int64_t clamp_start(int64_t start, int64_t len) {
    // A negative position counts from the end: with len 5, -2 becomes 3, -9 becomes 0, and a start
    // of 8 is cut to 5.
    if (start < 0) start = start < -len ? 0 : start + len;
    return std::min(std::max<int64_t>(start, 0), len);
}

}  // namespace

// Compares the name against one group after another, checking argument count before types. `found`
// stays true on argument errors too; it turns false only for an unknown name, where the null
// result carries no meaning.
NativeResult string_method(std::string_view s, std::string_view name, std::vector<VmValue>& a, bool& found) {
    found = true;
    const size_t n = a.size();
    if (name == "upper" || name == "lower" || name == "strip" || name == "lstrip" || name == "rstrip") {
        if (n != 0) return string_fail(string_arity_msg(name, 0, n));
        if (name == "upper") return make_checked(zefra_text::to_upper(s));
        if (name == "lower") return make_checked(zefra_text::to_lower(s));
        // A trimmed view is at most as long as the receiver, whereas case mapping can lengthen
        // text and goes through make_checked.
        if (name == "strip") return make_string(std::string(zefra_text::trim_white_space(s)));
        if (name == "lstrip") return make_string(std::string(zefra_text::trim_left_white_space(s)));
        return make_string(std::string(zefra_text::trim_right_white_space(s)));
    }
    if (name == "find" || name == "count" || name == "contains" || name == "startswith" || name == "endswith") {
        if (n != 1) return string_fail(string_arity_msg(name, 1, n));
        if (a[0].tag != Tag::String) return string_fail("argument to " + std::string(name) + " must be STRING, got " + type_name(a[0]));
        std::string_view sub = str_of(a[0]);
        if (name == "find") {
            size_t p = find_at(s, sub, 0);
            if (p == std::string_view::npos) return VmValue::integer(-1);
            // Turns the byte position into a character position: in "éa" the "a" is at byte 2, the
            // prefix holds one character, so the result is 1.
            return VmValue::integer(static_cast<int64_t>(zefra_text::count_chars(s.substr(0, p))));
        }
        if (name == "count") {
            // Answered apart because the loop below advances by the needle's size and would stay
            // in place. "ab" has three boundaries, so the count is 3.
            if (sub.empty()) return VmValue::integer(static_cast<int64_t>(zefra_text::count_chars(s) + 1));
            int64_t c = 0;
            // Resuming after the match keeps matches from overlapping: "aa" is counted twice in
            // "aaaa".
            for (size_t p = find_at(s, sub, 0); p != std::string_view::npos; p = find_at(s, sub, p + sub.size())) ++c;
            return VmValue::integer(c);
        }
        if (name == "contains") return VmValue::boolean(find_at(s, sub, 0) != std::string_view::npos);
        if (name == "startswith") return VmValue::boolean(s.starts_with(sub));
        return VmValue::boolean(s.ends_with(sub));
    }
    if (name == "split") {
        if (n > 1) return string_fail("wrong number of arguments to split: want=0..1, got=" + std::to_string(n));
        std::vector<VmValue> out;
        if (n == 0) {
            size_t i = 0;
            // Skips a run of white space, then takes the word up to the next one, so no empty
            // pieces arise: "  a b " gives "a" and "b", and a blank string gives an empty list.
            while (i < s.size()) {
                while (i < s.size()) {
                    // Decode with a copy, since next_code_point advances its index; i must stay on
                    // the character that ends the run.
                    size_t j = i;
                    if (!zefra_text::is_white_space(zefra_text::next_code_point(s, j))) break;
                    i = j;
                }
                if (i >= s.size()) break;
                size_t start = i;
                while (i < s.size()) {
                    size_t j = i;
                    if (zefra_text::is_white_space(zefra_text::next_code_point(s, j))) break;
                    i = j;
                }
                out.push_back(make_string(std::string(s.substr(start, i - start))));
            }
        } else {
            if (a[0].tag != Tag::String) return string_fail("argument to split must be STRING, got " + type_name(a[0]));
            std::string_view sep = str_of(a[0]);
            // An empty separator would match at `start` again and again without moving forward.
            if (sep.empty()) return string_fail("empty separator");
            size_t start = 0;
            // Unlike the white-space form, this keeps empty pieces: "a,,b" gives "a", "" and "b",
            // and an empty receiver gives one empty string.
            for (size_t p = find_at(s, sep, 0); p != std::string_view::npos; p = find_at(s, sep, start)) {
                out.push_back(make_string(std::string(s.substr(start, p - start))));
                start = p + sep.size();
            }
            out.push_back(make_string(std::string(s.substr(start))));
        }
        // The pieces' text was charged by make_string; this covers the list's value slots.
        if (!charge(out.size() * kValueBytes)) return string_fail(zefra_ops::kMemoryLimit);
        return make_list(std::move(out));
    }
    if (name == "join") {
        if (n != 1) return string_fail(string_arity_msg(name, 1, n));
        if (a[0].tag != Tag::List) return string_fail("argument to join must be LIST, got " + type_name(a[0]));
        auto& items = list_of(a[0]);
        size_t total = 0;
        for (auto& x : items) {
            if (x.tag != Tag::String) return string_fail("join requires a list of strings, got " + type_name(x));
            // The receiver is the separator. It is counted once per item, one more than is
            // written, so the reserve below is large enough. Types are checked in the same pass,
            // before anything is built.
            total += str_of(x).size() + s.size();
        }
        if (!charge(total)) return string_fail(zefra_ops::kMemoryLimit);
        std::string out;
        out.reserve(total);
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += s;
            out += str_of(items[i]);
        }
        return make_string(std::move(out));
    }
    if (name == "replace") {
        if (n != 2 && n != 3) return string_fail("wrong number of arguments to replace: want=2 or 3, got=" + std::to_string(n));
        if (a[0].tag != Tag::String || a[1].tag != Tag::String) return string_fail("first two arguments to replace must be STRING");
        if (n == 3 && a[2].tag != Tag::Integer) return string_fail("third argument to replace (count) must be INT");
        std::string_view from = str_of(a[0]), to = str_of(a[1]);
        // A negative limit means no limit, whether defaulted or passed in; zero leaves the text
        // unchanged.
        int64_t limit = n == 3 ? a[2].u.i : -1;
        std::string out;
        int64_t done = 0;
        size_t i = 0;
        while (limit < 0 || done < limit) {
            size_t p = find_at(s, from, i);
            if (p == std::string_view::npos) break;
            out.append(s.substr(i, p - i));
            out.append(to);
            ++done;
            if (out.size() > (size_t{1} << 28) && !charge(out.size())) return string_fail(zefra_ops::kMemoryLimit);
            // An empty pattern inserts `to` at the boundaries and copies one character between
            // them: "ab" with "-" becomes "-a-b-", and with count 2 "-a-b".
            if (from.empty()) {
                if (p >= s.size()) {
                    i = s.size() + 1;
                    break;
                }
                size_t nb = next_boundary(s, p);
                out.append(s.substr(p, nb - p));
                i = nb;
                if (i == s.size()) {
                    // The boundary at the very end still matches once more.
                    if (limit < 0 || done < limit) {
                        out.append(to);
                        ++done;
                    }
                    i = s.size() + 1;
                    break;
                }
            } else {
                i = p + from.size();
            }
        }
        // An i of s.size() + 1 means that nothing is left to copy; substr would throw for it.
        if (i <= s.size()) out.append(s.substr(i));
        return make_checked(std::move(out));
    }
    if (name == "slice" || name == "substr") {
        if (n != 1 && n != 2)
            return string_fail("wrong number of arguments to " + std::string(name) + ": want=1 or 2, got=" + std::to_string(n));
        if (a[0].tag != Tag::Integer) return string_fail(std::string(name) + ": start must be INT");
        if (n == 2 && a[1].tag != Tag::Integer)
            return string_fail(std::string(name) + (name == "slice" ? ": end must be INT" : ": length must be INT"));
        // Maps character positions to byte offsets. The extra end offset makes the position `len`
        // valid as well.
        std::vector<size_t> offs = zefra_text::char_offsets(s);
        const int64_t len = static_cast<int64_t>(offs.size() - 1);
        int64_t start = clamp_start(a[0].u.i, len);
        int64_t end;
        if (name == "slice") {
            end = len;
            if (n == 2) {
                end = a[1].u.i;
                if (end < 0) end = end < -len ? 0 : end + len;
            }
        } else {
            end = len;
            if (n == 2) {
                int64_t l = a[1].u.i;
                // Comparing with len - start before adding keeps a huge length from overflowing. A
                // negative length puts end before start, which is cut to an empty result below.
                end = l > len - start ? len : start + l;
            }
        }
        if (end > len) end = len;
        // Crossed bounds give an empty string, and the unsigned subtraction of offsets below
        // cannot wrap.
        if (end < start) end = start;
        return make_string(std::string(s.substr(offs[static_cast<size_t>(start)], offs[static_cast<size_t>(end)] - offs[static_cast<size_t>(start)])));
    }
    found = false;
    return VmValue();
}

}  // namespace zefra_methods
