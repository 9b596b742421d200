// The two JSON pull readers.
#include "sql/src/catalog/json_reader.h"

#include "base/json.h"
#include "base/utf8.h"

namespace sql {

// ---- text ------------------------------------------------------------------------------------

JsonReadError JsonTextReader::error(std::string message) const {
    return JsonReadError{std::move(message), line_, col_, true};
}

JsonReadError JsonTextReader::locate(JsonReadError e) const {
    // A position set earlier is kept, since it lies closer to the cause than where the reader
    // stands now.
    if (e.positioned) return e;
    return error(std::move(e.message));
}

// Consumes one byte and keeps line and column in step, so other methods advance through it and not
// by changing i_. It reads s_[i_] unchecked: the caller must have ruled out the end. Columns count
// bytes, so a two-byte UTF-8 character adds 2.
void JsonTextReader::bump() {
    if (s_[i_] == '\n') {
        ++line_;
        col_ = 0;
    } else {
        ++col_;
    }
    ++i_;
}

void JsonTextReader::skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) bump();
}

JResult<void> JsonTextReader::enter() {
    // With a limit of 127, the 128th open container gives 127 + 1 > 127 and is refused. depth_ is
    // raised only on success, and each success must be matched by one leave().
    if (depth_ + 1 > max_depth_) return std::unexpected(error("recursion limit exceeded"));
    ++depth_;
    return {};
}

// Only the first byte decides the kind, so "txyz" still peeks as Bool and it is boolean() that
// refuses it. On success nothing but white space is consumed.
JResult<JKind> JsonTextReader::peek() {
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    char c = s_[i_];
    switch (c) {
        case '{': return JKind::Object;
        case '[': return JKind::Array;
        case '"': return JKind::String;
        case 't':
        case 'f': return JKind::Bool;
        case 'n': return JKind::Null;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return JKind::Number;
            bump();
            return std::unexpected(error("expected value"));
    }
}

// Decodes a string from its opening quote, which it consumes without checking, so callers must
// have seen it. Plain runs are copied whole, escapes are decoded one by one, and UTF-8 is checked
// once at the end.
JResult<std::string> JsonTextReader::raw_string() {
    // At the opening quote.
    bump();
    std::string out;
    while (true) {
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail
        // the control-character test below.
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            bump();
            break;
        }
        if (c < 0x20) {
            bump();
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            // Copy a run of plain bytes at once.
            size_t start = i_;
            // The first byte is known to be plain here, so the run is never empty and the outer
            // loop always moves on. The quote, backslash or control byte that ends it is handled
            // by the next round.
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) {
                bump();
            }
            out.append(s_.substr(start, i_ - start));
            continue;
        }
        bump();
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        char e = s_[i_];
        bump();
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Reads exactly four hex digits of either case, as 00e9 gives 233. A bad digit is
                // not consumed, so the refusal's column stops just before it.
                auto hex4 = [&]() -> std::optional<uint32_t> {
                    uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (at_end()) return std::nullopt;
                        char h = s_[i_];
                        int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                                 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                        if (d < 0) return std::nullopt;
                        bump();
                        v = v * 16 + static_cast<uint32_t>(d);
                    }
                    return v;
                };
                auto u = hex4();
                if (!u) return std::unexpected(error("invalid escape"));
                uint32_t cp = *u;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                        bump();
                        bump();
                        auto lo = hex4();
                        if (!lo) return std::unexpected(error("invalid escape"));
                        if (*lo < 0xDC00 || *lo > 0xDFFF) {
                            return std::unexpected(error("lone leading surrogate in hex escape"));
                        }
                        // Each half carries 10 bits above 0x10000. For D83D DE00 this is 0x10000 +
                        // (0x3D << 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    } else {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return std::unexpected(error("invalid unicode code point"));
                }
                base::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
    // Escapes can no longer yield a surrogate at this point, so this check is for raw bytes copied
    // from the text. Its position is therefore after the closing quote, not at the bad byte.
    if (!base::is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
    return out;
}

JResult<std::string> JsonTextReader::string() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    // invalid_type reads the value to describe it, so after this refusal a scalar has been
    // consumed and cannot be read again as another kind.
    if (*k != JKind::String) return std::unexpected(invalid_type("a string"));
    return raw_string();
}

