// Snapshot and index files of a partly changed disk-held table, from its old files and overlay.
#include "sql/src/storage/checkpoint_merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "sql/src/storage/file_ops.h"
#include "sql/src/storage/index_file.h"
#include "sql/src/storage/cells.h"

namespace sql::checkpoint {

namespace {

std::string uq_name(size_t column) { return "$uq" + std::to_string(column); }

// One index to write: its file name, key positions, whether NULL keys stay out ("$uq") and the
// file written with the current snapshot.
struct IndexPlan {
    std::string name;
    std::vector<size_t> positions;
    bool skip_null = false;
    const IndexFile* old = nullptr;
};

std::vector<IndexPlan> plan_indexes(const TableStore& store) {
    std::vector<IndexPlan> out;
    if (!store.primary_key_positions.empty()) {
        out.push_back({"$pk", store.primary_key_positions, false, store.pk_file ? &*store.pk_file : nullptr});
    }
    for (const UniqueIndex& u : store.uniques) {
        out.push_back({uq_name(u.column), {u.column}, true, u.file ? &*u.file : nullptr});
    }
    for (const auto& [name, idx] : store.secondary) {
        out.push_back({name, idx.positions, false, idx.file ? &*idx.file : nullptr});
    }
    return out;
}

// The overlay's live rows in the full column layout, ascending by row id.
struct NewRow {
    uint64_t id;
    const Row* row;
};

// The snapshot records the overlay rewrote or deleted: their row ids (ascending) and offsets.
struct Touched {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> offsets;
};

// The positions of the old file's entries that may hold a touched id: the entry of each touched
// record's key, ascending. Nothing when a record's key cannot be read, and then every entry is
// looked at.
std::optional<std::vector<uint64_t>> entries_to_visit(const IndexFile& old, const IndexPlan& plan,
                                                      const SnapshotFile& snap, const Touched& touched) {
    std::vector<uint64_t> visit;
    visit.reserve(touched.offsets.size());
    Row row;
    for (uint64_t off : touched.offsets) {
        if (!storage::decode_snapshot_row(snap, off, row)) return std::nullopt;
        IndexKey key = IndexKey::from_row(plan.positions, row);
        if (plan.skip_null && key[0].is_null()) continue;
        auto at = old.lower_bound(key.values());
        if (!at) return std::nullopt;
        visit.push_back(*at);
    }
    std::sort(visit.begin(), visit.end());
    visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
    return visit;
}

SqlResult<void> merge_index(const std::string& dir, const std::string& table, const IndexPlan& plan,
                            std::span<const NewRow> rows, const SnapshotFile* snap, const Touched& touched) {
    const IndexFile& old = *plan.old;
    // A touched id can only sit in the entry of its old record's key; the entries between those
    // go over in blocks instead of one by one.
    std::optional<std::vector<uint64_t>> visit;
    if (touched.ids.empty()) {
        visit.emplace();
    } else if (snap) {
        visit = entries_to_visit(old, plan, *snap, touched);
    }
    size_t v = 0;
    std::vector<std::pair<IndexKey, uint64_t>> added;
    added.reserve(rows.size());
    for (const NewRow& r : rows) {
        IndexKey key = IndexKey::from_row(plan.positions, *r.row);
        if (plan.skip_null && key[0].is_null()) continue;
        added.emplace_back(std::move(key), r.id);
    }
    // Rows come in id order, so a stable sort by key leaves each key's ids ascending.
    std::stable_sort(added.begin(), added.end(),
                     [](const auto& a, const auto& b) { return a.first.cmp(b.first) < 0; });

    auto writer = IndexFileWriter::create(dir, table, plan.name, static_cast<uint16_t>(plan.positions.size()));
    if (!writer) return std::unexpected(writer.error());
    const uint64_t n = old.entry_count();
    uint64_t i = 0;
    std::vector<uint64_t> ids;
    // The old entry's surviving ids into `ids`: every id the overlay rewrote or deleted leaves.
    auto surviving = [&](uint64_t e) -> SqlResult<void> {
        auto raw = old.entry_id_bytes(e);
        if (!raw) return std::unexpected(raw.error());
        ids.clear();
        for (size_t k = 0; k + 8 <= raw->size(); k += 8) {
            uint64_t id = fileio::get_u64(raw->data() + k);
            if (!std::binary_search(touched.ids.begin(), touched.ids.end(), id)) ids.push_back(id);
        }
        return {};
    };
    // Old entry e with its surviving ids, or nothing when none survives.
    auto rewrite_old = [&](uint64_t e) -> SqlResult<void> {
        auto key = old.entry_key_bytes(e);
        if (!key) return std::unexpected(key.error());
        if (auto s = surviving(e); !s) return s;
        if (ids.empty()) return {};
        return writer->add(*key, ids);
    };
    auto copy_old = [&](uint64_t upto) -> SqlResult<void> {
        while (visit && i < upto) {
            // Entries that hold no touched id go over as blocks; only the others are rewritten.
            while (v < visit->size() && (*visit)[v] < i) ++v;
            const uint64_t stop = v == visit->size() ? upto : std::min((*visit)[v], upto);
            if (i < stop) {
                if (auto w = writer->add_entries(old, i, stop); !w) return w;
                i = stop;
            }
            if (i == upto) break;
            if (auto r = rewrite_old(i); !r) return r;
            ++i;
        }
        for (; i < upto; ++i) {
            if (auto r = rewrite_old(i); !r) return r;
        }
        return {};
    };
    for (size_t g = 0; g < added.size();) {
        size_t end = g + 1;
        while (end < added.size() && added[end].first.equals(added[g].first)) ++end;
        const IndexKey& key = added[g].first;
        auto at = old.lower_bound(key.values());
        if (!at) return std::unexpected(at.error());
        if (auto c = copy_old(std::max(*at, i)); !c) return c;
        bool same_key = false;
        if (i < n) {
            auto stored = old.entry_key(i);
            if (!stored) return std::unexpected(stored.error());
            same_key = stored->equals(key);
        }
        std::string key_bytes;
        if (same_key) {
            if (auto s = surviving(i); !s) return s;
            if (!ids.empty()) {
                auto kb = old.entry_key_bytes(i);
                if (!kb) return std::unexpected(kb.error());
                key_bytes = std::string(*kb);
            }
            ++i;
        } else {
            ids.clear();
        }
        if (key_bytes.empty()) key_bytes = types::encoded_cells(key.values());
        for (size_t k = g; k < end; ++k) ids.push_back(added[k].second);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (auto w = writer->add(key_bytes, ids); !w) return w;
        g = end;
    }
    if (auto c = copy_old(n); !c) return c;
    return writer->finish();
}

}  // namespace

bool can_merge(const TableStore& store) {
    if (!store.disk || !store.snapshot || store.has_dropped || store.remap) return false;
    if (store.snapshot->column_count() != store.definition.columns.size()) return false;
    for (const IndexPlan& p : plan_indexes(store)) {
        if (!p.old) return false;
    }
    return true;
}

SqlResult<void> write_merged(const std::string& dir, const std::string& table, const TableStore& store) {
    const SnapshotFile& snap = *store.snapshot;
    const size_t width = store.definition.columns.size();
    auto writer = SnapshotWriter::create(dir, table);
    if (!writer) return std::unexpected(writer.error());

    // Rows the overlay holds that are narrower than the layout are widened with the defaults
    // (kept in a deque, which does not move them as it grows, so that NewRow can point at them).
    std::deque<Row> widened;
    std::vector<NewRow> rows;
    Touched touched;
    const uint64_t end = snap.size();
    uint64_t off = SnapshotFile::kFirstRecord;
    uint64_t run = off;
    auto ov = store.overlay.begin();
    while (true) {
        // Records below the next overlay id go over as one run; when that id lies beyond the
        // snapshot's last (rows appended since), the run is the rest of the file, found without
        // walking it.
        if (off < end && (ov == store.overlay.end() || ov->first > snap.last_row_id())) off = end;
        if (off < end && snap.row_id_at(off) < ov->first) off = std::max(off, snap.first_offset_from(ov->first));
        if (off > run) {
            if (auto w = writer->write_records(snap.bytes(run, off)); !w) return w;
        }
        if (ov == store.overlay.end()) break;
        if (off < end && snap.row_id_at(off) == ov->first) {
            touched.ids.push_back(ov->first);
            touched.offsets.push_back(off);
            off = snap.next_offset(off);
        }
        if (ov->second) {
            const Row* row = &*ov->second;
            if (row->size() < width) {
                widened.push_back(rows::padded_copy(*row, store.defaults));
                row = &widened.back();
            }
            if (auto w = writer->write_row(ov->first, *row); !w) return w;
            rows.push_back({ov->first, row});
        }
        ++ov;
        run = off;
    }
    if (auto f = writer->finish(); !f) return f;
    for (const IndexPlan& p : plan_indexes(store)) {
        if (auto m = merge_index(dir, table, p, rows, &snap, touched); !m) return m;
    }
    return {};
}

bool can_append(const TableStore& store, std::optional<uint64_t> recorded) {
    if (!can_merge(store) || store.overlay.empty()) return false;
    const SnapshotFile& snap = *store.snapshot;
    if (!recorded || *recorded != snap.size()) return false;
    if (snap.record_count() > 0 && store.overlay.begin()->first <= snap.last_row_id()) return false;
    for (const auto& [id, entry] : store.overlay) {
        if (!entry) return false;
    }
    return true;
}

SqlResult<std::optional<uint64_t>> write_appended(const std::string& prev, const std::string& next,
                                                  const std::string& table, const TableStore& store) {
    const SnapshotFile& snap = *store.snapshot;
    const std::string from = prev + "/" + table + ".rdat";
    const std::string to = next + "/" + table + ".rdat";
    (void)fileio::unlink_path(to);
    if (!fileio::link_path(from, to)) return std::optional<uint64_t>();
    struct stat st {};
    if (::stat(to.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != snap.device() ||
        static_cast<uint64_t>(st.st_ino) != snap.inode()) {
        (void)fileio::unlink_path(to);
        return std::optional<uint64_t>();
    }
    auto writer = SnapshotWriter::append(next, table, snap.size());
    if (!writer) return std::unexpected(writer.error());
    const size_t width = store.definition.columns.size();
    std::deque<Row> widened;
    std::vector<NewRow> rows;
    const bool indexed = !plan_indexes(store).empty();
    for (const auto& [id, entry] : store.overlay) {
        const Row* row = &*entry;
        if (row->size() < width) {
            widened.push_back(rows::padded_copy(*row, store.defaults));
            row = &widened.back();
        }
        if (auto w = writer->write_row(id, *row); !w) return std::unexpected(w.error());
        if (indexed) rows.push_back({id, row});
    }
    if (auto f = writer->finish(); !f) return std::unexpected(f.error());
    for (const IndexPlan& p : plan_indexes(store)) {
        if (auto m = merge_index(next, table, p, rows, nullptr, {}); !m) return std::unexpected(m.error());
    }
    return std::optional<uint64_t>(writer->length());
}

}  // namespace sql::checkpoint
