// Reads of committed rows: the row cursors of both layouts, single rows by id, the ordered
// visit of many ids in one pass over the snapshot, the full row reader, and the whole-table
// scans by table name (the chunked scan with its row cache, the parallel scan of either layout
// and the cell-view scan). Every read holds the catalog lock shared for its whole run, except the
// parallel scan, which holds it only while it pins the rows its runs read.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "sql/src/exec/memory.h"
#include "sql/src/value/time_zone.h"
#include "sql/src/db/database.h"
#include "sql/src/exec/cancel.h"
#include "sql/src/storage/cells.h"

namespace sql {

SqlResult<std::optional<Row>> TableStore::stored_row(uint64_t id) const { return get_row(id); }

SqlResult<std::optional<Row>> TableStore::live_row(uint64_t id) const {
    auto row = get_row(id);
    if (!row || !*row || !remap) return row;
    return std::optional<Row>(rows::project_cells(live_positions, **row, defaults));
}

SqlResult<const Row*> TableStore::stored_row_view(uint64_t id, const std::vector<bool>* mask, Row& scratch,
                                                  Overlay::const_iterator* walk) const {
    const Row* held = nullptr;
    if (!disk) {
        auto it = mem_rows.find(id);
        if (it == mem_rows.end()) return nullptr;
        held = &it->second;
    } else if (auto ov = walk ? overlay.find_ascending(id, *walk) : overlay.find(id); ov != overlay.end()) {
        if (!ov->second) return nullptr;
        held = &*ov->second;
    }
    if (!held) {
        if (!snapshot) return nullptr;
        auto off = snapshot->seek_row(id);
        if (!off) return nullptr;
        auto r = mask && !remap ? storage::decode_snapshot_row_projected(*snapshot, *off, *mask, scratch)
                                : storage::decode_snapshot_row(*snapshot, *off, scratch);
        if (!r) return std::unexpected(r.error());
    } else if (held->size() >= defaults.size()) {
        return held;
    } else {
        scratch = *held;
    }
    for (size_t k = scratch.size(); k < defaults.size(); ++k) scratch.push_back(defaults[k]);
    return &scratch;
}

std::optional<SqlResult<void>> TableStore::visit_rows_by_ids(std::span<const uint64_t> ids,
                                                             const std::vector<bool>& mask,
                                                             const RowVisitor& visit) const {
    if (ids.empty() || remap || !disk || !snapshot) return std::nullopt;
    if (snapshot->record_count() - 1 >= 16 * static_cast<uint64_t>(ids.size())) return std::nullopt;
    uint64_t off = SnapshotFile::kFirstRecord;
    uint64_t remaining = snapshot->record_count();
    Row buffer;
    ReadTally tally(rows_read);
    Overlay::const_iterator walk = overlay.begin();
    for (uint64_t id : ids) {
        if (auto ov = overlay.find_ascending(id, walk); ov != overlay.end()) {
            if (!ov->second) continue;
            buffer = *ov->second;
        } else {
            while (remaining > 0 && snapshot->row_id_at(off) < id) {
                off = snapshot->next_offset(off);
                --remaining;
            }
            if (remaining == 0 || snapshot->row_id_at(off) != id) continue;
            if (auto r = storage::decode_snapshot_row_projected(*snapshot, off, mask, buffer); !r)
                return SqlResult<void>(std::unexpected(r.error()));
        }
        for (size_t k = buffer.size(); k < defaults.size(); ++k) buffer.push_back(defaults[k]);
        ++tally;
        auto step = visit(id, buffer);
        if (!step) return SqlResult<void>(std::unexpected(step.error()));
        if (*step == ScanStep::Stop) break;
    }
    return SqlResult<void>();
}

SqlResult<std::vector<std::pair<uint64_t, Row>>> SqlDatabase::all_rows(const std::string& table) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    std::vector<std::pair<uint64_t, Row>> out;
    auto cur = storage::open_row_cursor(it->second);
    RowItem item;
    while (true) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        out.emplace_back(item.id, item.row());
    }
    it->second.rows_read.add(out.size());
    return out;
}

SqlResult<uint64_t> SqlDatabase::rows_read(const std::string& table) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    return it->second.rows_read.value();
}

