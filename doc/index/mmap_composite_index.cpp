// Composite index maintenance, scans and its ".mcidx" file.
#include "doc/index/mmap_composite_index.h"

#include "base/utf8.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/file.h"
#include "doc/index/index.h"

namespace tavri {

// Compares component by component, and the first difference decides. When one key is a prefix of
// the other the shorter sorts first, so ["a"] comes before ["a", 1]; a search for a prefix relies
// on this to land ahead of the longer keys.
bool CompositeKeyLess::operator()(const CompositeKey& a, const CompositeKey& b) const {
    size_t n = std::min(a.size(), b.size());
    IndexKeyLess less;
    for (size_t i = 0; i < n; ++i) {
        if (less(a[i], b[i])) return true;
        if (less(b[i], a[i])) return false;
    }
    return a.size() < b.size();
}

// Uses IndexValue equality, so [1] and [1.0] are the same key, but a prefix never equals a longer
// key.
bool composite_key_equal(const CompositeKey& a, const CompositeKey& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

std::string composite_index_name(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '_';
        out += fields[i];
    }
    return out;
}

// Underscores inside a field are escaped so that they differ from the separator: ["a_b", "c"]
// gives "a%5Fb_c" and ["a", "b_c"] gives "a_b%5Fc", while composite_index_name gives "a_b_c" for
// both.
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

// Writes the bytes of the value in host order without padding; read_cidx copies them back the same
// way, so the two must change together.
template <typename T>
void append_cidx(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

template <typename T>
bool read_cidx(std::string_view in, uint64_t pos, T& v) {
    // The position is tested first because in.size() - pos would wrap around for a position past
    // the end.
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
    // The first differing component decides. group_cmp keeps the scan going while a number still
    // shares the prefix's double image, because keys equal to the prefix can lie anywhere in that
    // run; only a later run ends the scan.
    for (size_t i = 0; i < prefix.size() && i < key.size(); ++i)
        if (!(prefix[i] == key[i])) return group_cmp(key[i], prefix[i]) > 0;
    return false;
}


// Adds an id to an ascending posting (no duplicates).
void add_id(std::vector<uint64_t>& ids, uint64_t id) {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) ids.insert(it, id);
}

// Takes an id out of an ascending posting; answers whether it was there.
bool take_id(std::vector<uint64_t>& ids, uint64_t id) {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return false;
    ids.erase(it);
    return true;
}

// Both inputs must be ascending. An id found in both comes out once, so the result is again a
// valid posting.
std::vector<uint64_t> merged(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    std::vector<uint64_t> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Bytes of one key component in the entry table: a tag of 1, a value of 8 and a length of 4. An
// entry is one slot for each field plus 12 bytes for the id offset and id count, so two fields
// take 2 * 13 + 12 = 38 bytes.
constexpr uint64_t kSlot = 13;

}  // namespace

MmapCompositeIndex::MmapCompositeIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}
MmapCompositeIndex::MmapCompositeIndex(std::vector<std::string> fields, std::string path)
    : fields_(std::move(fields)), path_(std::move(path)) {}
MmapCompositeIndex::~MmapCompositeIndex() = default;

std::string MmapCompositeIndex::name() const { return composite_index_name(fields_); }

// Follows each dotted path through nested objects, "a.b" being member b of object a. A missing
// member or a step into a non-object, arrays included, gives Null, so every document yields a key
// with one component per field, and an absent field is indexed like an explicit null.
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

// ---- changes ----

void MmapCompositeIndex::insert(uint64_t id, const CompositeKey& key) { add_id(map_[key], id); }

// Takes the id from the pending map if it is there. Otherwise the mapped file may hold it, and
// since the mapping is never edited, the pair of id and key is recorded in removals_ for reads to
// filter out.
void MmapCompositeIndex::remove(uint64_t id, const CompositeKey& key) {
    auto m = map_.find(key);
    if (m != map_.end() && take_id(m->second, id)) {
        // Empty postings are not kept in the map.
        if (m->second.empty()) map_.erase(m);
        return;
    }
    // Without a mapping there is no file entry to filter.
    if (!file_backed() || !file_) return;
    auto& keys = removals_[id];
    // Repeated removals of the same pair are recorded once, which keeps the list that
    // drop_deleted_ids searches short.
    for (const auto& k : keys)
        if (composite_key_equal(k, key)) return;
    keys.push_back(key);
}

