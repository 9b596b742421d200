// Stored document layout: encoder and decoder.
#include "base/byte_order.h"
#include "base/copy_short.h"
#include "doc/common/doc_codec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/json.h"

namespace tavri::doc_codec {

namespace {

// Bounds the recursion of decoding. The outermost container has depth 0 and each nested one adds
// 1, so depth 512 is accepted and 513 is refused.
constexpr int kMaxDepth = 512;

// Room for an object's n members while they are sorted: on the stack up to N (ordinary objects),
// on the heap past it. Left uninitialised: every slot used is written before it is read, and
// clearing the room cost as much as filling it for small objects.
template <typename T, size_t N>
class MemberRoom {
    // Slots are raw memory that is neither constructed nor destroyed, which is valid just for
    // types that need neither.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit MemberRoom(size_t n) {
        // Without this branch data_ keeps its default, the inline storage.
        if (n > N) {
            heap_ = std::make_unique_for_overwrite<T[]>(n);
            data_ = heap_.get();
        }
    }
    // data_ may point into the object itself, so a copy would go on using the storage of its
    // source.
    MemberRoom(const MemberRoom&) = delete;
    MemberRoom& operator=(const MemberRoom&) = delete;
    T* data() { return data_; }

private:
    alignas(T) unsigned char inline_[N * sizeof(T)];
    std::unique_ptr<T[]> heap_;
    T* data_ = reinterpret_cast<T*>(inline_);
};

// Overwrites four existing bytes, most significant first. The string must already reach at + 4;
// this does not grow it.
void put_u32(std::string& out, size_t at, uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

void append_u32(std::string& out, uint32_t v) {
    size_t at = out.size();
    out.resize(at + 4);
    put_u32(out, at, v);
}

// Writes the low `width` bytes of v, most significant first. A negative number passed as unsigned
// keeps its two's complement form, so -2 at width 1 is the byte 0xFE.
void append_be(std::string& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The type sits from bit 28 up and the data length in the 28 bits below. A length must stay under
// 2^28, or it would run into the type bits.
uint32_t entry_word(EntryType t, size_t len) { return (static_cast<uint32_t>(t) << 28) | static_cast<uint32_t>(len); }

// The number data of an unsigned integer, as an integer literal of that value encodes, into
// `data` (at most 9 bytes); its length.
size_t u64_data(uint64_t x, char* data) {
    // Zero is a tag byte alone, with no body.
    if (x == 0) {
        data[0] = 0x00;
        return 1;
    }
    // Bodies are 1, 2, 4 or 8 bytes, the widths decode_number accepts. 300 needs two and becomes
    // 0x50 0x01 0x2C; 70000 would fit three but takes four.
    const int width = (x <= 0xFF) ? 1 : (x <= 0xFFFF) ? 2 : (x <= 0xFFFFFFFFull) ? 4 : 8;
    data[0] = 0x50;
    for (int i = 0; i < width; ++i) data[1 + i] = static_cast<char>(x >> (8 * (width - 1 - i)));
    return 1 + static_cast<size_t>(width);
}

// Appends the number data of an unsigned integer (u64_data).
void emit_u64(uint64_t x, std::string& out) {
    char data[9];
    out.append(data, u64_data(x, data));
}

// Appends the number data for a literal.
void emit_number(const base::Document& v, std::string& out) {
    // Integer literals keep an exact integer form where 64 bits can hold them; everything else
    // falls through to the double at the end. stored_number predicts the outcome of these choices,
    // so the two must change together.
    std::string_view text = v.number_text();
    if (v.is_integer_literal()) {
        bool neg = !text.empty() && text[0] == '-';
        if (neg) {
            if (auto i = v.as_i64()) {
                // A literal -0 is stored as plain zero and loses its sign.
                if (*i == 0) {
                    out.push_back(0x00);
                    return;
                }
                int64_t x = *i;
                // The width follows the signed range, so that the top bit of the body is the sign:
                // -128 takes one byte, -129 takes two (0xFF 0x7F).
                int width = (x >= INT8_MIN) ? 1 : (x >= INT16_MIN) ? 2 : (x >= INT32_MIN) ? 4 : 8;
                out.push_back(0x40);
                append_be(out, static_cast<uint64_t>(x), width);
                return;
            }
        } else if (auto u = v.as_u64()) {
            emit_u64(*u, out);
            return;
        }
    }
    // Fractions, exponents and integers outside the 64-bit ranges arrive here and are stored as
    // the nearest double.
    double d = v.as_f64().value_or(0.0);
    // Infinities, and NaN below, are a tag without a body. decode_number turns these tags into
    // null.
    if (std::isinf(d)) {
        out.push_back(d > 0 ? 0x20 : 0x30);
        return;
    }
    if (std::isnan(d)) {
        out.push_back(0x10);
        return;
    }
    // The tag and the eight bytes of the bit pattern make nine bytes, the longest number data
    // written in this code.
    out.push_back(0x60);
    append_be(out, std::bit_cast<uint64_t>(d), 8);
}

// Declared ahead because emit_container and emit_value call each other.
void emit_value(const base::Document& v, std::string& out, EntryType& type);

// Stable sort by `less`: insertion sort for the few members of an ordinary object (no allocation,
// nothing moved when already sorted), stable_sort past that.
template <typename T, typename Less>
void sort_members(T* m, size_t n, Less less) {
    if (n > 32) {
        std::stable_sort(m, m + n, less);
        return;
    }
    for (size_t i = 1; i < n; ++i) {
        // An element that is not less than its predecessor stays put. Since equal elements count
        // as in order, this also keeps the sort stable.
        if (!less(m[i], m[i - 1])) continue;
        T x = std::move(m[i]);
        size_t j = i;
        // The first shift needs no test, as the check above has already shown that x belongs
        // before m[i - 1].
        do {
            m[j] = std::move(m[j - 1]);
            --j;
        } while (j > 0 && less(x, m[j - 1]));
        m[j] = std::move(x);
    }
}

// An upper bound of the encoded size, so that encode allocates once.
size_t encoded_bound(const base::Document& v) {
    switch (v.type()) {
        case base::Document::Type::String: return v.as_string().size();
        // One tag byte and at most eight body bytes.
        case base::Document::Type::Number: return 9;
        case base::Document::Type::Array: {
            size_t n = 4;
            for (const auto& e : v.as_array()) n += 4 + encoded_bound(e);
            return n;
        }
        case base::Document::Type::Object: {
            size_t n = 4;
            // Two entry words of four bytes per member, one for the key and one for the value. For
            // {"a": 1} the bound is 4 + 8 + 1 + 9 = 22 bytes, while the encoding takes 15.
            for (const auto& [key, value] : v.as_object()) n += 8 + key.size() + encoded_bound(value);
            return n;
        }
        // Null and the booleans live in the type bits of their entry word and have no data.
        default: return 0;
    }
}

// Appends a whole container for an array or object.
void emit_container(const base::Document& v, std::string& out) {
    // An array is a header with the element count, one entry word per element, then the elements'
    // data back to back. [null, 5] takes 4 + 8 + 2 = 14 bytes, and its first entry has length 0.
    if (v.is_array()) {
        const base::Array& a = v.as_array();
        append_u32(out, kTypeArray | static_cast<uint32_t>(a.size()));
        size_t entries = out.size();
        // The words are reserved now and filled in later, because a length is known once its data
        // has been written. They are addressed by offset, since appending may move the string's
        // buffer.
        out.resize(entries + 4 * a.size(), '\0');
        for (size_t i = 0; i < a.size(); ++i) {
            size_t start = out.size();
            EntryType t;
            emit_value(a[i], out, t);
            put_u32(out, entries + 4 * i, entry_word(t, out.size() - start));
        }
        return;
    }
    const base::Object& o = v.as_object();
    const size_t n = o.size();
    // Member order by key bytes, on the stack for ordinary objects.
    MemberRoom<const base::Object::Member*, 32> room(n);
    // Sorting pointers leaves the caller's object in its own order and moves no keys or values.
    const base::Object::Member** members = room.data();
    size_t k = 0;
    for (const auto& m : o) members[k++] = &m;
    // With keys in byte order, two objects that differ just in member order encode to the same
    // bytes.
    sort_members(members, n, [](const auto* a, const auto* b) { return a->first < b->first; });
    append_u32(out, kTypeObject | static_cast<uint32_t>(n));
    size_t entries = out.size();
    // The order is all key words, all value words, all key bytes, then all value data. {"b": 1,
    // "a": true} becomes a 4-byte header, 16 bytes of words, the bytes "ab" and the two bytes of
    // 1, 24 in all.
    out.resize(entries + 8 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        put_u32(out, entries + 4 * i, entry_word(EntryType::String, members[i]->first.size()));
        out += members[i]->first;
    }
    for (size_t i = 0; i < n; ++i) {
        size_t start = out.size();
        EntryType t;
        emit_value(members[i]->second, out, t);
        // Value words follow the n key words, so member i has its value word at index n + i.
        put_u32(out, entries + 4 * (n + i), entry_word(t, out.size() - start));
    }
}

// Appends the data alone and reports the type. The caller measures how far the string grew and
// writes the entry word from both.
void emit_value(const base::Document& v, std::string& out, EntryType& type) {
    switch (v.type()) {
        case base::Document::Type::Null: type = EntryType::Null; return;
        case base::Document::Type::Bool: type = v.as_bool() ? EntryType::True : EntryType::False; return;
        case base::Document::Type::String:
            type = EntryType::String;
            out += v.as_string();
            return;
        case base::Document::Type::Number:
            type = EntryType::Number;
            emit_number(v, out);
            return;
        case base::Document::Type::Array:
        case base::Document::Type::Object:
            type = EntryType::Container;
            emit_container(v, out);
            return;
    }
}

struct Reader {
    const uint8_t* p;
    size_t n;
};

// The first is for lengths that reach past the bytes at hand, the second for a structure that
// breaks the format and the third for malformed number data.
const char* const kEof = "InvalidEOF";
const char* const kLayout = "InvalidLayout";
const char* const kNumber = "InvalidNumber";

// Each byte is widened before the shift, because a plain uint8_t promotes to int, where a high
// byte shifted by 24 would reach the sign bit. The caller must have checked that four bytes are
// there.
uint32_t get_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The high half of the first byte selects the form and the body length must match that form
// exactly, so short or padded data is refused.
EngineResult<base::Document> decode_number(const uint8_t* p, size_t len) {
    if (len == 0) return fail(EngineError::codec(kNumber));
    uint8_t tag = p[0];
    // The low half of the tag must be zero and the form at most 7: 0x51 and 0x80 are both refused.
    if ((tag & 0x0F) != 0 || (tag >> 4) > 7) return fail(EngineError::codec(kNumber));
    size_t body = len - 1;
    switch (tag >> 4) {
        case 0:
            if (body != 0) return fail(EngineError::codec(kNumber));
            return base::Document::integer(0);
        // The tags for NaN and the infinities read back as null, since JSON has no number for
        // them.
        case 1:
        case 2:
        case 3:
            if (body != 0) return fail(EngineError::codec(kNumber));
            return base::Document();
        case 4: {
            if (body != 1 && body != 2 && body != 4 && body != 8) return fail(EngineError::codec(kNumber));
            // The load extends the sign from the top bit of the body, so 0x40 0xFE reads as -2.
            int64_t v = base::load_be_signed(p + 1, body);
            return base::Document::integer(v);
        }
        case 5:
            if (body != 1 && body != 2 && body != 4 && body != 8) return fail(EngineError::codec(kNumber));
            return base::Document::unsigned_integer(base::load_be(p + 1, body));
        case 6: {
            if (body != 8) return fail(EngineError::codec(kNumber));
            double d = std::bit_cast<double>(base::load_be(p + 1, 8));
            if (!std::isfinite(d)) return base::Document();
            // Going through float_text keeps the number a float: a stored 3.0 comes back as 3.0
            // and not as the integer 3.
            return base::Document::number_from_text(float_text(d));
        }
        // A scaled integer, which emit_number does not produce but which is still readable. The
        // body is a signed big-endian value followed by a scale, the last byte, that counts
        // decimal places: 12345 with scale 2 gives 123.45.
        case 7: {
            size_t w;
            if (body == 9) w = 8;
            else if (body == 17 || body == 18) w = 16;
            else if (body == 33 || body == 34) w = 32;
            else return fail(EngineError::codec(kNumber));
            // Two's complement big-endian value of w bytes, as a double.
            bool neg = (p[1] & 0x80) != 0;
            double v = 0;
            // Builds the magnitude one base-256 digit at a time. For a negative value the inverted
            // bytes are summed and the next line applies -(v + 1), so bytes that are all 0xFF sum
            // to 0 and give -1. A double rounds values wider than 53 bits.
            for (size_t i = 0; i < w; ++i) v = v * 256.0 + static_cast<double>(neg ? static_cast<uint8_t>(~p[1 + i]) : p[1 + i]);
            if (neg) v = -(v + 1.0);
            uint8_t scale = p[len - 1];
            double d = v / std::pow(10.0, static_cast<double>(scale));
            if (!std::isfinite(d)) return base::Document();
            return base::Document::number_from_text(float_text(d));
        }
    }
    return fail(EngineError::codec(kNumber));
}

EngineResult<base::Document> decode_container(const uint8_t* p, size_t len, int depth);

EngineResult<base::Document> decode_entry(uint32_t word, const uint8_t* p, size_t len, int depth) {
    // The caller has already checked that `len` bytes are available at p. The length matters for
    // strings, numbers and containers; the other types ignore it.
    switch (static_cast<EntryType>((word >> 28) & 7)) {
        case EntryType::Null: return base::Document();
        case EntryType::String: return base::Document(std::string(reinterpret_cast<const char*>(p), len));
        case EntryType::Number: return decode_number(p, len);
        case EntryType::False: return base::Document(false);
        case EntryType::True: return base::Document(true);
        case EntryType::Container: {
            // This is where the depth grows, so nested containers count toward kMaxDepth and
            // scalars do not.
            auto r = decode_container(p, len, depth + 1);
            return r;
        }
        default: return fail(EngineError::codec(kLayout));
    }
}

// Decodes a container that must fill exactly `len` bytes.
EngineResult<base::Document> decode_container(const uint8_t* p, size_t len, int depth) {
    // Checked on entry, so that crafted or damaged nesting ends in an error and not in an
    // exhausted stack.
    if (depth > kMaxDepth) return fail(EngineError::codec(kLayout));
    if (len < 4) return fail(EngineError::codec(kEof));
    uint32_t header = get_u32(p);
    uint32_t type = header & kContainerTypeMask;
    uint64_t count = header & kCountMask;
    size_t pos = 4;
    // A top-level scalar is a header, one entry word and its data. The number 5 takes 4 + 4 + 2 =
    // 10 bytes.
    if (type == kTypeScalar) {
        if (len < pos + 4) return fail(EngineError::codec(kEof));
        uint32_t w = get_u32(p + pos);
        pos += 4;
        size_t l = w & 0x0FFFFFFF;
        // Comparing with what remains, instead of adding l to pos, cannot overflow because pos is
        // at most len here.
        if (len - pos < l) return fail(EngineError::codec(kEof));
        auto v = decode_entry(w, p + pos, l, depth);
        if (!v) return v;
        if (pos + l != len) return fail(EngineError::codec(kLayout));
        return v;
    }
    if (type == kTypeArray) {
        // Dividing the remaining length avoids multiplying an unchecked count. It also keeps the
        // reserve below in proportion to the bytes really present.
        if ((len - pos) / 4 < count) return fail(EngineError::codec(kEof));
        size_t data = pos + 4 * count;
        base::Array arr;
        arr.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t w = get_u32(p + pos + 4 * i);
            size_t l = w & 0x0FFFFFFF;
            // data stays at or below len through the loop, so this subtraction cannot wrap.
            if (len - data < l) return fail(EngineError::codec(kEof));
            auto v = decode_entry(w, p + data, l, depth);
            if (!v) return fail(v.error());
            arr.push_back(std::move(*v));
            data += l;
        }
        // Leftover bytes mean the lengths do not describe this container, so they are refused
        // rather than ignored.
        if (data != len) return fail(EngineError::codec(kLayout));
        return base::Document(std::move(arr));
    }
    if (type == kTypeObject) {
        if ((len - pos) / 8 < count) return fail(EngineError::codec(kEof));
        size_t values = pos + 4 * count;
        size_t data = pos + 8 * count;
        // Keys first, then the values after all key data.
        size_t key_total = 0;
        for (uint64_t i = 0; i < count; ++i) key_total += get_u32(p + pos + 4 * i) & 0x0FFFFFFF;
        // This one check covers all the keys, which is why the loop below slices key bytes without
        // testing each length. The value lengths are tested one at a time.
        if (len - data < key_total) return fail(EngineError::codec(kEof));
        size_t vdata = data + key_total;
        base::Object obj;
        obj.reserve(count);
        size_t kdata = data;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t kw = get_u32(p + pos + 4 * i);
            // The key words carry a type like other entries, and a key has to be a string.
            if (static_cast<EntryType>((kw >> 28) & 7) != EntryType::String) return fail(EngineError::codec(kLayout));
            size_t kl = kw & 0x0FFFFFFF;
            std::string key(reinterpret_cast<const char*>(p + kdata), kl);
            kdata += kl;
            uint32_t vw = get_u32(p + values + 4 * i);
            size_t vl = vw & 0x0FFFFFFF;
            if (len - vdata < vl) return fail(EngineError::codec(kEof));
            auto v = decode_entry(vw, p + vdata, vl, depth);
            if (!v) return fail(v.error());
            vdata += vl;
            // Appended without looking for a repeated key; the check after the loop takes care of
            // that.
            obj.push_back_unchecked(std::move(key), std::move(*v));
        }
        if (vdata != len) return fail(EngineError::codec(kLayout));
        // One check for the whole object: a per-key search would be quadratic in the key count.
        if (obj.has_repeated_keys()) return fail(EngineError::codec(kLayout));
        return base::Document(std::move(obj));
    }
    return fail(EngineError::codec(kLayout));
}

}  // namespace

