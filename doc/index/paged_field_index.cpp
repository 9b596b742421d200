// Field index maintenance, range reads, visits and counts for both forms.
#include "doc/index/paged_field_index.h"

#include <algorithm>

#include "doc/index/mmap_field_index.h"

namespace tavri {

namespace {

// Entries of the paged form whose emptied postings are no longer taken out of the vector.
constexpr size_t kKeepEmptyEntriesFrom = 10000;

// Keeps `ids` ascending and free of duplicates. Ids arriving in ascending order take the append
// path and avoid both the search and the shifting of later elements.
void add_sorted(std::vector<uint64_t>& ids, uint64_t id) {
    if (ids.empty() || ids.back() < id) {
        ids.push_back(id);
        return;
    }
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) ids.insert(it, id);
}

// Both inputs must be ascending. An id present in both appears once: {1, 3} and {3, 5} give {1, 3,
// 5}.
std::vector<uint64_t> union_sorted(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    std::vector<uint64_t> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

}  // namespace

// ---- IndexPosting ----

bool IndexPosting::contains(uint64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

// The answer tells whether the id was new; insert() relies on it to keep pair_count_ from growing
// on a repeated insert into the map.
bool IndexPosting::add(uint64_t id) {
    size_t before = ids_.size();
    add_sorted(ids_, id);
    return ids_.size() != before;
}

bool IndexPosting::remove(uint64_t id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return false;
    ids_.erase(it);
    return true;
}

// ---- KeyBound ----

bool KeyBound::admits_as_lower(const IndexValue& k) const {
    // A key equal to the bound separates the two kinds: with bound 5, Included admits 5 and
    // Excluded starts above it.
    switch (kind) {
    case Kind::Unbounded: return true;
    case Kind::Included: return IndexValue::cmp(k, key) >= 0;
    case Kind::Excluded: return IndexValue::cmp(k, key) > 0;
    }
    return true;
}

bool KeyBound::admits_as_upper(const IndexValue& k) const {
    switch (kind) {
    case Kind::Unbounded: return true;
    case Kind::Included: return IndexValue::cmp(k, key) <= 0;
    case Kind::Excluded: return IndexValue::cmp(k, key) < 0;
    }
    return true;
}

// ---- Construction ----

PagedFieldIndex::PagedFieldIndex() = default;
// The destructor and the moves are defined here because destroying the owned MmapFieldIndex needs
// its complete type, which this source file includes.
PagedFieldIndex::~PagedFieldIndex() = default;
PagedFieldIndex::PagedFieldIndex(PagedFieldIndex&&) noexcept = default;
PagedFieldIndex& PagedFieldIndex::operator=(PagedFieldIndex&&) noexcept = default;

PagedFieldIndex PagedFieldIndex::make_new(std::string field_path, bool unique, std::string file_path) {
    PagedFieldIndex ix;
    ix.form_ = Form::Map;
    ix.field_path_ = std::move(field_path);
    ix.unique_ = unique;
    ix.file_path_ = std::move(file_path);
    return ix;
}

PagedFieldIndex PagedFieldIndex::make_paged(std::string field_path, bool unique) {
    PagedFieldIndex ix;
    ix.form_ = Form::Paged;
    ix.field_path_ = std::move(field_path);
    ix.unique_ = unique;
    return ix;
}

// Sorting brings equal keys together, so comparing with the last entry is enough to group them.
// The pairs (b,2), (a,1), (b,1) become a:{1}, b:{1,2}; add() puts the ids in order.
PagedFieldIndex PagedFieldIndex::build_paged(std::string field_path, bool unique,
                                             std::vector<std::pair<IndexValue, uint64_t>> pairs) {
    PagedFieldIndex ix = make_paged(std::move(field_path), unique);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return IndexKeyLess{}(a.first, b.first); });
    for (auto& [key, id] : pairs) {
        if (!ix.entries_.empty() && !IndexKeyLess{}(ix.entries_.back().first, key))
            ix.entries_.back().second.add(id);
        else
            ix.entries_.emplace_back(std::move(key), IndexPosting(id));
    }
    return ix;
}