namespace {

constexpr uint64_t kRowCacheMinRows = 1024;

std::vector<bool> column_mask(size_t width, const std::vector<size_t>& positions) {
    size_t len = width;
    for (size_t p : positions) len = std::max(len, p + 1);
    std::vector<bool> mask(len, false);
    for (size_t p : positions) mask[p] = true;
    return mask;
}

// The flat copy of a memory-held table's live rows for a whole-table scan: kept while the table
// is unchanged, built by the second scan of an unchanged table (a table scanned once is not
// copied). Nothing when the scan should walk the rows instead; a walking scan notes itself
// (`note_scan`) so that the next scan of the unchanged table builds the copy. The caller holds
// the catalog lock (shared is enough: the cache is changed under the store's cache latch, and
// the copy answered stays valid while the hold lasts, since no change can land meanwhile).
// Readers of one table that arrive while the copy is built wait for it rather than walk.
struct CachedRows {
    std::shared_ptr<const std::vector<Value>> flat;  // empty: walk the rows
    size_t width = 0;
};
SqlResult<CachedRows> ensure_row_cache(TableStore& store, bool note_scan) {
    const size_t w = store.live_positions.size();
    const uint64_t c = store.change_counter;
    if (store.disk || store.mem_rows.size() < kRowCacheMinRows || w == 0) return CachedRows();
    std::lock_guard latch(store.cache_latch.mutex());
    if (store.row_cache && store.row_cache_counter == c) return CachedRows{store.row_cache, store.row_cache_width};
    if (store.scanned_at != c) {
        if (note_scan) store.scanned_at = c;
        return CachedRows();
    }
    std::vector<Value> flat;
    flat.reserve(store.mem_rows.size() * w);
    auto cur = storage::open_row_cursor(store);
    RowItem item;
    while (true) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const Row& row = item.row();
        // Every row is widened to the live width, so rows stay `w` apart in the copy.
        for (size_t k = 0; k < w; ++k) flat.push_back(k < row.size() ? row[k] : Value());
    }
    store.row_cache = std::make_shared<const std::vector<Value>>(std::move(flat));
    store.row_cache_counter = c;
    store.row_cache_width = w;
    return CachedRows{store.row_cache, w};
}

}  // namespace

SqlResult<void> SqlDatabase::scan_table_chunks(const std::string& table, const std::vector<size_t>& positions,
                                               const ChunkVisitor& visit) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    TableStore& store = it->second;
    const size_t w = store.live_positions.size();
    auto cached = ensure_row_cache(store, true);
    if (!cached) return std::unexpected(cached.error());
    ReadTally tally(store.rows_read);
    if (cached->flat) {
        const std::vector<Value>& flat = *cached->flat;
        const size_t width = cached->width;
        for (size_t off = 0; off + width <= flat.size(); off += width) {
            ++tally;
            if (auto c = poll_cancel(); !c) return c;
            auto go = visit(std::span<const Value>(flat.data() + off, width));
            if (!go) return std::unexpected(go.error());
            if (!*go) break;
        }
        return {};
    }
    std::vector<bool> mask = column_mask(w, positions);
    Row widened;
    return store.scan_rows(store.remap ? nullptr : &mask, [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
        ++tally;
        if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
        const Row* r = &row;
        if (row.size() < store.definition.columns.size()) {
            widened = rows::padded_copy(row, store.defaults);
            r = &widened;
        }
        SqlResult<bool> go = true;
        if (store.remap) {
            Row live = rows::project_cells(store.live_positions, *r, store.defaults);
            go = visit(live);
        } else {
            go = visit(*r);
        }
        if (!go) return std::unexpected(go.error());
        return *go ? ScanStep::Continue : ScanStep::Stop;
    });
}

namespace {

// Rows per run of a parallel scan, and rows a disk-held run decodes before it hands them on.
constexpr size_t kRunRows = 16384;
constexpr size_t kRunBatchRows = 1024;

size_t worker_count() { return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

// Runs `run(c)` for every chunk on the worker pool; the lowest failing chunk's error. Chunks after
// a failed one may be skipped.
SqlResult<void> run_chunks(size_t chunks, const std::function<SqlResult<void>(size_t)>& run) {
    std::vector<std::optional<SqlError>> errors(chunks);
    std::atomic<size_t> first_failed{chunks};
    // Every run looks at the statement's cancel token first, on whichever thread it runs.
    const CancelToken* token = current_cancel_token();
    const TimeZone* zone = installed_time_zone();
    auto account = executor::current_statement_memory();
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        if (c > first_failed.load(std::memory_order_relaxed)) return;
        CancelScope scope(token);
        TimeZoneScope zone_scope(zone);
        executor::WorkerMemoryScope account_scope(account);
        auto r = poll_cancel();
        if (r) r = run(c);
        if (r) return;
        errors[c] = std::move(r.error());
        size_t seen = first_failed.load(std::memory_order_relaxed);
        while (c < seen && !first_failed.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
        }
    });
    for (auto& e : errors)
        if (e) return std::unexpected(std::move(*e));
    return {};
}

