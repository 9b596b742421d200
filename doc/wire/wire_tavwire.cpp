// TavWire value encoder and the per-document encoding behind the find fast paths.
#include "base/byte_order.h"
#include "doc/wire/wire_tavwire.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"
#include "doc/wire/jsonb_tavwire.h"

namespace tavri::tavwire {

namespace {

// Only a starting capacity; longer encodings grow the string as usual.
constexpr size_t kInitialBuffer = 256;

// Shared by all stores and threads. They guard no other data, so relaxed ordering is enough.
std::atomic<uint64_t> g_hits{0};
std::atomic<uint64_t> g_misses{0};

void put_tag_le64(std::string& out, Tag tag, uint64_t v) {
    out.push_back(static_cast<char>(tag));
    base::append_le64(out, v);
}

// Used for string values and for object keys. It writes no tag: a string value gets its tag from
// the caller, and a key has none.
void put_string(std::string& out, std::string_view s) {
    base::append_le32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

// Empty text is refused, so a sign on its own does not count as an integer.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The decoded document of `id` without moving it in the cache's recency order when the cache
// offers such a look-up.
template <typename C>
SharedDocument peek_document(const C& cache, uint64_t id) {
    // The check depends on the template parameter, so the branch not taken is discarded and a
    // cache type without peek still compiles.
    if constexpr (requires { cache.peek(id); })
        return cache.peek(id);
    else
        return cache.get(id);
}

SharedBytes share(std::string&& buf) { return std::make_shared<const std::string>(std::move(buf)); }

}  // namespace

// Tries the exact integer types before the double, so that large integers are not rounded. Text
// that fits none of them comes back as OutOfRange rather than as an error.
NumberKind classify_number(std::string_view text) {
    NumberKind k;
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (all_digits(s)) {
        uint64_t mag = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
        // Digits too large for 64 bits make from_chars report an error, and the text then falls
        // through to the double below.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
            // 2^63, the magnitude of INT64_MIN. It does not fit in an int64_t, so that value is
            // assigned directly and not made by negation; a larger negative magnitude falls
            // through to the double.
            constexpr uint64_t kMinMag = static_cast<uint64_t>(INT64_MAX) + 1;
            if (neg && mag <= kMinMag) {
                k.kind = NumberKind::Signed;
                k.i = mag == kMinMag ? INT64_MIN : -static_cast<int64_t>(mag);
                return k;
            }
            if (!neg) {
                if (mag <= static_cast<uint64_t>(INT64_MAX)) {
                    k.kind = NumberKind::Signed;
                    k.i = static_cast<int64_t>(mag);
                } else {
                    k.kind = NumberKind::Unsigned;
                    k.u = mag;
                }
                return k;
            }
        }
    }
    // strtod needs a terminated string, which a view does not promise.
    std::string buf(text);
    if (!buf.empty() && buf[0] == '+') buf.erase(0, 1);
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    // The whole text has to be consumed and the result finite: "1.5x" stops early and "1e400"
    // gives infinity, so both end as OutOfRange.
    if (!buf.empty() && end == buf.c_str() + buf.size() && std::isfinite(v)) {
        k.kind = NumberKind::Float;
        k.f = v;
        return k;
    }
    k.kind = NumberKind::OutOfRange;
    return k;
}

void encode_number_text(std::string& out, std::string_view text) {
    NumberKind k = classify_number(text);
    switch (k.kind) {
        // Signed also covers non-negative values up to INT64_MAX, so the tag depends on the value:
        // 5 is written as kUInt and -5 as kNegInt.
        case NumberKind::Signed: put_tag_le64(out, k.i < 0 ? kNegInt : kUInt, static_cast<uint64_t>(k.i)); return;
        case NumberKind::Unsigned: put_tag_le64(out, kUInt, k.u); return;
        case NumberKind::Float: put_tag_le64(out, kFloat, std::bit_cast<uint64_t>(k.f)); return;
        case NumberKind::OutOfRange: out.push_back(static_cast<char>(kNull)); return;
    }
}

void encode_json_value(std::string& out, const base::Document& v) {
    using T = base::Document::Type;
    switch (v.type()) {
        case T::Null: out.push_back(static_cast<char>(kNull)); return;
        case T::Bool: out.push_back(static_cast<char>(v.as_bool() ? kTrue : kFalse)); return;
        case T::Number: encode_number_text(out, v.number_text()); return;
        case T::String:
            out.push_back(static_cast<char>(kString));
            put_string(out, v.as_string());
            return;
        case T::Array: {
            const auto& a = v.as_array();
            out.push_back(static_cast<char>(kArray));
            base::append_le32(out, static_cast<uint32_t>(a.size()));
            for (const auto& e : a) encode_json_value(out, e);
            return;
        }
        case T::Object: {
            const auto& o = v.as_object();
            out.push_back(static_cast<char>(kObject));
            base::append_le32(out, static_cast<uint32_t>(o.size()));
            // Keys go out in the order the value holds them, without sorting.
            for (const auto& [key, e] : o) {
                put_string(out, key);
                encode_json_value(out, e);
            }
            return;
        }
    }
}

EngineResult<std::optional<SharedBytes>> encode_cached_document(const BtreeStorage& store, uint64_t id) {
    const DocBytesCache& bytes_cache = store.doc_bytes_cache();
    if (SharedBytes hit = bytes_cache.get(id)) {
        g_hits.fetch_add(1, std::memory_order_relaxed);
        return std::optional<SharedBytes>(std::move(hit));
    }
    // Counted before the sources are tried, so an absent or unreadable document is a miss too.
    g_misses.fetch_add(1, std::memory_order_relaxed);

    std::string buf;
    buf.reserve(kInitialBuffer);
    if (SharedDocument doc = peek_document(store.doc_cache(), id)) {
        encode_json_value(buf, *doc);
        SharedBytes bytes = share(std::move(buf));
        // The cache is given the pointer before it is moved into the result; the other way round
        // it would be handed an empty one.
        bytes_cache.insert(id, bytes);
        return std::optional<SharedBytes>(std::move(bytes));
    }

    auto payload = store.read_payload(id);
    if (!payload) return fail(payload.error());
    // Absence is not cached, so the next call asks the store again.
    if (!*payload) return std::optional<SharedBytes>();
    const std::string& p = **payload;

    size_t pos = 0;
    auto converted = jsonb_to_tavwire(p, pos, buf);
    // A conversion that succeeds but stops before the end is not accepted either, as the payload
    // must hold exactly one value.
    if (!converted || pos != p.size()) {
        // Not convertible directly (JSON-text payload, trailing bytes, damage): take the plain
        // road through the decoder, which either yields the value or says what is wrong.
        auto doc = doc_codec::decode(p);
        if (!doc) return fail(doc.error());
        // The failed attempt may have left part of an encoding here, which would otherwise come
        // before the real one.
        buf.clear();
        encode_json_value(buf, *doc);
    }
    SharedBytes bytes = share(std::move(buf));
    bytes_cache.insert(id, bytes);
    return std::optional<SharedBytes>(std::move(bytes));
}

BytesCacheCounters bytes_cache_counters() {
    // Two separate loads: while other threads are counting, the pair may not belong to one moment.
    return BytesCacheCounters{g_hits.load(std::memory_order_relaxed), g_misses.load(std::memory_order_relaxed)};
}

}  // namespace tavri::tavwire
