// Stored layout to TavWire, walked once. The layout is big-endian with per-entry length words;
// TavWire is little-endian with counts and lengths in front of each value.
#include "base/byte_order.h"
#include "doc/wire/jsonb_tavwire.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "doc/wire/wire_tavwire.h"

namespace tavri::tavwire {

namespace {

using doc_codec::EntryType;

// Same nesting bound as the layout's own decoder.
constexpr int kMaxDepth = 512;

// Failures found in this converter are built here, so they share the Codec kind and differ in
// their text alone.
EngineError malformed(const char* what) { return EngineError::codec(std::string("cannot convert stored document: ") + what); }

void put_jsonb_tag_le64(std::string& out, Tag tag, uint64_t v) {
    out.push_back(static_cast<char>(tag));
    base::append_le64(out, v);
}

// Copying the bits instead of converting the value keeps the sign of -0.0.
void put_float(std::string& out, double d) { put_jsonb_tag_le64(out, kFloat, std::bit_cast<uint64_t>(d)); }

// The first byte holds the number's kind in its high four bits, and its low four must be zero; the
// other len - 1 bytes are the body. Each case checks the body's width before it loads or writes
// anything, so a rejected number adds nothing to `out`.
EngineResult<void> convert_number(const unsigned char* p, size_t len, std::string& out) {
    if (len == 0) return fail(malformed("empty number"));
    unsigned char tag = p[0];
    if ((tag & 0x0F) != 0) return fail(malformed("bad number tag"));
    size_t body = len - 1;
    auto int_width = [](size_t w) { return w == 1 || w == 2 || w == 4 || w == 8; };
    switch (tag >> 4) {
        case 0:
            if (body != 0) break;
            put_jsonb_tag_le64(out, kUInt, 0);
            return {};
        case 1:
        case 2:
        case 3:
            // NaN and the infinities carry no bits; like the decoder, they read as null.
            if (body != 0) break;
            out.push_back(static_cast<char>(kNull));
            return {};
        case 4: {
            if (!int_width(body)) break;
            int64_t v = base::load_be_signed(p + 1, body);
            // The tag follows the sign of the value, not the stored kind: a one-byte body FF loads
            // as -1 and goes out as kNegInt with eight FF bytes, while 07 goes out as kUInt 7, the
            // same tag the value encoder gives it.
            put_jsonb_tag_le64(out, v < 0 ? kNegInt : kUInt, static_cast<uint64_t>(v));
            return {};
        }
        case 5:
            if (!int_width(body)) break;
            put_jsonb_tag_le64(out, kUInt, base::load_be(p + 1, body));
            return {};
        case 6:
            if (body != 8) break;
            // The stored float's bits, whatever the value.
            put_jsonb_tag_le64(out, kFloat, base::load_be(p + 1, 8));
            return {};
        case 7: {
            // The body counts the scale as well as the coefficient, so 9 bytes mean an 8-byte
            // coefficient and one byte of scale.
            size_t w;
            if (body == 9) w = 8;
            else if (body == 17 || body == 18) w = 16;
            else if (body == 33 || body == 34) w = 32;
            else break;
            // Two's-complement big-endian coefficient of w bytes, then the scale in the last byte.
            bool neg = (p[1] & 0x80) != 0;
            double v = 0;
            // For a negative coefficient this sums the inverted bytes, and the missing one of
            // two's complement is added below. For -25 the inverted bytes give 24, then -(24 + 1)
            // = -25, and a scale of 1 makes -2.5. The sum is a double, so a coefficient wider than
            // 53 bits is rounded.
            for (size_t i = 0; i < w; ++i)
                v = v * 256.0 + static_cast<double>(neg ? static_cast<unsigned char>(~p[1 + i]) : p[1 + i]);
            if (neg) v = -(v + 1.0);
            double scale = static_cast<double>(p[len - 1]);
            put_float(out, v / std::pow(10.0, scale));
            return {};
        }
        default: break;
    }
    // Reached by a break, for a body of the wrong width or an unknown kind; the good cases have
    // returned.
    return fail(malformed("number does not decode"));
}

// Declared ahead because entries and containers convert each other recursively.
EngineResult<size_t> convert_container(const unsigned char* p, size_t avail, int depth, std::string& out);

// One entry of a container: nested containers must fill exactly their entry length.
EngineResult<void> convert_entry(uint32_t word, const unsigned char* p, size_t len, int depth, std::string& out) {
    // An entry word has its type in bits 28 to 30 and its data length in the low 28 bits:
    // 0x10000001 is type 1 with one byte.
    auto type = static_cast<EntryType>((word >> 28) & 7);
    if (type != EntryType::Container)
        return convert_scalar_entry(type, std::string_view(reinterpret_cast<const char*>(p), len), out);
    auto used = convert_container(p, len, depth + 1, out);
    if (!used) return fail(used.error());
    // A container cannot report more than `len`, which was its limit, so a difference means bytes
    // left over.
    if (*used != len) return fail(malformed("bytes after a nested container"));
    return {};
}

// Converts the container at p (at most `avail` bytes); returns the bytes it spans.
EngineResult<size_t> convert_container(const unsigned char* p, size_t avail, int depth, std::string& out) {
    // Depth starts at 0 and grows by one for a nested container, so 513 levels convert and the
    // next one fails. The bound also limits the recursion on the call stack.
    if (depth > kMaxDepth) return fail(malformed("nested too deeply"));
    if (avail < 4) return fail(malformed("truncated container header"));
    uint32_t header = base::load_be32(p);
    uint32_t kind = header & doc_codec::kContainerTypeMask;
    uint64_t count = header & doc_codec::kCountMask;
    size_t pos = 4;
    if (kind == doc_codec::kTypeScalar) {
        // The layout writes a bare scalar with a zero count.
        if (count != 0) return fail(malformed("scalar header with a count"));
        if (avail - pos < 4) return fail(malformed("truncated scalar"));
        uint32_t w = base::load_be32(p + pos);
        pos += 4;
        size_t l = w & 0x0FFFFFFF;
        if (avail - pos < l) return fail(malformed("truncated scalar"));
        auto r = convert_entry(w, p + pos, l, depth, out);
        if (!r) return fail(r.error());
        return pos + l;
    }
    if (kind == doc_codec::kTypeArray) {
        // Dividing the room by the 4-byte word size checks the count without a multiplication, and
        // it guarantees that `data` starts within `avail`.
        if ((avail - pos) / 4 < count) return fail(malformed("truncated array"));
        size_t data = pos + 4 * count;
        out.push_back(static_cast<char>(kArray));
        base::append_le32(out, static_cast<uint32_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t w = base::load_be32(p + pos + 4 * i);
            size_t l = w & 0x0FFFFFFF;
            // `data` never passes `avail`, so this subtraction cannot wrap below zero.
            if (avail - data < l) return fail(malformed("truncated array element"));
            auto r = convert_entry(w, p + data, l, depth, out);
            if (!r) return fail(r.error());
            data += l;
        }
        return data;
    }
    if (kind == doc_codec::kTypeObject) {
        if ((avail - pos) / 8 < count) return fail(malformed("truncated object"));
        // An object holds its header, all key words, all value words, all key bytes, then all
        // value bytes. With two keys the value words start at 12 and the key bytes at 20.
        size_t values = pos + 4 * count;
        size_t kdata = pos + 8 * count;
        size_t key_total = 0;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t kw = base::load_be32(p + pos + 4 * i);
            if (static_cast<EntryType>((kw >> 28) & 7) != EntryType::String) return fail(malformed("object key is not a string"));
            // The key lengths are summed before anything is written, because the first value
            // starts only after the last key.
            key_total += kw & 0x0FFFFFFF;
        }
        // This one check covers the bytes of all keys, so the loop below reads them without
        // checking again.
        if (avail - kdata < key_total) return fail(malformed("truncated object keys"));
        size_t vdata = kdata + key_total;
        out.push_back(static_cast<char>(kObject));
        base::append_le32(out, static_cast<uint32_t>(count));
        std::string_view prev;
        for (uint64_t i = 0; i < count; ++i) {
            size_t kl = base::load_be32(p + pos + 4 * i) & 0x0FFFFFFF;
            std::string_view key(reinterpret_cast<const char*>(p + kdata), kl);
            // Keys are stored strictly ascending; anything else (a repeat among them) is damage.
            if (i > 0 && key <= prev) return fail(malformed("object keys out of order"));
            // A view into the payload, not a copy; it stays valid because the payload is not
            // changed here.
            prev = key;
            kdata += kl;
            // Keys and values sit in separate areas of the stored form but alternate on the wire,
            // so two cursors, `kdata` and `vdata`, advance side by side.
            base::append_le32(out, static_cast<uint32_t>(kl));
            out.append(key);
            uint32_t vw = base::load_be32(p + values + 4 * i);
            size_t vl = vw & 0x0FFFFFFF;
            if (avail - vdata < vl) return fail(malformed("truncated object value"));
            auto r = convert_entry(vw, p + vdata, vl, depth, out);
            if (!r) return fail(r.error());
            vdata += vl;
        }
        return vdata;
    }
    return fail(malformed("not a stored container"));
}

}  // namespace