// The new file replaces the whole content: insertions and removals recorded against the previous
// one are dropped, and the pair count is rebuilt from the stored id counts.
void PagedFieldIndex::attach_file(std::unique_ptr<MmapFieldIndex> file) {
    file_ = std::move(file);
    map_.clear();
    removal_overlay_.clear();
    pair_count_ = 0;
    if (file_)
        for (uint64_t i = 0; i < file_->entry_count(); ++i) {
            uint64_t c = file_->entry_count_of(i);
            // The counts come from the file, so the sum saturates instead of wrapping.
            pair_count_ = pair_count_ + c < pair_count_ ? UINT64_MAX : pair_count_ + c;
        }
}

// ---- Maintenance ----

void PagedFieldIndex::insert(IndexValue key, uint64_t id) {
    if (form_ == Form::Paged) {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, const IndexValue& k) { return IndexKeyLess{}(e.first, k); });
        // lower_bound() found a key not below this one; if it is not above either, the keys are
        // equal. An entry whose posting was emptied earlier is reused this way.
        if (it != entries_.end() && !IndexKeyLess{}(key, it->first)) {
            it->second.add(id);
            return;
        }
        entries_.insert(it, Entry(std::move(key), IndexPosting(id)));
        return;
    }
    // The removal overlay stays untouched: it masks ids read from the file, not those in map_. A
    // pair that was removed and is inserted again is therefore served from the map, while its old
    // copy in the file remains hidden.
    if (map_[std::move(key)].add(id)) ++pair_count_;
}

void PagedFieldIndex::insert_many(std::vector<std::pair<IndexValue, uint64_t>> pairs) {
    if (form_ != Form::Paged || pairs.size() < 2) {
        for (auto& [key, id] : pairs) insert(std::move(key), id);
        return;
    }
    // One merge pass over two sorted sequences replaces a vector insertion per pair. Entries
    // a:{1}, c:{3} with pairs (b,2), (c,4) give a:{1}, b:{2}, c:{3,4}.
    IndexKeyLess less;
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
    std::vector<Entry> out;
    out.reserve(entries_.size() + pairs.size());
    auto e = entries_.begin();
    for (auto p = pairs.begin(); p != pairs.end();) {
        while (e != entries_.end() && less(e->first, p->first)) out.push_back(std::move(*e++));
        if (e != entries_.end() && !less(p->first, e->first)) {
            // p is not advanced here; the loop that follows adds its id to the moved entry. In the
            // other branch the new posting already holds the first id, so p moves on.
            out.push_back(std::move(*e++));
        } else {
            out.emplace_back(std::move(p->first), IndexPosting(p->second));
            ++p;
        }
        // Every pair equal to this entry's key joins its posting.
        for (; p != pairs.end() && !less(out.back().first, p->first); ++p) out.back().second.add(p->second);
    }
    for (; e != entries_.end(); ++e) out.push_back(std::move(*e));
    entries_ = std::move(out);
}

void PagedFieldIndex::insert_document(uint64_t id, const base::Document& doc) {
    const base::Document* v = query::lookup_path(doc, field_path_);
    if (!v) return;
    insert(IndexValue::from_json(*v), id);
}

// The key is computed again from `doc`, so the caller must pass the document with the value it was
// indexed under; any other value would leave the old pair in place.
void PagedFieldIndex::remove_document(uint64_t id, const base::Document& doc) {
    const base::Document* v = query::lookup_path(doc, field_path_);
    if (!v) return;
    remove_key(IndexValue::from_json(*v), id);
}