void write_json_text(const base::Document& doc, std::string& out) { base::write_json(doc, out); }

// Writes the shortest digits that read back as the same double. Each branch leaves a decimal point
// or an exponent in the text, so a float does not come back looking like an integer.
std::string float_text(double v) {
    std::string out;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
    // keeps its minus.
    if (std::signbit(v)) out.push_back('-');
    double a = std::fabs(v);
    if (a == 0.0) {
        out += "0.0";
        return out;
    }
    char buf[64];
    // Without a precision argument to_chars gives the shortest round-trip form. 125.0 becomes
    // 1.25e+02, from which the code below takes the digits 125 and the exponent m = 2.
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int m = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), m);
    int n = static_cast<int>(digits.size());
    // Very small and very large values take an exponent: 0.000001 has m = -6 and prints 1e-6, and
    // 1e16 prints 1e+16. The limits themselves stay in plain notation, so m = -5 prints 0.00001.
    if (m < -5 || m > 15) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(m < 0 ? '-' : '+');
        out += std::to_string(m < 0 ? -m : m);
    } else if (m >= n - 1) {
        // The digits end at or before the decimal point, so zeros fill the gap. 1200 has digits 12
        // and m = 3, gets two zeros and prints 1200.0.
        out += digits;
        out.append(static_cast<size_t>(m - n + 1), '0');
        out += ".0";
    } else if (m < 0) {
        out += "0.";
        // The value is below 1, so zeros come between the point and the first digit: m = -2 gives
        // one zero, as in 0.05.
        out.append(static_cast<size_t>(-m - 1), '0');
        out += digits;
    } else {
        // The point falls inside the digits, after m + 1 of them: 125 with m = 1 prints 12.5.
        out.append(digits, 0, static_cast<size_t>(m + 1));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(m + 1));
    }
    return out;
}

