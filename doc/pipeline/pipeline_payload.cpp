/*
 * Reads single values out of an encoded document without decoding the whole of it.
 * binary_payload_valid walks the structure and checks its counts and lengths; the path functions
 * compute offsets from those numbers without checking them again, so they need a payload that has
 * passed. They descend container by container and hand out a RawValue, an entry word with a view
 * of its bytes, usable only while the payload's bytes stay in place. The converters at the end
 * turn such a view into a document, a double or an index value.
 */
#include "doc/pipeline/pipeline_payload.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

namespace {

using doc_codec::EntryType;

// The decoder's nesting limit: a payload nested deeper does not decode.
constexpr int kMaxDepth = 512;

// High byte first and byte by byte, so p needs no alignment: 00 00 01 02 reads as 258.
uint32_t get_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// An entry word holds the type in bits 28 to 30 and the length in the low 28 bits, so 0x10000005
// is type 1 with 5 bytes. The top bit is ignored.
EntryType entry_type(uint32_t word) { return static_cast<EntryType>((word >> 28) & 7); }
size_t entry_len(uint32_t word) { return word & 0x0FFFFFFF; }

// The high half of the first byte is the kind, the low half must be zero, and each kind allows
// only certain body widths: 0x40 with 2 more bytes passes, with 3 it does not. The loads in
// number_value and raw_number rely on these widths.
bool valid_number(const uint8_t* p, size_t len) {
    if (len == 0) return false;
    uint8_t tag = p[0];
    if ((tag & 0x0F) != 0 || (tag >> 4) > 7) return false;
    size_t body = len - 1;
    switch (tag >> 4) {
        case 0:
        case 1:
        case 2:
        case 3: return body == 0;
        case 4:
        case 5: return body == 1 || body == 2 || body == 4 || body == 8;
        case 6: return body == 8;
        case 7: return body == 9 || body == 17 || body == 18 || body == 33 || body == 34;
    }
    return false;
}

bool valid_container(const uint8_t* p, size_t len, int depth);

bool valid_entry(uint32_t word, const uint8_t* p, size_t len, int depth) {
    switch (entry_type(word)) {
        case EntryType::Null:
        case EntryType::String:
        case EntryType::False:
        case EntryType::True: return true;
        case EntryType::Number: return valid_number(p, len);
        // Only a nested container adds a level, so kMaxDepth bounds the recursion.
        case EntryType::Container: return valid_container(p, len, depth + 1);
        default: return false;
    }
}

// Mirrors the decoder's checks of one container filling exactly `len` bytes.
bool valid_container(const uint8_t* p, size_t len, int depth) {
    if (depth > kMaxDepth || len < 4) return false;
    uint32_t header = get_u32(p);
    uint32_t type = header & doc_codec::kContainerTypeMask;
    uint64_t count = header & doc_codec::kCountMask;
    size_t pos = 4;
    if (type == doc_codec::kTypeScalar) {
        if (len < pos + 4) return false;
        uint32_t w = get_u32(p + pos);
        pos += 4;
        size_t l = entry_len(w);
        if (len - pos < l) return false;
        return valid_entry(w, p + pos, l, depth) && pos + l == len;
    }
    if (type == doc_codec::kTypeArray) {
        // The entry words must fit before data is computed, as len - data is unsigned and would
        // wrap if data lay past the end.
        if ((len - pos) / 4 < count) return false;
        size_t data = pos + 4 * count;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t w = get_u32(p + pos + 4 * i);
            size_t l = entry_len(w);
            if (len - data < l || !valid_entry(w, p + data, l, depth)) return false;
            data += l;
        }
        return data == len;
    }
    if (type == doc_codec::kTypeObject) {
        // Eight bytes a member: all key words come first, then all value words, then the key
        // bytes, then the value bytes.
        if ((len - pos) / 8 < count) return false;
        size_t values = pos + 4 * count;
        size_t data = pos + 8 * count;
        size_t key_total = 0;
        for (uint64_t i = 0; i < count; ++i) key_total += entry_len(get_u32(p + pos + 4 * i));
        if (len - data < key_total) return false;
        size_t vdata = data + key_total, kdata = data;
        bool ascending = true;
        std::string_view prev;
        std::vector<std::string_view> keys;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t kw = get_u32(p + pos + 4 * i);
            if (entry_type(kw) != EntryType::String) return false;
            size_t kl = entry_len(kw);
            std::string_view key(reinterpret_cast<const char*>(p + kdata), kl);
            kdata += kl;
            // Strictly rising keys cannot repeat, so sorted members need no further check; an
            // equal neighbour also clears the flag.
            if (i > 0 && !(prev < key)) ascending = false;
            prev = key;
            if (!ascending) keys.push_back(key);
            uint32_t vw = get_u32(p + values + 4 * i);
            size_t vl = entry_len(vw);
            if (len - vdata < vl || !valid_entry(vw, p + vdata, vl, depth)) return false;
            vdata += vl;
        }
        if (!ascending) {
            // Stored objects have sorted members; any other order is checked for repeats.
            keys.clear();
            size_t k = data;
            for (uint64_t i = 0; i < count; ++i) {
                size_t kl = entry_len(get_u32(p + pos + 4 * i));
                keys.emplace_back(reinterpret_cast<const char*>(p + k), kl);
                k += kl;
            }
            // Sorting puts equal keys side by side: b, a, b becomes a, b, b and is refused.
            std::sort(keys.begin(), keys.end());
            if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
        }
        return vdata == len;
    }
    return false;
}