void MmapCompositeIndex::insert_document(uint64_t id, const base::Document& doc) {
    insert(id, key_for_document(fields_, doc));
}

void MmapCompositeIndex::unindex_document(uint64_t id, const base::Document& doc) {
    remove(id, key_for_document(fields_, doc));
}

void MmapCompositeIndex::update_document(uint64_t id, const base::Document& old_doc, const base::Document& new_doc) {
    CompositeKey before = key_for_document(fields_, old_doc);
    CompositeKey after = key_for_document(fields_, new_doc);
    // An update that leaves the indexed fields equal costs nothing, and a change from 1 to 1.0
    // counts as equal.
    if (composite_key_equal(before, after)) return;
    remove(id, before);
    insert(id, after);
}

// ---- the mapped file ----

uint64_t MmapCompositeIndex::entry_count() const { return file_ ? entry_count_ : 0; }

// Decodes entry i of the mapped file, or gives nullopt when the index is out of range, the tag is
// unknown or the string is unreadable. Callers step over such an entry instead of failing.
std::optional<CompositeKey> MmapCompositeIndex::entry_key(uint64_t i) const {
    if (!file_ || i >= entry_count_) return std::nullopt;
    std::string_view in = file_->view();
    const uint64_t n = fields_.size();
    const uint64_t at = entries_start_ + i * (kSlot * n + 12);
    CompositeKey key;
    key.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
        uint64_t slot = at + kSlot * k;
        uint8_t tag;
        uint64_t value;
        uint32_t len;
        if (!read_cidx(in, slot, tag) || !read_cidx(in, slot + 1, value) || !read_cidx(in, slot + 9, len)) return std::nullopt;
        // The tags are the numbers of IndexValue::Kind as write() stores them, so renumbering that
        // enum would change the meaning of existing files.
        switch (tag) {
        case 0: key.push_back(IndexValue::null()); break;
        case 1: key.push_back(IndexValue::boolean(value != 0)); break;
        case 2: key.push_back(IndexValue::integer(static_cast<int64_t>(value))); break;
        case 3: key.push_back(IndexValue::floating(std::bit_cast<double>(value))); break;
        case 4: key.push_back(IndexValue::date_time(static_cast<int64_t>(value))); break;
        case 5: {
            uint64_t from = strings_start_ + value;
            // Offsets come from the file, so the sum is tested for wraparound before the range is
            // compared with the file size.
            if (value > in.size() || from < value || from > in.size() || in.size() - from < len) return std::nullopt;
            std::string_view text = in.substr(from, len);
            if (!base::is_valid_utf8(text)) return std::nullopt;
            // The text is taken as it is, without from_str, so a stored String cannot turn into a
            // DateTime on the way back.
            key.push_back(IndexValue::string(std::string(text)));
            break;
        }
        default: return std::nullopt;
        }
    }
    return key;
}

