#include "sql/src/exec/agg/record_aggregate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/storage/cells.h"
#include "sql/src/storage/file_ops.h"
#include "sql/src/exec/table_access.h"

namespace sql::executor {

namespace {

using namespace types::cell_tag;

// One aggregate call as the road folds it: over the `cell`-th read cell of the row.
struct CallPlan {
    enum class Op : uint8_t { CountStar, CountCells, Sum } op = Op::CountStar;
    bool avg = false;   // Sum: AVG also counts the added values
    size_t item = 0;    // the select item
    size_t cell = 0;    // CountCells, Sum
};

struct RecordPlan {
    size_t width = 0;
    std::vector<int32_t> role;      // per table column: the index of its read cell, or -1
    size_t cells = 0;               // cells read per row
    std::vector<size_t> key_cells;  // read cell of each GROUP BY column
    // Every GROUP BY column is DOUBLE (the plan's ordered mode): keys are matched in a form where
    // both zeros and every NaN are one, as the SQL value order has them, and a group keeps the
    // cells of its first row.
    bool double_keys = false;
    std::vector<CallPlan> calls;
};

// One call's fold in one group: COUNT's count, or SUM's and AVG's 64-bit running total with the
// lowest and highest it took (0 included: the merge adds them to a total that is in range).
struct Acc {
    uint64_t count = 0;
    int64_t total = 0;
    int64_t low = 0;
    int64_t high = 0;
    bool summed = false;
};

using fileio::get_u32;

uint64_t hash_bytes(const char* p, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xc2b2ae3d27d4eb4full);
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
}

// The groups of one run: encoded keys in an open-addressed table, in order of first appearance.
class RecordRun {
  public:
    explicit RecordRun(const RecordPlan& plan) : plan_(&plan) {
        if (plan.key_cells.empty()) add_group({}, {}, 0);
    }

    // Folds a batch of rows; false when the run gives up.
    bool fold(std::span<const std::string_view> records) {
        const RecordPlan& plan = *plan_;
        const size_t ncalls = plan.calls.size();
        const char* cell[16];
        std::string scratch, first;
        for (std::string_view rec : records) {
            const char* p = rec.data();
            const char* const e = p + rec.size();
            for (size_t c = 0; c < plan.width; ++c) {
                if (p >= e) return false;
                size_t n = 0;
                switch (static_cast<uint8_t>(*p)) {
                    case kNull: n = 1; break;
                    case kInt:
                    case kDouble:
                    case kTimestamp: n = 9; break;
                    case kBool: n = 2; break;
                    case kDecimal: n = 21; break;
                    case kText:
                    case kBytes:
                        if (e - p < 5) return false;
                        n = 5 + static_cast<size_t>(get_u32(p + 1));
                        break;
                    default: return false;
                }
                if (n > static_cast<size_t>(e - p)) return false;
                if (const int32_t r = plan.role[c]; r >= 0) cell[r] = p;
                p += n;
            }
            if (p != e) return false;
            uint32_t g = 0;
            if (plan.double_keys) {
                scratch.clear();
                first.clear();
                for (size_t k : plan.key_cells) {
                    const char* c = cell[k];
                    if (*c == kNull) {
                        scratch.push_back(static_cast<char>(kNull));
                        first.push_back(static_cast<char>(kNull));
                        continue;
                    }
                    if (*c != kDouble) return false;
                    double x;
                    std::memcpy(&x, c + 1, 8);
                    uint64_t bits = 0;
                    if (std::isnan(x)) {
                        bits = 0x7ff8000000000000ull;
                    } else if (x != 0.0) {
                        std::memcpy(&bits, &x, 8);
                    }
                    char canonical[9];
                    canonical[0] = static_cast<char>(kDouble);
                    std::memcpy(canonical + 1, &bits, 8);
                    scratch.append(canonical, 9);
                    first.append(c, 9);
                }
                g = find_or_add(scratch, first);
            } else if (!plan.key_cells.empty()) {
                std::string_view key;
                if (plan.key_cells.size() == 1) {
                    key = cell_bytes(cell[plan.key_cells[0]]);
                } else {
                    scratch.clear();
                    for (size_t k : plan.key_cells) scratch.append(cell_bytes(cell[k]));
                    key = scratch;
                }
                // A BOOL decodes any non-zero byte as true; only the written forms are compared
                // as bytes.
                for (size_t k : plan.key_cells)
                    if (*cell[k] == kBool && static_cast<uint8_t>(cell[k][1]) > 1) return false;
                g = find_or_add(key, key);
            }
            Acc* acc = accs_.data() + static_cast<size_t>(g) * ncalls;
            for (size_t i = 0; i < ncalls; ++i) {
                const CallPlan& c = plan.calls[i];
                switch (c.op) {
                    case CallPlan::Op::CountStar: ++acc[i].count; break;
                    case CallPlan::Op::CountCells: {
                        const char* v = cell[c.cell];
                        // The value road decodes the cell, and fails on a text that is not UTF-8.
                        if (*v == kText && !base::is_valid_utf8(std::string_view(v + 5, get_u32(v + 1))))
                            return false;
                        acc[i].count += *v != kNull;
                        break;
                    }
                    case CallPlan::Op::Sum: {
                        const char* v = cell[c.cell];
                        if (*v == kNull) break;
                        if (*v != kInt && *v != kTimestamp) return false;
                        const int64_t x = static_cast<int64_t>(fileio::get_u64(v + 1));
                        Acc& a = acc[i];
                        if (__builtin_add_overflow(a.total, x, &a.total)) return false;
                        a.low = std::min(a.low, a.total);
                        a.high = std::max(a.high, a.total);
                        a.summed = true;
                        if (c.avg) ++a.count;
                        break;
                    }
                }
            }
        }
        return true;
    }

