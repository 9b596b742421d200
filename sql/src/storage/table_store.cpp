// Table stores: rows over snapshot and overlay, the cursors, and index maintenance.
#include "sql/src/storage/table_store.h"

#include <algorithm>
#include <cmath>

namespace sql {

// ---- RowIdSet, PkMap ---------------------------------------------------------------------------

void RowIdSet::add(uint64_t id) {
    if (set_) {
        set_->insert(id);
        return;
    }
    auto it = std::lower_bound(list_.begin(), list_.end(), id);
    if (it != list_.end() && *it == id) return;
    list_.insert(it, id);
    if (list_.size() > kListMax) {
        set_ = std::make_unique<std::set<uint64_t>>(list_.begin(), list_.end());
        list_.clear();
        list_.shrink_to_fit();
    }
}

void RowIdSet::remove(uint64_t id) {
    if (set_) {
        set_->erase(id);
        return;
    }
    auto it = std::lower_bound(list_.begin(), list_.end(), id);
    if (it != list_.end() && *it == id) list_.erase(it);
}

std::vector<uint64_t> RowIdSet::ids() const {
    if (!set_) return list_;
    return std::vector<uint64_t>(set_->begin(), set_->end());
}

void PkMap::to_general() {
    ints_.walk(std::nullopt, [&](int64_t k, uint64_t id) {
        keys_.emplace(IndexKey(Value::integer(k)), id);
        return true;
    });
    ints_.clear();
    int_form_ = false;
}

void PkMap::insert(const IndexKey& key, uint64_t id) {
    if (int_form_) {
        if (key.size() == 1 && key[0].kind() == Value::Kind::Int) {
            ints_.assign(key[0].as_int(), id);
            return;
        }
        to_general();
    }
    keys_.insert_or_assign(key, id);
}

std::optional<uint64_t> PkMap::find(const IndexKey& key) const {
    if (int_form_) {
        // Only INT keys live here; any other key that compares equal to an integer must be
        // looked up by value.
        if (key.size() == 1 && key[0].kind() == Value::Kind::Int) return ints_.find(key[0].as_int());
        std::optional<uint64_t> found;
        ints_.walk(std::nullopt, [&](int64_t k, uint64_t id) {
            if (!IndexKey(Value::integer(k)).equals(key)) return true;
            found = id;
            return false;
        });
        return found;
    }
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

void PkMap::erase(const IndexKey& key) {
    if (int_form_) {
        if (key.size() == 1 && key[0].kind() == Value::Kind::Int) ints_.erase(key[0].as_int());
        return;
    }
    keys_.erase(key);
}

void PkMap::walk_from(const Value* from, const std::function<bool(const Value& first, uint64_t id)>& visit) const {
    if (!int_form_) {
        auto it = from ? keys_.lower_bound(IndexKey(*from)) : keys_.begin();
        for (; it != keys_.end(); ++it) {
            if (it->first.size() == 0) continue;
            if (!visit(it->first[0], it->second)) return;
        }
        return;
    }
    std::optional<int64_t> start;
    if (from && from->kind() == Value::Kind::Int) {
        start = from->as_int();
    } else if (from && from->kind() == Value::Kind::Double && !std::isnan(from->as_double())) {
        const double d = std::ceil(from->as_double());
        if (d >= 9223372036854775808.0) return;
        if (d > -9223372036854775808.0) start = static_cast<int64_t>(d);
    }
    ints_.walk(start, [&](int64_t k, uint64_t id) { return visit(Value::integer(k), id); });
}

void PkMap::clear() {
    ints_.clear();
    keys_.clear();
}

// ---- Overlay ---------------------------------------------------------------------------------

const Overlay::Map Overlay::kEmpty;

size_t Overlay::size() const {
    if (!frozen_) return fresh_.size();
    size_t n = 0;
    for (auto it = begin(); it != end(); ++it) ++n;
    return n;
}

Overlay::const_iterator Overlay::find_ascending(uint64_t id, const_iterator& at) const {
    // Steps before a search: a range read's ids are mostly next to each other.
    constexpr int kNearSteps = 8;
    const const_iterator stop = end();
    for (int steps = 0; at != stop && at->first < id; ++steps) {
        if (steps == kNearSteps) {
            at = lower_bound(id);
            break;
        }
        ++at;
    }
    return at != stop && at->first == id ? at : stop;
}

std::optional<uint64_t> Overlay::last_id() const {
    std::optional<uint64_t> last = fresh_.last_id();
    if (frozen_) {
        if (auto f = frozen_->last_id()) last = std::max(last.value_or(0), *f);
    }
    return last;
}

void Overlay::assign(uint64_t id, std::optional<Row> entry) { fresh_.assign(id, std::move(entry)); }

const std::optional<Row>* Overlay::frozen_entry(uint64_t id) const {
    if (!frozen_) return nullptr;
    auto it = frozen_->find(id);
    return it == frozen_->end() ? nullptr : &it->second;
}

std::shared_ptr<const Overlay::Map> Overlay::freeze() {
    thaw();
    frozen_ = std::make_shared<const Map>(std::move(fresh_));
    fresh_ = Map();
    return frozen_;
}

void Overlay::thaw() {
    if (!frozen_) return;
    Map merged;
    for (auto it = begin(); it != end(); ++it) merged.assign(it->first, it->second);
    fresh_ = std::move(merged);
    frozen_.reset();
}

// ---- creation and layout ---------------------------------------------------------------------

TableStore TableStore::create(Table def, bool disk_first) {
    static std::atomic<uint64_t> incarnations{0};
    TableStore s;
    s.incarnation = ++incarnations;
    s.disk = disk_first;
    s.primary_key_positions = def.primary_key_positions();
    for (size_t i = 0; i < def.columns.size(); ++i) {
        if (def.columns[i].auto_increment) {
            s.auto_increment_column = i;
            break;
        }
    }
    s.pk = PkMap(s.primary_key_positions.size() == 1 && def.columns[s.primary_key_positions[0]].type == SqlType::Int);
    for (size_t i = 0; i < def.columns.size(); ++i) {
        if (def.columns[i].unique && !def.columns[i].primary_key) s.uniques.push_back(UniqueIndex{i, {}, {}});
    }
    s.definition = std::move(def);
    s.rebuild_column_layout();
    return s;
}

void TableStore::rebuild_column_layout() {
    has_dropped = false;
    live_positions.clear();
    defaults.clear();
    for (size_t i = 0; i < definition.columns.size(); ++i) {
        const Column& c = definition.columns[i];
        if (c.dropped) {
            has_dropped = true;
        } else {
            live_positions.push_back(i);
        }
        defaults.push_back(c.default_value ? *c.default_value : Value());
    }
    ++change_counter;
    remap = live_positions.size() < definition.columns.size();
    for (size_t k = 0; k < live_positions.size() && !remap; ++k) remap = live_positions[k] != k;
}

// ---- rows ------------------------------------------------------------------------------------

SqlResult<std::optional<Row>> TableStore::get_row(uint64_t id) const {
    if (!disk) {
        auto it = mem_rows.find(id);
        if (it == mem_rows.end()) return std::optional<Row>();
        return std::optional<Row>(rows::padded_copy(it->second, defaults));
    }
    auto ov = overlay.find(id);
    if (ov != overlay.end()) {
        if (!ov->second) return std::optional<Row>();
        return std::optional<Row>(rows::padded_copy(*ov->second, defaults));
    }
    if (!snapshot) return std::optional<Row>();
    auto off = snapshot->seek_row(id);
    if (!off) return std::optional<Row>();
    Row row;
    if (auto r = storage::decode_snapshot_row(*snapshot, *off, row); !r) return std::unexpected(r.error());
    return std::optional<Row>(rows::padded_copy(row, defaults));
}

void TableStore::put_row(uint64_t id, Row row) {
    ++change_counter;
    if (!disk) {
        if (mem_rows.empty() || mem_rows.rbegin()->first < id) {
            mem_rows.emplace_hint(mem_rows.end(), id, std::move(row));
        } else {
            mem_rows.insert_or_assign(id, std::move(row));
        }
        return;
    }
    auto ov = overlay.find(id);
    bool was_live;
    if (ov != overlay.end()) {
        was_live = ov->second.has_value();
    } else {
        was_live = snapshot && snapshot->seek_row(id).has_value();
    }
    overlay.assign(id, std::optional<Row>(std::move(row)));
    if (!was_live) ++row_count;
}

SqlResult<std::optional<Row>> TableStore::remove_row(uint64_t id) {
    ++change_counter;
    if (!disk) {
        auto it = mem_rows.find(id);
        if (it == mem_rows.end()) return std::optional<Row>();
        Row r = std::move(it->second);
        mem_rows.erase(it);
        return std::optional<Row>(std::move(r));
    }
    std::optional<uint64_t> in_snapshot = snapshot ? snapshot->seek_row(id) : std::nullopt;
    // What lies below the fresh layer: a frozen entry, else the snapshot's record.
    const std::optional<Row>* frozen = overlay.frozen_entry(id);
    const bool live_below = frozen ? frozen->has_value() : in_snapshot.has_value();
    std::optional<Row> removed;
    auto& fresh = overlay.fresh();
    if (std::optional<Row>* ov = fresh.find_entry(id)) {
        if (!*ov) return std::optional<Row>();
        removed = std::move(*ov);
        // A marker is needed where a lower layer would show the row again; an id the layers
        // below hold nothing for (or only a marker) can simply go.
        if (live_below) {
            ov->reset();
        } else {
            fresh.erase(id);
        }
    } else if (frozen) {
        if (!frozen->has_value()) return std::optional<Row>();
        removed = **frozen;
        overlay.assign(id, std::nullopt);
    } else {
        if (!in_snapshot) return std::optional<Row>();
        Row row;
        if (auto r = storage::decode_snapshot_row(*snapshot, *in_snapshot, row); !r) return std::unexpected(r.error());
        removed = std::move(row);
        overlay.assign(id, std::nullopt);
    }
    --row_count;
    return removed;
}

namespace {

class MemoryRows : public RowCursor {
  public:
    explicit MemoryRows(const std::map<uint64_t, Row>& m) : it_(m.begin()), end_(m.end()), left_(m.size()) {}
    SqlResult<bool> next(RowItem& out) override {
        if (it_ == end_) return false;
        out.id = it_->first;
        out.borrowed = &it_->second;
        out.owned.clear();
        ++it_;
        --left_;
        return true;
    }
    std::pair<size_t, std::optional<size_t>> size_hint() const override { return {left_, left_}; }

  private:
    std::map<uint64_t, Row>::const_iterator it_, end_;
    size_t left_;
};

class MergedRows : public RowCursor {
  public:
    MergedRows(const std::optional<SnapshotFile>& snap, const Overlay& overlay)
        : snap_(snap ? &*snap : nullptr),
          it_(overlay.begin()),
          end_(overlay.end()),
          remaining_(snap ? snap->record_count() : 0) {}

    SqlResult<bool> next(RowItem& out) override {
        while (true) {
            bool have_snap = remaining_ > 0;
            uint64_t s = have_snap ? snap_->row_id_at(off_) : 0;
            if (it_ == end_) {
                if (!have_snap) return false;
                return yield_snapshot(s, out);
            }
            uint64_t o = it_->first;
            if (have_snap && s < o) return yield_snapshot(s, out);
            if (have_snap && s == o) {
                off_ = snap_->next_offset(off_);
                --remaining_;
            }
            const auto& entry = it_->second;
            ++it_;
            if (!entry) continue;
            out.id = o;
            out.borrowed = &*entry;
            out.owned.clear();
            return true;
        }
    }

  private:
    SqlResult<bool> yield_snapshot(uint64_t id, RowItem& out) {
        out.id = id;
        out.borrowed = nullptr;
        if (auto r = storage::decode_snapshot_row(*snap_, off_, out.owned); !r) return std::unexpected(r.error());
        off_ = snap_->next_offset(off_);
        --remaining_;
        return true;
    }

    const SnapshotFile* snap_;
    Overlay::const_iterator it_, end_;
    uint64_t off_ = SnapshotFile::kFirstRecord;
    uint64_t remaining_;
};

}  // namespace

std::unique_ptr<RowCursor> TableStore::row_iter() const {
    if (!disk) return std::make_unique<MemoryRows>(mem_rows);
    return std::make_unique<MergedRows>(snapshot, overlay);
}

std::unique_ptr<RowCursor> TableStore::padded_rows() const { return std::make_unique<PaddedRows>(row_iter(), defaults); }

SqlResult<void> TableStore::scan_rows(const std::vector<bool>* mask, const RowVisitor& visit) const {
    if (!disk) {
        for (const auto& [id, row] : mem_rows) {
            auto step = visit(id, row);
            if (!step) return std::unexpected(step.error());
            if (*step == ScanStep::Stop) return {};
        }
        return {};
    }
    uint64_t off = SnapshotFile::kFirstRecord;
    uint64_t remaining = snapshot ? snapshot->record_count() : 0;
    auto it = overlay.begin();
    Row scratch;
    while (remaining > 0 || it != overlay.end()) {
        bool take_snapshot = false;
        uint64_t s = remaining > 0 ? snapshot->row_id_at(off) : 0;
        if (remaining > 0 && (it == overlay.end() || s < it->first)) {
            take_snapshot = true;
        } else if (remaining > 0 && s == it->first) {
            off = snapshot->next_offset(off);
            --remaining;
        }
        SqlResult<ScanStep> step = ScanStep::Continue;
        if (take_snapshot) {
            auto r = mask ? storage::decode_snapshot_row_projected(*snapshot, off, *mask, scratch)
                          : storage::decode_snapshot_row(*snapshot, off, scratch);
            if (!r) return std::unexpected(r.error());
            off = snapshot->next_offset(off);
            --remaining;
            step = visit(s, scratch);
        } else {
            uint64_t id = it->first;
            const auto& entry = it->second;
            ++it;
            if (!entry) continue;
            step = visit(id, *entry);
        }
        if (!step) return std::unexpected(step.error());
        if (*step == ScanStep::Stop) return {};
    }
    return {};
}

SqlResult<void> TableStore::scan_with_callback(const RowVisitor& visit) const {
    Row scratch;
    return scan_rows(nullptr, [&](uint64_t id, const Row& row) {
        return visit(id, rows::pad_with_defaults(row, defaults, scratch));
    });
}

void TableStore::install_snapshot(SnapshotFile snap) {
    ++change_counter;
    if (!disk) return;
    row_count = snap.record_count();
    snapshot = std::move(snap);
    overlay.clear();
}

// ---- indexes ---------------------------------------------------------------------------------

std::optional<IndexKey> TableStore::primary_key_of(const Row& row) const {
    if (primary_key_positions.empty()) return std::nullopt;
    return IndexKey::from_row(primary_key_positions, row);
}

SqlResult<void> TableStore::rebuild_indexes() {
    primary_key_positions = definition.primary_key_positions();
    auto_increment_column.reset();
    for (size_t i = 0; i < definition.columns.size(); ++i) {
        if (definition.columns[i].auto_increment) {
            auto_increment_column = i;
            break;
        }
    }
    uniques.clear();
    for (size_t i = 0; i < definition.columns.size(); ++i) {
        if (definition.columns[i].unique && !definition.columns[i].primary_key) uniques.push_back(UniqueIndex{i, {}, {}});
    }
    pk.clear();
    pk_file.reset();
    next_auto_increment = 1;
    auto cur = padded_rows();
    RowItem item;
    while (true) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const Row& row = item.row();
        if (auto key = primary_key_of(row)) pk.insert(*key, item.id);
        for (UniqueIndex& ui : uniques) {
            if (ui.column < row.size() && !row[ui.column].is_null()) ui.values.insert_or_assign(row[ui.column], item.id);
        }
        if (auto_increment_column && *auto_increment_column < row.size()) {
            const Value& v = row[*auto_increment_column];
            if (v.kind() == Value::Kind::Int && v.as_int() >= next_auto_increment) {
                next_auto_increment = v.as_int() == INT64_MAX ? INT64_MAX : v.as_int() + 1;
            }
        }
    }
    return {};
}

SqlResult<std::vector<size_t>> TableStore::resolve_columns(const std::vector<std::string>& columns) const {
    std::vector<size_t> out;
    for (const std::string& name : columns) {
        size_t i = 0;
        for (; i < definition.columns.size(); ++i) {
            if (definition.columns[i].name == name) break;
        }
        if (i == definition.columns.size()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchColumn, name));
        out.push_back(i);
    }
    return out;
}