void PagedFieldIndex::remove_key(const IndexValue& key, uint64_t id) {
    if (form_ == Form::Paged) {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, const IndexValue& k) { return IndexKeyLess{}(e.first, k); });
        if (it == entries_.end() || IndexKeyLess{}(key, it->first)) return;
        size_t before = entries_.size();
        // Erasing shifts all later entries, so it is done only in smaller vectors: with 9999
        // entries the emptied one goes, with 10000 it stays. Range reads skip empty postings, and
        // sweep_empty_entries() takes them out later.
        if (it->second.remove(id) && it->second.empty() && before < kKeepEmptyEntriesFrom) entries_.erase(it);
        return;
    }
    bool removed_from_map = false;
    auto m = map_.find(key);
    if (m != map_.end() && m->second.remove(id)) {
        removed_from_map = true;
        if (m->second.empty()) map_.erase(m);
        if (pair_count_ > 0) --pair_count_;
    }
    auto& keys = removal_overlay_[id];
    // A key already listed means that the copy in the file is hidden, so it must not be recorded
    // or subtracted from the count a second time.
    if (std::any_of(keys.begin(), keys.end(), [&](const IndexValue& k) { return k == key; })) return;
    // The file may still list the pair (also after a duplicate insert into the map): mask it,
    // so that the document is not indexed under the key afterwards.
    if (!removed_from_map && file_) {
        // The count drops only if the file really lists the pair; removing an unknown pair must
        // not change it.
        if (auto pos = file_->search_key(key); pos && file_->posting_contains(*pos, id) && pair_count_ > 0)
            --pair_count_;
    }
    // Without a file, a pair just taken out of the map leaves nothing to mask.
    if (file_ || !removed_from_map) keys.push_back(key);
    // The operator[] lookup above created an entry for the id; an empty one is dropped again,
    // since merge_into_file() and file_ids_at() test whether the overlay is empty.
    if (keys.empty()) removal_overlay_.erase(id);
}

void PagedFieldIndex::sweep_empty_entries() {
    if (form_ == Form::Paged) std::erase_if(entries_, [](const Entry& e) { return e.second.empty(); });
}

// ---- Reads ----

bool PagedFieldIndex::overlay_masks(uint64_t id, const IndexValue& key) const {
    // Masking works per pair of id and key: an id removed under one key stays visible under any
    // other key the file lists it for.
    auto it = removal_overlay_.find(id);
    if (it == removal_overlay_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const IndexValue& k) { return k == key; });
}