// The row-id bounds of a disk-held table's runs: run c covers ids [bounds[c], bounds[c + 1]).
// Cuts fall on the snapshot's seek points and at even steps over the overlay's id range (one per
// kRunRows entries; walking the overlay's tree to place them would cost every scan a pass over
// it), so a run holds about kRunRows rows of either when ids are dense, thinned to at most
// `most` runs.
std::vector<uint64_t> disk_run_bounds(const TableStore& store, size_t most) {
    std::vector<uint64_t> cuts;
    if (store.snapshot) {
        const auto& seek = store.snapshot->seek_points();
        const size_t step = std::max<size_t>(1, kRunRows / 32);
        for (size_t i = step; i < seek.size(); i += step) cuts.push_back(seek[i].first);
    }
    if (const size_t steps = store.overlay.size() / kRunRows; steps > 0) {
        const uint64_t first = store.overlay.begin()->first, last = *store.overlay.last_id();
        const u128 span = static_cast<u128>(last - first) + 1;
        for (size_t j = 1; j <= steps; ++j)
            cuts.push_back(first + static_cast<uint64_t>(span * j / (steps + 1)));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<uint64_t> bounds{0};
    if (cuts.size() + 1 <= most) {
        bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    } else {
        for (size_t j = 1; j < most; ++j) bounds.push_back(cuts[j * cuts.size() / most]);
    }
    bounds.push_back(UINT64_MAX);
    return bounds;
}

// Appends the snapshot record at `off` to `flat` as `width` cells: the masked ones decoded, the
// others NULL, missing trailing ones from the defaults. A record that does not decode is reported
// as decode_snapshot_row_projected reports it.
SqlResult<void> append_record(const SnapshotFile& snap, uint64_t off, const std::vector<bool>& mask, size_t width,
                              const Row& defaults, std::vector<Value>& flat) {
    const size_t start = flat.size();
    if (!types::append_cells_projected(snap.payload_at(off), snap.column_count(), mask, width, flat)) {
        flat.resize(start);
        Row row;
        if (auto r = storage::decode_snapshot_row_projected(snap, off, mask, row); !r) return std::unexpected(r.error());
        return std::unexpected(SqlError::corrupt("snapshot row " + std::to_string(snap.row_id_at(off)) + " failed to decode"));
    }
    for (size_t k = flat.size() - start; k < width; ++k)
        flat.push_back(k < mask.size() && mask[k] && k < defaults.size() ? defaults[k] : Value());
    return {};
}

// The live rows of a disk-held table with ids in [lo, hi), snapshot records merged with the
// overlay as the sequential walk merges them: `record(off)` for a snapshot record, `row(r)` for
// an overlay row, in row-id order. The walk stops at the first error either returns.
template <class OnRecord, class OnRow>
SqlResult<void> walk_disk_run(const TableStore& store, uint64_t lo, uint64_t hi, OnRecord&& record, OnRow&& row) {
    const SnapshotFile* snap = store.snapshot ? &*store.snapshot : nullptr;
    uint64_t off = snap ? snap->first_offset_from(lo) : 0;
    const uint64_t end = snap ? snap->size() : 0;
    auto ov = store.overlay.lower_bound(lo);
    const auto ov_end = hi == UINT64_MAX ? store.overlay.end() : store.overlay.lower_bound(hi);
    while (true) {
        const uint64_t id = off < end ? snap->row_id_at(off) : UINT64_MAX;
        const bool snap_left = off < end && id < hi;
        const bool ov_left = ov != ov_end;
        if (!snap_left && !ov_left) return {};
        if (snap_left && (!ov_left || id < ov->first)) {
            if (auto r = record(off); !r) return r;
            off = snap->next_offset(off);
        } else {
            if (snap_left && id == ov->first) off = snap->next_offset(off);
            const auto& entry = ov->second;
            ++ov;
            if (!entry) continue;
            if (auto r = row(*entry); !r) return r;
        }
    }
}

// A disk-held table's rows as one parallel scan reads them, taken under the catalog lock so that
// the runs are read after it is released: the snapshot (its mapping is shared by copies, so a
// checkpoint that installs the next one leaves this one readable), the defaults, and the
// overlay's entries reduced to the cells the scan reads, padded as the sequential walk pads them.
// Only the overlay is copied, and only its masked cells; a table just checkpointed has none.
struct PinnedDiskRows {
    static constexpr uint64_t kDeleted = UINT64_MAX;
    std::optional<SnapshotFile> snapshot;
    Row defaults;
    std::vector<uint64_t> ids;    // overlay entries, ascending
    std::vector<uint64_t> first;  // per entry: its first cell in `cells`, or kDeleted
    std::vector<Value> cells;     // per live entry: its masked cells below the width, in order
};

// Overlays up to this many entries are copied so that the scan can run without the catalog lock
// (a few MB at most); a larger one, which the next checkpoint folds away, is read in place under
// the hold, so concurrent scans never each hold a copy of a large overlay.
constexpr size_t kPinnedOverlayMax = 65536;

PinnedDiskRows pin_disk_rows(const TableStore& store, const std::vector<bool>& mask, size_t width) {
    PinnedDiskRows p;
    p.snapshot = store.snapshot;
    p.defaults = store.defaults;
    size_t masked = 0;
    for (size_t k = 0; k < width; ++k) masked += k < mask.size() && mask[k];
    for (const auto& [id, entry] : store.overlay) {
        p.ids.push_back(id);
        if (!entry) {
            p.first.push_back(PinnedDiskRows::kDeleted);
            continue;
        }
        p.first.push_back(p.cells.size());
        for (size_t k = 0; k < width; ++k) {
            if (k >= mask.size() || !mask[k]) continue;
            if (k < entry->size()) p.cells.push_back((*entry)[k]);
            else p.cells.push_back(k < store.defaults.size() ? store.defaults[k] : Value());
        }
    }
    return p;
}

// The overlay entries with ids in [lo, hi) in ascending id, from the pinned copy or read in
// place from the store's overlay (under the hold). take() appends the entry's row (`width`
// cells: the masked ones, others NULL, missing trailing ones from the defaults) and answers
// true, or answers false for a deletion marker; either way it moves on.
class PinnedOverlayWalk {
  public:
    PinnedOverlayWalk(const PinnedDiskRows& p, uint64_t lo, uint64_t hi) : p_(p) {
        at_ = static_cast<size_t>(std::lower_bound(p.ids.begin(), p.ids.end(), lo) - p.ids.begin());
        end_ = hi == UINT64_MAX ? p.ids.size()
                                : static_cast<size_t>(std::lower_bound(p.ids.begin(), p.ids.end(), hi) - p.ids.begin());
    }
    bool left() const { return at_ != end_; }
    uint64_t id() const { return p_.ids[at_]; }
    bool take(const std::vector<bool>& mask, size_t width, std::vector<Value>& flat) {
        const uint64_t first = p_.first[at_++];
        if (first == PinnedDiskRows::kDeleted) return false;
        const Value* cell = p_.cells.data() + first;
        for (size_t k = 0; k < width; ++k) flat.push_back(k < mask.size() && mask[k] ? *cell++ : Value());
        return true;
    }

  private:
    const PinnedDiskRows& p_;
    size_t at_ = 0, end_ = 0;
};

class StoreOverlayWalk {
  public:
    StoreOverlayWalk(const TableStore& store, uint64_t lo, uint64_t hi)
        : store_(store),
          at_(store.overlay.lower_bound(lo)),
          end_(hi == UINT64_MAX ? store.overlay.end() : store.overlay.lower_bound(hi)) {}
    bool left() const { return at_ != end_; }
    uint64_t id() const { return at_->first; }
    bool take(const std::vector<bool>& mask, size_t width, std::vector<Value>& flat) {
        const auto& entry = at_->second;
        ++at_;
        if (!entry) return false;
        const size_t n = std::min(entry->size(), width);
        for (size_t k = 0; k < n; ++k) flat.push_back(k < mask.size() && mask[k] ? (*entry)[k] : Value());
        for (size_t k = n; k < width; ++k)
            flat.push_back(k < mask.size() && mask[k] && k < store_.defaults.size() ? store_.defaults[k] : Value());
        return true;
    }

  private:
    const TableStore& store_;
    Overlay::const_iterator at_, end_;
};

// One run of a disk-held table's parallel scan: the live rows with ids in [lo, hi), snapshot
// records merged with the overlay as the sequential walk merges them, decoded in the masked cells
// (others NULL) and padded with the defaults to `width`, handed to `visit` in batches.
template <class OverlayWalk>
SqlResult<void> scan_disk_run(const SnapshotFile* snap, const Row& defaults, OverlayWalk ov, uint64_t lo,
                              uint64_t hi, const std::vector<bool>& mask, size_t width, size_t chunk,
                              const SqlDatabase::ParallelChunkVisitor& visit, std::atomic<uint64_t>& handed) {
    std::vector<Value> flat;
    flat.reserve(kRunBatchRows * width);
    size_t batch = 0;
    uint64_t total = 0;
    auto flush = [&]() -> SqlResult<void> {
        if (batch == 0) return {};
        auto r = visit(chunk, std::span<const Value>(flat), width);
        flat.clear();
        total += batch;
        batch = 0;
        return r;
    };
    uint64_t off = snap ? snap->first_offset_from(lo) : 0;
    const uint64_t end = snap ? snap->size() : 0;
    SqlResult<void> result;
    while (true) {
        const bool snap_left = off < end && snap->row_id_at(off) < hi;
        const bool ov_left = ov.left();
        if (!snap_left && !ov_left) break;
        if (snap_left && (!ov_left || snap->row_id_at(off) < ov.id())) {
            if (auto r = append_record(*snap, off, mask, width, defaults, flat); !r) {
                result = std::unexpected(r.error());
                break;
            }
            off = snap->next_offset(off);
        } else {
            if (snap_left && snap->row_id_at(off) == ov.id()) off = snap->next_offset(off);
            if (!ov.take(mask, width, flat)) continue;
        }
        if (++batch == kRunBatchRows) {
            if (result = flush(); !result) break;
        }
    }
    if (result) result = flush();
    handed.fetch_add(total, std::memory_order_relaxed);
    return result;
}

// One run of the encoded-record scan: snapshot records as they lie in the mapping, overlay rows
// (padded with the defaults to `width`) encoded into a buffer of the batch.
SqlResult<void> scan_disk_records_run(const TableStore& store, uint64_t lo, uint64_t hi, size_t width, size_t chunk,
                                      const SqlDatabase::RecordChunkVisitor& visit, std::atomic<uint64_t>& handed) {
    std::vector<std::string_view> records;
    records.reserve(kRunBatchRows);
    // Overlay rows of the batch: (index in `records`, offset in `encoded`), placed at the flush
    // since the buffer may move while it grows.
    std::vector<std::pair<size_t, size_t>> placed;
    std::string encoded;
    Row padded;
    uint64_t total = 0;
    auto flush = [&]() -> SqlResult<void> {
        if (records.empty()) return {};
        for (size_t i = 0; i < placed.size(); ++i) {
            const size_t from = placed[i].second;
            const size_t to = i + 1 < placed.size() ? placed[i + 1].second : encoded.size();
            records[placed[i].first] = std::string_view(encoded.data() + from, to - from);
        }
        auto r = visit(chunk, std::span<const std::string_view>(records), width);
        total += records.size();
        records.clear();
        placed.clear();
        encoded.clear();
        return r;
    };
    auto counted = [&]() -> SqlResult<void> { return records.size() == kRunBatchRows ? flush() : SqlResult<void>(); };
    auto result = walk_disk_run(
        store, lo, hi,
        [&](uint64_t off) -> SqlResult<void> {
            records.push_back(store.snapshot->payload_at(off));
            return counted();
        },
        [&](const Row& entry) -> SqlResult<void> {
            placed.emplace_back(records.size(), encoded.size());
            records.emplace_back();
            if (entry.size() >= width) {
                types::encode_cells(std::span<const Value>(entry.data(), width), encoded);
            } else {
                padded = rows::padded_copy(entry, store.defaults);
                padded.resize(width);
                types::encode_cells(padded, encoded);
            }
            return counted();
        });
    if (result) result = flush();
    handed.fetch_add(total, std::memory_order_relaxed);
    return result;
}

}  // namespace