std::vector<uint64_t> MmapCompositeIndex::entry_ids(uint64_t i) const {
    std::vector<uint64_t> ids;
    if (!file_ || i >= entry_count_) return ids;
    std::string_view in = file_->view();
    const uint64_t n = fields_.size();
    const uint64_t at = entries_start_ + i * (kSlot * n + 12) + kSlot * n;
    uint64_t off;
    uint32_t count;
    if (!read_cidx(in, at, off) || !read_cidx(in, at + 8, count) || count == 0) return ids;
    uint64_t from = ids_start_ + off;
    // Dividing the remaining bytes by 8 avoids multiplying a count read from the file.
    if (from < off || from > in.size() || (in.size() - from) / 8 < count) return ids;
    ids.resize(count);
    // Copied rather than read in place: the id table follows the string bytes, so its start need
    // not be aligned to 8.
    std::memcpy(ids.data(), in.data() + from, 8ull * count);
    // Written ascending; a damaged table must still give a valid posting.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Applies only to ids read from the file. An id removed from a key and later inserted under it
// again is hidden here but still served from map_, so the recorded removal may stay.
void MmapCompositeIndex::drop_deleted_ids(const CompositeKey& key, std::vector<uint64_t>& ids) const {
    if (removals_.empty()) return;
    std::erase_if(ids, [&](uint64_t id) {
        auto r = removals_.find(id);
        if (r == removals_.end()) return false;
        return std::any_of(r->second.begin(), r->second.end(),
                           [&](const CompositeKey& k) { return composite_key_equal(k, key); });
    });
}

// Binary search for the first file entry that does not sort before the prefix. The result can
// equal entry_count(), which means there is none.
uint64_t MmapCompositeIndex::lower_bound(const CompositeKey& prefix) const {
    uint64_t lo = 0, hi = entry_count();
    CompositeKeyLess less;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        auto key = entry_key(mid);
        // An unreadable entry gives no direction to go. Everything before lo is known to sort
        // before the prefix, so stopping early only makes the caller walk forward over more
        // entries.
        if (!key) return lo;
        if (less(*key, prefix)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// ---- reads ----

void MmapCompositeIndex::for_each_entry(const CompositeKey* prefix, const Visit& visit) const {
    // Advances a side past keys that do not start with the prefix; false once it is done.
    auto in_range = [&](const CompositeKey& key, bool& done) {
        if (!prefix || prefix_of(*prefix, key)) return true;
        if (past_prefix(*prefix, key)) done = true;
        return false;
    };
    const uint64_t count = entry_count();
    uint64_t fi = prefix ? lower_bound(*prefix) : 0;
    bool file_done = false;
    std::optional<CompositeKey> fkey;
    // Leaves fi on the next readable entry in range and fkey holding its key, or fkey empty once
    // the file side is exhausted.
    auto next_file = [&]() {
        fkey.reset();
        while (!file_done && fi < count) {
            auto k = entry_key(fi);
            if (k && in_range(*k, file_done)) {
                fkey = std::move(k);
                return;
            }
            ++fi;
        }
        file_done = true;
    };
    // The pending side starts at the same point of the same order as the file side, which the
    // merge below depends on.
    auto pi = prefix ? map_.lower_bound(*prefix) : map_.begin();
    bool pending_done = false;
    auto next_pending = [&]() {
        while (!pending_done && pi != map_.end()) {
            if (in_range(pi->first, pending_done)) return;
            ++pi;
        }
        pending_done = true;
    };
    next_file();
    next_pending();
    CompositeKeyLess less;
    while (fkey || !pending_done) {
        // Two-way merge: the side with the smaller key goes first, and with equal keys both flags
        // are set so that the key is visited once. File key 5 with ids {1, 4} and pending key 5
        // with {2} give a single visit with {1, 2, 4}.
        bool take_file = fkey && (pending_done || !less(pi->first, *fkey));
        bool take_pending = !pending_done && (!fkey || !less(*fkey, pi->first));
        std::vector<uint64_t> ids;
        const CompositeKey* key = nullptr;
        if (take_file) {
            ids = entry_ids(fi);
            drop_deleted_ids(*fkey, ids);
            key = &*fkey;
        }
        if (take_pending) {
            ids = take_file ? merged(ids, pi->second) : pi->second;
            if (!key) key = &pi->first;
        }
        // A file entry whose ids were all removed leaves nothing to report and is skipped. A
        // visitor that returns false ends the whole walk.
        if (!ids.empty() && !visit(*key, ids)) return;
        // The sides advance only after the visit, because key points into fkey or into the map
        // node. The flags were computed beforehand, so moving the file side does not disturb the
        // decision about the pending side.
        if (take_file) {
            ++fi;
            next_file();
        }
        if (take_pending) {
            ++pi;
            next_pending();
        }
    }
}

// Visits ids from the largest key down. The merge runs forward only, so all postings are collected
// first and a visitor that stops early saves only the visits. An empty prefix visits nothing here,
// whereas walk_ascending takes it as matching every key.
void MmapCompositeIndex::range_scan(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const {
    if (prefix.empty()) return;
    // Collect the keys starting with the prefix, then walk them from the largest down.
    std::vector<std::vector<uint64_t>> run;
    for_each_entry(&prefix, [&](const CompositeKey&, std::vector<uint64_t>& ids) {
        run.push_back(std::move(ids));
        return true;
    });
    // The order of ids within one key depends on the kind of index. With ("a", 1) holding {1, 2}
    // and ("a", 2) holding {3}, a file-backed index visits 3, 2, 1 and the other kind 3, 1, 2.
    const bool ids_descending = file_backed();
    for (auto r = run.rbegin(); r != run.rend(); ++r) {
        if (ids_descending) {
            for (auto id = r->rbegin(); id != r->rend(); ++id)
                if (!visitor(*id)) return;
        } else {
            for (uint64_t id : *r)
                if (!visitor(id)) return;
        }
    }
}

void MmapCompositeIndex::walk_ascending(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const {
    for_each_entry(&prefix, [&](const CompositeKey&, std::vector<uint64_t>& ids) {
        // Ids ascend within a key but not across keys, and a visitor's false has to leave this
        // loop and also stop the outer walk.
        for (uint64_t id : ids)
            if (!visitor(id)) return false;
        return true;
    });
}

std::set<uint64_t> MmapCompositeIndex::prefix_ids(const CompositeKey& prefix) const {
    std::set<uint64_t> out;
    for_each_entry(&prefix, [&](const CompositeKey&, std::vector<uint64_t>& ids) {
        out.insert(ids.begin(), ids.end());
        return true;
    });
    return out;
}

std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> MmapCompositeIndex::live_entries() const {
    std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> out;
    for_each_entry(nullptr, [&](const CompositeKey& key, std::vector<uint64_t>& ids) {
        // The ids are a scratch vector of the merge and may be moved out; the key still belongs to
        // the index and is copied.
        out.emplace_back(key, std::move(ids));
        return true;
    });
    return out;
}

// Replaces the whole content. Dropping the mapping makes entry_count() zero, so old file entries
// no longer show in reads, and write() cannot take its unchanged shortcut afterwards, even if the
// entries are empty.
void MmapCompositeIndex::load_entries(std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> entries) {
    map_.clear();
    removals_.clear();
    file_.reset();
    for (auto& [k, ids] : entries) {
        if (ids.empty()) continue;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        auto& slot = map_[std::move(k)];
        // Input that lists a key twice is joined into one posting: {3, 1} and then {2, 3} end as
        // {1, 2, 3}.
        slot = slot.empty() ? std::move(ids) : merged(slot, ids);
    }
}

// ---- the file ----

std::expected<void, std::string> MmapCompositeIndex::write() {
    if (path_.empty()) return {};
    // Nothing changed since the file was mapped, so it is left alone, unless it has vanished from
    // disk and must be written again.
    if (file_ && map_.empty() && removals_.empty() && base::file_exists(path_)) return {};
    const size_t n = fields_.size();
    auto too_large = [] { return std::unexpected(std::string("mcidx: index too large for its file format")); };
    if (n == 0 || n > UINT16_MAX) return too_large();
    for (const auto& f : fields_)
        if (f.size() > UINT16_MAX) return too_large();
    std::string entries, strings, ids;
    uint64_t total = 0, count = 0;
    bool fits = true;
    for_each_entry(nullptr, [&](const CompositeKey& key, std::vector<uint64_t>& posting) {
        // Returning false stops the walk, and the flag tells the code after it that the three
        // buffers are incomplete.
        if (posting.size() > UINT32_MAX) return fits = false;
        for (size_t k = 0; k < n; ++k) {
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
                if (v.as_string().size() > UINT32_MAX) return fits = false;
                // Offsets count from the start of the string table: "ab" followed by "c" gives
                // offsets 0 and 2. Every string appended is referenced by a slot, which open()
                // needs to find the table's end.
                value = strings.size();
                len = static_cast<uint32_t>(v.as_string().size());
                strings += v.as_string();
                break;
            }
            entries.push_back(static_cast<char>(v.kind()));
            append_cidx(entries, value);
            append_cidx(entries, len);
        }
        // The id offset is in bytes from the start of the id table: postings {3, 7} and {9} get
        // offsets 0 and 16.
        append_cidx(entries, static_cast<uint64_t>(ids.size()));
        append_cidx(entries, static_cast<uint32_t>(posting.size()));
        for (uint64_t id : posting) append_cidx(ids, id);
        total += posting.size();
        ++count;
        return true;
    });
    if (!fits) return too_large();
    std::string out;
    out.reserve(32 + entries.size() + strings.size() + ids.size());
    out.append("TACX", 4);
    append_cidx(out, uint32_t{1});
    append_cidx(out, static_cast<uint16_t>(n));
    for (const auto& f : fields_) {
        append_cidx(out, static_cast<uint16_t>(f.size()));
        out += f;
    }
    append_cidx(out, count);
    append_cidx(out, total);
    // The tables must follow in this order, since no table positions are stored and open() derives
    // each start from the table before it.
    out += entries;
    out += strings;
    out += ids;
    if (auto w = base::atomic_write_file(path_, out, 0600); !w) return std::unexpected(w.error().text());
    // Reading the file back runs the checks of open() on it. If writing or opening fails, map_ and
    // removals_ are still whole, so no pending change is lost from memory.
    auto fresh = open(path_);
    if (!fresh) return std::unexpected(fresh.error());
    // The new file holds everything: adopt its mapping and start the changes afresh.
    MmapCompositeIndex& f = **fresh;
    fields_ = std::move(f.fields_);
    file_ = std::move(f.file_);
    entries_start_ = f.entries_start_;
    strings_start_ = f.strings_start_;
    ids_start_ = f.ids_start_;
    entry_count_ = f.entry_count_;
    map_.clear();
    // The removals described the former mapping. Left in place, they would hide an id that had
    // been removed and inserted again under the same key and now lives in the new file.
    removals_.clear();
    return {};
}

std::expected<std::shared_ptr<MmapCompositeIndex>, std::string> MmapCompositeIndex::open(const std::string& path) {
    auto mapped = base::MappedFile::open(path);
    if (!mapped) return std::unexpected(mapped.error().text());
    std::string_view in = mapped->view();
    auto bad = [](const char* why) { return std::unexpected(std::string("mcidx: ") + why); };
    // Ten bytes cover the magic, the version and the field count, so the two reads that follow
    // cannot fail.
    if (in.size() < 10 || in.substr(0, 4) != "TACX") return bad("bad magic or truncated header");
    uint32_t version;
    read_cidx(in, 4, version);
    if (version != 1) return bad("unsupported version");
    uint16_t n;
    read_cidx(in, 8, n);
    if (n == 0) return bad("zero slots");
    uint64_t pos = 10;
    std::vector<std::string> fields;
    for (uint16_t i = 0; i < n; ++i) {
        uint16_t len;
        if (!read_cidx(in, pos, len)) return bad("truncated field names");
        if (in.size() - pos - 2 < len) return bad("truncated field name");
        fields.emplace_back(in.substr(pos + 2, len));
        if (!base::is_valid_utf8(fields.back())) return bad("bad utf8");
        pos += 2 + len;
    }
    uint64_t count;
    if (in.size() - pos < 16) return bad("truncated counts");
    read_cidx(in, pos, count);
    // Skips the entry count and the total number of ids; the total is not used for reading.
    pos += 16;
    const uint64_t entry = kSlot * n + 12;
    // Checked by division first, so that count * entry in the next test cannot wrap around.
    if (count > UINT64_MAX / entry) return bad("entry count overflow");
    if (count * entry > in.size() - pos) return bad("truncated entry table");
    const uint64_t strings_start = pos + count * entry;
    // The length of the string table is not stored. It is the furthest end of any string slot:
    // offset 0 with length 2 and offset 2 with length 1 give s = 3, and the id table starts there.
    uint64_t s = 0;
    for (uint64_t i = 0; i < count; ++i)
        for (uint16_t k = 0; k < n; ++k) {
            uint64_t at = pos + i * entry + kSlot * k;
            if (static_cast<uint8_t>(in[at]) != 5) continue;
            uint64_t off;
            uint32_t len;
            read_cidx(in, at + 1, off);
            read_cidx(in, at + 9, len);
            if (off + len < off) return bad("string range overflow");
            s = std::max(s, off + len);
        }
    if (strings_start + s < s || s > in.size() - strings_start) return bad("truncated string table");

    // The index is filled in before the last checks because entry_key() needs the mapping and the
    // table positions.
    auto ix = std::make_shared<MmapCompositeIndex>(std::move(fields), path);
    ix->file_ = std::move(*mapped);
    ix->entries_start_ = pos;
    ix->strings_start_ = strings_start;
    ix->ids_start_ = strings_start + s;
    ix->entry_count_ = count;
    // A damaged file is refused (and rebuilt from the documents) rather than answering wrongly:
    // binary search needs the readable keys ascending, and every entry's ids must be present.
    const uint64_t id_bytes = in.size() - ix->ids_start_;
    std::optional<CompositeKey> prev;
    CompositeKeyLess less;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = pos + i * entry + kSlot * n;
        uint64_t off;
        uint32_t ids;
        read_cidx(in, at, off);
        read_cidx(in, at + 8, ids);
        if (ids == 0 || off > id_bytes || (id_bytes - off) / 8 < ids) return bad("truncated id table");
        auto key = ix->entry_key(i);
        // An entry with an unreadable key does not refuse the file; prev keeps the last readable
        // key, so the order is still checked across the gap.
        if (!key) continue;
        // The order must be strict, so two entries with the same key are refused as well.
        if (prev && !less(*prev, *key)) return bad("entries out of order");
        prev = std::move(key);
    }
    return ix;
}

}  // namespace tavri