EngineResult<std::string> encode(const base::Document& doc) {
    std::string out;
    // The extra 8 bytes are the header and entry word of a top-level scalar.
    out.reserve(8 + encoded_bound(doc));
    if (doc.is_array() || doc.is_object()) {
        emit_container(doc, out);
        return out;
    }
    append_u32(out, kTypeScalar);
    // A placeholder at offset 4. It is replaced once the data has been appended, whose length is
    // the total size less these first eight bytes.
    append_u32(out, 0);
    EntryType t;
    emit_value(doc, out, t);
    put_u32(out, 4, entry_word(t, out.size() - 8));
    return out;
}

namespace {

// encode of `doc` with the two system fields among its members. The id is written at its widest
// when `slot` is given (which then says where), at its own width otherwise.
EngineResult<std::string> encode_with_system_fields(const base::Document& doc, uint64_t id, uint64_t version,
                                                    IdSlot* slot) {
    // The system fields are members, so there has to be an object to hold them.
    if (!doc.is_object()) return fail(EngineError::codec("a stored document is an object"));
    // The members in key order, the two system fields among them in place of any the object has
    // ("_id" and "_version" sort as byte strings do: "_id" first).
    struct Member {
        std::string_view key;
        const base::Document* value;  // null: the system field of that name
    };
    static constexpr std::string_view kId = "_id", kVersion = "_version";
    const base::Object& o = doc.as_object();
    // The two extra slots keep an object of 32 members on the stack once the system fields have
    // joined it.
    MemberRoom<Member, 32 + 2> room(o.size() + 2);
    Member* members = room.data();
    size_t n = 0;
    // Counts each system field as two entry words, the longer of the two names and the widest
    // number.
    size_t bound = 8 + 2 * (8 + kVersion.size() + 9);
    for (const auto& [key, value] : o) {
        // The object's own values for these names are dropped in favour of the arguments, which
        // also keeps the keys from repeating.
        if (key == kId || key == kVersion) continue;
        members[n++] = Member{key, &value};
        bound += 8 + key.size() + encoded_bound(value);
    }
    members[n++] = Member{kId, nullptr};
    members[n++] = Member{kVersion, nullptr};
    sort_members(members, n, [](const Member& a, const Member& b) { return a.key < b.key; });
    std::string out;
    out.reserve(bound);
    append_u32(out, kTypeObject | static_cast<uint32_t>(n));
    size_t entries = out.size();
    out.resize(entries + 8 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        put_u32(out, entries + 4 * i, entry_word(EntryType::String, members[i].key.size()));
        out += members[i].key;
    }
    for (size_t i = 0; i < n; ++i) {
        size_t start = out.size();
        // The system fields are numbers and do not pass through emit_value, so their type is set
        // here.
        EntryType t = EntryType::Number;
        if (members[i].value) {
            emit_value(*members[i].value, out, t);
        } else if (members[i].key == kId && slot) {
            // Notes where the id's entry word and data lie, as offsets from the start of the
            // string, for number to fill in later.
            slot->word = static_cast<uint32_t>(entries + 4 * (n + i));
            slot->at = static_cast<uint32_t>(start);
            // Nine bytes whatever the id, so that any later id fits the room.
            out.push_back(0x50);
            append_be(out, id, 8);
        } else {
            emit_u64(members[i].key == kId ? id : version, out);
        }
        put_u32(out, entries + 4 * (n + i), entry_word(t, out.size() - start));
    }
    return out;
}

}  // namespace

