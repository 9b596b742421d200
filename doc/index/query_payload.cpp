// Filter evaluation on stored payloads: fields are located and read in place in the binary
// document form, so a scan can skip documents without decoding them. Every decided answer is the
// one the decoded test gives; whatever needs more than a plain field value is left undecided.
#include <re2/re2.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "doc/common/doc_codec.h"
#include "doc/index/query.h"

namespace tavri {

namespace {

using doc_codec::EntryType;
using query::PayloadString;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t be(const uint8_t* p, size_t w) {
    uint64_t v = 0;
    for (size_t i = 0; i < w; ++i) v = (v << 8) | p[i];
    return v;
}

struct Located {
    enum class State : uint8_t { Found, Missing, Malformed };
    State state = State::Missing;
    EntryType type = EntryType::Null;
    const uint8_t* data = nullptr;
    size_t len = 0;
};

Located malformed() { return {Located::State::Malformed}; }
Located missing() { return {Located::State::Missing}; }

// Finds member `name` of the object container at [p, p+len). Missing when the container is not
// an object or has no such member.
Located find_member(const uint8_t* p, size_t len, std::string_view name) {
    if (len < 4) return malformed();
    uint32_t header = be32(p);
    uint32_t type = header & doc_codec::kContainerTypeMask;
    if (type == doc_codec::kTypeArray || type == doc_codec::kTypeScalar) return missing();
    if (type != doc_codec::kTypeObject) return malformed();
    uint64_t count = header & doc_codec::kCountMask;
    if ((len - 4) / 8 < count) return malformed();
    const uint8_t* keys = p + 4;
    const uint8_t* vals = keys + 4 * count;
    size_t data = 4 + 8 * count;
    // Key bytes follow the entry words; value bytes follow all key bytes.
    size_t key_off = data;
    uint64_t found = count;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t kw = be32(keys + 4 * i);
        if (static_cast<EntryType>((kw >> 28) & 7) != EntryType::String) return malformed();
        size_t kl = kw & 0x0FFFFFFF;
        if (len - key_off < kl) return malformed();
        if (found == count && kl == name.size() && (kl == 0 || std::memcmp(p + key_off, name.data(), kl) == 0))
            found = i;
        key_off += kl;
    }
    if (found == count) return missing();
    size_t val_off = key_off;
    for (uint64_t i = 0; i < found; ++i) {
        size_t vl = be32(vals + 4 * i) & 0x0FFFFFFF;
        if (len - val_off < vl) return malformed();
        val_off += vl;
    }
    uint32_t vw = be32(vals + 4 * found);
    size_t vl = vw & 0x0FFFFFFF;
    if (len - val_off < vl) return malformed();
    return {Located::State::Found, static_cast<EntryType>((vw >> 28) & 7), p + val_off, vl};
}

// Follows a dotted path through objects from the top container.
Located locate(std::span<const uint8_t> payload, std::string_view path) {
    const uint8_t* p = payload.data();
    size_t len = payload.size();
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        Located at = find_member(p, len, seg);
        if (at.state != Located::State::Found || dot == std::string_view::npos) return at;
        if (at.type != EntryType::Container) return missing();
        p = at.data;
        len = at.len;
        start = dot + 1;
    }
}

// The key of a stored number, as the decoded number converts (see doc_codec's decoder).
std::optional<IndexValue> number_key(const uint8_t* p, size_t len) {
    if (len == 0) return std::nullopt;
    uint8_t tag = p[0];
    if ((tag & 0x0F) != 0 || (tag >> 4) > 7) return std::nullopt;
    size_t body = len - 1;
    auto finite_or_null = [](double d) { return std::isfinite(d) ? IndexValue::floating(d) : IndexValue::null(); };
    switch (tag >> 4) {
    case 0:
        if (body != 0) return std::nullopt;
        return IndexValue::integer(0);
    case 1:
    case 2:
    case 3:  // NaN and infinities read back as null
        if (body != 0) return std::nullopt;
        return IndexValue::null();
    case 4: {
        if (body != 1 && body != 2 && body != 4 && body != 8) return std::nullopt;
        uint64_t raw = be(p + 1, body);
        if (body == 8) return IndexValue::integer(static_cast<int64_t>(raw));
        uint64_t sign = 1ull << (8 * body - 1);
        return IndexValue::integer(static_cast<int64_t>((raw ^ sign) - sign));
    }
    case 5: {
        if (body != 1 && body != 2 && body != 4 && body != 8) return std::nullopt;
        uint64_t u = be(p + 1, body);
        if (u <= static_cast<uint64_t>(INT64_MAX)) return IndexValue::integer(static_cast<int64_t>(u));
        return IndexValue::floating(static_cast<double>(u));
    }
    case 6:
        if (body != 8) return std::nullopt;
        return finite_or_null(std::bit_cast<double>(be(p + 1, 8)));
    case 7: {
        size_t w;
        if (body == 9) w = 8;
        else if (body == 17 || body == 18) w = 16;
        else if (body == 33 || body == 34) w = 32;
        else return std::nullopt;
        bool neg = (p[1] & 0x80) != 0;
        double v = 0;
        for (size_t i = 0; i < w; ++i)
            v = v * 256.0 + static_cast<double>(neg ? static_cast<uint8_t>(~p[1 + i]) : p[1 + i]);
        if (neg) v = -(v + 1.0);
        uint8_t scale = p[len - 1];
        return finite_or_null(v / std::pow(10.0, static_cast<double>(scale)));
    }
    }
    return std::nullopt;
}