// Checks the JSON number grammar and returns the literal unconverted, so no digits are lost here
// and range checks fall to whoever converts it.
JResult<JNumber> JsonTextReader::number() {
    skip_ws();
    size_t start = i_;
    JNumber n;
    n.integer = true;
    auto digit = [&] { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!at_end() && s_[i_] == '-') bump();
    if (!digit()) return std::unexpected(error("invalid number"));
    // A leading zero ends the integer part: "01" yields "0" and leaves the "1" unread, where a
    // following next_element, next_key or finish refuses it.
    if (s_[i_] == '0') {
        bump();
    } else {
        while (digit()) bump();
    }
    if (!at_end() && s_[i_] == '.') {
        n.integer = false;
        bump();
        if (!digit()) return std::unexpected(error("invalid number"));
        while (digit()) bump();
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        // An exponent alone clears the flag, so 1e2 does not count as an integer although its
        // value is whole.
        n.integer = false;
        bump();
        if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) bump();
        if (!digit()) return std::unexpected(error("invalid number"));
        while (digit()) bump();
    }
    n.text = std::string(s_.substr(start, i_ - start));
    return n;
}

JResult<bool> JsonTextReader::boolean() {
    skip_ws();
    // At the end of the text i_ equals the size, for which substr gives an empty view instead of
    // throwing. Bytes after the word are not looked at; they are left to the next call.
    if (s_.substr(i_, 4) == "true") {
        for (int k = 0; k < 4; ++k) bump();
        return true;
    }
    if (s_.substr(i_, 5) == "false") {
        for (int k = 0; k < 5; ++k) bump();
        return false;
    }
    return std::unexpected(error("expected ident"));
}

JResult<void> JsonTextReader::null() {
    skip_ws();
    if (s_.substr(i_, 4) == "null") {
        for (int k = 0; k < 4; ++k) bump();
        return {};
    }
    return std::unexpected(error("expected ident"));
}

// The caller must have peeked an Object, as the brace is consumed unchecked. The depth is tested
// before that, so a refusal leaves the reader in front of the brace. next_key undoes both the
// depth and the first_ entry on closing.
JResult<void> JsonTextReader::begin_object() {
    skip_ws();
    auto e = enter();
    if (!e) return e;
    bump();
    first_.push_back(true);
    return {};
}

// The caller must read or skip each value before asking again, because the next call expects a
// comma or the closing brace. For {"a":1,"b":2} the calls give a, then b after the comma, then
// nothing.
JResult<std::optional<std::string>> JsonTextReader::next_key() {
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing an object"));
    bool first = first_.back();
    // Tested before any comma, so an empty object and one just past its last value both close
    // here. A brace after a comma gets its own refusal below.
    if (s_[i_] == '}') {
        bump();
        first_.pop_back();
        leave();
        return std::optional<std::string>();
    }
    if (!first) {
        if (s_[i_] != ',') {
            bump();
            return std::unexpected(error("expected `,` or `}`"));
        }
        bump();
        skip_ws();
        if (at_end()) return std::unexpected(error("EOF while parsing a value"));
        if (s_[i_] == '}') return std::unexpected(error("trailing comma"));
    }
    first_.back() = false;
    if (s_[i_] != '"') return std::unexpected(error("key must be a string"));
    auto k = raw_string();
    if (!k) return std::unexpected(k.error());
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing an object"));
    if (s_[i_] != ':') {
        bump();
        return std::unexpected(error("expected `:`"));
    }
    bump();
    return std::optional<std::string>(std::move(*k));
}

JResult<void> JsonTextReader::begin_array() {
    skip_ws();
    auto e = enter();
    if (!e) return e;
    bump();
    first_.push_back(true);
    return {};
}

// Leaves the reader in front of the element, which the caller must consume before the next call.
// In [,1] the stray comma passes here, as no separator is looked for before the first element, and
// the value read then refuses it.
JResult<bool> JsonTextReader::next_element() {
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing a list"));
    bool first = first_.back();
    if (s_[i_] == ']') {
        bump();
        first_.pop_back();
        leave();
        return false;
    }
    if (!first) {
        if (s_[i_] != ',') {
            bump();
            return std::unexpected(error("expected `,` or `]`"));
        }
        bump();
        skip_ws();
        if (at_end()) return std::unexpected(error("EOF while parsing a value"));
        if (s_[i_] == ']') return std::unexpected(error("trailing comma"));
    }
    first_.back() = false;
    return true;
}

// Every path returns an error, so depth_ and first_ are not unwound and reading is not meant to go
// on.
JResult<void> JsonTextReader::refuse_surplus() {
    skip_ws();
    if (!at_end() && s_[i_] == ',') {
        size_t save_i = i_, save_l = line_, save_c = col_;
        bump();
        skip_ws();
        if (!at_end() && s_[i_] == ']') return std::unexpected(error("trailing comma"));
        // The look past the comma was only to choose the message. Going back puts the position at
        // the comma: with [1,2,3] refused after two elements, it is column 5.
        i_ = save_i;
        line_ = save_l;
        col_ = save_c;
        bump();
    }
    return std::unexpected(error("trailing characters"));
}

