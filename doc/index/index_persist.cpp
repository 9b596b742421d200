// Index definitions file, index snapshots, and the restore of a collection's indexes at open.
#include "doc/index/index_persist.h"

#include "base/settings.h"
#include "base/utf8.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/crc32.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "doc/index/geo.h"
#include "doc/index/index.h"
#include "doc/index/index_sets.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/index/mmap_field_index.h"
#include "doc/fts/mmap_text_index.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/vector.h"

namespace tavri {

// ---- IndexInfo / IndexMetadata ----

base::Document IndexInfo::to_json() const {
    // name, index_type, fields and unique are written for every index, while dimension, metric and
    // expire_after_seconds appear only when set. IndexMetadata::parse takes a missing key and an
    // explicit null alike, so an unset option survives the round trip as unset.
    base::Object o;
    o.push_back_unchecked("name", base::Document(name));
    o.push_back_unchecked("index_type", base::Document(index_type));
    base::Array f;
    for (const auto& s : fields) f.emplace_back(s);
    o.push_back_unchecked("fields", base::Document(std::move(f)));
    o.push_back_unchecked("unique", base::Document(unique));
    if (dimension) o.push_back_unchecked("dimension", base::Document::unsigned_integer(*dimension));
    if (metric) o.push_back_unchecked("metric", base::Document(*metric));
    if (expire_after_seconds)
        o.push_back_unchecked("expire_after_seconds", base::Document::unsigned_integer(*expire_after_seconds));
    return base::Document(std::move(o));
}

// Writes the struct's own version number and the entries in list order. The key names here and in
// IndexInfo::to_json must match the ones parse looks up, since parse refuses an entry that lacks
// any of the four required keys.
std::string IndexMetadata::to_json_text() const {
    base::Object o;
    o.push_back_unchecked("version", base::Document::unsigned_integer(version));
    base::Array arr;
    for (const auto& i : indexes) arr.push_back(i.to_json());
    o.push_back_unchecked("indexes", base::Document(std::move(arr)));
    return base::to_json(base::Document(std::move(o)));
}

namespace {

EngineError corrupt(const std::string& why) { return EngineError::invalid_query("corrupt .idx file: " + why); }

// Gives nothing for a value that is not a number or is not written as an integer literal, so a
// fractional dimension such as 1.5 is reported as invalid instead of being cut to 1.
std::optional<uint64_t> unsigned_of(const base::Document& d) {
    if (!d.is_number() || !d.is_integer_literal()) return std::nullopt;
    return d.as_u64();
}

}  // namespace

// All or nothing: the first malformed entry fails the whole text and no partial list is returned.
// Keys that are not looked up are ignored, and index_type is accepted as any string, so a type
// that load_indexes has no branch for is simply passed over there.
EngineResult<std::vector<IndexInfo>> IndexMetadata::parse(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc) return fail(corrupt(doc.error().text()));
    if (!doc->is_object()) return fail(corrupt("expected an object"));
    const base::Document* version = doc->get("version");
    if (!version) return fail(corrupt("missing field `version`"));
    auto v = unsigned_of(*version);
    // The version has to be present and fit 32 bits, the width of IndexMetadata::version, but its
    // value does not change how the rest is parsed.
    if (!v || *v > UINT32_MAX) return fail(corrupt("invalid `version`"));
    const base::Document* list = doc->get("indexes");
    if (!list) return fail(corrupt("missing field `indexes`"));
    if (!list->is_array()) return fail(corrupt("`indexes` must be an array"));
    std::vector<IndexInfo> out;
    for (const auto& e : list->as_array()) {
        if (!e.is_object()) return fail(corrupt("an index entry must be an object"));
        IndexInfo info;
        const base::Document* name = e.get("name");
        const base::Document* type = e.get("index_type");
        const base::Document* fields = e.get("fields");
        const base::Document* unique = e.get("unique");
        if (!name || !name->is_string()) return fail(corrupt("missing or invalid field `name`"));
        if (!type || !type->is_string()) return fail(corrupt("missing or invalid field `index_type`"));
        if (!fields || !fields->is_array()) return fail(corrupt("missing or invalid field `fields`"));
        if (!unique || !unique->is_bool()) return fail(corrupt("missing or invalid field `unique`"));
        info.name = name->as_string();
        info.index_type = type->as_string();
        for (const auto& f : fields->as_array()) {
            if (!f.is_string()) return fail(corrupt("`fields` must hold strings"));
            info.fields.push_back(f.as_string());
        }
        info.unique = unique->as_bool();
        // A present null counts as absent, here and for metric and expire_after_seconds; only a
        // value of the wrong type is an error.
        if (const base::Document* d = e.get("dimension"); d && !d->is_null()) {
            auto n = unsigned_of(*d);
            if (!n) return fail(corrupt("invalid `dimension`"));
            info.dimension = *n;
        }
        if (const base::Document* m = e.get("metric"); m && !m->is_null()) {
            if (!m->is_string()) return fail(corrupt("invalid `metric`"));
            info.metric = m->as_string();
        }
        if (const base::Document* x = e.get("expire_after_seconds"); x && !x->is_null()) {
            auto n = unsigned_of(*x);
            if (!n) return fail(corrupt("invalid `expire_after_seconds`"));
            info.expire_after_seconds = *n;
        }
        out.push_back(std::move(info));
    }
    return out;
}