SqlResult<bool> SqlDatabase::scan_table_parallel(const std::string& table, const std::vector<size_t>* positions,
                                                 const std::function<void(size_t chunks)>& prepare,
                                                 const ParallelChunkVisitor& visit) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    TableStore& store = it->second;
    const size_t workers = worker_count();
    const uint64_t incarnation = store.incarnation;
    // The runs read what was pinned under the hold and run after it is released, so writers of
    // any table do not wait for the scan; the read counter is raised under a short hold after.
    auto count_rows = [&](uint64_t n) {
        std::shared_lock again(mu);
        auto at = state.stores.find(table);
        if (at != state.stores.end() && at->second.incarnation == incarnation) at->second.rows_read.add(n);
    };
    if (store.disk) {
        // Dropped slots change the layout row by row; the sequential walk handles them.
        if (store.remap || store.row_count < kParallelScanRows) return false;
        const size_t width = store.live_positions.size();
        if (width == 0) return false;
        std::vector<bool> mask = positions ? column_mask(width, *positions) : std::vector<bool>(width, true);
        const std::vector<uint64_t> bounds = disk_run_bounds(store, workers * 4);
        const size_t chunks = bounds.size() - 1;
        std::atomic<uint64_t> handed{0};
        if (store.overlay.size() > kPinnedOverlayMax) {
            prepare(chunks);
            auto done = run_chunks(chunks, [&](size_t c) {
                return scan_disk_run(store.snapshot ? &*store.snapshot : nullptr, store.defaults,
                                     StoreOverlayWalk(store, bounds[c], bounds[c + 1]), bounds[c], bounds[c + 1], mask,
                                     width, c, visit, handed);
            });
            store.rows_read.add(handed.load(std::memory_order_relaxed));
            if (!done) return std::unexpected(done.error());
            return true;
        }
        const PinnedDiskRows pinned = pin_disk_rows(store, mask, width);
        lock.unlock();
        prepare(chunks);
        auto done = run_chunks(chunks, [&](size_t c) {
            return scan_disk_run(pinned.snapshot ? &*pinned.snapshot : nullptr, pinned.defaults,
                                 PinnedOverlayWalk(pinned, bounds[c], bounds[c + 1]), bounds[c], bounds[c + 1], mask,
                                 width, c, visit, handed);
        });
        count_rows(handed.load(std::memory_order_relaxed));
        if (!done) return std::unexpected(done.error());
        return true;
    }
    if (store.mem_rows.size() < kParallelScanRows) return false;
    // A declined parallel scan is followed by the caller's walking scan, which notes itself.
    auto cached = ensure_row_cache(store, false);
    if (!cached) return std::unexpected(cached.error());
    if (!cached->flat) return false;
    // The flat copy is immutable once published: holding it pins the rows.
    lock.unlock();
    const std::vector<Value>& flat = *cached->flat;
    const size_t width = cached->width;
    const size_t rows = flat.size() / width;
    // A few runs per worker even out uneven rows; each run stays large enough that merging the
    // runs' partial results costs little beside visiting them.
    const size_t chunks = std::clamp<size_t>(rows / kRunRows, 1, workers * 4);
    prepare(chunks);
    auto done = run_chunks(chunks, [&](size_t c) {
        const size_t from = rows * c / chunks, to = rows * (c + 1) / chunks;
        return visit(c, std::span<const Value>(flat.data() + from * width, (to - from) * width), width);
    });
    count_rows(rows);
    if (!done) return std::unexpected(done.error());
    return true;
}