// The member `seg` of an object container, or the element of an array container.
std::optional<RawValue> child(std::string_view container, std::string_view seg) {
    const uint8_t* p = bytes(container);
    uint32_t header = get_u32(p);
    uint32_t type = header & doc_codec::kContainerTypeMask;
    uint64_t count = header & doc_codec::kCountMask;
    if (type == doc_codec::kTypeObject) {
        // With two members the value words start at 4 + 4 * 2 = 12 and the key bytes at 4 + 8 * 2
        // = 20; keys of 1 and 2 bytes put the first value at 23.
        size_t values = 4 + 4 * count, data = 4 + 8 * count;
        size_t key_total = 0;
        for (uint64_t i = 0; i < count; ++i) key_total += entry_len(get_u32(p + 4 + 4 * i));
        size_t kdata = data, vdata = data + key_total;
        // A linear scan, since validation also accepts members that are not sorted. Key and value
        // offsets advance together, as each depends on the lengths before it.
        for (uint64_t i = 0; i < count; ++i) {
            size_t kl = entry_len(get_u32(p + 4 + 4 * i));
            uint32_t vw = get_u32(p + values + 4 * i);
            size_t vl = entry_len(vw);
            if (kl == seg.size() && std::memcmp(p + kdata, seg.data(), kl) == 0)
                return RawValue{vw, container.substr(vdata, vl)};
            kdata += kl;
            vdata += vl;
        }
        return std::nullopt;
    }
    if (type == doc_codec::kTypeArray) {
        auto idx = document::parse_index_segment(seg);
        if (!idx || *idx >= count) return std::nullopt;
        size_t data = 4 + 4 * count;
        // Entry words carry lengths, not offsets, so reaching an element means adding up those
        // before it.
        for (uint64_t i = 0; i < *idx; ++i) data += entry_len(get_u32(p + 4 + 4 * i));
        uint32_t w = get_u32(p + 4 + 4 * *idx);
        return RawValue{w, container.substr(data, entry_len(w))};
    }
    return std::nullopt;
}

// Gives null for an invalid body, for a double that is not finite, and for kinds 1 to 3, which
// valid_number accepts but no case here reads.
base::Document number_value(const uint8_t* p, size_t len) {
    if (!valid_number(p, len)) return {};
    uint8_t tag = p[0];
    size_t body = len - 1;
    switch (tag >> 4) {
        case 0: return base::Document::integer(0);
        case 4: {
            int64_t v = base::load_be_signed(p + 1, body);
            return base::Document::integer(v);
        }
        case 5: return base::Document::unsigned_integer(base::load_be(p + 1, body));
        case 6: {
            double d = std::bit_cast<double>(base::load_be(p + 1, 8));
            if (!std::isfinite(d)) return {};
            return base::Document::number_from_text(doc_codec::float_text(d));
        }
        case 7: {
            // Rare wide decimals: let the decoder read them inside a scalar wrapper.
            std::string wrapped(8, '\0');
            // The wrapper is a scalar header and one entry word, four bytes each, written high
            // byte first as get_u32 reads them; the number's own bytes follow.
            uint32_t head = doc_codec::kTypeScalar;
            uint32_t w = (static_cast<uint32_t>(EntryType::Number) << 28) | static_cast<uint32_t>(len);
            for (int i = 0; i < 4; ++i) {
                wrapped[static_cast<size_t>(i)] = static_cast<char>(head >> (24 - 8 * i));
                wrapped[static_cast<size_t>(4 + i)] = static_cast<char>(w >> (24 - 8 * i));
            }
            wrapped.append(reinterpret_cast<const char*>(p), len);
            auto d = doc_codec::decode(wrapped);
            return d ? std::move(*d) : base::Document();
        }
        default: return {};
    }
}

}  // namespace

bool is_binary_payload(std::string_view payload) {
    return !payload.empty() && payload[0] != '{' && payload[0] != '[';
}

