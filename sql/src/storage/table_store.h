// TableStore: the in-memory state of one SQL table, reached under the database's catalog lock:
// changed only under an exclusive hold; readers share the lock and change nothing but what the
// store guards itself (the lazy build of a named index under `index_latch`, the scan cache under
// `cache_latch`, the read counter, which is atomic).
//
// Rows are held in memory (an ordered map), or on disk as the mapped snapshot of the last
// checkpoint plus an overlay of later rows and deletion markers. The store keeps a copy of the
// table's definition with its column layout (defaults, live slots) and the table's indexes: the
// primary-key map, one UniqueIndex per UNIQUE column outside the key and the named secondary
// indexes, each optionally backed by an index file of the last checkpoint whose entries may be
// stale, so every candidate row id is checked against the current row.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/storage/index_file.h"
#include "sql/src/storage/int_key_map.h"
#include "sql/src/storage/overlay_map.h"
#include "sql/src/storage/rows.h"
#include "sql/src/storage/snapshot_file.h"

namespace sql {

// Row ids under one secondary key: a sorted list up to 64 ids, an ordered set beyond. A key of a
// few rows costs the list alone: the set is allocated only for a key that outgrows it.
class RowIdSet {
  public:
    static constexpr size_t kListMax = 64;
    RowIdSet() = default;
    RowIdSet(const RowIdSet& o) : list_(o.list_), set_(o.set_ ? std::make_unique<std::set<uint64_t>>(*o.set_) : nullptr) {}
    RowIdSet& operator=(const RowIdSet& o) {
        if (this != &o) *this = RowIdSet(o);
        return *this;
    }
    RowIdSet(RowIdSet&&) noexcept = default;
    RowIdSet& operator=(RowIdSet&&) noexcept = default;
    void add(uint64_t id);
    void remove(uint64_t id);
    bool empty() const { return set_ ? set_->empty() : list_.empty(); }
    size_t size() const { return set_ ? set_->size() : list_.size(); }
    bool is_set() const { return set_ != nullptr; }
    std::vector<uint64_t> ids() const;

  private:
    std::vector<uint64_t> list_;
    std::unique_ptr<std::set<uint64_t>> set_;
};

// Primary key to row id: keyed by the integer itself when the key is one INT column (an
// IntKeyMap, 16 bytes a key for keys inserted in ascending order).
class PkMap {
  public:
    explicit PkMap(bool int_form = false) : int_form_(int_form) {}
    bool int_form() const { return int_form_; }
    void insert(const IndexKey& key, uint64_t id);
    std::optional<uint64_t> find(const IndexKey& key) const;
    // The row id an INT key likely maps to, without a search (IntKeyMap::guess); nothing in the
    // general form or for any other key.
    std::optional<uint64_t> guess(const IndexKey& key) const {
        if (!int_form_ || key.size() != 1 || key[0].kind() != Value::Kind::Int) return std::nullopt;
        return ints_.guess(key[0].as_int());
    }
    void erase(const IndexKey& key);
    void clear();
    size_t size() const { return int_form_ ? ints_.size() : keys_.size(); }
    // Every (first key value, row id) in key order, from the first key whose first value is not
    // below `from` (every key when there is none), until `visit` answers false. Keys the walk
    // cannot place by `from` (a probe of another kind in the integer form) start at the first.
    void walk_from(const Value* from, const std::function<bool(const Value& first, uint64_t id)>& visit) const;

  private:
    void to_general();
    bool int_form_;
    IntKeyMap ints_;
    std::map<IndexKey, uint64_t, IndexKeyLess> keys_;
};

// Value to the rows holding it in one UNIQUE column. UNIQUE compares values structurally
// (DECIMAL 1.0 and 1.00 differ), while the map orders them by Value::cmp, under which they are
// one entry: every holder of an entry is kept, so a probe reaches each row whose value could be
// structurally equal and no holder hides another.
class UniqueHolders {
  public:
    // Records `id` as a holder of `v` (the loaders and index maintenance call it per row).
    void insert_or_assign(const Value& v, uint64_t id);
    // Forgets `id` as a holder of `v`'s entry.
    void remove(const Value& v, uint64_t id);
    // The holders of every value order-equal to `v`.
    std::span<const uint64_t> holders(const Value& v) const;
    void clear() { map_.clear(); }
    size_t size() const { return map_.size(); }

