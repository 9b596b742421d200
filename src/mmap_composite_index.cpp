// Composite index maintenance, scans and its ".mcidx" file.
#include "src/mmap_composite_index.h"

#include "base/utf8.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/file.h"
#include "src/index.h"

namespace tavri {

// The first unequal part decides. When one key is a prefix of the other, the shorter sorts first,
// so (2) comes before (2, 7) and lower_bound on a prefix lands at or before its first full key.
bool CompositeKeyLess::operator()(const CompositeKey& a, const CompositeKey& b) const {
    size_t n = std::min(a.size(), b.size());
    IndexKeyLess less;
    for (size_t i = 0; i < n; ++i) {
        if (less(a[i], b[i])) return true;
        if (less(b[i], a[i])) return false;
    }
    return a.size() < b.size();
}

bool composite_key_equal(const CompositeKey& a, const CompositeKey& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// The join is plain, so the lists {"a_b"} and {"a", "b"} both give "a_b"; composite_file_stem()
// keeps these two apart.
std::string composite_index_name(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '_';
        out += fields[i];
    }
    return out;
}

// An underscore inside a field is escaped while the separator is not: {"a_b"} gives "a%5Fb" and
// {"a", "b"} gives "a_b".
std::string composite_file_stem(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '_';
        for (char c : fields[i]) {
            if (c == '_') out += "%5F";
            else out += c;
        }
    }
    return out;
}

namespace {

// Appends the raw bytes of the value in the machine's own byte order, without padding. get() reads
// them back the same way, so both sides must use the same width for each field.
template <typename T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

template <typename T>
bool get(std::string_view in, uint64_t pos, T& v) {
    // Testing pos first keeps the subtraction from wrapping. On failure v is left untouched, so
    // callers that ignore the answer must have checked the range before.
    if (pos > in.size() || in.size() - pos < sizeof(T)) return false;
    std::memcpy(&v, in.data() + pos, sizeof(T));
    return true;
}

bool prefix_of(const CompositeKey& prefix, const CompositeKey& key) {
    if (key.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (!(prefix[i] == key[i])) return false;
    return true;
}

// The key lies beyond every key that starts with the prefix (keys ascend from here on).
bool past_prefix(const CompositeKey& prefix, const CompositeKey& key) {
    // Only the first differing part counts. For prefix (2), key (3, 1) is past; a key whose
    // differing part does not compare greater under group_cmp is not, so the scans skip it and go
    // on.
    for (size_t i = 0; i < prefix.size() && i < key.size(); ++i)
        if (!(prefix[i] == key[i])) return group_cmp(key[i], prefix[i]) > 0;
    return false;
}

bool valid_utf8(std::string_view s) { return base::is_valid_utf8(s); }

}  // namespace

MmapCompositeIndex::MmapCompositeIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}
MmapCompositeIndex::MmapCompositeIndex(std::vector<std::string> fields, std::string path)
    : fields_(std::move(fields)), path_(std::move(path)), dirty_(true) {}
MmapCompositeIndex::~MmapCompositeIndex() = default;

std::string MmapCompositeIndex::name() const { return composite_index_name(fields_); }

// Walks each dotted path one segment at a time: "a.b" looks up "a", then "b" in the result. A
// missing member or a non-object on the way ends the walk with Null, so the key always has one
// part per field.
CompositeKey MmapCompositeIndex::key_for_document(const std::vector<std::string>& fields, const base::Document& doc) {
    CompositeKey key;
    key.reserve(fields.size());
    for (const auto& f : fields) {
        const base::Document* cur = &doc;
        size_t start = 0;
        while (cur) {
            size_t dot = f.find('.', start);
            std::string_view seg = std::string_view(f).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            cur = cur->is_object() ? cur->as_object().find(seg) : nullptr;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        key.push_back(cur ? IndexValue::from_json(*cur) : IndexValue::null());
    }
    return key;
}

void MmapCompositeIndex::insert_document(uint64_t id, const base::Document& doc) {
    // Each id list stays ascending without duplicates, which the binary searches here and the
    // check in open() rely on. Inserting an id that is already there leaves dirty_ alone.
    auto& ids = map_[key_for_document(fields_, doc)];
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) {
        ids.insert(it, id);
        dirty_ = true;
    }
}

// The document must yield the key it was indexed under; with another key the id is not found and
// the old entry stays.
void MmapCompositeIndex::unindex_document(uint64_t id, const base::Document& doc) {
    auto m = map_.find(key_for_document(fields_, doc));
    if (m == map_.end()) return;
    auto it = std::lower_bound(m->second.begin(), m->second.end(), id);
    if (it == m->second.end() || *it != id) return;
    m->second.erase(it);
    // An emptied key has to go, because open() refuses an entry with no ids.
    if (m->second.empty()) map_.erase(m);
    dirty_ = true;
}