    // The run's groups as the merge of the value road takes them; nothing when a key does not
    // decode (every row of a group holds its key's bytes, so the value road fails on them too).
    std::optional<PartialGroupTable> partial(std::span<const AggItem> items) const {
        const RecordPlan& plan = *plan_;
        PartialGroupTable out(!plan.double_keys, items);
        const std::vector<AggState> initial = initial_group_states(items);
        out.groups.reserve(key_at_.size());
        for (size_t g = 0; g < key_at_.size(); ++g) {
            PartialGroup pg;
            const auto& at = plan.double_keys ? cells_at_[g] : key_at_[g];
            const std::string_view key((plan.double_keys ? cells_ : keys_).data() + at.first, at.second);
            size_t pos = 0;
            for (size_t k = 0; k < plan.key_cells.size(); ++k) {
                auto v = types::decode_cell(key, pos);
                if (!v) return std::nullopt;
                pg.key.push_back(std::move(*v));
            }
            pg.states.resize(initial.size());
            for (size_t i = 0; i < initial.size(); ++i) pg.states[i].kind = initial[i].kind;
            for (size_t i = 0; i < plan.calls.size(); ++i) {
                const Acc& a = accs_[g * plan.calls.size() + i];
                PartialState& s = pg.states[plan.calls[i].item];
                s.count = a.count;
                s.summed = a.summed;
                s.total = a.total;
                s.low = a.low;
                s.high = a.high;
            }
            out.groups.push_back(std::move(pg));
        }
        return out;
    }

  private:
    static std::string_view cell_bytes(const char* c) {
        switch (static_cast<uint8_t>(*c)) {
            case kNull: return {c, 1};
            case kBool: return {c, 2};
            case kDecimal: return {c, 21};
            case kText:
            case kBytes: return {c, 5 + static_cast<size_t>(get_u32(c + 1))};
            default: return {c, 9};
        }
    }

    // Short keys (an INT cell is 9 bytes, a short TEXT a few more) compare in two loads each.
    static bool same_bytes(std::string_view a, std::string_view b) {
        const size_t n = a.size();
        if (n != b.size()) return false;
        if (n < 8 || n > 16) return a == b;
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a.data(), 8);
        std::memcpy(&b0, b.data(), 8);
        std::memcpy(&a1, a.data() + n - 8, 8);
        std::memcpy(&b1, b.data() + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }

    struct Slot {
        uint64_t hash = 0;
        uint32_t group = UINT32_MAX;
    };

    std::string_view key_of(uint32_t g) const { return {keys_.data() + key_at_[g].first, key_at_[g].second}; }

    // The group of a matched key; a new group keeps `cells`, the row's own key cells.
    uint32_t find_or_add(std::string_view key, std::string_view cells) {
        const uint64_t h = hash_bytes(key.data(), key.size());
        if (!slots_.empty()) {
            const size_t mask = slots_.size() - 1;
            for (size_t i = h & mask;; i = (i + 1) & mask) {
                const Slot& s = slots_[i];
                if (s.group == UINT32_MAX) break;
                if (s.hash == h && same_bytes(key_of(s.group), key)) return s.group;
            }
        }
        return add_group(key, cells, h);
    }

    uint32_t add_group(std::string_view key, std::string_view cells, uint64_t h) {
        const auto g = static_cast<uint32_t>(key_at_.size());
        key_at_.emplace_back(keys_.size(), key.size());
        keys_.append(key);
        if (plan_->double_keys) {
            cells_at_.emplace_back(cells_.size(), cells.size());
            cells_.append(cells);
        }
        accs_.resize(accs_.size() + plan_->calls.size());
        if ((key_at_.size() + 1) * 2 > slots_.size()) {
            std::vector<Slot> old = std::move(slots_);
            slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
            for (const Slot& s : old)
                if (s.group != UINT32_MAX) place(s.hash, s.group);
        }
        place(h, g);
        return g;
    }