SqlResult<void> TableStore::build_index(const std::string& name, const std::vector<std::string>& columns) {
    auto pos = resolve_columns(columns);
    if (!pos) return std::unexpected(pos.error());
    SecondaryIndex idx;
    idx.positions = std::move(*pos);
    auto r = scan_with_callback([&](uint64_t id, const Row& row) -> SqlResult<ScanStep> {
        idx.keys[IndexKey::from_row(idx.positions, row)].add(id);
        return ScanStep::Continue;
    });
    if (!r) return r;
    idx.built = true;
    secondary.insert_or_assign(name, std::move(idx));
    return {};
}

SqlResult<void> TableStore::register_index(const std::string& name, const std::vector<std::string>& columns) {
    auto pos = resolve_columns(columns);
    if (!pos) return std::unexpected(pos.error());
    SecondaryIndex idx;
    idx.positions = std::move(*pos);
    secondary.insert_or_assign(name, std::move(idx));
    return {};
}

void TableStore::drop_unique_index(size_t column) {
    std::erase_if(uniques, [&](const UniqueIndex& u) { return u.column == column; });
}

SqlResult<UniqueIndex> TableStore::build_unique_index(size_t column) const {
    UniqueIndex ui{column, {}, {}};
    auto r = scan_with_callback([&](uint64_t id, const Row& row) -> SqlResult<ScanStep> {
        if (column < row.size() && !row[column].is_null()) ui.values.insert_or_assign(row[column], id);
        return ScanStep::Continue;
    });
    if (!r) return std::unexpected(r.error());
    return ui;
}