EngineResult<void> convert_scalar_entry(EntryType type, std::string_view data, std::string& out) {
    switch (type) {
        case EntryType::Null: out.push_back(static_cast<char>(kNull)); return {};
        case EntryType::False: out.push_back(static_cast<char>(kFalse)); return {};
        case EntryType::True: out.push_back(static_cast<char>(kTrue)); return {};
        case EntryType::String:
            out.push_back(static_cast<char>(kString));
            base::append_le32(out, static_cast<uint32_t>(data.size()));
            out.append(data);
            return {};
        case EntryType::Number:
            return convert_number(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
        default:
            // The layout defines no typed extension values; anything else is damage.
            return fail(malformed("unknown entry type"));
    }
}

EngineResult<void> jsonb_to_tavwire(std::string_view payload, size_t& pos, std::string& out) {
    // Keeps the size subtraction below from wrapping. A position exactly at the end passes here
    // and fails as a truncated header.
    if (pos > payload.size()) return fail(malformed("position past the end"));
    auto used = convert_container(reinterpret_cast<const unsigned char*>(payload.data()) + pos, payload.size() - pos, 0, out);
    if (!used) return fail(used.error());
    // Moved only after success, which is what leaves the caller's position unchanged on an error.
    // Bytes after the value are not looked at; the caller compares `pos` with the size if it
    // expects none.
    pos += *used;
    return {};
}

}  // namespace tavri::tavwire