void MmapCompositeIndex::update_document(uint64_t id, const base::Document& old_doc, const base::Document& new_doc) {
    // An update that leaves the indexed fields alone costs no file rewrite. It also means that an
    // id not yet indexed is not added when both keys are equal.
    if (composite_key_equal(key_for_document(fields_, old_doc), key_for_document(fields_, new_doc))) return;
    unindex_document(id, old_doc);
    insert_document(id, new_doc);
}

// Within one key the ids descend too, so the visit order is the exact reverse of walk_ascending()
// for the same non-empty prefix. The run holds pointers into map_, so the visitor must not change
// the index.
void MmapCompositeIndex::range_scan(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const {
    if (prefix.empty()) return;
    // Collect the keys starting with the prefix, then walk them from the largest down.
    std::vector<const std::vector<uint64_t>*> run;
    // All matching keys are gathered before the first visit, so a visitor that stops early saves
    // visits but not this walk.
    for (auto it = map_.lower_bound(prefix); it != map_.end(); ++it) {
        if (!prefix_of(prefix, it->first)) {
            if (past_prefix(prefix, it->first)) break;
            continue;
        }
        run.push_back(&it->second);
    }
    for (auto r = run.rbegin(); r != run.rend(); ++r)
        for (auto id = (*r)->rbegin(); id != (*r)->rend(); ++id)
            if (!visitor(*id)) return;
}

// Unlike range_scan(), an empty prefix matches every key here and walks the whole index. Nothing
// is gathered first, and a false answer ends the walk at once.
void MmapCompositeIndex::walk_ascending(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const {
    for (auto it = map_.lower_bound(prefix); it != map_.end(); ++it) {
        if (!prefix_of(prefix, it->first)) {
            if (past_prefix(prefix, it->first)) break;
            continue;
        }
        for (uint64_t id : it->second)
            if (!visitor(id)) return;
    }
}

std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> MmapCompositeIndex::live_entries() const {
    return {map_.begin(), map_.end()};
}

// The id lists are taken as given, so they must already be ascending and free of duplicates. Empty
// lists are dropped, and a repeated key keeps its last list.
void MmapCompositeIndex::load_entries(std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> entries) {
    map_.clear();
    for (auto& [k, ids] : entries)
        if (!ids.empty()) map_[std::move(k)] = std::move(ids);
    dirty_ = false;
}

std::expected<void, std::string> MmapCompositeIndex::write() {
    if (path_.empty()) return {};
    // A clean index is still written when its file is missing.
    if (!dirty_ && base::file_exists(path_)) return {};
    const size_t n = fields_.size();
    std::string entries, strings, ids;
    uint64_t total = 0;
    // Builds three tables side by side: fixed-size entries, string bytes and ids. Entries refer to
    // the other two by byte offsets relative to the start of each table, so the offsets hold
    // wherever the tables land in the file.
    for (const auto& [key, posting] : map_) {
        for (size_t k = 0; k < n; ++k) {
            // A key shorter than the field list is padded with default values, as every entry must
            // have exactly n slots.
            const IndexValue& v = k < key.size() ? key[k] : IndexValue();
            uint64_t value = 0;
            uint32_t len = 0;
            switch (v.kind()) {
            case IndexValue::Kind::Null: break;
            case IndexValue::Kind::Bool: value = v.as_bool(); break;
            case IndexValue::Kind::Int: value = static_cast<uint64_t>(v.as_int()); break;
            case IndexValue::Kind::Float: value = std::bit_cast<uint64_t>(v.as_float()); break;
            case IndexValue::Kind::DateTime: value = static_cast<uint64_t>(v.as_date_time()); break;
            case IndexValue::Kind::String:
                value = strings.size();
                len = static_cast<uint32_t>(v.as_string().size());
                strings += v.as_string();
                break;
            }
            // A slot takes 13 bytes: tag 1, value 8, length 4. The tag is the number of the Kind
            // enumerator and open() decodes 0 to 5, so renumbering Kind would change the file
            // format.
            entries.push_back(static_cast<char>(v.kind()));
            put(entries, value);
            put(entries, len);
        }
        // The offset is taken before this posting's ids are appended and counts bytes, not ids.
        // With the 4-byte count it closes the entry at 13 * n + 12 bytes, which is 38 for two
        // fields.
        put(entries, static_cast<uint64_t>(ids.size()));
        put(entries, static_cast<uint32_t>(posting.size()));
        for (uint64_t id : posting) put(ids, id);
        total += posting.size();
    }
    std::string out;
    out.append("TACX", 4);
    put(out, uint32_t{1});
    put(out, static_cast<uint16_t>(n));
    for (const auto& f : fields_) {
        put(out, static_cast<uint16_t>(f.size()));
        out += f;
    }
    put(out, static_cast<uint64_t>(map_.size()));
    put(out, total);
    // The order is fixed: open() finds the strings right after the entries and the ids right after
    // the last string byte.
    out += entries;
    out += strings;
    out += ids;
    // A failed write returns before dirty_ is cleared, so the next call tries again.
    if (auto w = base::atomic_write_file(path_, out, 0600); !w) return std::unexpected(w.error().text());
    dirty_ = false;
    return {};
}

std::expected<std::shared_ptr<MmapCompositeIndex>, std::string> MmapCompositeIndex::open(const std::string& path) {
    auto file = base::read_file(path);
    if (!file) return std::unexpected(file.error().text());
    std::string_view in = *file;
    auto bad = [](const char* why) { return std::unexpected(std::string(".mcidx ") + why); };
    // Ten bytes cover the magic, the version at 4 and the field count at 8, which is why the next
    // two reads go unchecked.
    if (in.size() < 10 || in.substr(0, 4) != "TACX") return bad("bad magic");
    uint32_t version;
    get(in, 4, version);
    if (version != 1) return bad("unsupported version");
    uint16_t n;
    get(in, 8, n);
    if (n == 0) return bad("has no fields");
    uint64_t pos = 10;
    std::vector<std::string> fields;
    for (uint16_t i = 0; i < n; ++i) {
        uint16_t len;
        // The successful read proves that two bytes exist at pos, so the subtraction cannot wrap.
        if (!get(in, pos, len) || in.size() - pos - 2 < len) return bad("truncated field names");
        fields.emplace_back(in.substr(pos + 2, len));
        if (!valid_utf8(fields.back())) return bad("field name is not UTF-8");
        pos += 2 + len;
    }
    uint64_t count, total;
    if (!get(in, pos, count) || !get(in, pos + 8, total)) return bad("truncated header");
    pos += 16;
    const uint64_t entry = 13ull * n + 12;
    // Dividing avoids the overflow that count * entry could hit. With one field an entry is 25
    // bytes, so 60 remaining bytes allow 2 entries and a count of 3 is refused.
    if (count > (in.size() - pos) / entry) return bad("truncated entry table");
    // The file does not store the size of the string table, so a first pass over the string slots
    // takes the highest end offset as its length. Only then is the start of the ids known.
    uint64_t strings_start = pos + count * entry, s = 0;
    for (uint64_t i = 0; i < count; ++i)
        for (uint16_t k = 0; k < n; ++k) {
            uint64_t at = pos + i * entry + 13ull * k;
            if (static_cast<uint8_t>(in[at]) == 5) {
                uint64_t off;
                uint32_t len;
                get(in, at + 1, off);
                get(in, at + 9, len);
                if (off + len < off) return bad("string range overflow");
                s = std::max(s, off + len);
            }
        }
    if (s > in.size() - strings_start) return bad("truncated string table");
    uint64_t ids_start = strings_start + s;
    // The index is filled privately and returned only after the last entry passes, so an error
    // never yields a partly loaded one.
    auto ix = std::make_shared<MmapCompositeIndex>(fields, path);
    std::optional<CompositeKey> prev;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = pos + i * entry;
        CompositeKey key;
        for (uint16_t k = 0; k < n; ++k) {
            uint64_t slot = at + 13ull * k;
            uint8_t tag = static_cast<uint8_t>(in[slot]);
            uint64_t value;
            uint32_t len;
            get(in, slot + 1, value);
            get(in, slot + 9, len);
            switch (tag) {
            case 0: key.push_back(IndexValue::null()); break;
            case 1: key.push_back(IndexValue::boolean(value != 0)); break;
            case 2: key.push_back(IndexValue::integer(static_cast<int64_t>(value))); break;
            case 3: key.push_back(IndexValue::floating(std::bit_cast<double>(value))); break;
            case 4: key.push_back(IndexValue::date_time(static_cast<int64_t>(value))); break;
            case 5: {
                // Comparing value with s first keeps s - value from wrapping.
                if (value > s || s - value < len) return bad("string outside the table");
                std::string text(in.substr(strings_start + value, len));
                if (!valid_utf8(text)) return bad("string is not UTF-8");
                key.push_back(IndexValue::string(std::move(text)));
                break;
            }
            default: return bad("unknown key tag");
            }
        }
        // Strict order also rules out equal keys, so the emplace below never drops an entry.
        if (prev && !CompositeKeyLess{}(*prev, key)) return bad("entries out of order");
        uint64_t off;
        uint32_t cnt;
        get(in, at + 13ull * n, off);
        get(in, at + 13ull * n + 8, cnt);
        // The offset is in bytes and the count in ids, hence the division by 8; it also bounds the
        // allocation that follows by the file size.
        if (cnt == 0 || off > in.size() - ids_start || (in.size() - ids_start - off) / 8 < cnt)
            return bad("truncated id table");
        std::vector<uint64_t> ids(cnt);
        std::memcpy(ids.data(), in.data() + ids_start + off, 8ull * cnt);
        for (size_t j = 1; j < ids.size(); ++j)
            if (ids[j - 1] >= ids[j]) return bad("ids out of order");
        // The copy has to be made before the next line moves the key into the map.
        prev = key;
        ix->map_.emplace(std::move(key), std::move(ids));
    }
    // The constructor with a path starts dirty; the content now matches the file, so write() has
    // nothing to do until a change.
    ix->dirty_ = false;
    return ix;
}

}  // namespace tavri