EngineResult<std::string> encode_with_id(const base::Document& doc, uint64_t id, uint64_t version) {
    return encode_with_system_fields(doc, id, version, nullptr);
}

// The id 0 is a placeholder held at full width. Passing the result to number gives the same bytes
// as encode_with_id with that id and version.
EngineResult<Unnumbered> encode_unnumbered(const base::Document& doc, uint64_t version) {
    Unnumbered u;
    auto bytes = encode_with_system_fields(doc, 0, version, &u.slot);
    if (!bytes) return std::unexpected(bytes.error());
    u.bytes = std::move(*bytes);
    return u;
}

Unnumbered encode_unnumbered_strings(std::span<const StringMember> members, uint64_t version) {
    MemberRoom<std::string_view, 8> names(members.size()), values(members.size());
    size_t n = 0;
    for (const auto& [key, value] : members) {
        // The shape adds both system fields itself, so a member of the same name would appear
        // twice.
        if (key == "_id" || key == "_version") continue;
        // A name and its value share one index, because the shape uses the name's position to pick
        // the value.
        names.data()[n] = key;
        values.data()[n++] = value;
    }
    return StringsShape(std::span(names.data(), n), version).encode(std::span(values.data(), n));
}

// Lays out once whatever is the same for all documents with these member names and this version,
// leaving encode to insert the string values. The names must be distinct and must not include the
// two system fields.
StringsShape::StringsShape(std::span<const std::string_view> names, uint64_t version) {
    // As encode_with_system_fields lays an object out: the members sorted by name with the two
    // system fields among them, then every name's entry word, every value's, the names' bytes
    // and the values' bytes.
    constexpr uint32_t kId = UINT32_MAX, kVersion = UINT32_MAX - 1;
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < names.size(); ++i) order.push_back(i);
    order.push_back(kId);
    order.push_back(kVersion);
    auto name_of = [&](uint32_t o) {
        return o == kId ? std::string_view("_id") : o == kVersion ? std::string_view("_version") : names[o];
    };
    // order now lists positions in `names`, mixed with the two markers, whose values lie at the
    // top of the uint32_t range to stay clear of real positions.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); });
    char version_data[9];
    const size_t version_len = u64_data(version, version_data);
    const size_t n = order.size();
    append_u32(head_, kTypeObject | static_cast<uint32_t>(n));
    for (uint32_t o : order) append_u32(head_, entry_word(EntryType::String, name_of(o).size()));
    // The system fields' lengths are already known. A member's word stays zero until encode has a
    // value to measure.
    for (uint32_t o : order)
        append_u32(head_, o == kId        ? entry_word(EntryType::Number, 9)
                          : o == kVersion ? entry_word(EntryType::Number, version_len)
                                          : 0);
    for (uint32_t o : order) head_ += name_of(o);
    // The values: the system fields' are fixed bytes (the id at its widest, zero), appended to
    // the head until the first member's, and after that to the tail of the member before them.
    for (size_t i = 0; i < n; ++i) {
        // With the names A and a and version 1 the order is A, _id, _version, a. The head ends
        // after the names, at 49 bytes. A gets a tail of 11 bytes, nine for the id and two for the
        // version, and a gets an empty one.
        const uint32_t o = order[i];
        std::string& to = steps_.empty() ? head_ : tails_;
        if (o == kId) {
            id_.word = static_cast<uint32_t>(4 + 4 * (n + i));
            // SIZE_MAX matches no step, which tells encode that the id lies in the head at a fixed
            // offset.
            id_step_ = steps_.empty() ? SIZE_MAX : steps_.size() - 1;
            // In the head this is the final offset. In a tail it counts from the start of that
            // tail, as the string values before it have no length yet.
            id_.at = static_cast<uint32_t>(steps_.empty() ? to.size() : to.size() - steps_.back().tail_at);
            to.push_back(static_cast<char>(0x50));
            to.append(8, '\0');
        } else if (o == kVersion) {
            to.append(version_data, version_len);
        } else {
            // Starts a new tail where the previous one ends; it stays empty unless a system field
            // follows.
            steps_.push_back(Step{o, static_cast<uint32_t>(4 + 4 * (n + i)), static_cast<uint32_t>(tails_.size()), 0});
            continue;
        }
        // Grows the current tail to take in the bytes just appended, as both system fields may
        // follow the same member.
        if (!steps_.empty()) steps_.back().tail_size = static_cast<uint32_t>(tails_.size() - steps_.back().tail_at);
    }
}