bool binary_payload_valid(std::string_view payload) {
    if (!is_binary_payload(payload) || payload.size() < 4) return false;
    const uint8_t* p = bytes(payload);
    uint32_t header = get_u32(p);
    uint32_t type = header & doc_codec::kContainerTypeMask;
    if (type != doc_codec::kTypeArray && type != doc_codec::kTypeObject && type != doc_codec::kTypeScalar) return false;
    if ((payload.size() - 4) / 4 < (header & 0xFFFFFF)) return false;
    return valid_container(p, payload.size(), 0);
}

namespace {

// Walks a dotted path from the payload's root; `objects_only` refuses to step into arrays.
std::optional<RawValue> raw_at_path(std::string_view payload, std::string_view path, bool objects_only) {
    if (payload.size() < 4) return std::nullopt;
    // The root gets a made-up Container word so the loop treats it like any nested value. Its
    // length bits stay 0, as the readers take the length from data.
    RawValue cur{static_cast<uint32_t>(EntryType::Container) << 28, payload};
    size_t start = 0;
    while (true) {
        // Path a.0.b steps into member a, element 0 and member b, one segment a turn; a path
        // without dots takes a single turn.
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (entry_type(cur.word) != EntryType::Container || cur.data.size() < 4) return std::nullopt;
        // Tests the container being entered, not the value found, so the last segment may still
        // name an array.
        if (objects_only && (get_u32(bytes(cur.data)) & doc_codec::kContainerTypeMask) != doc_codec::kTypeObject)
            return std::nullopt;
        auto next = child(cur.data, seg);
        if (!next) return std::nullopt;
        cur = *next;
        if (dot == std::string_view::npos) return cur;
        start = dot + 1;
    }
}

}  // namespace

std::optional<RawValue> raw_value_at_path(std::string_view payload, std::string_view path) {
    return raw_at_path(payload, path, false);
}

// Stops at an array on the way: for {a: [{b: 1}]}, path a.0.b finds 1 through raw_value_at_path
// and nothing here.
std::optional<RawValue> raw_member_at_path(std::string_view payload, std::string_view path) {
    return raw_at_path(payload, path, true);
}

// Calls visit in element order with views into the array's bytes; anything but an array gets no
// calls.
void raw_for_each_element(const RawValue& array, const std::function<void(const RawValue&)>& visit) {
    if (entry_type(array.word) != EntryType::Container || array.data.size() < 4) return;
    const uint8_t* p = bytes(array.data);
    uint32_t header = get_u32(p);
    if ((header & doc_codec::kContainerTypeMask) != doc_codec::kTypeArray) return;
    uint64_t count = header & doc_codec::kCountMask;
    size_t data = 4 + 4 * count;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t w = get_u32(p + 4 + 4 * i);
        size_t len = entry_len(w);
        visit(RawValue{w, array.data.substr(data, len)});
        data += len;
    }
}

// Null can mean a stored null or bytes that did not decode; raw_index_value tells the two apart
// for containers.
base::Document raw_value_or_null(const RawValue& v) {
    switch (entry_type(v.word)) {
        case EntryType::Null: return {};
        case EntryType::String: return base::Document(std::string(v.data));
        case EntryType::False: return base::Document(false);
        case EntryType::True: return base::Document(true);
        case EntryType::Number: return number_value(bytes(v.data), v.data.size());
        case EntryType::Container: {
            auto d = doc_codec::decode(v.data);
            return d ? std::move(*d) : base::Document();
        }
        default: return {};
    }
}

// Gives nothing for non-numbers, text that looks like a number included, and for doubles that are
// not finite.
std::optional<double> raw_number(const RawValue& v) {
    if (entry_type(v.word) != EntryType::Number) return std::nullopt;
    const uint8_t* p = bytes(v.data);
    size_t len = v.data.size();
    if (!valid_number(p, len)) return std::nullopt;
    switch (p[0] >> 4) {
        case 0: return 0.0;
        // Integers convert to the nearest double, which is what reading their decimal text gives.
        case 4: return static_cast<double>(base::load_be_signed(p + 1, len - 1));
        case 5: return static_cast<double>(base::load_be(p + 1, len - 1));
        case 6: {
            double d = std::bit_cast<double>(base::load_be(p + 1, 8));
            if (!std::isfinite(d)) return std::nullopt;
            return d;
        }
        case 7: return numeric_reading(number_value(p, len));
        default: return std::nullopt;
    }
}

std::optional<double> raw_number_at_path(std::string_view payload, std::string_view path) {
    auto v = raw_value_at_path(payload, path);
    if (!v) return std::nullopt;
    return raw_number(*v);
}

std::optional<IndexValue> raw_index_value(const RawValue& v) {
    // Checked first because raw_value_or_null turns an undecodable container into null, which
    // would then be indexed like a stored null.
    if (entry_type(v.word) == EntryType::Container && !doc_codec::decode(v.data)) return std::nullopt;
    return IndexValue::from_json(raw_value_or_null(v));
}

}  // namespace tavri::pipeline