// The other range reads, visits and counts are built on this. It calls fn in ascending key order
// with non-empty, ascending ids, and returns false only when fn stopped it. In the map form `ids`
// is a local vector, so fn must not keep a reference to it.
bool PagedFieldIndex::for_each_in_range(
    const KeyBound& lower, const KeyBound& upper,
    const std::function<bool(const IndexValue&, const std::vector<uint64_t>&)>& fn) const {
    if (form_ == Form::Paged) {
        auto start = entries_.begin();
        auto end = entries_.end();
        // The binary searches select whole runs under group_cmp(), which may be wider than the
        // bounds; the admits checks in the loop then decide key by key.
        if (lower.kind != KeyBound::Kind::Unbounded)
            start = std::partition_point(entries_.begin(), entries_.end(),
                                         [&](const Entry& e) { return group_cmp(e.first, lower.key) < 0; });
        // Searching from `start` makes inverted bounds harmless: with a lower bound of 5 and an
        // upper bound of 3, end equals start and nothing is visited.
        if (upper.kind != KeyBound::Kind::Unbounded)
            end = std::partition_point(start, entries_.end(),
                                       [&](const Entry& e) { return group_cmp(e.first, upper.key) <= 0; });
        for (auto it = start; it < end; ++it) {
            if (it->second.empty() || !lower.admits_as_lower(it->first) || !upper.admits_as_upper(it->first)) continue;
            if (!fn(it->first, it->second.ids())) return false;
        }
        return true;
    }
    // Map form: file entries (overlay applied) merged with the map by key order.
    uint64_t fpos = 0, fend = 0;
    if (file_) {
        fpos = lower.kind == KeyBound::Kind::Unbounded ? 0 : file_->group_bound(lower.key, false);
        fend = upper.kind == KeyBound::Kind::Unbounded ? file_->entry_count() : file_->group_bound(upper.key, true);
    }
    auto mit = lower.kind == KeyBound::Kind::Unbounded ? map_.begin() : map_.lower_bound(GroupProbe{&lower.key, false});
    auto mend = upper.kind == KeyBound::Kind::Unbounded ? map_.end() : map_.lower_bound(GroupProbe{&upper.key, true});
    std::optional<IndexValue> fkey;
    // Leaves fpos on the entry whose key is in fkey, which file_ids_at() depends on. Entries that
    // do not decode are skipped, and an empty fkey means that the file side is exhausted.
    auto next_file = [&]() {
        fkey.reset();
        while (fpos < fend) {
            fkey = file_->entry_key(fpos);
            if (fkey) return;
            ++fpos;
        }
    };
    // The overlay is applied here and not to map_, whose postings hold only live insertions.
    auto file_ids_at = [&](uint64_t pos, const IndexValue& key) {
        std::vector<uint64_t> ids = file_->entry_ids(pos);
        if (!removal_overlay_.empty())
            std::erase_if(ids, [&](uint64_t id) { return overlay_masks(id, key); });
        return ids;
    };
    auto admits = [&](const IndexValue& k) { return lower.admits_as_lower(k) && upper.admits_as_upper(k); };
    if (file_) next_file();
    // With inverted bounds mend can lie before mit; the test against map_.end() then ends the
    // walk, and admits() rejects the keys passed on the way.
    while (fkey || (mit != mend && mit != map_.end())) {
        bool have_map = mit != mend && mit != map_.end();
        bool take_file, take_map;
        if (fkey && have_map) {
            // The smaller key goes first, and equal keys are taken from both sides in one step.
            // File key 3 and map key 5 take the file only; 5 and 5 take both, so fn sees the key
            // once.
            bool f_less = IndexKeyLess{}(*fkey, mit->first), m_less = IndexKeyLess{}(mit->first, *fkey);
            take_file = !m_less;
            take_map = !f_less;
        } else {
            take_file = fkey.has_value();
            take_map = !take_file;
        }
        std::vector<uint64_t> ids;
        // Copied because next_file() resets fkey before the key is passed to fn. The ids are
        // likewise read before fpos and mit advance.
        IndexValue key = take_file ? *fkey : mit->first;
        if (take_file) ids = file_ids_at(fpos, key);
        if (take_map) ids = take_file ? union_sorted(ids, mit->second.ids()) : mit->second.ids();
        if (take_file) {
            ++fpos;
            next_file();
        }
        if (take_map) ++mit;
        // A file posting whose ids are all masked ends up empty here and counts as no key at all.
        if (ids.empty() || !admits(key)) continue;
        if (!fn(key, ids)) return false;
    }
    return true;
}

std::vector<PagedFieldIndex::Entry> PagedFieldIndex::live_entries() const {
    std::vector<Entry> out;
    for_each_in_range(KeyBound::unbounded(), KeyBound::unbounded(), [&](const IndexValue& k, const auto& ids) {
        IndexPosting p;
        // The ids arrive ascending, so each add() is a plain append.
        for (uint64_t id : ids) p.add(id);
        out.emplace_back(k, std::move(p));
        return true;
    });
    return out;
}

IdSet PagedFieldIndex::range_ids(const KeyBound& lower, const KeyBound& upper) const {
    IdSet out;
    for_each_in_range(lower, upper, [&](const IndexValue&, const auto& ids) {
        out.insert(ids.begin(), ids.end());
        return true;
    });
    return out;
}

IdSet PagedFieldIndex::key_ids(const IndexValue& key) const {
    return range_ids(KeyBound::included(key), KeyBound::included(key));
}

IdSet PagedFieldIndex::ids_in(const std::vector<IndexValue>& keys) const {
    IdSet out;
    for (const auto& k : keys)
        for_each_in_range(KeyBound::included(k), KeyBound::included(k), [&](const IndexValue&, const auto& ids) {
            out.insert(ids.begin(), ids.end());
            return true;
        });
    return out;
}

bool PagedFieldIndex::visit_range(const KeyBound& lower, const KeyBound& upper, const IdVisitor& visitor) const {
    return for_each_in_range(lower, upper, [&](const IndexValue&, const auto& ids) {
        for (uint64_t id : ids)
            if (!visitor(id)) return false;
        return true;
    });
}