// `values` must be in the order of the names given to the constructor. The full size is summed up
// first, so the string is allocated once and written from front to back.
Unnumbered StringsShape::encode(std::span<const std::string_view> values) const {
    size_t size = head_.size() + tails_.size();
    for (std::string_view v : values) size += v.size();
    Unnumbered u;
    u.slot = id_;
    // Avoids zero-filling bytes that are about to be written. The callback has to write all `size`
    // of them, which the head, the values and the tails add up to.
    u.bytes.resize_and_overwrite(size, [&](char* out, size_t) {
        // Goes first, because the loop then writes value lengths into entry words inside this
        // copied head.
        std::memcpy(out, head_.data(), head_.size());
        size_t at = head_.size();
        for (size_t i = 0; i < steps_.size(); ++i) {
            const Step& s = steps_[i];
            const std::string_view v = values[s.member];
            const uint32_t word = entry_word(EntryType::String, v.size());
            char* w = out + s.word;
            w[0] = static_cast<char>(word >> 24);
            w[1] = static_cast<char>(word >> 16);
            w[2] = static_cast<char>(word >> 8);
            w[3] = static_cast<char>(word);
            base::copy_short(out + at, v.data(), v.size());
            at += v.size();
            // at now stands just past the value, where this tail begins, so adding the relative
            // offset gives the id's final place.
            if (i == id_step_) u.slot.at = static_cast<uint32_t>(at + id_.at);
            base::copy_short(out + at, tails_.data() + s.tail_at, s.tail_size);
            at += s.tail_size;
        }
        return size;
    });
    return u;
}