SqlResult<bool> SqlDatabase::scan_table_parallel_records(const std::string& table,
                                                         const std::function<void(size_t chunks)>& prepare,
                                                         const RecordChunkVisitor& visit) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    const TableStore& store = it->second;
    if (!store.disk || store.remap || store.row_count < kParallelScanRows) return false;
    const size_t width = store.live_positions.size();
    if (width == 0 || (store.snapshot && store.snapshot->column_count() != width)) return false;
    const std::vector<uint64_t> bounds = disk_run_bounds(store, worker_count() * 4);
    const size_t chunks = bounds.size() - 1;
    prepare(chunks);
    std::atomic<uint64_t> handed{0};
    auto done = run_chunks(chunks, [&](size_t c) {
        return scan_disk_records_run(store, bounds[c], bounds[c + 1], width, c, visit, handed);
    });
    store.rows_read.add(handed.load(std::memory_order_relaxed));
    if (!done) return std::unexpected(done.error());
    return true;
}

SqlResult<bool> SqlDatabase::scan_table_cells(const std::string& table, const std::vector<size_t>& positions,
                                              const CellConsumer& consume) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    const TableStore& store = it->second;
    if (!store.disk || store.live_positions.empty() || store.remap) return false;
    for (size_t p : store.live_positions) {
        if (store.definition.columns[p].type == SqlType::Decimal) return false;
    }
    std::vector<bool> mask = column_mask(store.live_positions.size(), positions);
    const size_t slots = store.definition.columns.size();
    std::vector<CellRef> cells;
    ReadTally tally(store.rows_read);
    auto finish_row = [&]() -> SqlResult<bool> {
        ++tally;
        for (size_t k = cells.size(); k < slots; ++k) cells.push_back(CellRef::of(store.defaults[k]));
        return consume(cells);
    };
    auto from_values = [&](const Row& row) -> SqlResult<bool> {
        cells.clear();
        for (const Value& v : row) cells.push_back(CellRef::of(v));
        return finish_row();
    };
    // A snapshot record decoded straight from the mapping into views.
    auto from_record = [&](const SnapshotFile& snap, uint64_t off) -> SqlResult<bool> {
        std::string_view p = snap.payload_at(off);
        cells.clear();
        size_t pos = 0;
        auto fail = [&](const SqlError& e) {
            return SqlError::corrupt("snapshot row " + std::to_string(snap.row_id_at(off)) +
                                     " failed to decode: " + e.message());
        };
        for (uint64_t k = 0; k < snap.column_count(); ++k) {
            if (k < mask.size() && mask[k]) {
                if (pos < p.size() && (p[pos] == 3 || p[pos] == 6)) {
                    if (p.size() - pos < 5) return std::unexpected(fail(SqlError::corrupt("truncated 4-byte field")));
                    uint32_t n = fileio::get_u32(p.data() + pos + 1);
                    if (p.size() - pos - 5 < n) {
                        return std::unexpected(
                            fail(SqlError::corrupt(p[pos] == 3 ? "truncated text" : "truncated bytes")));
                    }
                    CellRef c;
                    c.kind = p[pos] == 3 ? CellRef::Kind::Text : CellRef::Kind::Blob;
                    c.bytes = p.substr(pos + 5, n);
                    cells.push_back(c);
                    pos += 5 + n;
                } else {
                    auto v = types::decode_cell(p, pos);
                    if (!v) return std::unexpected(fail(v.error()));
                    cells.push_back(CellRef::of(*v));
                }
            } else {
                if (auto s = types::skip_cell(p, pos); !s) return std::unexpected(fail(s.error()));
                cells.emplace_back();
            }
        }
        if (pos != p.size()) {
            return std::unexpected(fail(SqlError::corrupt("row had trailing bytes: consumed " + std::to_string(pos) +
                                                          " of " + std::to_string(p.size()))));
        }
        return finish_row();
    };
    uint64_t off = SnapshotFile::kFirstRecord;
    uint64_t remaining = store.snapshot ? store.snapshot->record_count() : 0;
    auto ov = store.overlay.begin();
    while (remaining > 0 || ov != store.overlay.end()) {
        if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
        uint64_t s = remaining > 0 ? store.snapshot->row_id_at(off) : 0;
        SqlResult<bool> go = true;
        if (remaining > 0 && (ov == store.overlay.end() || s < ov->first)) {
            go = from_record(*store.snapshot, off);
            off = store.snapshot->next_offset(off);
            --remaining;
        } else {
            if (remaining > 0 && s == ov->first) {
                off = store.snapshot->next_offset(off);
                --remaining;
            }
            const auto& entry = ov->second;
            ++ov;
            if (!entry) continue;
            go = from_values(*entry);
        }
        if (!go) return std::unexpected(go.error());
        if (!*go) break;
    }
    return true;
}

}  // namespace sql