  private:
    std::map<Value, std::vector<uint64_t>, ValueLess> map_;
};

struct UniqueIndex {
    size_t column = 0;
    UniqueHolders values;  // NULL never entered
    std::optional<IndexFile> file;
};
// The name the key checks use for a store's UNIQUE index.
using UniqueColumnIndex = UniqueIndex;

// Structural equality of UNIQUE: same kind and payload; DOUBLE numerically (NaN equals nothing,
// 0.0 equals -0.0); DECIMAL mantissa and scale both; NULL equals NULL.
bool structurally_equal(const Value& a, const Value& b);

// A key as error messages show it: one value's debug form, or "(a, b)" for any other count.
std::string render_key(std::span<const size_t> positions, std::span<const Value> row);

struct SecondaryIndex {
    std::vector<size_t> positions;
    std::map<IndexKey, RowIdSet, IndexKeyLess> keys;
    bool built = false;
    std::optional<IndexFile> file;
    bool maintained() const { return built || file.has_value(); }
};

// A mutex a store carries for what its readers change while they share the catalog lock. A store
// is moved only under an exclusive hold, when no reader is inside, so a moved store simply gets
// a fresh mutex.
class StoreLatch {
  public:
    StoreLatch() = default;
    StoreLatch(StoreLatch&&) noexcept {}
    StoreLatch& operator=(StoreLatch&&) noexcept { return *this; }
    std::mutex& mutex() const { return mu_; }

  private:
    mutable std::mutex mu_;
};

// A count readers raise side by side (relaxed: it orders nothing). Readers add their rows once
// per read, not per row, so concurrent scans do not contend on it.
class ReadCounter {
  public:
    ReadCounter() = default;
    ReadCounter(ReadCounter&& o) noexcept : n_(o.value()) {}
    ReadCounter& operator=(ReadCounter&& o) noexcept {
        n_.store(o.value(), std::memory_order_relaxed);
        return *this;
    }
    void add(uint64_t n) const { n_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const { return n_.load(std::memory_order_relaxed); }

  private:
    mutable std::atomic<uint64_t> n_{0};
};

// The rows one read handed out, added to the store's counter when the read ends (whichever way).
class ReadTally {
  public:
    explicit ReadTally(const ReadCounter& counter) : counter_(counter) {}
    ~ReadTally() { counter_.add(n_); }
    ReadTally(const ReadTally&) = delete;
    ReadTally& operator=(const ReadTally&) = delete;
    void operator++() { ++n_; }
    void operator+=(uint64_t n) { n_ += n; }

  private:
    const ReadCounter& counter_;
    uint64_t n_ = 0;
};

// The rows of a disk-held table written or deleted since its snapshot: id -> row, or nothing for
// a deletion marker (each layer an OverlayMap). While a checkpoint writes the next snapshot from the entries it captured,
// those entries are frozen (shared with the checkpoint, never changed) and later writes land in
// a fresh layer above them; every lookup and walk sees an id's fresh entry before its frozen
// one, so readers see one map either way.
class Overlay {
  public:
    using Map = OverlayMap;
    using value_type = Map::value_type;

    // Walks both layers in ascending id, an id's fresh entry hiding its frozen one.
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Map::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;
        const_iterator() = default;
        reference operator*() const { return fresh_side() ? *a_ : *b_; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (fresh_side()) {
                if (b_ != b_end_ && b_->first == a_->first) ++b_;
                ++a_;
            } else {
                ++b_;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const const_iterator& o) const { return a_ == o.a_ && b_ == o.b_; }

      private:
        friend class Overlay;
        const_iterator(Map::const_iterator a, Map::const_iterator a_end, Map::const_iterator b,
                       Map::const_iterator b_end)
            : a_(a), a_end_(a_end), b_(b), b_end_(b_end) {}
        bool fresh_side() const { return a_ != a_end_ && (b_ == b_end_ || a_->first <= b_->first); }
        Map::const_iterator a_, a_end_, b_, b_end_;
    };

    const_iterator begin() const { return make(fresh_.begin(), lower().begin()); }
    const_iterator end() const { return make(fresh_.end(), lower().end()); }
    const_iterator lower_bound(uint64_t id) const { return make(fresh_.lower_bound(id), lower().lower_bound(id)); }
    const_iterator find(uint64_t id) const {
        if (!frozen_) {
            auto a = fresh_.find(id);
            return a == fresh_.end() ? end() : make(a, kEmpty.end());
        }
        const_iterator it = lower_bound(id);
        return it != end() && it->first == id ? it : end();
    }
    // find(id) for ids asked in ascending order (a sorted list of candidate rows): `at` holds
    // where the previous ask left off (begin() before the first) and moves to the first entry not
    // below `id`, so a run of near ids steps forward a few entries instead of searching both
    // layers again; a far id is searched for.
    const_iterator find_ascending(uint64_t id, const_iterator& at) const;
    bool contains(uint64_t id) const { return find(id) != end(); }
    // Starts fetching the fresh layer's entry `id` likely sits at (OverlayMap::prefetch).
    void prefetch(uint64_t id) const { fresh_.prefetch(id); }
    bool empty() const { return fresh_.empty() && lower().empty(); }
    // Entries seen through both layers (counted by a walk while a layer is frozen).
    size_t size() const;
    // The largest id with an entry, or nothing.
    std::optional<uint64_t> last_id() const;

