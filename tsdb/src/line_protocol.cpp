/*
 * Turns line protocol text into points, one per line, in the form "cpu,host=a load=0.5 1000".
 * parse cuts the text into lines and hands each to parse_line, which splits at spaces, then
 * commas, then equals signs. The inner splitters return views into the input with the escapes
 * still in place, and names and tag values are unescaped and copied only after the last split. One
 * Scratch is shared by all lines of a call to save allocations. Errors travel up as text, and
 * parse puts the line number in front.
 */
#include "tsdb/src/line_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

namespace tsdb::line_protocol {

namespace {

// Length of the Unicode White_Space character starting at s[i] (0 when it is none).
size_t white_space_len(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Bytes past the end read as 0, which matches no continuation byte, so a sequence cut off by
    // the end of the text does not count as white space.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                       at(2) == 0xAF))
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = white_space_len(s, b);
        if (n == 0) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        size_t n = 0;
        // UTF-8 cannot simply be read backwards, so lengths 1 to 3 are tried, and a character
        // counts only if it ends exactly at `e`. The bound `e - b` keeps the search out of the
        // part already trimmed at the front.
        for (size_t len = 1; len <= 3 && len <= e - b; ++len)
            if (white_space_len(s, e - len) == len) n = len;
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

// Reads a decimal number, inf, infinity or nan, with one optional sign and the words in any letter
// case. The sign is taken off by hand because std::from_chars does not accept a leading plus.
std::optional<double> parse_float(std::string_view t) {
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    bool neg = false;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (!body.empty() && std::isalpha(static_cast<unsigned char>(body[0]))) {
        std::string lower;
        for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
        if (lower == "nan") return std::nan("");
    }
    // from_chars would take a minus of its own, so this check is what rejects a second sign such
    // as "+-5".
    if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // The whole text must be a number: "1.5abc" stops early and is refused.
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, like any decimal float reader.
        bool big = false;
        // from_chars leaves `v` unset when out of range, so the text itself tells which way it
        // went: "1e400" has a nonzero digit and no negative exponent and becomes infinity, while
        // "1e-400" becomes 0.
        for (char c : body) {
            if (c == 'e' || c == 'E') break;
            if (c >= '1' && c <= '9') big = true;
        }
        size_t epos = body.find_first_of("eE");
        if (epos != std::string_view::npos && epos + 1 < body.size() && body[epos + 1] == '-') big = false;
        v = big ? HUGE_VAL : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

// The order of the tests decides the type: "t" is a boolean, a quoted text is a string without its
// quotes, "42i" is the integer 42, and a plain "42" is the float 42.0.
std::optional<FieldValue> type_value(std::string_view t) {
    if (t.size() == 1) {
        if (t == "t" || t == "T") return FieldValue{true};
        if (t == "f" || t == "F") return FieldValue{false};
    }
    // The size check matters because a lone quote is both front and back, and `size - 2` would
    // wrap.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return FieldValue{std::string(t.substr(1, t.size() - 2))};
    if (t == "true" || t == "True" || t == "TRUE") return FieldValue{true};
    if (t == "false" || t == "False" || t == "FALSE") return FieldValue{false};
    // Both suffixes read a signed 64-bit integer. If that fails, parse_float sees the suffix too
    // and refuses it, so an integer out of range has no value at all.
    if (t.size() >= 2 && (t.back() == 'i' || t.back() == 'u')) {
        if (auto i = parse_i64(t.substr(0, t.size() - 1))) return FieldValue{*i};
    }
    if (auto f = parse_float(t)) return FieldValue{*f};
    return std::nullopt;
}

// split_escaped without the copies: the pieces are views of `text`, escapes and all.
void split_views(std::string_view text, char sep, std::vector<std::string_view>& out) {
    // Clearing keeps the capacity, which is the point of passing the vector in. At least one piece
    // is always added, even for an empty text, so callers may read element 0.
    out.clear();
    if (text.find('\\') == std::string_view::npos) {
        // No escapes (the common case): every separator splits.
        size_t start = 0;
        for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + 1)
            out.push_back(text.substr(start, at - start));
        out.push_back(text.substr(start));
        return;
    }
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so a separator after a backslash does not split.
            ++i;
        } else if (text[i] == sep) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(text.substr(std::min(start, text.size())));
}

// split_key_value over views: "key=value" at its one unescaped "=".
std::expected<std::pair<std::string_view, std::string_view>, std::string> split_key_value_view(
    std::string_view text, std::vector<std::string_view>& scratch) {
    // "a=b=c" makes three pieces and fails, while "a\=b=c" makes two. The returned views refer to
    // `text` and not to `scratch`, so they outlive the next use of the buffer.
    split_views(text, '=', scratch);
    if (scratch.size() != 2) return std::unexpected("expected key=value, got " + std::string(text));
    return std::pair{scratch[0], scratch[1]};
}

std::string unescaped(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    return unescape(text);
}

// The splitting buffers of one parse, reused line after line.
struct Scratch {
    // Separate buffers are needed because `pieces` is still read while `series` and `fields` are
    // filled and walked; `kv` is free again after each pair.
    std::vector<std::string_view> pieces, series, fields, kv;
};

// Each unescaped space splits, and pieces after the third are not looked at. Without a third piece
// the point gets `now_ms`.
std::expected<Point, std::string> parse_line(std::string_view line, int64_t now_ms, Scratch& sc) {
    split_views(line, ' ', sc.pieces);
    if (sc.pieces.size() < 2) return std::unexpected("missing field set");
    split_views(sc.pieces[0], ',', sc.series);
    int64_t ts = now_ms;
    if (sc.pieces.size() >= 3) {
        auto t = parse_i64(sc.pieces[2]);
        if (!t) return std::unexpected("invalid timestamp " + std::string(sc.pieces[2]));
        ts = *t;
    }
    // Unescaping must wait until the splitting is done, or the comma in "a\,b" would divide the
    // name.
    Point p = Point::make(unescaped(sc.series[0]), ts);
    p.tags.reserve(sc.series.size() - 1);
    for (size_t i = 1; i < sc.series.size(); ++i) {
        auto kv = split_key_value_view(sc.series[i], sc.kv);
        if (!kv) return std::unexpected(kv.error());
        p.tag(unescaped(kv->first), unescaped(kv->second));
    }
    split_views(sc.pieces[1], ',', sc.fields);
    for (auto piece : sc.fields) {
        auto kv = split_key_value_view(piece, sc.kv);
        if (!kv) return std::unexpected(kv.error());
        auto v = type_value(kv->second);
        // A value of no known type drops that field alone. The line fails only when no field
        // remains.
        if (!v) continue;
        p.fields.emplace_back(unescaped(kv->first), std::move(*v));
    }
    if (p.fields.empty()) return std::unexpected("no numeric/boolean fields");
    return p;
}

}  // namespace

// Accepts one optional sign followed by digits and nothing else. Empty text, a bare sign and
// values outside int64 give nullopt.
std::optional<int64_t> parse_i64(std::string_view text) {
    std::string_view digits = text;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that -9223372036854775808 fits.
    uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (neg) {
        if (mag > 9223372036854775808ULL) return std::nullopt;
        // Negates in unsigned arithmetic, which is defined for the extreme case too: for a
        // magnitude of 9223372036854775808 the difference is that same number, and the cast gives
        // the smallest int64.
        return static_cast<int64_t>(0 - mag);
    }
    if (mag > 9223372036854775807ULL) return std::nullopt;
    return static_cast<int64_t>(mag);
}

// The copying form of split_views with the same result: "a\,b,c" at commas gives "a\,b" and "c".
// Backslashes stay in the pieces so that a further split still sees them.
std::vector<std::string> split_escaped(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    bool escaped = false;
    for (char c : text) {
        if (escaped) {
            cur.push_back('\\');
            cur.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == sep) {
            out.push_back(std::move(cur));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (escaped) cur.push_back('\\');
    out.push_back(std::move(cur));
    return out;
}

// Each backslash is removed and the character after it kept as it is, so a doubled backslash
// becomes one. A backslash at the very end is dropped, whereas split_escaped keeps it.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 1 < text.size()) out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Follows the same rule as split_key_value_view but returns its own copies; a change to one
// belongs in the other.
std::expected<std::pair<std::string, std::string>, std::string> split_key_value(std::string_view text) {
    auto parts = split_escaped(text, '=');
    if (parts.size() != 2) return std::unexpected("expected key=value, got " + std::string(text));
    return std::pair{std::move(parts[0]), std::move(parts[1])};
}

// One bad line fails the whole text, and none of the points read before it are returned.
std::expected<std::vector<Point>, std::string> parse(std::string_view text, int64_t now_ms) {
    std::vector<Point> points;
    // Newlines plus one is an upper bound on the points, so the vector does not grow while
    // parsing.
    points.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    Scratch scratch;
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Counted before blank lines and comments are skipped, so the number in an error matches
        // the line in the input, starting at 1.
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trimming comes before the test for '#', so an indented comment is skipped as well.
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        auto p = parse_line(line, now_ms, scratch);
        if (!p) return std::unexpected("line " + std::to_string(line_no) + ": " + p.error());
        points.push_back(std::move(*p));
    }
    return points;
}

}  // namespace tsdb::line_protocol
