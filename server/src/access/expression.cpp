/*
 * Checks and evaluates boolean access rules such as auth.role == 'admin' || doc.open directly on
 * their text, without building a syntax tree. validate_rule and evaluate_rule each cut the trimmed
 * text at its weakest operator and recurse on the pieces until single terms remain. validate_rule
 * reports the first problem as a message, while evaluate_rule has no error path and turns a term
 * it can't resolve into null. Both walks must try operators in the same order and count depth
 * alike, or a rule would be checked under one reading and run under another. Nothing is kept
 * between calls, and the pieces are views into the caller's rule text.
 */
#include "server/src/access/expression.h"

#include <charconv>
#include <cmath>

#include "base/json.h"

namespace tavri::server::rules {

namespace {

// Length of a white-space character at the start (or end) of s, 0 when there is none.
size_t space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // fail the range tests below.
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                 "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide)
        if (s.starts_with(w)) return w.size();
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;  // U+2000..U+200A
    return 0;
}

// Tries the last two bytes and then the last three, the lengths the multi-byte spaces have. The
// match must fill the whole tail, so trim never cuts through another character.
size_t space_suffix(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    for (size_t n : {size_t{2}, size_t{3}})
        if (s.size() >= n && space_prefix(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::optional<double> parse_number(std::string_view t) {
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    bool neg = false;
    if (body.front() == '+' || body.front() == '-') {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars takes a minus sign of its own, so without this test +-5 would parse as -5.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (p != body.data() + body.size()) return std::nullopt;
    // A literal too large for a double, such as 1e999, still counts as a number here; resolve_term
    // then turns the infinity into null.
    if (ec == std::errc::result_out_of_range) v = HUGE_VAL;
    else if (ec != std::errc()) return std::nullopt;
    return neg ? -v : v;
}

// Empty for anything that is not a number and for infinities and NaN, so the comparisons built on
// it never see an unordered value.
std::optional<double> finite_number(const base::Document& v) {
    if (!v.is_number()) return std::nullopt;
    auto d = v.as_f64();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// The size test keeps a lone quote character from matching itself as both the opening and the
// closing quote.
bool is_quoted(std::string_view t) {
    return t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front();
}

// Bytes from 0x80 up are allowed so that field names can hold UTF-8 letters; spaces, hyphens and
// brackets are not.
bool path_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool valid_path(std::string_view path) {
    if (path.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty segment refuses .a, a..b and a trailing dot as in a., where the last search
        // starts at the end of the path.
        if (seg.empty()) return false;
        for (char c : seg)
            if (!path_char(static_cast<unsigned char>(c))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Two-character operators must stay ahead of < and >. With < first, a <= b would be cut into a and
// = b.
constexpr std::string_view kComparisons[] = {"!=", "==", "<=", ">=", "<", ">"};

// The comparison operator and its position, found as plain substrings in list order.
std::optional<std::pair<std::string_view, size_t>> find_comparison(std::string_view t) {
    for (auto op : kComparisons)
        if (size_t at = t.find(op); at != std::string_view::npos) return std::pair{op, at};
    return std::nullopt;
}

bool strip_parens(std::string_view& t) {
    if (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
        t = t.substr(1, t.size() - 2);
        return true;
    }
    return false;
}

// Follows the same steps as evaluate_at but visits both sides of every operator, so a bad term is
// found even where evaluation would stop early.
std::expected<void, std::string> validate_at(std::string_view text, int depth) {
    if (depth > kMaxRuleDepth) return std::unexpected(std::string("rule nested too deeply"));
    std::string_view t = trim(text);
    if (t.empty()) return std::unexpected(std::string("empty expression"));
    if (t == "true" || t == "false") return {};
    // The weakest operator is split first, which makes && bind tighter: a || b && c becomes a and
    // b && c. The cut is at the first match, so a chain nests to the right, and n terms joined by
    // || use n - 1 levels of depth.
    for (std::string_view op : {std::string_view("||"), std::string_view("&&")}) {
        if (auto parts = split_top_level(t, op)) {
            if (auto l = validate_at(parts->first, depth + 1); !l) return l;
            return validate_at(parts->second, depth + 1);
        }
    }
    // Reached only when no || or && is left at the top level, so !a && b negates a alone, while !a
    // == b negates the whole comparison.
    if (t.front() == '!') return validate_at(t.substr(1), depth + 1);
    if (strip_parens(t)) return validate_at(t, depth + 1);
    if (auto cmp = find_comparison(t)) {
        if (auto l = validate_term(trim(t.substr(0, cmp->second))); !l) return l;
        return validate_term(trim(t.substr(cmp->second + cmp->first.size())));
    }
    if (auto parts = split_top_level(t, " in ")) {
        if (auto l = validate_term(trim(parts->first)); !l) return l;
        std::string_view r = trim(parts->second);
        // A literal list is accepted only here, on the right of in. Its items must be plain terms,
        // so a list inside a list is refused; without brackets the right side is a single term
        // such as doc.tags.
        if (r.size() >= 2 && r.front() == '[' && r.back() == ']') {
            auto items = split_list(r.substr(1, r.size() - 2));
            if (items.empty()) return std::unexpected(std::string("empty list"));
            for (auto item : items)
                if (auto v = validate_term(item); !v) return v;
            return {};
        }
        return validate_term(r);
    }
    return validate_term(t);
}

// Decides a term that stands alone as a condition. Null, zero, an empty string and an empty array
// are false; an object is true even when empty, and so is the string 'false', being non-empty.
bool truth(const base::Document& v) {
    switch (v.type()) {
        case base::Document::Type::Null: return false;
        case base::Document::Type::Bool: return v.as_bool();
        case base::Document::Type::Number: {
            auto d = finite_number(v);
            return d && *d != 0;
        }
        case base::Document::Type::String: return !v.as_string().empty();
        case base::Document::Type::Array: return v.size() != 0;
        case base::Document::Type::Object: return true;
    }
    return false;
}

bool compare(std::string_view op, const base::Document& l, const base::Document& r) {
    if (op == "==") return values_equal(l, r);
    if (op == "!=") return !values_equal(l, r);
    // Ordering needs two finite numbers or two strings, the latter compared byte by byte. Any
    // other pair is false for all four operators, so null <= null is false although null == null
    // is true.
    int order;
    auto a = finite_number(l), b = finite_number(r);
    if (a && b) {
        order = *a < *b ? -1 : *a > *b ? 1 : 0;
    } else if (l.is_string() && r.is_string()) {
        int c = l.as_string().compare(r.as_string());
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else {
        return false;
    }
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    // Only >= is left, since the operator comes from kComparisons.
    return order >= 0;
}

bool evaluate_at(std::string_view text, const RequestIdentity& who, const base::Document* doc,
                 const base::Document* new_doc, int depth) {
    bool negate = false;
    std::string_view t = text;
    for (;;) {
        // Each pass costs one level, as each recursive call of validate_at does, so a rule that
        // validate_rule accepted never reaches this limit.
        if (depth++ > kMaxRuleDepth) return false;
        t = trim(t);
        if (t == "true") return !negate;
        if (t == "false") return negate;
        if (auto parts = split_top_level(t, "||")) {
            bool v = evaluate_at(parts->first, who, doc, new_doc, depth) ||
                     evaluate_at(parts->second, who, doc, new_doc, depth);
            // Applies the negations stripped so far to the combined result: for !(a || b), negate
            // is true when the split is found, so the answer is the opposite of a || b.
            return v != negate;
        }
        if (auto parts = split_top_level(t, "&&")) {
            bool v = evaluate_at(parts->first, who, doc, new_doc, depth) &&
                     evaluate_at(parts->second, who, doc, new_doc, depth);
            return v != negate;
        }
        if (!t.empty() && t.front() == '!') {
            // Flips instead of recursing, so !!a ends with negate false again.
            negate = !negate;
            t.remove_prefix(1);
            continue;
        }
        // Goes round again because the inner text may hold operators the parentheses hid from
        // split_top_level.
        if (strip_parens(t)) continue;
        break;
    }
    bool v;
    if (auto cmp = find_comparison(t)) {
        auto l = resolve_term(trim(t.substr(0, cmp->second)), who, doc, new_doc);
        auto r = resolve_term(trim(t.substr(cmp->second + cmp->first.size())), who, doc, new_doc);
        v = compare(cmp->first, l, r);
    } else if (auto parts = split_top_level(t, " in ")) {
        auto l = resolve_term(trim(parts->first), who, doc, new_doc);
        auto r = resolve_term(trim(parts->second), who, doc, new_doc);
        v = false;
        // Anything but an array on the right, including a missing field, contains nothing.
        if (r.is_array()) {
            for (const auto& item : r.as_array()) {
                // Null is found only in a list that itself holds null; other items match as ==
                // would, so 1 is found in a list holding 1.0.
                if (l.is_null() ? item.is_null() : (!item.is_null() && values_equal(item, l))) {
                    v = true;
                    break;
                }
            }
        }
    } else {
        v = truth(resolve_term(t, who, doc, new_doc));
    }
    return v != negate;
}

// Nested numbers are compared by their text, not by value, unlike two plain numbers in
// values_equal. Arrays must agree in order, objects only in their keys and values.
bool structurally_equal(const base::Document& a, const base::Document& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case base::Document::Type::Null: return true;
        case base::Document::Type::Bool: return a.as_bool() == b.as_bool();
        case base::Document::Type::Number: return a.number_text() == b.number_text();
        case base::Document::Type::String: return a.as_string() == b.as_string();
        case base::Document::Type::Array: {
            const auto& x = a.as_array();
            const auto& y = b.as_array();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!structurally_equal(x[i], y[i])) return false;
            return true;
        }
        case base::Document::Type::Object: {
            // With equal sizes, finding each key of a in b is enough; b has no room for an extra
            // one.
            if (a.size() != b.size()) return false;
            for (const auto& [k, v] : a.as_object()) {
                const base::Document* other = b.get(k);
                if (!other || !structurally_equal(v, *other)) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (size_t n = space_prefix(s)) s.remove_prefix(n);
    while (size_t n = space_suffix(s)) s.remove_suffix(n);
    return s;
}

// Cuts at the first op outside single quotes and parentheses, dropping op itself: a || (b || c)
// gives a and (b || c), with the spaces around them left for the caller to trim. Empty when there
// is no such place.
std::optional<std::pair<std::string_view, std::string_view>> split_top_level(std::string_view text, std::string_view op) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        if (depth == 0 && text.substr(i).starts_with(op)) return std::pair{text.substr(0, i), text.substr(i + op.size())};
    }
    return std::nullopt;
}

// Splits at commas outside quotes of either kind, so 'a,b', 2 gives two items. Blank items are
// dropped: 1,,2 also gives two, and an empty text gives none.
std::vector<std::string_view> split_list(std::string_view inside) {
    std::vector<std::string_view> items;
    bool single = false, dbl = false;
    size_t start = 0;
    // Reads start by reference, so it has to run before start moves past the comma.
    auto push = [&](size_t end) {
        auto item = trim(inside.substr(start, end - start));
        if (!item.empty()) items.push_back(item);
    };
    for (size_t i = 0; i < inside.size(); ++i) {
        char c = inside[i];
        if (c == '\'' && !dbl) single = !single;
        else if (c == '"' && !single) dbl = !dbl;
        else if (c == ',' && !single && !dbl) {
            push(i);
            start = i + 1;
        }
    }
    push(inside.size());
    return items;
}

std::expected<void, std::string> validate_term(std::string_view term) {
    std::string_view t = trim(term);
    if (t.empty()) return std::unexpected(std::string("empty term"));
    if (is_quoted(t) || parse_number(t) || t == "true" || t == "false" || t == "null" || t == "auth") return {};
    if (t.starts_with("auth.")) {
        if (t == "auth.username" || t == "auth.role") return {};
        return std::unexpected(std::string("unknown auth field"));
    }
    if (t.starts_with("doc.") || t.starts_with("newDoc.")) {
        // Cutting after the first dot removes either prefix, leaving the path inside the document.
        if (valid_path(t.substr(t.find('.') + 1))) return {};
        return std::unexpected(std::string("bad field path"));
    }
    return std::unexpected(std::string("unknown term"));
}

std::expected<void, std::string> validate_rule(std::string_view rule) { return validate_at(rule, 0); }

// Walks one object per segment and returns a copy of the value found. Empty means the path is
// missing or runs into something that is not an object, so arrays can't be indexed; a stored null
// comes back as a null value instead.
std::optional<base::Document> lookup_field(const base::Document& doc, std::string_view path) {
    const base::Document* cur = &doc;
    size_t start = 0;
    for (;;) {
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!cur->is_object()) return std::nullopt;
        cur = cur->get(seg);
        if (!cur) return std::nullopt;
        if (dot == std::string_view::npos) return *cur;
        start = dot + 1;
    }
}

base::Document resolve_term(std::string_view term, const RequestIdentity& who, const base::Document* doc,
                            const base::Document* new_doc) {
    std::string_view t = trim(term);
    if (t.empty()) return base::Document();
    // Quotes are tested before everything else, so 'true' and '5' stay strings. The text between
    // them is taken as it stands, with no escapes.
    if (is_quoted(t)) return base::Document::string(std::string(t.substr(1, t.size() - 2)));
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        base::Document arr = base::Document::array();
        for (auto item : split_list(t.substr(1, t.size() - 2))) arr.push_back(resolve_term(item, who, doc, new_doc));
        return arr;
    }
    if (auto d = parse_number(t)) {
        // Infinity and NaN, also when spelled as words that from_chars accepts, become null.
        if (!std::isfinite(*d)) return base::Document();
        // A literal already in JSON form keeps its text, so [1] in a rule equals a stored [1].
        std::string_view lit = t.front() == '+' ? t.substr(1) : t;
        if (auto j = base::parse_json(lit); j && j->is_number()) return std::move(*j);
        // Reached for spellings JSON lacks, such as .5 or 05.
        return base::Document::floating(*d);
    }
    if (t == "true") return base::Document(true);
    if (t == "false") return base::Document(false);
    if (t == "null") return base::Document();
    if (t == "auth") {
        // Without a user the whole term is null, so a rule made of auth alone holds just for
        // callers that have one.
        if (!who.user) return base::Document();
        base::Document a = base::Document::object();
        a.set("username", base::Document::string(*who.user));
        a.set("role", who.role ? base::Document::string(*who.role) : base::Document());
        return a;
    }
    if (t == "auth.username") return who.user ? base::Document::string(*who.user) : base::Document();
    if (t == "auth.role") return who.role ? base::Document::string(*who.role) : base::Document();
    if (t.starts_with("doc.") || t.starts_with("newDoc.")) {
        const base::Document* src = t.starts_with("doc.") ? doc : new_doc;
        // Either document may be null; its fields then read as null.
        if (!src) return base::Document();
        auto v = lookup_field(*src, t.substr(t.find('.') + 1));
        // A missing field and a stored null look the same from here on, so doc.x == null holds for
        // both.
        return v ? std::move(*v) : base::Document();
    }
    return base::Document();
}

// Null equals only null. Two finite numbers compare by value, so 1 equals 1.0, and everything else
// must match in type and content.
bool values_equal(const base::Document& a, const base::Document& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    auto x = finite_number(a), y = finite_number(b);
    if (x && y) return *x == *y;
    return structurally_equal(a, b);
}

bool evaluate_rule(std::string_view rule, const RequestIdentity& who, const base::Document* doc,
                   const base::Document* new_doc) {
    return evaluate_at(rule, who, doc, new_doc, 0);
}

}  // namespace tavri::server::rules