    // ---- changes: always to the fresh layer ----
    // The fresh layer itself (for a bulk change while nothing is frozen).
    Map& fresh() { return fresh_; }
    const Map& fresh() const { return fresh_; }
    void assign(uint64_t id, std::optional<Row> entry);
    // The frozen entry of an id, if the frozen layer holds one.
    const std::optional<Row>* frozen_entry(uint64_t id) const;
    bool has_frozen() const { return frozen_ != nullptr; }
    // Serves `layer` as the frozen layer of an overlay with nothing fresh (a checkpoint's image).
    void adopt_frozen(std::shared_ptr<const Map> layer) {
        fresh_.clear();
        frozen_ = std::move(layer);
    }
    void clear() {
        fresh_.clear();
        frozen_.reset();
    }

    // ---- checkpoint ----
    // Makes every entry frozen (nothing may be frozen yet) and returns the frozen layer.
    std::shared_ptr<const Map> freeze();
    // The frozen entries are in the new snapshot: they go, the fresh layer stays. Returns the
    // dropped layer so that the caller can free it later.
    std::shared_ptr<const Map> drop_frozen() { return std::exchange(frozen_, nullptr); }
    // The frozen entries join the fresh layer again (an id's fresh entry wins): after a failed
    // checkpoint, or before a change that rewrites every entry.
    void thaw();

  private:
    static const Map kEmpty;
    const Map& lower() const { return frozen_ ? *frozen_ : kEmpty; }
    const_iterator make(Map::const_iterator a, Map::const_iterator b) const {
        const Map& l = lower();
        return const_iterator(a, fresh_.end(), b, l.end());
    }
    Map fresh_;
    std::shared_ptr<const Map> frozen_;
};

enum class ScanStep : uint8_t { Continue, Stop };
using RowVisitor = std::function<SqlResult<ScanStep>(uint64_t id, const Row& row)>;

class TableStore {
  public:
    // An empty store of `def`: disk-held without snapshot when `disk_first`, else memory-held.
    static TableStore create(Table def, bool disk_first);

    // ---- definition and layout ----
    Table definition;
    Row defaults;
    std::vector<size_t> live_positions;
    bool remap = false;
    bool has_dropped = false;
    void rebuild_column_layout();

    // Drawn afresh by create: tells a store from a later one of the same name.
    uint64_t incarnation = 0;

    // ---- rows ----
    bool disk = false;
    std::map<uint64_t, Row> mem_rows;                     // memory-held
    std::optional<SnapshotFile> snapshot;                 // disk-held with snapshot
    Overlay overlay;                                      // disk-held: a row, or a deletion marker
    uint64_t row_count = 0;                               // disk-held live rows
    uint64_t change_counter = 0;
    uint64_t next_row_id = 1;
    std::optional<size_t> auto_increment_column;
    int64_t next_auto_increment = 1;
    std::vector<size_t> primary_key_positions;

    // ---- indexes ----
    PkMap pk;
    std::optional<IndexFile> pk_file;
    std::vector<UniqueIndex> uniques;
    std::map<std::string, SecondaryIndex> secondary;

    // ---- scan cache (see SqlDatabase::scan_table_chunks); readers touch it only under
    // cache_latch. The copy is immutable once published: a reader keeps its pointer past the
    // latch for the rest of its shared hold, during which the change counter cannot move. ----
    StoreLatch cache_latch;
    std::shared_ptr<const std::vector<Value>> row_cache;
    uint64_t row_cache_counter = 0;
    size_t row_cache_width = 0;
    std::optional<uint64_t> scanned_at;

    // Serialises the lazy builds of named indexes (ensure_index_built) between readers.
    StoreLatch index_latch;