// Takes over the bytes of the unnumbered form, so the form cannot be used for a second id.
std::string number(Unnumbered&& form, uint64_t id) {
    std::string out = std::move(form.bytes);
    // The id at its own width, written straight into the room kept for it (through a buffer,
    // its bytes would be read back wider than they were written, which stalls); the members'
    // data after it moves up.
    constexpr size_t kWidest = 9;
    const size_t at = form.slot.at;
    const size_t len = u64_data(id, out.data() + at);
    // An id above 0xFFFFFFFF fills all nine bytes and nothing moves. An id of 300 takes three, so
    // the data behind it moves up by six and the string shrinks by six.
    if (len < kWidest) {
        // The two ranges can overlap, which memcpy does not allow.
        std::memmove(out.data() + at + len, out.data() + at + kWidest, out.size() - at - kWidest);
        out.resize(out.size() - (kWidest - len));
    }
    // The entry word lies ahead of the moved data, so its offset still holds.
    put_u32(out, form.slot.word, entry_word(EntryType::Number, len));
    return out;
}

EngineResult<base::Document> decode(std::string_view bytes) {
    if (bytes.empty()) return fail(EngineError::codec("empty payload"));
    // A payload that starts like JSON text is parsed as text, and the rest is treated as the
    // binary layout.
    if (bytes[0] == '{' || bytes[0] == '[') {
        auto doc = base::parse_json(bytes);
        if (!doc) return fail(EngineError::codec(doc.error().text()));
        return std::move(*doc);
    }
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() >= 4) {
        uint32_t header = get_u32(p);
        uint32_t type = header & kContainerTypeMask;
        // A cheap plausibility test before real decoding: the type must be known and the bytes
        // must have room for one word per counted entry. Payloads that fail it get the message
        // below instead of a layout error.
        if ((type == kTypeArray || type == kTypeObject || type == kTypeScalar) &&
            (bytes.size() - 4) / 4 >= (header & 0xFFFFFF))
            return decode_container(p, bytes.size(), 0);
    }
    return fail(EngineError::codec("payload is not a document \u2014 wrong encryption key, or a corrupt record"));
}

