// The ".mfidx" file: validation at open, bounds-checked reads in place, and the writer.
#include "doc/index/mmap_field_index.h"

#include "base/byte_order.h"
#include "base/utf8.h"

#include <bit>
#include <cstring>
#include <filesystem>

namespace tavri {

namespace {

// Size of one table entry: tag at 0, value at 1, text length at 9, posting offset at 13, id count
// at 21, so 1 + 8 + 4 + 8 + 4 bytes. The readers below use these offsets as literals and must
// change together with write().
constexpr uint64_t kEntry = 25;


// Copies the value's raw bytes, so the argument's type fixes the width on disk; sizes therefore
// need a cast to the exact integer type first.
template <typename T>
void append_fidx(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}


// Derives the header; `strict` adds the checks of an open of an existing file.
std::expected<FidxHeader, std::string> parse_header(const uint8_t* d, uint64_t size, bool strict, uint32_t* flags,
                                                    std::string* field) {
    // 30 is the fixed part with an empty field name: magic 4, version 4, flags 4, name length 2,
    // entry count 8, id total 8.
    if (size < 30) return std::unexpected(std::string("fidx v2 file too small"));
    if (strict) {
        if (std::memcmp(d, "TAFI", 4) != 0) return std::unexpected(std::string("bad magic in fidx v2"));
        uint32_t version = base::load_native32(d + 4);
        if (version != 2) return std::unexpected("unsupported fidx version " + std::to_string(version));
    }
    *flags = base::load_native32(d + 8);
    uint16_t len;
    std::memcpy(&len, d + 12, 2);
    if (size < uint64_t(len) + 30)
        return std::unexpected(std::string(strict ? "fidx v2 truncated field name" : "fidx v2 file too small"));
    field->assign(reinterpret_cast<const char*>(d + 14), len);
    if (strict && !base::is_valid_utf8(*field)) return std::unexpected(std::string("fidx v2 field path is not valid UTF-8"));
    FidxHeader h;
    h.entry_count = base::load_native64(d + 14 + len);
    h.total_ids = base::load_native64(d + 22 + len);
    h.entries_start = 30 + len;
    // Ruling out a wrapped product here leaves only the addition below to overflow, which the
    // comparison with entries_start catches.
    if (h.entry_count > UINT64_MAX / kEntry) return std::unexpected(std::string("fidx v2 entry count overflow"));
    uint64_t table_end = h.entries_start + h.entry_count * kEntry;
    if (table_end < h.entries_start || table_end > size)
        return std::unexpected(std::string("fidx v2 truncated entry table"));
    // The file stores no length for the string table, so it is derived as the furthest end of any
    // string entry. With texts at offset 0 length 2 and offset 2 length 3, s is 5 and the postings
    // begin 5 bytes after the entry table.
    uint64_t s = 0;
    for (uint64_t i = 0; i < h.entry_count; ++i) {
        const uint8_t* e = d + h.entries_start + i * kEntry;
        if (e[0] != 5) continue;
        uint64_t off = base::load_native64(e + 1), n = base::load_native32(e + 9);
        if (off + n < off) return std::unexpected(std::string("fidx v2 string range overflow"));
        s = std::max(s, off + n);
    }
    h.strings_start = table_end;
    h.postings_start = table_end + s;
    if (h.postings_start < table_end || h.postings_start > size)
        return std::unexpected(std::string("fidx v2 truncated string table"));
    return h;
}

}  // namespace

std::expected<PagedFieldIndex, std::string> MmapFieldIndex::open_file(const std::string& path) {
    auto m = base::MappedFile::open(path);
    if (!m) return std::unexpected(m.error().text());
    auto view = std::make_unique<MmapFieldIndex>();
    uint32_t flags = 0;
    auto h = parse_header(m->data(), m->size(), true, &flags, &view->field_path_);
    if (!h) return std::unexpected(h.error());
    view->header_ = *h;
    view->unique_ = flags & 1;
    // The header holds offsets, not pointers, so it stays valid when the mapping moves into the
    // view. The entry readers used in the loop below need map_ in place first.
    view->map_ = std::move(*m);
    // The file has no checksum: check every entry so that a damaged file is rebuilt instead of
    // answering wrongly (keys decode and ascend, postings lie inside and ascend).
    std::optional<IndexValue> prev;
    for (uint64_t i = 0; i < view->header_.entry_count; ++i) {
        auto k = view->entry_key(i);
        if (!k || (prev && !IndexKeyLess{}(*prev, *k))) return std::unexpected(std::string("fidx v2 entries out of order"));
        auto ids = view->entry_ids(i);
        // entry_ids() answers empty for a posting outside the mapping, so a size that differs from
        // the stored count reveals the damage. An entry with a stored count of 0 passes.
        if (ids.size() != view->entry_count_of(i)) return std::unexpected(std::string("fidx v2 truncated postings"));
        for (size_t j = 1; j < ids.size(); ++j)
            if (ids[j - 1] >= ids[j]) return std::unexpected(std::string("fidx v2 posting out of order"));
        prev = std::move(k);
    }
    PagedFieldIndex ix = PagedFieldIndex::make_new(view->field_path_, view->unique_, path);
    ix.attach_file(std::move(view));
    return ix;
}

// Unlike open_file(), this runs no pass over the entries, so the order of keys and ids is not
// verified; it suits only output that write() has just produced.
std::expected<std::unique_ptr<MmapFieldIndex>, std::string> MmapFieldIndex::map_written(const std::string& path) {
    auto m = base::MappedFile::open(path);
    if (!m) return std::unexpected(m.error().text());
    auto view = std::make_unique<MmapFieldIndex>();
    uint32_t flags = 0;
    auto h = parse_header(m->data(), m->size(), true, &flags, &view->field_path_);
    if (!h) return std::unexpected(h.error());
    view->header_ = *h;
    view->unique_ = flags & 1;
    view->map_ = std::move(*m);
    return view;
}

std::expected<void, std::string> MmapFieldIndex::write(const std::string& target, const std::string& field_path,
                                                       bool unique, const std::vector<PagedFieldIndex::Entry>& pairs) {
    if (field_path.size() > 0xFFFF) return std::unexpected(std::string("field path too long for an index file"));
    // The three sections grow side by side, so the offsets stored in an entry are relative to the
    // start of their section. The order of `pairs` becomes the order in the file, which the binary
    // searches depend on.
    std::string entries, strings, postings;
    uint64_t total = 0;
    for (const auto& [key, posting] : pairs) {
        uint8_t tag = static_cast<uint8_t>(key.kind());
        uint64_t value = 0;
        uint32_t text_len = 0;
        switch (key.kind()) {
        case IndexValue::Kind::Null: break;
        case IndexValue::Kind::Bool: value = key.as_bool() ? 1 : 0; break;
        case IndexValue::Kind::Int: value = static_cast<uint64_t>(key.as_int()); break;
        case IndexValue::Kind::Float: value = std::bit_cast<uint64_t>(key.as_float()); break;
        case IndexValue::Kind::DateTime: value = static_cast<uint64_t>(key.as_date_time()); break;
        case IndexValue::Kind::String:
            value = strings.size();
            text_len = static_cast<uint32_t>(key.as_string().size());
            strings += key.as_string();
            break;
        }
        entries.push_back(static_cast<char>(tag));
        append_fidx(entries, value);
        append_fidx(entries, text_len);
        // This is a byte offset, not an id position: after a first posting of 3 ids the next entry
        // stores 24.
        append_fidx(entries, static_cast<uint64_t>(postings.size()));
        append_fidx(entries, static_cast<uint32_t>(posting.size()));
        for (uint64_t id : posting.ids()) append_fidx(postings, id);
        total += posting.size();
    }
    std::string out;
    out.reserve(30 + field_path.size() + entries.size() + strings.size() + postings.size());
    out.append("TAFI", 4);
    append_fidx(out, uint32_t{2});
    append_fidx(out, uint32_t{unique ? 1u : 0u});
    append_fidx(out, static_cast<uint16_t>(field_path.size()));
    out += field_path;
    append_fidx(out, static_cast<uint64_t>(pairs.size()));
    append_fidx(out, total);
    out += entries;
    out += strings;
    out += postings;
    if (auto w = base::atomic_write_file(target, out, 0600); !w) return std::unexpected(w.error().text());
    return {};
}

std::optional<IndexValue> MmapFieldIndex::entry_key(uint64_t i) const {
    if (i >= header_.entry_count) return std::nullopt;
    uint64_t at = header_.entries_start + i * kEntry;
    if (at + kEntry > map_.size()) return std::nullopt;
    const uint8_t* e = map_.data() + at;
    uint64_t v = base::load_native64(e + 1);
    // The tags are the numeric IndexValue::Kind values cast by write(), so renumbering that enum
    // would make existing files decode as other kinds.
    switch (e[0]) {
    case 0: return IndexValue::null();
    case 1: return IndexValue::boolean(v != 0);
    case 2: return IndexValue::integer(static_cast<int64_t>(v));
    case 3: return IndexValue::floating(std::bit_cast<double>(v));
    case 4: return IndexValue::date_time(static_cast<int64_t>(v));
    case 5: {
        uint64_t n = base::load_native32(e + 9);
        uint64_t start = header_.strings_start + v;
        // Offset and length come straight from the file, so both additions are tested for
        // wrap-around before the end is compared with the mapping size.
        if (start < header_.strings_start || start + n < start || start + n > map_.size()) return std::nullopt;
        std::string_view t(reinterpret_cast<const char*>(map_.data() + start), n);
        if (!base::is_valid_utf8(t)) return std::nullopt;
        return IndexValue::string(std::string(t));
    }
    default: return std::nullopt;
    }
}

uint64_t MmapFieldIndex::entry_count_of(uint64_t i) const {
    uint64_t at = header_.entries_start + i * kEntry;
    if (i >= header_.entry_count || at + kEntry > map_.size()) return 0;
    return base::load_native32(map_.data() + at + 21);
}

std::vector<uint64_t> MmapFieldIndex::entry_ids(uint64_t i) const {
    uint64_t at = header_.entries_start + i * kEntry;
    if (i >= header_.entry_count || at + kEntry > map_.size()) return {};
    const uint8_t* e = map_.data() + at;
    uint64_t first = header_.postings_start + base::load_native64(e + 13);
    uint64_t n = base::load_native32(e + 21);
    // n was read from 32 bits, so 8 * n cannot overflow; only the sums can.
    if (first < header_.postings_start || n == 0 || first + 8 * n < first || first + 8 * n > map_.size()) return {};
    std::vector<uint64_t> ids(n);
    // Copied bytewise because the postings follow strings of arbitrary length and may not be
    // aligned for uint64_t.
    std::memcpy(ids.data(), map_.data() + first, 8 * n);
    return ids;
}

bool MmapFieldIndex::posting_contains(uint64_t i, uint64_t id) const {
    uint64_t at = header_.entries_start + i * kEntry;
    if (i >= header_.entry_count || at + kEntry > map_.size()) return false;
    const uint8_t* e = map_.data() + at;
    uint64_t first = header_.postings_start + base::load_native64(e + 13);
    uint64_t n = base::load_native32(e + 21);
    if (first < header_.postings_start || n == 0 || first + 8 * n < first || first + 8 * n > map_.size()) return false;
    // Bisection needs the ids ascending. Looking for 5 in {2, 5, 9, 12} probes position 2 (9),
    // then position 1 (5).
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        uint64_t v = base::load_native64(map_.data() + first + 8 * mid);
        if (v == id) return true;
        if (v < id) lo = mid + 1;
        else hi = mid;
    }
    return false;
}

// The two variants bracket a run as a half-open range. If the entries fall into runs 1, 2, 2, 3
// and the key belongs to run 2, at_end = false gives 1 and at_end = true gives 3; for a key
// without a run both give the same position.
uint64_t MmapFieldIndex::group_bound(const IndexValue& key, bool at_end) const {
    uint64_t lo = 0, hi = header_.entry_count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        auto k = entry_key(mid);
        // A key that does not decode cannot be compared, so the search settles for the position
        // reached so far.
        if (!k) return lo;
        int c = group_cmp(*k, key);
        if (at_end ? c <= 0 : c < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The bisection only narrows the file down to a run under group_cmp(), which need not mean equal
// keys, so the run is scanned for an exact match.
std::optional<uint64_t> MmapFieldIndex::search_key(const IndexValue& key) const {
    uint64_t end = group_bound(key, true);
    for (uint64_t i = group_bound(key, false); i < end; ++i) {
        auto k = entry_key(i);
        if (k && *k == key) return i;
    }
    return std::nullopt;
}

}  // namespace tavri