PayloadMatch decided(bool yes) { return yes ? PayloadMatch::Yes : PayloadMatch::No; }

}  // namespace

std::optional<IndexValue> query::payload_key_at(std::span<const uint8_t> payload, std::string_view path) {
    Located at = locate(payload, path);
    if (at.state != Located::State::Found) return std::nullopt;
    switch (at.type) {
    case EntryType::Null: return IndexValue::null();
    case EntryType::False: return IndexValue::boolean(false);
    case EntryType::True: return IndexValue::boolean(true);
    case EntryType::Number: return number_key(at.data, at.len);
    case EntryType::String:
        return IndexValue::from_str(std::string_view(reinterpret_cast<const char*>(at.data), at.len));
    case EntryType::Container: {
        // Objects and arrays compare as their compact JSON text, so this one value is decoded.
        auto v = doc_codec::decode(std::string_view(reinterpret_cast<const char*>(at.data), at.len));
        if (!v) return std::nullopt;
        return IndexValue::from_json(*v);
    }
    default: return std::nullopt;
    }
}

query::PayloadString query::payload_string_at(std::span<const uint8_t> payload, std::string_view path) {
    Located at = locate(payload, path);
    switch (at.state) {
    case Located::State::Malformed: return {PayloadString::Kind::Undecided, {}};
    case Located::State::Missing: return {PayloadString::Kind::NotString, {}};
    case Located::State::Found: break;
    }
    switch (at.type) {
    case EntryType::String:
        return {PayloadString::Kind::String, std::string_view(reinterpret_cast<const char*>(at.data), at.len)};
    case EntryType::Null:
    case EntryType::Number:
    case EntryType::False:
    case EntryType::True:
    case EntryType::Container: return {PayloadString::Kind::NotString, {}};
    default: return {PayloadString::Kind::Undecided, {}};
    }
}

PayloadMatch Filter::matches_payload(std::span<const uint8_t> payload) const {
    // JSON text is not the stored binary form; leave it to the decoded test.
    if (payload.empty() || (payload[0] | 0x20) == '{') return PayloadMatch::Undecided;
    switch (kind) {
    case Kind::MatchAll: return PayloadMatch::Yes;
    case Kind::Nor:
    case Kind::Expr: return PayloadMatch::Undecided;
    case Kind::And:
        for (const auto& c : children) {
            PayloadMatch r = c.matches_payload(payload);
            if (r != PayloadMatch::Yes) return r;
        }
        return PayloadMatch::Yes;
    case Kind::Or:
        for (const auto& c : children) {
            PayloadMatch r = c.matches_payload(payload);
            if (r != PayloadMatch::No) return r;
        }
        return PayloadMatch::No;
    case Kind::Field: break;
    }
    // The decoded test reads the empty path as the whole document, the payload reader as the
    // member named "": only the decoded test is right for it.
    if (path.empty()) return PayloadMatch::Undecided;
    using PK = FieldPredicate::Kind;
    switch (pred.kind) {
    case PK::Eq:
    case PK::Ne:
    case PK::Gt:
    case PK::Gte:
    case PK::Lt:
    case PK::Lte:
    case PK::In:
    case PK::Nin:
    case PK::Exists: {
        auto key = query::payload_key_at(payload, path);
        return decided(pred.matches_key(key ? &*key : nullptr));
    }
    case PK::Regex: {
        PayloadString s = query::payload_string_at(payload, path);
        if (s.kind == PayloadString::Kind::Undecided) return PayloadMatch::Undecided;
        if (s.kind == PayloadString::Kind::NotString) return PayloadMatch::No;
        return decided(RE2::PartialMatch(re2::StringPiece(s.text.data(), s.text.size()), *pred.regex));
    }
    default: return PayloadMatch::Undecided;
    }
}

}  // namespace tavri