namespace {

// The same byte order in which the encoder sorts an object's keys.
bool key_less(const base::Object::Member& a, const base::Object::Member& b) { return a.first < b.first; }

// The number as decode gives it back; nothing when the stored number reads back unchanged.
std::optional<base::Document> stored_number(const base::Document& v) {
    // Works out what emit_number followed by decode_number would return, without encoding
    // anything. A change to the number format in either of them has to be repeated here.
    std::string_view text = v.number_text();
    if (v.is_integer_literal()) {
        char buf[24];
        const bool neg = !text.empty() && text[0] == '-';
        if (neg) {
            if (auto i = v.as_i64()) {
                // A literal -0 is stored as zero and so reads back without its sign.
                if (*i == 0) return base::Document::integer(0);
                auto r = std::to_chars(buf, buf + sizeof buf, *i);
                if (std::string_view(buf, static_cast<size_t>(r.ptr - buf)) == text) return std::nullopt;
                return base::Document::integer(*i);
            }
        } else if (auto u = v.as_u64()) {
            auto r = std::to_chars(buf, buf + sizeof buf, *u);
            if (std::string_view(buf, static_cast<size_t>(r.ptr - buf)) == text) return std::nullopt;
            return *u == 0 ? base::Document::integer(0) : base::Document::unsigned_integer(*u);
        }
    }
    // Compares the literal's spelling and not just its value: 1.50 reads back as 1.5 and 1e2 as
    // 100.0, so both count as changed. The integer 18446744073709551616 is past 64 bits and reads
    // back as 1.8446744073709552e+19.
    double d = v.as_f64().value_or(0.0);
    // Such a number is stored in a form that reads back as null.
    if (!std::isfinite(d)) return base::Document();
    std::string t = float_text(d);
    if (t == text) return std::nullopt;
    return base::Document::number_from_text(std::move(t));
}

}  // namespace