// Passes over one value but still checks its syntax. Nested values recurse, with the depth limit
// of begin_array and begin_object bounding the recursion.
JResult<void> JsonTextReader::skip() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    switch (*k) {
        case JKind::Null: return null();
        case JKind::Bool: {
            auto b = boolean();
            if (!b) return std::unexpected(b.error());
            return {};
        }
        case JKind::Number: {
            auto n = number();
            if (!n) return std::unexpected(n.error());
            return {};
        }
        case JKind::String: {
            auto s = raw_string();
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case JKind::Array: {
            auto e = begin_array();
            if (!e) return e;
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                auto s = skip();
                if (!s) return s;
            }
        }
        case JKind::Object: {
            auto e = begin_object();
            if (!e) return e;
            while (true) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                // The end is the missing optional, not an empty key: a member named "" is skipped
                // like the others.
                if (!*key) return {};
                auto s = skip();
                if (!s) return s;
            }
        }
    }
    return {};
}

// Builds the tree of the next value by the same recursion as skip(), under the same depth limit.
// The first error ends it and the partly built containers are dropped.
JResult<base::Document> JsonTextReader::document() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    switch (*k) {
        case JKind::Null: {
            auto r = null();
            if (!r) return std::unexpected(r.error());
            return base::Document();
        }
        case JKind::Bool: {
            auto b = boolean();
            if (!b) return std::unexpected(b.error());
            return base::Document(*b);
        }
        case JKind::Number: {
            auto n = number();
            if (!n) return std::unexpected(n.error());
            // The literal is handed over as text, so this reader does no numeric conversion of its
            // own.
            return base::Document::number_from_text(std::move(n->text));
        }
        case JKind::String: {
            auto s = raw_string();
            if (!s) return std::unexpected(s.error());
            return base::Document(std::move(*s));
        }
        case JKind::Array: {
            auto e = begin_array();
            if (!e) return std::unexpected(e.error());
            base::Array a;
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto d = document();
                if (!d) return d;
                a.push_back(std::move(*d));
            }
            return base::Document(std::move(a));
        }
        case JKind::Object: {
            auto e = begin_object();
            if (!e) return std::unexpected(e.error());
            base::Object o;
            while (true) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                auto d = document();
                if (!d) return d;
                // A repeated key replaces the earlier value: {"a":1,"a":2} ends with a = 2.
                // next_key itself does not refuse duplicates.
                o.insert_or_assign(std::move(**key), std::move(*d));
            }
            return base::Document(std::move(o));
        }
    }
    return base::Document();
}