EngineResult<std::vector<IndexInfo>> IndexMetadata::load(const std::string& path) {
    std::error_code ec;
    // A failed existence check is treated like a missing file and gives the empty list. Only a
    // file that is there but cannot be read gives the Io error.
    if (!std::filesystem::exists(path, ec) || ec) return std::vector<IndexInfo>{};
    auto text = base::read_file(path);
    if (!text) return fail(EngineError::io(text.error()));
    return parse(*text);
}

std::vector<IndexInfo> IndexMetadata::text_indexes(const std::vector<IndexInfo>& entries) {
    std::vector<IndexInfo> out;
    for (const auto& e : entries)
        if (e.index_type == "text") out.push_back(e);
    return out;
}

namespace index_persist {

// ---- File names ----

std::string index_file_path(const std::string& dir, std::string_view collection, std::string_view name,
                            std::string_view ext) {
    // Escape what could leave the directory or confuse the file system; '%' is escaped too so
    // that two different names never map to one file.
    std::string escaped;
    // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and
    // match the c < 0x20 test; they pass through unchanged.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7F) {
            static const char* kHex = "0123456789ABCDEF";
            escaped += '%';
            // Two upper-case hex digits, high half first: '/' is 0x2F, so field "a/b" of
            // collection "c" with ".mfidx" becomes "c.a%2Fb.mfidx". A field really named "a%2Fb"
            // becomes "a%252Fb" and keeps its own file. Changing this scheme orphans the files
            // already written under it.
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    std::string file = std::string(collection) + "." + escaped + std::string(ext);
    return (std::filesystem::path(dir) / file).string();
}

// ---- Snapshot format ----

namespace {

// Appends the object's bytes as they lie in memory, so numbers take the host's byte order and T
// must be a plain fixed-width type. The width is part of the format: the matching read_raw has to
// use a type of the same size.
template <typename T>
void append_raw(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Reads one fixed-width value and advances pos only on success. When it answers false, v is left
// as it was, so callers must not use it.
template <typename T>
bool read_raw(std::string_view in, size_t& pos, T& v) {
    // With pos past the end the subtraction wraps to a huge number and the first test passes, so
    // the second test is what refuses that case.
    if (in.size() - pos < sizeof(T) || pos > in.size()) return false;
    std::memcpy(&v, in.data() + pos, sizeof(T));
    pos += sizeof(T);
    return true;
}


// Reads a 32-bit length and that many bytes. The length is checked against what is left before
// anything is copied. Text that is not UTF-8 also answers false, but by then pos has moved past
// it.
bool read_text(std::string_view in, size_t& pos, std::string& out) {
    uint32_t len;
    if (!read_raw(in, pos, len) || in.size() - pos < len) return false;
    out.assign(in.data() + pos, len);
    pos += len;
    return base::is_valid_utf8(out);
}

// Reads a 32-bit count and that many 8-byte ids. The result is sorted and free of duplicates
// whatever order the file held, which the index builders then receive.
bool read_posting(std::string_view in, size_t& pos, std::vector<uint64_t>& ids) {
    uint32_t n;
    // The count is checked before the resize, so a damaged one cannot ask for a huge allocation.
    // With 20 bytes left, 20 / 8 = 2: a count of 2 passes and a count of 3 is refused.
    if (!read_raw(in, pos, n) || (in.size() - pos) / 8 < n) return false;
    ids.resize(n);
    std::memcpy(ids.data(), in.data() + pos, 8ull * n);
    pos += 8ull * n;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return true;
}

void put_posting(std::string& out, const std::vector<uint64_t>& ids) {
    append_raw(out, static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) append_raw(out, id);
}

}  // namespace

// One tag byte, then a payload whose size follows from the tag, or from a 32-bit length for
// strings. The string "ab" takes 7 bytes: tag 5, the length 2 in four bytes, then the two letters.
// read_value matches literal tags 0 to 5, so the numeric values of Kind are part of the file
// format and must not be reordered.
void write_value(const IndexValue& v, std::string& out) {
    out.push_back(static_cast<char>(v.kind()));
    switch (v.kind()) {
    case IndexValue::Kind::Null: break;
    case IndexValue::Kind::Bool: out.push_back(v.as_bool() ? 1 : 0); break;
    case IndexValue::Kind::Int: append_raw(out, v.as_int()); break;
    // Stored as the raw bit pattern, so the double comes back exactly, including negative zero and
    // NaN.
    case IndexValue::Kind::Float: append_raw(out, std::bit_cast<uint64_t>(v.as_float())); break;
    case IndexValue::Kind::DateTime: append_raw(out, v.as_date_time()); break;
    case IndexValue::Kind::String:
        append_raw(out, static_cast<uint32_t>(v.as_string().size()));
        out += v.as_string();
        break;
    }
}

std::expected<IndexValue, std::string> read_value(std::string_view in, size_t& pos) {
    uint8_t tag;
    // Moves pos to the end before reporting, so a caller that kept reading after a short value
    // would find no more input instead of resuming in the middle of one.
    auto short_read = [&]() {
        pos = in.size();
        return std::unexpected(std::string("unexpected end of index snapshot"));
    };
    if (!read_raw(in, pos, tag)) return short_read();
    switch (tag) {
    case 0: return IndexValue::null();
    case 1: {
        uint8_t b;
        if (!read_raw(in, pos, b)) return short_read();
        return IndexValue::boolean(b != 0);
    }
    case 2: {
        int64_t i;
        if (!read_raw(in, pos, i)) return short_read();
        return IndexValue::integer(i);
    }
    case 3: {
        uint64_t bits;
        if (!read_raw(in, pos, bits)) return short_read();
        return IndexValue::floating(std::bit_cast<double>(bits));
    }
    case 4: {
        int64_t i;
        if (!read_raw(in, pos, i)) return short_read();
        return IndexValue::date_time(i);
    }
    case 5: {
        std::string s;
        // The length is read once ahead to tell a cut-off string from one with bad UTF-8, which
        // read_text reports with the same false. pos then goes back so that read_text can read the
        // length again itself.
        size_t save = pos;
        uint32_t len;
        if (!read_raw(in, pos, len) || in.size() - pos < len) return short_read();
        pos = save;
        if (!read_text(in, pos, s)) return std::unexpected(std::string("invalid UTF-8 in index snapshot"));
        return IndexValue::string(std::move(s));
    }
    default: return std::unexpected("unknown IndexValue tag: " + std::to_string(tag));
    }
}

std::expected<void, std::string> write_snapshot(const std::string& path, std::string_view payload,
                                                uint64_t document_count, uint64_t next_id) {
    std::string out;
    // The header is 36 bytes: 4 of magic, 2 + 2 of version, 8 of document count, 8 of next id, 4
    // of CRC and 8 of payload length. The fields are appended one by one, so no struct padding
    // enters the file, and check_header has to read them in this same order.
    out.reserve(36 + payload.size());
    out.append("TAIX", 4);
    append_raw(out, uint16_t{1});
    append_raw(out, uint16_t{0});
    append_raw(out, document_count);
    append_raw(out, next_id);
    // The checksum covers the payload alone. The count and next id are checked by comparing them
    // with the store's own, and the length by comparing it with the file size.
    append_raw(out, base::crc32(payload));
    append_raw(out, static_cast<uint64_t>(payload.size()));
    out += payload;
    if (auto w = base::atomic_write_file(path, out, 0600); !w) return std::unexpected(w.error().text());
    return {};
}

std::optional<std::string> check_header(std::string_view file, uint64_t document_count, uint64_t next_id) {
    // Once 36 bytes are known to be there, none of the header reads below can run short, which is
    // why their results are not tested.
    if (file.size() < 36 || file.substr(0, 4) != "TAIX") return std::nullopt;
    size_t pos = 4;
    uint32_t version;
    uint64_t count, next, len;
    uint32_t crc;
    // Reads both 16-bit halves of the version at once: 1 followed by 0 gives the bytes 01 00 00
    // 00, which is 1 on a little-endian host. A nonzero second half therefore makes the snapshot
    // unusable too.
    read_raw(file, pos, version);
    read_raw(file, pos, count);
    read_raw(file, pos, next);
    read_raw(file, pos, crc);
    read_raw(file, pos, len);
    if (version != 1 || count != document_count || next != next_id) return std::nullopt;
    // Compared by subtraction, because 36 + len could wrap for a damaged length and pass. Bytes
    // after the payload are tolerated and ignored.
    if (len > file.size() - 36) return std::nullopt;
    std::string_view payload = file.substr(36, len);
    if (base::crc32(payload) != crc) return std::nullopt;
    // Returns a copy, so the payload does not depend on the file buffer that the view points into.
    return std::string(payload);
}

// Layout: the index count, then for each index its path, a unique byte, a key count and the keys
// with their postings. load_field_index_snapshot reads the same sequence without separators, so a
// change to one needs the same change in the other.
std::string field_snapshot_payload(const std::vector<const PagedFieldIndex*>& indexes) {
    std::string out;
    append_raw(out, static_cast<uint32_t>(indexes.size()));
    for (const PagedFieldIndex* ix : indexes) {
        append_raw(out, static_cast<uint32_t>(ix->field_path().size()));
        out += ix->field_path();
        out.push_back(ix->unique() ? 1 : 0);
        // An index that is not in paged form is still listed, with its path and unique flag, but
        // with zero keys. The count has to be written even then, since the reader expects it for
        // each index.
        if (!ix->is_paged()) {
            append_raw(out, uint32_t{0});
            continue;
        }
        // Keys whose posting is empty are left out, so the keys to be written are counted first.
        // This test and the skip in the loop below must agree, or the reader would take the next
        // index's bytes for a key.
        uint32_t n = 0;
        for (const auto& e : ix->entries())
            if (!e.second.empty()) ++n;
        append_raw(out, n);
        for (const auto& [key, posting] : ix->entries()) {
            if (posting.empty()) continue;
            write_value(key, out);
            put_posting(out, posting.ids());
        }
    }
    return out;
}

// All or nothing: a missing file, a foreign header, a short read or keys out of order give no
// result, and load_indexes then rebuilds the indexes from the documents.
std::optional<std::vector<PagedFieldIndex>> load_field_index_snapshot(const std::string& path,
                                                                      uint64_t document_count, uint64_t next_id) {
    auto file = base::read_file(path);
    if (!file) return std::nullopt;
    auto payload = check_header(*file, document_count, next_id);
    if (!payload) return std::nullopt;
    std::string_view in = *payload;
    size_t pos = 0;
    uint32_t count;
    if (!read_raw(in, pos, count)) return std::nullopt;
    std::vector<PagedFieldIndex> out;
    for (uint32_t i = 0; i < count; ++i) {
        std::string field;
        uint8_t unique;
        uint32_t keys;
        if (!read_text(in, pos, field) || !read_raw(in, pos, unique) || !read_raw(in, pos, keys)) return std::nullopt;
        std::vector<std::pair<IndexValue, uint64_t>> pairs;
        std::optional<IndexValue> prev;
        for (uint32_t k = 0; k < keys; ++k) {
            auto key = read_value(in, pos);
            std::vector<uint64_t> ids;
            if (!key || !read_posting(in, pos, ids)) return std::nullopt;
            // Keys must ascend: a snapshot that does not is not ours to trust.
            if (prev && !IndexKeyLess{}(*prev, *key)) return std::nullopt;
            // Copied, not moved, because the key is still needed for each id below. The check
            // above is strict, so a repeated key is refused as well; with the sorted postings this
            // makes the pairs ascend by key and then id.
            prev = *key;
            for (uint64_t id : ids) pairs.emplace_back(*key, id);
        }
        out.push_back(PagedFieldIndex::build_paged(field, unique != 0, std::move(pairs)));
    }
    return out;
}

namespace {

// Same idea as the field payload, with a list of field names per index. A key is written as its
// values back to back with no count, since the reader takes one value per field. An index over "a"
// and "b" starts with its field count 2, then 1 "a" and 1 "b", then the number of keys.
std::string composite_snapshot_payload(const std::vector<std::shared_ptr<MmapCompositeIndex>>& list) {
    std::string out;
    append_raw(out, static_cast<uint32_t>(list.size()));
    for (const auto& ix : list) {
        append_raw(out, static_cast<uint32_t>(ix->fields().size()));
        for (const auto& f : ix->fields()) {
            append_raw(out, static_cast<uint32_t>(f.size()));
            out += f;
        }
        // Taken once, so that the count written next and the entries in the loop come from the
        // same list.
        auto entries = ix->live_entries();
        append_raw(out, static_cast<uint32_t>(entries.size()));
        for (const auto& [key, ids] : entries) {
            for (const auto& v : key) write_value(v, out);
            put_posting(out, ids);
        }
    }
    return out;
}

std::optional<std::vector<std::shared_ptr<MmapCompositeIndex>>> load_composite_snapshot(const std::string& path,
                                                                                       uint64_t count_expected,
                                                                                       uint64_t next_id) {
    auto file = base::read_file(path);
    if (!file) return std::nullopt;
    auto payload = check_header(*file, count_expected, next_id);
    if (!payload) return std::nullopt;
    std::string_view in = *payload;
    size_t pos = 0;
    uint32_t count;
    if (!read_raw(in, pos, count)) return std::nullopt;
    std::vector<std::shared_ptr<MmapCompositeIndex>> out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t nf;
        // Each field name takes at least its 4-byte length, so a field count above the bytes left
        // cannot be right; refusing it here keeps the vector below from being sized by a damaged
        // number. A count of zero is refused because a composite index needs a field.
        if (!read_raw(in, pos, nf) || nf == 0 || nf > in.size() - pos) return std::nullopt;
        std::vector<std::string> fields(nf);
        for (auto& f : fields)
            if (!read_text(in, pos, f)) return std::nullopt;
        uint32_t keys;
        if (!read_raw(in, pos, keys)) return std::nullopt;
        std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> entries;
        for (uint32_t k = 0; k < keys; ++k) {
            CompositeKey key;
            for (uint32_t j = 0; j < nf; ++j) {
                auto v = read_value(in, pos);
                if (!v) return std::nullopt;
                key.push_back(std::move(*v));
            }
            std::vector<uint64_t> ids;
            if (!read_posting(in, pos, ids)) return std::nullopt;
            entries.emplace_back(std::move(key), std::move(ids));
        }
        auto ix = std::make_shared<MmapCompositeIndex>(std::move(fields));
        ix->load_entries(std::move(entries));
        out.push_back(std::move(ix));
    }
    return out;
}

// An index file is trusted only when nothing can have changed the documents after it was
// written: the open replayed no log entry and the file is strictly newer than the data file
// (which every write of a disk-first store touches, and every checkpoint of a memory store).
bool file_is_current(const IndexLoadContext& ctx, const std::string& file) {
    // After a log replay the documents may differ from what the index file saw, whatever the file
    // times say.
    if (ctx.replayed) return false;
    std::string data = (std::filesystem::path(ctx.dir) / (ctx.name + (ctx.disk_first ? ".bdat" : ".btree"))).string();
    std::error_code e1, e2;
    auto tf = std::filesystem::last_write_time(file, e1);
    auto td = std::filesystem::last_write_time(data, e2);
    if (e1) return false;
    if (e2) return false;
    // Equal times count as stale, since a data write within the same clock tick could have come
    // after the index file. If either time cannot be read, as for an index file that does not
    // exist, the answer is also false and the caller rebuilds.
    return tf > td;
}

// Parses the number's own text, so a large id is not rounded on the way. A document with no "_id",
// or with one that is not such a number, gives nothing and is left out of the rebuilds.
std::optional<uint64_t> doc_id_of(const base::Document& doc) {
    const base::Document* id = doc.get("_id");
    if (!id || !id->is_number()) return std::nullopt;
    return base::parse_u64(id->number_text());
}

}  // namespace

// ---- Restore at open ----

EngineResult<void> load_indexes(IndexSets& sets, const IndexLoadContext& ctx, const DocumentWalk& walk) {
    if (ctx.dir.empty()) return {};
    auto entries = IndexMetadata::load((std::filesystem::path(ctx.dir) / (ctx.name + ".idx")).string());
    // A definitions file that cannot be read or parsed counts as an empty list here, so the open
    // goes on with no index restored.
    std::vector<IndexInfo> defs = entries ? std::move(*entries) : std::vector<IndexInfo>{};
    if (defs.empty()) return {};

    // Documents for the rebuilds, read once on demand.
    std::optional<std::vector<std::pair<uint64_t, base::Document>>> docs;
    // Reads the documents on first use and keeps them for the later rebuilds in this call. docs is
    // set before the walk, so an empty collection is not walked again on the next use.
    auto documents = [&]() -> const std::vector<std::pair<uint64_t, base::Document>>& {
        if (!docs) {
            docs.emplace();
            walk([&](base::Document d) {
                if (auto id = doc_id_of(d)) docs->emplace_back(*id, std::move(d));
            });
        }
        return *docs;
    };

    // All four locks are held until the function returns, taken in the order field, composite,
    // text, geo. Code that needs several of them at once must keep this order to avoid a deadlock.
    std::unique_lock fl(sets.field_lock);
    std::unique_lock cl(sets.composite_lock);
    std::unique_lock tl(sets.text_lock);
    std::unique_lock gl(sets.geo_lock);

    // Field and unique indexes.
    std::vector<const IndexInfo*> field_defs;
    for (const auto& d : defs)
        if ((d.index_type == "field" || d.index_type == "unique") && !d.fields.empty()) field_defs.push_back(&d);
    if (!field_defs.empty()) {
        if (ctx.disk_first) {
            std::vector<std::pair<std::string, PagedFieldIndex>> rebuilt;
            for (const IndexInfo* d : field_defs) {
                const std::string& path = d->fields[0];
                std::string file = index_file_path(ctx.dir, ctx.name, path, ".mfidx");
                if (file_is_current(ctx, file)) {
                    // The path stored in the file must match the definition too; otherwise the
                    // index is rebuilt into that same file name.
                    if (auto ix = MmapFieldIndex::open_file(file); ix && ix->field_path() == path) {
                        sets.field[path] = std::move(*ix);
                        continue;
                    }
                }
                rebuilt.emplace_back(path, PagedFieldIndex::make_new(path, d->unique, file));
            }
            // One pass over the stored documents, each let go once indexed: a large collection's
            // documents are never all in memory at once.
            if (!rebuilt.empty())
                walk([&](base::Document d) {
                    if (auto id = doc_id_of(d))
                        for (auto& [path, ix] : rebuilt) ix.insert_document(*id, d);
                });
            // Reached only after the walk has fed every index in the list. A failed merge is
            // ignored, and the index goes into the set either way.
            for (auto& [path, ix] : rebuilt) {
                (void)ix.merge_into_file();
                sets.field[path] = std::move(ix);
            }
        } else {
            // Outside disk-first mode one snapshot holds all the field indexes together, so it is
            // taken whole or each defined index is rebuilt.
            std::string snap = (std::filesystem::path(ctx.dir) / (ctx.name + ".fidx")).string();
            std::optional<std::vector<PagedFieldIndex>> loaded;
            if (file_is_current(ctx, snap)) loaded = load_field_index_snapshot(snap, ctx.document_count, ctx.next_id);
            if (loaded) {
                for (auto& ix : *loaded) {
                    // The path is copied before the index is moved from, so the map key does not
                    // depend on the moved-from object.
                    std::string path = ix.field_path();
                    sets.field[path] = std::move(ix);
                }
            } else {
                for (const IndexInfo* d : field_defs) {
                    const std::string& path = d->fields[0];
                    std::vector<std::pair<IndexValue, uint64_t>> pairs;
                    for (const auto& [id, doc] : documents())
                        if (const base::Document* v = query::lookup_path(doc, path))
                            pairs.emplace_back(IndexValue::from_json(*v), id);
                    sets.field[path] = PagedFieldIndex::build_paged(path, d->unique, std::move(pairs));
                }
            }
        }
    }

    // Composite indexes.
    std::vector<const IndexInfo*> comp_defs;
    for (const auto& d : defs)
        if (d.index_type == "composite" && !d.fields.empty()) comp_defs.push_back(&d);
    if (!comp_defs.empty()) {
        std::optional<std::vector<std::shared_ptr<MmapCompositeIndex>>> loaded;
        if (!ctx.disk_first) {
            std::string snap = (std::filesystem::path(ctx.dir) / (ctx.name + ".cidx")).string();
            if (file_is_current(ctx, snap)) loaded = load_composite_snapshot(snap, ctx.document_count, ctx.next_id);
        }
        if (loaded) {
            sets.composite = std::move(*loaded);
        } else {
            for (const IndexInfo* d : comp_defs) {
                std::shared_ptr<MmapCompositeIndex> ix;
                if (ctx.disk_first) {
                    std::string file = index_file_path(ctx.dir, ctx.name, composite_file_stem(d->fields), ".mcidx");
                    // The field list must match in order as well: an index over "a", "b" has its
                    // keys sorted by "a" first and cannot stand in for one over "b", "a".
                    if (file_is_current(ctx, file))
                        if (auto opened = MmapCompositeIndex::open(file); opened && (*opened)->fields() == d->fields)
                            ix = std::move(*opened);
                    if (!ix) {
                        ix = std::make_shared<MmapCompositeIndex>(d->fields, file);
                        for (const auto& [id, doc] : documents()) ix->insert_document(id, doc);
                        (void)ix->write();
                    }
                } else {
                    ix = std::make_shared<MmapCompositeIndex>(d->fields);
                    for (const auto& [id, doc] : documents()) ix->insert_document(id, doc);
                }
                sets.composite.push_back(std::move(ix));
            }
        }
    }

    // Text index: the first entry counts. A disk-first store trusts a current ".mtidx" file
    // (with the file's own field list); otherwise the index is rebuilt from the documents, bound
    // to the file when disk-first and folded into it every 200000 resident documents.
    auto texts = IndexMetadata::text_indexes(defs);
    if (!texts.empty() && !sets.text) {
        std::string file = (std::filesystem::path(ctx.dir) / (ctx.name + ".mtidx")).string();
        if (ctx.disk_first && file_is_current(ctx, file)) {
            if (auto m = MmapTextIndex::open(file)) sets.text.emplace(TextIndex::from_file(std::move(*m), file));
        }
        if (!sets.text) {
            sets.text.emplace(texts[0].fields);
            if (ctx.disk_first) sets.text->set_path(file);
            for (const auto& [id, doc] : documents()) {
                sets.text->index_document(id, doc);
                if (ctx.disk_first && sets.text->resident_doc_count() >= 200000) (void)sets.text->write_file();
            }
            if (ctx.disk_first) (void)sets.text->write_file();
        }
    }

    // Geo indexes.
    for (const auto& d : defs) {
        // A geo file is opened only in a disk-first store. In other cases, or when the file is
        // stale or does not open, the index is built from the documents and written out.
        if (d.index_type != "geo" || d.fields.empty()) continue;
        const std::string& path = d.fields[0];
        std::string file = index_file_path(ctx.dir, ctx.name, path, ".geoidx");
        if (ctx.disk_first && file_is_current(ctx, file)) {
            if (auto g = GeoIndex::open_file(file)) {
                sets.geo.insert_or_assign(path, std::move(*g));
                continue;
            }
        }
        GeoIndex g = GeoIndex::with_path(file);
        for (const auto& [id, doc] : documents()) g.insert(id, query::lookup_path(doc, path));
        (void)g.write_file();
        sets.geo.insert_or_assign(path, std::move(g));
    }

    // TTL list.
    for (const auto& d : defs)
        if (d.index_type == "ttl" && !d.fields.empty() && d.expire_after_seconds)
            sets.ttl.emplace_back(d.fields[0], *d.expire_after_seconds);
    return {};
}

// Takes one lock at a time and releases it before the next, so it never holds two and its order
// need not match that of load_indexes.
void flush_index_files(IndexSets& sets) {
    {
        std::unique_lock l(sets.field_lock);
        // Passes over indexes that are staging or already in paged form; the rest fold their
        // changes into their files.
        for (auto& [key, ix] : sets.field)
            if (!ix.staging() && !ix.is_paged()) (void)ix.merge_into_file();
    }
    {
        std::unique_lock l(sets.text_lock);
        if (sets.text && sets.text->path()) (void)sets.text->write_file();
    }
    {
        std::unique_lock l(sets.composite_lock);
        for (auto& ix : sets.composite)
            if (ix->file_backed()) (void)ix->write();
    }
    {
        std::unique_lock l(sets.geo_lock);
        for (auto& [path, g] : sets.geo) (void)g.write_file();
    }
}

void persist_collection_indexes(IndexSets& sets, const std::filesystem::path& dir, const std::string& name,
                                bool disk_first, uint64_t count, uint64_t next) {
    if (dir.empty()) return;
    std::string fidx = (dir / (name + ".fidx")).string();
    std::string cidx = (dir / (name + ".cidx")).string();
    {
        std::unique_lock l(sets.field_lock);
        std::vector<const PagedFieldIndex*> list;
        // An index that is still staging is left out. If no other is left, the list is empty and
        // the old snapshot is removed, so that the next open cannot restore indexes from it.
        for (const auto& [key, ix] : sets.field)
            if (!ix.staging()) list.push_back(&ix);
        if (list.empty()) (void)base::remove_file(fidx);
        else (void)write_snapshot(fidx, field_snapshot_payload(list), count, next);
    }
    // The composite indexes of a disk-first store have their own ".mcidx" files, written by
    // flush_index_files, and load_indexes does not look for a ".cidx" there.
    if (disk_first) return;
    std::shared_lock l(sets.composite_lock);
    if (sets.composite.empty()) (void)base::remove_file(cidx);
    else (void)write_snapshot(cidx, composite_snapshot_payload(sets.composite), count, next);
}

}  // namespace index_persist
}  // namespace tavri