bool is_stored_form(const base::Document& doc) {
    switch (doc.type()) {
        case base::Document::Type::Number: return !stored_number(doc);
        case base::Document::Type::Array:
            for (const auto& e : doc.as_array())
                if (!is_stored_form(e)) return false;
            return true;
        case base::Document::Type::Object: {
            const auto& m = doc.as_object().members();
            for (size_t i = 0; i < m.size(); ++i) {
                // Keys must rise strictly, so two equal neighbours fail as well as a pair in the
                // wrong order.
                if (i > 0 && !key_less(m[i - 1], m[i])) return false;
                if (!is_stored_form(m[i].second)) return false;
            }
            return true;
        }
        default: return true;
    }
}

// Rewrites a document in place to what decoding its encoding would return, so that it can stand in
// for the stored version without a round trip. is_stored_form tests for the same state.
void to_stored_form(base::Document& doc) {
    switch (doc.type()) {
        case base::Document::Type::Number:
            // Numbers that already read back unchanged are left untouched.
            if (auto n = stored_number(doc)) doc = std::move(*n);
            return;
        case base::Document::Type::Array:
            for (auto& e : doc.as_array()) to_stored_form(e);
            return;
        case base::Document::Type::Object: {
            auto& m = doc.as_object().members();
            // Sorts the members themselves, unlike the encoder, because here the order in memory
            // is the result.
            sort_members(m.data(), m.size(), key_less);
            for (auto& member : m) to_stored_form(member.second);
            return;
        }
        default: return;
    }
}

}  // namespace tavri::doc_codec
