/*
 * Turns points into ready log records plus a list of fields that refer to numbered series. Each
 * field's encoded key does double duty: it is the start of the field's log record and the lookup
 * key that finds or assigns the series number. Tags are sorted before encoding, so points that
 * list the same tags in different orders share a series.
 */
#include "tsdb/src/batch.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "base/byte_order.h"

namespace tsdb {

namespace {

// The length goes first as two little-endian bytes, so a string may have at most 65535 bytes.
void put_str16(std::string& out, const std::string& s) {
    out.push_back(static_cast<char>(s.size() & 0xFF));
    out.push_back(static_cast<char>(s.size() >> 8));
    out.append(s);
}

// The series key as the log stores it (measurement, tag count, sorted tags, field): byte for
// byte what persist::encode_series_key writes for SeriesKey::make of the same parts.
void encode_key(std::string& out, const std::string& measurement, const TagList& sorted_tags,
                const std::string& field) {
    put_str16(out, measurement);
    out.push_back(static_cast<char>(sorted_tags.size() & 0xFF));
    out.push_back(static_cast<char>(sorted_tags.size() >> 8));
    for (const auto& [k, v] : sorted_tags) {
        put_str16(out, k);
        put_str16(out, v);
    }
    put_str16(out, field);
}

}  // namespace

PreparedBatch prepare_batch(const std::vector<Point>& points) {
    PreparedBatch b;
    std::unordered_map<std::string, uint32_t> index;
    std::string key;
    TagList sorted;
    size_t nfields = 0;
    for (const auto& p : points) nfields += p.fields.size();
    b.fields.reserve(nfields);
    for (const auto& p : points) {
        const TagList* tags = &p.tags;
        // Tags already in order are used in place without a copy. Otherwise tags points at the
        // reused buffer, which the next unsorted point overwrites.
        if (!std::is_sorted(p.tags.begin(), p.tags.end())) {
            sorted = p.tags;
            std::sort(sorted.begin(), sorted.end());
            tags = &sorted;
        }
        for (const auto& [name, value] : p.fields) {
            key.clear();
            encode_key(key, p.measurement, *tags, name);
            // A new key gets the current size as its number, which is the position push_back fills
            // next. Two points with the same tags and fields a and b get series 0, 1, 0, 1.
            auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(b.series.size()));
            if (fresh) b.series.push_back(SeriesKey{p.measurement, *tags, name});
            PreparedBatch::Field f;
            f.series = it->second;
            f.kind = value.kind();
            f.ts = p.ts;
            b.records.append(key);
            if (f.kind == FieldKind::String) {
                // The pointer refers to the caller's point, so no text is copied here.
                f.text = &std::get<std::string>(value.v);
                b.records.push_back(3);
                base::append_le64(b.records, static_cast<uint64_t>(p.ts));
                base::append_le32(b.records, static_cast<uint32_t>(f.text->size()));
                b.records.append(*f.text);
            } else {
                // Other kinds are logged as the bits of a double, and the kind byte before them
                // records the original type.
                f.value = value.as_double();
                b.records.push_back(static_cast<char>(f.kind));
                base::append_le64(b.records, static_cast<uint64_t>(p.ts));
                base::append_le64(b.records, std::bit_cast<uint64_t>(f.value));
            }
            b.fields.push_back(f);
        }
    }
    return b;
}

}  // namespace tsdb