bool PagedFieldIndex::visit_eq(const IndexValue& key, const IdVisitor& visitor) const {
    return visit_range(KeyBound::included(key), KeyBound::included(key), visitor);
}
// The upper side is open and no check of the value's kind is made: any key that sorts above v is
// visited.
bool PagedFieldIndex::visit_gt(const IndexValue& v, const IdVisitor& visitor) const {
    return visit_range(KeyBound::excluded(v), KeyBound::unbounded(), visitor);
}
bool PagedFieldIndex::visit_gte(const IndexValue& v, const IdVisitor& visitor) const {
    return visit_range(KeyBound::included(v), KeyBound::unbounded(), visitor);
}
bool PagedFieldIndex::visit_lt(const IndexValue& v, const IdVisitor& visitor) const {
    return visit_range(KeyBound::unbounded(), KeyBound::excluded(v), visitor);
}
bool PagedFieldIndex::visit_lte(const IndexValue& v, const IdVisitor& visitor) const {
    return visit_range(KeyBound::unbounded(), KeyBound::included(v), visitor);
}
// Keys are visited in the order given, not in index order, and a key listed twice is visited
// twice. A visitor that answers false also ends the remaining keys.
bool PagedFieldIndex::visit_in(const std::vector<IndexValue>& keys, const IdVisitor& visitor) const {
    for (const auto& k : keys)
        if (!visit_eq(k, visitor)) return false;
    return true;
}

uint64_t PagedFieldIndex::count_range(const KeyBound& lower, const KeyBound& upper) const {
    uint64_t n = 0;
    for_each_in_range(lower, upper, [&](const IndexValue&, const auto& ids) {
        n += ids.size();
        return true;
    });
    return n;
}

uint64_t PagedFieldIndex::count_key(const IndexValue& key) const {
    return count_range(KeyBound::included(key), KeyBound::included(key));
}

uint64_t PagedFieldIndex::count_in(const std::vector<IndexValue>& keys) const {
    uint64_t n = 0;
    for (const auto& k : keys) n += count_key(k);
    return n;
}

bool PagedFieldIndex::contains(const IndexValue& key, uint64_t id) const {
    bool found = false;
    for_each_in_range(KeyBound::included(key), KeyBound::included(key), [&](const IndexValue&, const auto& ids) {
        // More than one key may pass the bounds, so the walk goes on until a posting holds the id.
        found = std::binary_search(ids.begin(), ids.end(), id);
        return !found;
    });
    return found;
}

bool PagedFieldIndex::key_in_use(const IndexValue& key, std::optional<uint64_t> exclude) const {
    bool used = false;
    for_each_in_range(KeyBound::included(key), KeyBound::included(key), [&](const IndexValue&, const auto& ids) {
        // A key held only by the excluded id counts as free: {7} with exclude 7 answers false, {7,
        // 9} answers true.
        used = std::any_of(ids.begin(), ids.end(), [&](uint64_t id) { return !exclude || id != *exclude; });
        return !used;
    });
    return used;
}

uint64_t PagedFieldIndex::approx_key_count(const IndexValue& key) const { return count_key(key); }

uint64_t PagedFieldIndex::key_count() const {
    uint64_t n = 0;
    for_each_in_range(KeyBound::unbounded(), KeyBound::unbounded(), [&](const IndexValue&, const auto&) {
        ++n;
        return true;
    });
    return n;
}

uint64_t PagedFieldIndex::pair_count() const {
    // The map form returns the counter maintained by insert(), remove_key() and attach_file(),
    // without touching the file; the paged form sums its postings on each call.
    if (form_ == Form::Map) return pair_count_;
    uint64_t n = 0;
    for (const auto& e : entries_) n += e.second.size();
    return n;
}

bool PagedFieldIndex::walk_ascending(const IdVisitor& visitor) const {
    return visit_range(KeyBound::unbounded(), KeyBound::unbounded(), visitor);
}

// Exact reverse of walk_ascending(), ids included: a:{1,2}, b:{1} yields 1 from b, then 2 and 1
// from a.
bool PagedFieldIndex::walk_descending(const IdVisitor& visitor) const {
    if (form_ == Form::Paged) {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            for (auto id = it->second.ids().rbegin(); id != it->second.ids().rend(); ++id)
                if (!visitor(*id)) return false;
        return true;
    }
    // The merge of file and map only runs forwards, so the map form collects every live entry
    // first; stopping early does not save that work or memory.
    auto all = live_entries();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        for (auto id = it->second.ids().rbegin(); id != it->second.ids().rend(); ++id)
            if (!visitor(*id)) return false;
    return true;
}