    uint64_t live_rows() const { return disk ? row_count : mem_rows.size(); }
    // The live row, widened to the current column count.
    SqlResult<std::optional<Row>> get_row(uint64_t id) const;
    void put_row(uint64_t id, Row row);
    SqlResult<std::optional<Row>> remove_row(uint64_t id);
    std::unique_ptr<RowCursor> row_iter() const;
    std::unique_ptr<RowCursor> padded_rows() const;
    // ---- single rows and id lists (lib_scan.cpp) ----
    // The live row in the live column layout, or nothing when the id is absent or deleted.
    SqlResult<std::optional<Row>> live_row(uint64_t id) const;
    // The row in the stored layout widened with the defaults, or nothing.
    SqlResult<std::optional<Row>> stored_row(uint64_t id) const;
    // The row in the stored layout widened with the defaults, without copying a row held in
    // memory: a pointer to the held row when it is as wide as the definition, else to `scratch`,
    // which receives the widened copy or the decoded snapshot record (decoded only in the cells
    // `mask` selects, others NULL, when there is a mask and no dropped slot); null when the id is
    // absent or deleted. The pointer is good while the caller's hold of the catalog lock lasts and
    // `scratch` is untouched. With `walk` (begin() of the overlay before the first) the ids come
    // in ascending order and the overlay is walked along them (Overlay::find_ascending).
    SqlResult<const Row*> stored_row_view(uint64_t id, const std::vector<bool>* mask, Row& scratch,
                                          Overlay::const_iterator* walk = nullptr) const;
    // One forward pass over the snapshot for ascending, repeat-free ids: rows reach `visit`
    // widened (stored layout). Not handled (nothing) when the ids are empty or sparse (the
    // snapshot holds 16 or more records per id), the store is memory-held or has no snapshot,
    // or it has dropped slots; handled: success or the visitor's error.
    std::optional<SqlResult<void>> visit_rows_by_ids(std::span<const uint64_t> ids, const std::vector<bool>& mask,
                                                     const RowVisitor& visit) const;
    // Rows handed out by reads of this store (scans, lookups, probes), for tests and statistics;
    // raised by readers side by side.
    ReadCounter rows_read;
    // Every live row in ascending row-id order; snapshot rows decoded whole or by `mask`.
    SqlResult<void> scan_rows(const std::vector<bool>* mask, const RowVisitor& visit) const;
    // The same, each row widened with the defaults.
    SqlResult<void> scan_with_callback(const RowVisitor& visit) const;
    void install_snapshot(SnapshotFile snap);

    // ---- index operations ----
    std::optional<IndexKey> primary_key_of(const Row& row) const;
    SqlResult<void> rebuild_indexes();
    SqlResult<void> build_index(const std::string& name, const std::vector<std::string>& columns);
    SqlResult<void> register_index(const std::string& name, const std::vector<std::string>& columns);
    void clear_secondary_indexes() { secondary.clear(); }
    void drop_unique_index(size_t column);
    SqlResult<void> convert_column(size_t column, SqlType type);
    // Fills a registered named index that has neither a file nor entries from the rows; safe
    // under a shared hold of the catalog lock (builders of one store take index_latch, and the
    // entries are published before the built flag, both under the latch). Once it returns, the
    // index's entries change only under an exclusive hold.
    SqlResult<void> ensure_index_built(const std::string& name);
    SqlResult<std::optional<uint64_t>> find_by_primary_key(const IndexKey& key) const;
    // The same with the row found, as stored_row_view reads it (`mask`, when given, selects the
    // key's cells too): the row is read once, to compare its key and for the caller.
    SqlResult<std::optional<std::pair<uint64_t, const Row*>>> find_row_by_primary_key(const IndexKey& key,
                                                                                    const std::vector<bool>* mask,
                                                                                    Row& scratch) const;

    // ---- key checks of a write (the caller holds the database mutex) ----
    // A row in user column order converted and validated, then spread into the stored layout.
    SqlResult<Row> prepare_row(Row row) const;
    // The live row whose PRIMARY KEY is order-equal to `key`; stale index entries and unreadable
    // index files count as no holder.
    std::optional<uint64_t> find_primary_key(const IndexKey& key) const;
    // A live row holding a value structurally equal to `v` in the index's column.
    std::optional<uint64_t> find_unique(const UniqueColumnIndex& index, const Value& v) const;
    // Refuses a stored-layout row whose PRIMARY KEY or a non-NULL UNIQUE value is held by a live
    // row other than `exclude`: PRIMARY KEY first, then the UNIQUE indexes in order.
    SqlResult<void> check_unique(const Row& row, std::optional<uint64_t> exclude) const;
    bool row_has_key(uint64_t id, const IndexKey& key) const;
    bool row_holds_value(uint64_t id, size_t column, const Value& v) const;
    SqlResult<bool> unique_value_exists(const UniqueIndex& ui, const Value& v) const;
    // A UniqueIndex on `column` filled from every row.
    SqlResult<UniqueIndex> build_unique_index(size_t column) const;

    // The effect of an Insert and a Delete record on rows and indexes; the row is moved in.
    void apply_insert(uint64_t id, Row cells);
    void apply_delete(uint64_t id);

  private:
    SqlResult<std::vector<size_t>> resolve_columns(const std::vector<std::string>& columns) const;
};

namespace storage {
// The merged walk of a store in ascending row-id order (TableStore::scan_rows).
inline SqlResult<void> scan_table_rows(const TableStore& store, const std::vector<bool>* mask, const RowVisitor& visit) {
    return store.scan_rows(mask, visit);
}
// The same without a mask, each row widened with the defaults.
inline SqlResult<void> scan_with_callback(const TableStore& store, const RowVisitor& visit) {
    return store.scan_with_callback(visit);
}
}  // namespace storage

}  // namespace sql