SqlResult<void> TableStore::convert_column(size_t column, SqlType type) {
    ++change_counter;
    if (!disk) {
        for (auto& [id, row] : mem_rows) {
            if (column < row.size()) row[column] = Value::cast_or_keep(row[column], type);
        }
        return {};
    }
    // Every row is rewritten: a frozen layer joins the fresh one first (the checkpoint that
    // froze it keeps its own copy).
    overlay.thaw();
    auto& rows_held = overlay.fresh().as_tree();
    if (snapshot) {
        uint64_t off = SnapshotFile::kFirstRecord;
        for (uint64_t k = 0; k < snapshot->record_count(); ++k) {
            uint64_t id = snapshot->row_id_at(off);
            if (!rows_held.contains(id)) {
                Row row;
                if (auto r = storage::decode_snapshot_row(*snapshot, off, row); !r) return r;
                rows_held.emplace(id, std::move(row));
            }
            off = snapshot->next_offset(off);
        }
        snapshot.reset();
    }
    std::erase_if(rows_held, [](const auto& e) { return !e.second.has_value(); });
    for (auto& [id, row] : rows_held) {
        if (column < row->size()) (*row)[column] = Value::cast_or_keep((*row)[column], type);
    }
    row_count = rows_held.size();
    return {};
}

SqlResult<void> TableStore::ensure_index_built(const std::string& name) {
    // Readers sharing the catalog lock may arrive together: the first builds, the others wait
    // here and then find the flag set. The map of indexes itself changes only under an
    // exclusive hold, so finding the entry needs no latch.
    auto it = secondary.find(name);
    if (it == secondary.end()) return {};
    std::lock_guard latch(index_latch.mutex());
    if (it->second.maintained()) return {};
    SecondaryIndex& idx = it->second;
    std::map<IndexKey, RowIdSet, IndexKeyLess> keys;
    auto r = scan_with_callback([&](uint64_t id, const Row& row) -> SqlResult<ScanStep> {
        keys[IndexKey::from_row(idx.positions, row)].add(id);
        return ScanStep::Continue;
    });
    if (!r) return r;
    idx.keys = std::move(keys);
    idx.built = true;
    return {};
}