    void place(uint64_t h, uint32_t g) {
        const size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        while (slots_[i].group != UINT32_MAX) i = (i + 1) & mask;
        slots_[i] = Slot{h, g};
    }

    const RecordPlan* plan_;
    std::vector<Slot> slots_;
    std::string keys_;                                // every group's encoded key, back to back
    std::vector<std::pair<size_t, size_t>> key_at_;  // group -> (offset, length) in keys_
    std::vector<Acc> accs_;                           // group-major, one per call
    std::string cells_;                               // with double_keys: every group's first cells
    std::vector<std::pair<size_t, size_t>> cells_at_;
};

// Column reads of the plan, or nothing when its shape is not one the road folds.
std::optional<RecordPlan> record_plan(const ScanAggregation& agg) {
    if (agg.where || agg.compiled_filter) return std::nullopt;
    RecordPlan plan;
    plan.width = agg.scope.size();
    plan.role.assign(plan.width, -1);
    std::vector<size_t> key_columns;
    if (agg.key_columns) {
        key_columns = *agg.key_columns;
    } else {
        for (const PlanExpr& e : agg.group_by) {
            const auto* c = e.as<PlanExpr::Col>();
            if (c == nullptr || c->pos >= plan.width || agg.scope[c->pos].type != SqlType::Double) return std::nullopt;
            key_columns.push_back(c->pos);
        }
        plan.double_keys = true;
    }
    auto read = [&](size_t pos) -> std::optional<size_t> {
        if (pos >= plan.width) return std::nullopt;
        if (plan.role[pos] < 0) plan.role[pos] = static_cast<int32_t>(plan.cells++);
        return static_cast<size_t>(plan.role[pos]);
    };
    for (size_t pos : key_columns) {
        auto c = read(pos);
        if (!c) return std::nullopt;
        plan.key_cells.push_back(*c);
    }
    for (size_t i = 0; i < agg.items.size(); ++i) {
        const AggItem& it = agg.items[i];
        if (it.kind == AggItem::Kind::KeyRef) continue;
        CallPlan call;
        call.item = i;
        using F = parser::AggFunc;
        if (it.func != F::Count && it.func != F::Sum && it.func != F::Avg) return std::nullopt;
        if (!it.arg) {
            if (it.func != F::Count) return std::nullopt;
            call.op = CallPlan::Op::CountStar;
        } else {
            const auto* col = it.arg->as<PlanExpr::Col>();
            if (col == nullptr) return std::nullopt;
            auto c = read(col->pos);
            if (!c) return std::nullopt;
            call.cell = *c;
            call.op = it.func == F::Count ? CallPlan::Op::CountCells : CallPlan::Op::Sum;
            call.avg = it.func == F::Avg;
        }
        plan.calls.push_back(call);
    }
    // The row's cell pointers live in a fixed array.
    if (plan.cells > 16) return std::nullopt;
    return plan;
}

}  // namespace

bool record_fold_applies(const ScanAggregation& agg) { return record_plan(agg).has_value(); }

uint64_t& record_reads_served() {
    thread_local uint64_t served = 0;
    return served;
}

SqlResult<bool> parallel_record_aggregation(TableAccess& db, const std::string& table, ScanAggregation& agg) {
    const std::optional<RecordPlan> plan = record_plan(agg);
    if (!plan || !items_merge_exactly(agg.items, agg.scope)) return false;
    std::vector<RecordRun> runs;
    std::atomic<bool> gave_up{false};
    auto served = db.scan_table_parallel_records(
        table, [&](size_t chunks) { runs.assign(chunks, RecordRun(*plan)); },
        [&](size_t chunk, std::span<const std::string_view> records, size_t width) -> SqlResult<void> {
            if (width == plan->width && runs[chunk].fold(records)) return {};
            gave_up.store(true, std::memory_order_relaxed);
            return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "record aggregation gave up"));
        });
    if (gave_up.load(std::memory_order_relaxed)) return false;
    if (!served) return std::unexpected(served.error());
    if (!*served) return false;
    std::vector<PartialGroupTable> tables;
    tables.reserve(runs.size());
    for (const RecordRun& r : runs) {
        auto t = r.partial(agg.items);
        if (!t) return false;
        tables.push_back(std::move(*t));
    }
    if (!merge_partial_groups(agg.groups, !agg.group_by.empty(), !plan->double_keys, agg.items, tables)) return false;
    ++parallel_reads_served();
    ++record_reads_served();
    return true;
}

}  // namespace sql::executor