std::expected<void, std::string> PagedFieldIndex::merge_into_file() {
    if (form_ != Form::Map || file_path_.empty()) return {};
    // Nothing to do if no change is pending, unless the file has disappeared from disk, in which
    // case it is written again from the mapping.
    if (file_ && map_.empty() && removal_overlay_.empty() && base::file_exists(file_path_)) return {};
    auto pairs = live_entries();
    if (auto w = MmapFieldIndex::write(file_path_, field_path_, unique_, pairs); !w) return w;
    // Map the new file before dropping anything: a failed map keeps the old file, map and overlay,
    // which still answer exactly.
    auto mapped = MmapFieldIndex::map_written(file_path_);
    if (!mapped) return std::unexpected(mapped.error());
    // Recounted from the pairs actually written, so the counter starts afresh with the new file.
    uint64_t n = 0;
    for (const auto& [_, p] : pairs) n += p.size();
    file_ = std::move(*mapped);
    map_.clear();
    removal_overlay_.clear();
    pair_count_ = n;
    return {};
}

bool PagedFieldIndex::any_unique(const FieldIndexTable& table) {
    return std::any_of(table.begin(), table.end(), [](const auto& kv) { return kv.second.unique(); });
}

// ---- $and range folding ----

std::optional<query::CombinedRange> query::combined_range(const std::vector<Filter>& children,
                                                          const FieldIndexTable& table) {
    // Folds the children into the tightest pair of bounds. For > 3, >= 5 and < 9 on one path, lo
    // goes from excluded 3 to included 5 and hi is excluded 9. A child on another path, or with
    // another kind of predicate, gives up the whole fold.
    if (children.empty()) return std::nullopt;
    std::optional<KeyBound> lo, hi;
    const std::string& path = children[0].path;
    for (const auto& c : children) {
        if (c.kind != Filter::Kind::Field || c.path != path) return std::nullopt;
        const IndexValue& v = c.pred.value;
        switch (c.pred.kind) {
        case FieldPredicate::Kind::Gt:
            // At equal values the exclusive bound is the tighter one, so > 5 replaces >= 5. The
            // Gte and Lte cases need no such test, since an inclusive bound never tightens an
            // equal one.
            if (!lo || IndexValue::cmp(v, lo->key) > 0 || (v == lo->key && lo->kind == KeyBound::Kind::Included))
                lo = KeyBound::excluded(v);
            break;
        case FieldPredicate::Kind::Gte:
            if (!lo || IndexValue::cmp(v, lo->key) > 0) lo = KeyBound::included(v);
            break;
        case FieldPredicate::Kind::Lt:
            if (!hi || IndexValue::cmp(v, hi->key) < 0 || (v == hi->key && hi->kind == KeyBound::Kind::Included))
                hi = KeyBound::excluded(v);
            break;
        case FieldPredicate::Kind::Lte:
            if (!hi || IndexValue::cmp(v, hi->key) < 0) hi = KeyBound::included(v);
            break;
        default: return std::nullopt;
        }
    }
    auto it = table.find(path);
    if (it == table.end()) return std::nullopt;
    // Contradictory bounds such as > 5 with <= 5 also answer nullopt, the same as a filter that
    // cannot be folded. The caller must not read nullopt as an empty result. Equal bounds that are
    // both included remain a valid single-key range.
    if (lo && hi) {
        auto c = IndexValue::cmp(lo->key, hi->key);
        if (c > 0) return std::nullopt;
        if (c == 0 && (lo->kind == KeyBound::Kind::Excluded || hi->kind == KeyBound::Kind::Excluded)) return std::nullopt;
    }
    // The result points into `table`, so it must not outlive the index entry found there.
    return CombinedRange{lo ? *lo : KeyBound::unbounded(), &it->second, hi ? *hi : KeyBound::unbounded()};
}

}  // namespace tavri