// Consumes a scalar to quote it, while arrays and objects are named without being entered. If the
// scalar is itself malformed, that error is returned instead. string() on 42 gives "invalid type:
// integer `42`, expected a string" at column 2 when it starts the text.
JsonReadError JsonTextReader::invalid_type(std::string_view expected) {
    auto k = peek();
    if (!k) return k.error();
    std::string found;
    switch (*k) {
        case JKind::Null: found = "null"; break;
        case JKind::Bool: {
            auto b = boolean();
            if (!b) return b.error();
            found = *b ? "boolean `true`" : "boolean `false`";
            break;
        }
        case JKind::Number: {
            auto n = number();
            if (!n) return n.error();
            found = (n->integer ? "integer `" : "floating point `") + n->text + "`";
            break;
        }
        case JKind::String: {
            auto s = raw_string();
            if (!s) return s.error();
            found = "string " + base::to_json(base::Document(*s));
            break;
        }
        case JKind::Array: found = "sequence"; break;
        case JKind::Object: found = "map"; break;
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

JResult<void> JsonTextReader::finish() {
    skip_ws();
    if (!at_end()) {
        // Consumes the first surplus byte so that the reported column counts it.
        bump();
        return std::unexpected(error("trailing characters"));
    }
    return {};
}

// ---- parsed values ---------------------------------------------------------------------------

std::string json_value_kind_text(const base::Document& d) {
    switch (d.type()) {
        case base::Document::Type::Null: return "null";
        case base::Document::Type::Bool: return d.as_bool() ? "boolean `true`" : "boolean `false`";
        // The literal is not quoted here, unlike in the text reader, which tells integers from
        // floating point and shows the digits.
        case base::Document::Type::Number: return "number";
        case base::Document::Type::String: return "string " + base::to_json(d);
        case base::Document::Type::Array: return "sequence";
        case base::Document::Type::Object: return "map";
    }
    return "value";
}

// The value the next read will take, or null once the root is consumed or the innermost container
// has run out. For an object this is the member's value; its key comes from next_key.
const base::Document* JsonValueReader::current() const {
    if (stack_.empty()) return root_done_ ? nullptr : root_;
    const Frame& f = stack_.back();
    if (f.container->is_object()) {
        const auto& m = f.container->as_object().members();
        return f.index < m.size() ? &m[f.index].second : nullptr;
    }
    const auto& a = f.container->as_array();
    return f.index < a.size() ? &a[f.index] : nullptr;
}

// Moves past the current value by stepping the innermost container's index, or by marking the root
// done when no container is open.
void JsonValueReader::consume() {
    if (stack_.empty()) {
        root_done_ = true;
    } else {
        ++stack_.back().index;
    }
}

JResult<JKind> JsonValueReader::peek() {
    const base::Document* d = current();
    if (!d) return std::unexpected(error("EOF while parsing a value"));
    switch (d->type()) {
        case base::Document::Type::Null: return JKind::Null;
        case base::Document::Type::Bool: return JKind::Bool;
        case base::Document::Type::Number: return JKind::Number;
        case base::Document::Type::String: return JKind::String;
        case base::Document::Type::Array: return JKind::Array;
        case base::Document::Type::Object: return JKind::Object;
    }
    return JKind::Null;
}

JResult<std::string> JsonValueReader::string() {
    const base::Document* d = current();
    // A mismatch is refused before consume(), so the value stays current, unlike in the text
    // reader.
    if (!d || !d->is_string()) return std::unexpected(invalid_type("a string"));
    // Only an index moves, so d still points into the root document and can be read afterwards.
    consume();
    return d->as_string();
}

JResult<JNumber> JsonValueReader::number() {
    const base::Document* d = current();
    if (!d || !d->is_number()) return std::unexpected(invalid_type("a number"));
    consume();
    return JNumber{std::string(d->number_text()), d->is_integer_literal()};
}

JResult<bool> JsonValueReader::boolean() {
    const base::Document* d = current();
    if (!d || !d->is_bool()) return std::unexpected(invalid_type("a boolean"));
    consume();
    return d->as_bool();
}

JResult<void> JsonValueReader::null() {
    const base::Document* d = current();
    if (!d || !d->is_null()) return std::unexpected(invalid_type("null"));
    consume();
    return {};
}

JResult<void> JsonValueReader::begin_object() {
    const base::Document* d = current();
    // The parent is stepped before the new frame goes on top; afterwards consume() would step the
    // new frame instead. When the object closes, the parent already stands at the next value. The
    // caller must have peeked an Object, since d is not checked.
    consume();
    stack_.push_back(Frame{d, 0});
    return {};
}

// Does not advance: reading or skipping the value does. A caller that does neither gets the same
// key again without end.
JResult<std::optional<std::string>> JsonValueReader::next_key() {
    Frame& f = stack_.back();
    const auto& m = f.container->as_object().members();
    if (f.index >= m.size()) {
        // This ends the life of the frame f refers to, so f must not be used after it.
        stack_.pop_back();
        return std::optional<std::string>();
    }
    return std::optional<std::string>(m[f.index].first);
}

JResult<void> JsonValueReader::begin_array() {
    const base::Document* d = current();
    consume();
    stack_.push_back(Frame{d, 0});
    return {};
}

// A pure test while elements remain, so asking twice gives the same answer. At the end it closes
// the frame, after which the parent is current again.
JResult<bool> JsonValueReader::next_element() {
    Frame& f = stack_.back();
    if (f.index >= f.container->as_array().size()) {
        stack_.pop_back();
        return false;
    }
    return true;
}

size_t JsonValueReader::array_size() const {
    // Goes from the innermost frame outwards, passing over open objects. Testing before the
    // decrement lets the unsigned k stop at 0 without wrapping.
    for (size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k].container->is_array()) return stack_[k].container->as_array().size();
    }
    return 0;
}

JResult<void> JsonValueReader::refuse_surplus() {
    // Taken before the pop, which removes the frame it is read from. It is the array's whole
    // length, not the surplus: an array of 3 reports "invalid length 3".
    size_t n = array_size();
    stack_.pop_back();
    return std::unexpected(error("invalid length " + std::to_string(n) + ", expected fewer elements in array"));
}

// One step passes over a whole subtree, as it is already parsed and has no syntax left to check.
JResult<void> JsonValueReader::skip() {
    consume();
    return {};
}

JResult<base::Document> JsonValueReader::document() {
    const base::Document* d = current();
    if (!d) return std::unexpected(error("EOF while parsing a value"));
    consume();
    // Returns a copy, leaving the document being read unchanged.
    return *d;
}

JsonReadError JsonValueReader::invalid_type(std::string_view expected) {
    const base::Document* d = current();
    // Nothing is consumed here, and with no value left the text says "nothing" where the text
    // reader reports an end-of-input error.
    std::string found = d ? json_value_kind_text(*d) : "nothing";
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

}  // namespace sql