void UniqueHolders::insert_or_assign(const Value& v, uint64_t id) {
    std::vector<uint64_t>& ids = map_[v];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void UniqueHolders::remove(const Value& v, uint64_t id) {
    auto it = map_.find(v);
    if (it == map_.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) map_.erase(it);
}

std::span<const uint64_t> UniqueHolders::holders(const Value& v) const {
    auto it = map_.find(v);
    if (it == map_.end()) return {};
    return it->second;
}

SqlResult<std::optional<uint64_t>> TableStore::find_by_primary_key(const IndexKey& key) const {
    Row scratch;
    auto found = find_row_by_primary_key(key, nullptr, scratch);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<uint64_t>();
    return std::optional<uint64_t>((*found)->first);
}

SqlResult<std::optional<std::pair<uint64_t, const Row*>>> TableStore::find_row_by_primary_key(
    const IndexKey& key, const std::vector<bool>* mask, Row& scratch) const {
    using Found = std::optional<std::pair<uint64_t, const Row*>>;
    // The row is read where it lies (a row held in memory is not copied) and its key cells are
    // compared in place, as primary_key_of(row).equals(key) would compare them.
    const std::span<const size_t> positions = primary_key_positions;
    auto holds = [&](uint64_t id) -> SqlResult<const Row*> {
        auto row = stored_row_view(id, mask, scratch);
        if (!row) return std::unexpected(row.error());
        if (!*row || positions.empty() || positions.size() != key.size()) return nullptr;
        static const Value kMissing;
        for (size_t i = 0; i < positions.size(); ++i) {
            const Value& cell = positions[i] < (*row)->size() ? (**row)[positions[i]] : kMissing;
            if (cell.cmp(key[i]) != 0) return nullptr;
        }
        return *row;
    };
    // The overlay entry of the row id the key map's run points at is fetched while the map is
    // searched: keys and row ids drawn in step make it the right one, and the two reads overlap.
    if (disk) {
        if (auto id = pk.guess(key)) overlay.prefetch(*id);
    }
    if (auto id = pk.find(key)) {
        auto h = holds(*id);
        if (!h) return std::unexpected(h.error());
        if (*h) return Found(std::pair{*id, *h});
    }
    if (pk_file) {
        // The entry's row ids are read where they lie, not copied out.
        auto entry = pk_file->find(key.values());
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return Found();
        auto ids = pk_file->entry_id_bytes(**entry);
        if (!ids) return std::unexpected(ids.error());
        for (size_t k = 0; k + 8 <= ids->size(); k += 8) {
            const uint64_t id = fileio::get_u64(ids->data() + k);
            auto h = holds(id);
            if (!h) return std::unexpected(h.error());
            if (*h) return Found(std::pair{id, *h});
        }
    }
    return Found();
}

SqlResult<bool> TableStore::unique_value_exists(const UniqueIndex& ui, const Value& v) const {
    auto holds = [&](uint64_t id) -> SqlResult<bool> {
        auto row = get_row(id);
        if (!row) return std::unexpected(row.error());
        return *row && ui.column < (*row)->size() && (**row)[ui.column].same_as(v);
    };
    for (uint64_t id : ui.values.holders(v)) {
        auto h = holds(id);
        if (!h) return h;
        if (*h) return true;
    }
    if (ui.file) {
        auto ids = ui.file->lookup(std::span<const Value>(&v, 1));
        if (!ids) return std::unexpected(ids.error());
        for (uint64_t id : *ids) {
            auto h = holds(id);
            if (!h) return h;
            if (*h) return true;
        }
    }
    return false;
}

void TableStore::apply_insert(uint64_t id, Row cells) {
    // A row beyond the largest stored id is new: no stored row to replace (the common case of
    // an INSERT, which skips the lookup). For a disk-held store that is beyond both the
    // snapshot's last id and the overlay's; any other id is looked up once and stored with what
    // was found, as put_row would. A snapshot row that no longer decodes counts as absent for
    // the indexes (its entries stay behind and are filtered out by the candidate checks of every
    // probe) but as live for the row count.
    std::optional<Row> old;
    bool was_live = false;
    const bool beyond_last =
        disk ? (!snapshot || snapshot->record_count() == 0 || snapshot->last_row_id() < id) &&
                   (overlay.empty() || *overlay.last_id() < id)
             : (mem_rows.empty() || mem_rows.rbegin()->first < id);
    if (!beyond_last) {
        auto r = get_row(id);
        if (!r) {
            was_live = true;
        } else if (*r) {
            old = std::move(*r);
            was_live = true;
        }
    }
    if (id >= next_row_id) next_row_id = id == UINT64_MAX ? UINT64_MAX : id + 1;
    if (auto_increment_column && *auto_increment_column < cells.size()) {
        const Value& v = cells[*auto_increment_column];
        if (v.kind() == Value::Kind::Int && v.as_int() >= next_auto_increment) {
            next_auto_increment = v.as_int() == INT64_MAX ? INT64_MAX : v.as_int() + 1;
        }
    }
    for (auto& [name, idx] : secondary) {
        if (!idx.maintained()) continue;
        IndexKey nk = IndexKey::from_row(idx.positions, cells);
        if (old) {
            IndexKey ok = IndexKey::from_row(idx.positions, *old);
            if (ok.equals(nk)) continue;
            auto it = idx.keys.find(ok);
            if (it != idx.keys.end()) {
                it->second.remove(id);
                if (it->second.empty()) idx.keys.erase(it);
            }
        }
        idx.keys[nk].add(id);
    }
    if (!primary_key_positions.empty()) {
        IndexKey nk = IndexKey::from_row(primary_key_positions, cells);
        bool same = false;
        if (old) {
            IndexKey ok = IndexKey::from_row(primary_key_positions, *old);
            same = ok.equals(nk);
            if (!same) {
                auto at = pk.find(ok);
                if (at && *at == id) pk.erase(ok);
            }
        }
        if (!same) pk.insert(nk, id);
    }
    for (UniqueIndex& ui : uniques) {
        static const Value kNull;
        const Value& nv = ui.column < cells.size() ? cells[ui.column] : kNull;
        if (old) {
            const Value& ov = ui.column < old->size() ? (*old)[ui.column] : kNull;
            if (ov.cmp(nv) == 0 && ov.same_as(nv)) continue;
            if (!ov.is_null()) ui.values.remove(ov, id);
        }
        if (!nv.is_null()) ui.values.insert_or_assign(nv, id);
    }
    ++change_counter;
    if (!disk) {
        if (beyond_last) {
            mem_rows.emplace_hint(mem_rows.end(), id, std::move(cells));
        } else {
            mem_rows.insert_or_assign(id, std::move(cells));
        }
        return;
    }
    overlay.assign(id, std::optional<Row>(std::move(cells)));
    if (!was_live) ++row_count;
}

void TableStore::apply_delete(uint64_t id) {
    auto removed = remove_row(id);
    if (!removed || !*removed) return;
    Row old = rows::padded_copy(**removed, defaults);
    for (auto& [name, idx] : secondary) {
        if (!idx.maintained()) continue;
        auto it = idx.keys.find(IndexKey::from_row(idx.positions, old));
        if (it != idx.keys.end()) {
            it->second.remove(id);
            if (it->second.empty()) idx.keys.erase(it);
        }
    }
    if (auto key = primary_key_of(old)) {
        auto at = pk.find(*key);
        if (at && *at == id) pk.erase(*key);
    }
    for (UniqueIndex& ui : uniques) {
        if (ui.column >= old.size() || old[ui.column].is_null()) continue;
        ui.values.remove(old[ui.column], id);
    }
}

}  // namespace sql
