/*
 * Keeps one database's series in memory and feeds the log that makes them durable. Numeric points
 * gather in a per-series buffer until seal turns them into a compressed block, while strings stay
 * plain points. Writing is split into logging, applying and sync_log, so that a caller can apply a
 * batch once its records are in the log. Conflict checks, type notes and retention share one cache
 * of field kinds, keyed by measurement and field. Range reads, joins and rollups go through
 * collect_points and so see sealed and buffered points alike.
 */
#include "tsdb/src/store.h"

#include <algorithm>
#include <atomic>

#include "tsdb/src/persist.h"

namespace tsdb {

namespace {

// Shared by all stores of the process and atomic, so blocks made under different stores' locks
// still get distinct ids. A block loaded from disk takes a new id too.
std::atomic<uint64_t> g_next_block_id{1};

}  // namespace

Block Block::make(std::string data, int64_t min_ts, int64_t max_ts, uint32_t count,
                  std::optional<BlockSummary> summary) {
    Block b;
    // Callers that already have a summary pass it to spare a full decode of the data.
    if (!summary) {
        auto d = gorilla::decode_block(data);
        summary = summarize(d.ts, d.values);
    }
    // Blocks live as long as the store: no spare capacity is kept with them.
    data.shrink_to_fit();
    b.data = std::make_shared<const std::string>(std::move(data));
    b.min_ts = min_ts;
    b.max_ts = max_ts;
    b.count = count;
    b.summary = *summary;
    // The summary's own count is overwritten so that both agree, even when the loader lowered
    // `count` to what the data can yield.
    b.summary.count = count;
    b.id = g_next_block_id.fetch_add(1);
    return b;
}

// The limits are inclusive because lengths are stored as 16-bit or 32-bit numbers: a name of 65535
// bytes passes, one of 65536 is refused. The check has to come before logging, as a longer length
// would not fit its field.
std::optional<std::string> point_limit_error(const Point& p) {
    auto too_long = [](const std::string& s) { return s.size() > kMaxNameBytes; };
    if (too_long(p.measurement)) return "measurement name longer than 65535 bytes";
    if (p.tags.size() > kMaxTags) return "more than 65535 tags";
    for (const auto& [k, v] : p.tags)
        if (too_long(k) || too_long(v)) return "tag key or value longer than 65535 bytes";
    for (const auto& [name, value] : p.fields) {
        if (too_long(name)) return "field name longer than 65535 bytes";
        if (value.kind() == FieldKind::String && std::get<std::string>(value.v).size() > kMaxStringBytes)
            return "string value longer than 4294967295 bytes";
    }
    return std::nullopt;
}

void Store::seal(NumericSeries& s) {
    if (s.buffer.empty()) return;
    std::vector<gorilla::TimedValue> pts = std::move(s.buffer);
    // A moved-from vector has no guaranteed contents, so it is cleared before the series takes new
    // points.
    s.buffer.clear();
    // Stable, so points with the same timestamp keep their arrival order inside the block.
    std::stable_sort(pts.begin(), pts.end(),
                     [](const gorilla::TimedValue& a, const gorilla::TimedValue& b) { return a.ts < b.ts; });
    std::vector<int64_t> ts;
    std::vector<double> vs;
    ts.reserve(pts.size());
    vs.reserve(pts.size());
    for (const auto& p : pts) {
        ts.push_back(p.ts);
        vs.push_back(p.value);
    }
    BlockSummary sum = summarize(ts, vs);
    // The bounds are the ends of the sorted list, and bounds and count are taken before `pts` is
    // moved into the encoder.
    int64_t lo = ts.front();
    int64_t hi = ts.back();
    uint32_t n = static_cast<uint32_t>(pts.size());
    s.blocks.push_back(Block::make(gorilla::encode_block(std::move(pts)), lo, hi, n, sum));
}

void Store::apply_point(const Point& p) {
    for (const auto& [name, value] : p.fields) {
        SeriesKey key = SeriesKey::make(p.measurement, p.tags, name);
        if (value.kind() == FieldKind::String) {
            strings[std::move(key)].points.emplace_back(p.ts, std::get<std::string>(value.v));
            continue;
        }
        auto& s = numeric[std::move(key)];
        // The series carries the kind of its latest numeric point: a float written after integers
        // changes it for the whole series.
        s.kind = static_cast<uint8_t>(value.kind());
        s.buffer.push_back({p.ts, value.as_double()});
        // With the default of 1024 the 1024th buffered point seals the block at once, so the
        // buffer is empty again afterwards.
        if (s.buffer.size() >= block_points) seal(s);
    }
}

namespace {

// The zero byte marks where the measurement ends: without it, "ab" with "c" and "a" with "bc"
// would share one key. Tags are left out, so all series of a measurement share one kind per field.
std::string field_class_key(const std::string& measurement, const std::string& field) {
    std::string k;
    k.reserve(measurement.size() + field.size() + 1);
    k += measurement;
    k += '\0';
    k += field;
    return k;
}

const char* field_kind_name(FieldKind k) {
    switch (k) {
        case FieldKind::Integer: return "integer";
        case FieldKind::Boolean: return "boolean";
        case FieldKind::String: return "string";
        case FieldKind::Float: break;
    }
    return "float";
}

}  // namespace

// Answers from the cache, then from the numeric series, then from the strings. An unknown field is
// not cached, since a later write may still create it.
std::optional<FieldKind> Store::stored_field_kind(const std::string& measurement, const std::string& field) {
    std::string k = field_class_key(measurement, field);
    if (auto it = field_kinds_.find(k); it != field_kinds_.end()) return it->second;
    // First use of this field since open: the series maps are ordered by measurement, so only the
    // measurement's own series are looked at.
    std::optional<FieldKind> found;
    // Empty tags and field sort before the measurement's real series, so lower_bound lands on the
    // first of them.
    SeriesKey from{measurement, {}, {}};
    for (auto it = numeric.lower_bound(from); it != numeric.end() && it->first.measurement == measurement; ++it)
        if (it->first.field == field) {
            // Kinds above 2 are read as 0. A block record with flag 0x83, for example, is loaded
            // as numeric with kind 3.
            found = static_cast<FieldKind>(it->second.kind <= 2 ? it->second.kind : 0);
            break;
        }
    if (!found)
        for (auto it = strings.lower_bound(from); it != strings.end() && it->first.measurement == measurement; ++it)
            if (it->first.field == field && !it->second.points.empty()) {
                found = FieldKind::String;
                break;
            }
    if (found) field_kinds_.emplace(std::move(k), *found);
    return found;
}

// Only strings against numbers conflict: an integer written to a float field passes. The batch's
// own first use of a field is consulted before the store, which catches a batch that brings both
// "x" and 1 for a new field. New fields are not recorded here, so a refused batch leaves no type
// behind.
std::optional<std::string> Store::field_type_conflict(const std::vector<Point>& points) {
    std::unordered_map<std::string, FieldKind> in_batch;
    for (const auto& p : points)
        for (const auto& [name, value] : p.fields) {
            const bool is_string = value.kind() == FieldKind::String;
            std::string k = field_class_key(p.measurement, name);
            std::optional<FieldKind> have;
            if (auto b = in_batch.find(k); b != in_batch.end())
                have = b->second;
            else
                have = stored_field_kind(p.measurement, name);
            if (have && (*have == FieldKind::String) != is_string)
                return "field type conflict: input field \"" + name + "\" on measurement \"" + p.measurement +
                       "\" is type " + field_kind_name(value.kind()) + ", already exists as type " +
                       field_kind_name(*have);
            in_batch.try_emplace(std::move(k), value.kind());
        }
    return std::nullopt;
}

std::optional<std::string> Store::field_type_conflict(const PreparedBatch& b) {
    // The class key of each distinct series, and the first kind the batch gives each class.
    std::vector<std::string> classes(b.series.size());
    for (size_t i = 0; i < b.series.size(); ++i)
        classes[i] = field_class_key(b.series[i].measurement, b.series[i].field);
    std::unordered_map<std::string, FieldKind> in_batch;
    // Indexed by series: -1 is unchecked, 0 a number, 1 a string. A thousand float values of one
    // series cost one lookup, while a string among them differs from the stored 0 and is checked
    // again.
    std::vector<int8_t> checked(b.series.size(), -1);  // string-ness already found consistent
    for (const auto& f : b.fields) {
        const bool is_string = f.kind == FieldKind::String;
        if (checked[f.series] == static_cast<int8_t>(is_string)) continue;
        const SeriesKey& key = b.series[f.series];
        std::optional<FieldKind> have;
        if (auto it = in_batch.find(classes[f.series]); it != in_batch.end())
            have = it->second;
        else
            have = stored_field_kind(key.measurement, key.field);
        if (have && (*have == FieldKind::String) != is_string)
            return "field type conflict: input field \"" + key.field + "\" on measurement \"" + key.measurement +
                   "\" is type " + field_kind_name(f.kind) + ", already exists as type " + field_kind_name(*have);
        // Keyed by class rather than series, so two series of the batch that differ only in tags
        // are checked against each other.
        in_batch.try_emplace(classes[f.series], f.kind);
        checked[f.series] = static_cast<int8_t>(is_string);
    }
    return std::nullopt;
}

std::vector<std::string> Store::note_field_types(const PreparedBatch& b) {
    std::vector<std::string> added;
    std::vector<bool> done(b.series.size(), false);
    for (const auto& f : b.fields) {
        if (done[f.series]) continue;
        done[f.series] = true;
        auto [it, fresh] =
            field_kinds_.try_emplace(field_class_key(b.series[f.series].measurement, b.series[f.series].field), f.kind);
        // Only classes this call inserted are returned. Returning known ones too would make
        // forget_field_types erase the type of fields stored by earlier writes.
        if (fresh) added.push_back(it->first);
    }
    return added;
}

void Store::forget_field_types(const std::vector<std::string>& classes) {
    for (const auto& c : classes) field_kinds_.erase(c);
}

void Store::note_field_types(const std::vector<Point>& points) {
    for (const auto& p : points)
        for (const auto& [name, value] : p.fields)
            field_kinds_.try_emplace(field_class_key(p.measurement, name), value.kind());
}

// One record per field, each with the full series key, so a point with three fields adds three
// records. Without a log the store is memory-only and this does nothing.
void Store::log_point(const Point& p) {
    if (!log) return;
    for (const auto& [name, value] : p.fields) {
        SeriesKey key = SeriesKey::make(p.measurement, p.tags, name);
        std::string rec;
        if (value.kind() == FieldKind::String)
            persist::encode_string_record(rec, key, p.ts, std::get<std::string>(value.v));
        else
            persist::encode_numeric_record(rec, key, static_cast<uint8_t>(value.kind()), p.ts, value.as_double());
        log->writer.write(rec);
        // Counts bytes handed to the writer, which may still buffer them; write errors surface at
        // the next flush.
        log->bytes_since_checkpoint += rec.size();
        log->log_bytes += rec.size();
    }
}

void Store::log_batch(const PreparedBatch& b) {
    if (!log) return;
    // The records were encoded when the batch was prepared, so the whole batch is one write.
    log->writer.write(b.records);
    log->bytes_since_checkpoint += b.records.size();
    log->log_bytes += b.records.size();
}

// `num` and `str` remember each series' map entry, so the map is searched once per series and not
// once per field. The pointers stay valid because inserting into a std::map does not move its
// other entries.
void Store::apply_batch(const PreparedBatch& b) {
    std::vector<NumericSeries*> num(b.series.size(), nullptr);
    std::vector<StringSeries*> str(b.series.size(), nullptr);
    for (const auto& f : b.fields) {
        if (f.kind == FieldKind::String) {
            auto*& s = str[f.series];
            if (s == nullptr) s = &strings[b.series[f.series]];
            // A string field must come with `text` set: it is dereferenced unchecked and copied
            // into the series.
            s->points.emplace_back(f.ts, *f.text);
            continue;
        }
        auto*& s = num[f.series];
        if (s == nullptr) s = &numeric[b.series[f.series]];
        s->kind = static_cast<uint8_t>(f.kind);
        s->buffer.push_back({f.ts, f.value});
        if (s->buffer.size() >= block_points) seal(*s);
    }
}

void Store::append_point(const Point& p) {
    log_point(p);
    apply_point(p);
}

// Flushes to the file first, since a device sync covers only what has left the writer's buffer. An
// in-memory store answers false: no checkpoint is ever due.
base::IoResult<bool> Store::sync_log() {
    if (!log) return false;
    if (auto r = flush_log(); !r) return std::unexpected(r.error());
    auto now = std::chrono::steady_clock::now();
    bool flush_device = false;
    switch (log->sync.kind) {
        case SyncMode::Kind::Always: flush_device = true; break;
        // With a 10 ms interval and a last sync at 0 ms, a call at 4 ms stops at the file and one
        // at 12 ms syncs the device. Nothing here runs on a timer, so the sync waits for a call.
        case SyncMode::Kind::Interval: flush_device = now > log->last_sync && now - log->last_sync >= log->sync.interval; break;
        case SyncMode::Kind::Off: break;
    }
    if (flush_device) {
        if (auto r = log->writer.sync(); !r) return std::unexpected(r.error());
        // Moved only after success, so a failed interval sync is due again at the next call.
        log->last_sync = now;
    }
    return checkpoint_due();
}

uint64_t Store::point_count() const {
    uint64_t n = 0;
    for (const auto& [k, s] : numeric) {
        // Uses the stored counts, so no block is decoded.
        for (const auto& b : s.blocks) n += b.count;
        n += s.buffer.size();
    }
    for (const auto& [k, s] : strings) n += s.points.size();
    return n;
}

uint64_t Store::byte_size() const {
    uint64_t n = 0;
    for (const auto& [k, s] : numeric) {
        for (const auto& b : s.blocks) n += b.data->size();
        // A buffered point counts as 16 bytes, an 8-byte timestamp and an 8-byte value. String
        // series are not part of the sum.
        n += 16 * s.buffer.size();
    }
    return n;
}

// Sealed blocks go whole or not at all, while buffered and string points go one by one. With a
// cutoff of 100, a block spanning 40 to 120 stays with all its points, but a buffered point at 99
// is removed. Returns the number of points removed.
uint64_t Store::enforce_retention(int64_t cutoff) {
    uint64_t removed = 0;
    bool lost = false;
    for (auto it = numeric.begin(); it != numeric.end();) {
        auto& s = it->second;
        // Persisted blocks are counted before and after: losing one means the block file still
        // holds its record, which calls for a full rewrite. Dropping unpersisted blocks or
        // buffered points does not.
        size_t p = std::count_if(s.blocks.begin(), s.blocks.end(), [](const Block& b) { return b.persisted; });
        std::erase_if(s.blocks, [&](const Block& b) {
            if (b.max_ts >= cutoff) return false;
            removed += b.count;
            return true;
        });
        std::erase_if(s.buffer, [&](const gorilla::TimedValue& v) {
            if (v.ts >= cutoff) return false;
            ++removed;
            return true;
        });
        size_t left = std::count_if(s.blocks.begin(), s.blocks.end(), [](const Block& b) { return b.persisted; });
        if (left < p) lost = true;
        if (s.blocks.empty() && s.buffer.empty())
            it = numeric.erase(it);
        else
            ++it;
    }
    for (auto it = strings.begin(); it != strings.end();) {
        auto& s = it->second;
        size_t q = s.persisted;
        size_t lim = std::min(q, s.points.size());
        // The first `persisted` points are the ones already in the block file, so the survivors
        // among them must be counted before erasing shifts the list. Timestamps 50, 150, 90, 200
        // with three persisted and a cutoff of 100 leave 150 and 200, of which one is persisted.
        size_t k = 0;
        for (size_t i = 0; i < lim; ++i)
            if (s.points[i].first >= cutoff) ++k;
        std::erase_if(s.points, [&](const auto& pt) {
            if (pt.first >= cutoff) return false;
            ++removed;
            return true;
        });
        s.persisted = k;
        if (k < q) lost = true;
        if (s.points.empty())
            it = strings.erase(it);
        else
            ++it;
    }
    if (removed > 0) ++epoch;
    if (lost) full_rewrite = true;
    // Whole series may be gone, and with them the type their field had.
    if (removed > 0) field_kinds_.clear();
    return removed;
}

// Every filter must hold, and an empty filter list matches any series.
bool tags_match(const TagList& series_tags, const TagList& filters) {
    for (const auto& [fk, fv] : filters) {
        auto it = std::find_if(series_tags.begin(), series_tags.end(), [&](const Tag& t) { return t.first == fk; });
        if (it == series_tags.end() || it->second != fv) return false;
    }
    return true;
}

void collect_points(const NumericSeries& s, int64_t start, int64_t end, std::vector<gorilla::TimedValue>& out) {
    for (const auto& b : s.blocks) {
        // The end is exclusive and `max_ts` inclusive: for the range 100 to 200, blocks ending at
        // 99 or starting at 200 are skipped without decoding.
        if (b.max_ts < start || b.min_ts >= end) continue;
        auto d = gorilla::decode_block(*b.data);
        // Decoding may yield fewer values than timestamps or the reverse; only complete pairs are
        // used.
        size_t n = std::min(d.ts.size(), d.values.size());
        for (size_t i = 0; i < n; ++i)
            if (d.ts[i] >= start && d.ts[i] < end) out.push_back({d.ts[i], d.values[i]});
    }
    for (const auto& p : s.buffer)
        if (p.ts >= start && p.ts < end) out.push_back(p);
}

// The result points into the store's maps, so it must be used before the lock is released:
// retention may erase the series behind it. A latitude series without a longitude partner under
// the same tags is left out.
std::vector<SeriesPair> Store::pair_series(const std::string& measurement, const std::string& lat_field,
                                           const std::string& lon_field, const TagList& filters) const {
    std::vector<SeriesPair> out;
    for (const auto& [key, s] : numeric) {
        if (key.measurement != measurement || key.field != lat_field || !tags_match(key.tags, filters)) continue;
        auto other = numeric.find(SeriesKey::make(key.measurement, key.tags, lon_field));
        if (other == numeric.end()) continue;
        out.push_back({&key.tags, &s, &other->second});
    }
    return out;
}

// A merge join on equal timestamps, which needs both sides sorted because stored order is not time
// order across blocks and buffer. Equal timestamps pair off one to one: latitudes at 10, 10, 20
// and longitudes at 10, 20 give one point at 10 and one at 20.
std::vector<JoinedPoint> Store::read_joined(const NumericSeries& lat, const NumericSeries& lon, int64_t start,
                                            int64_t end) const {
    auto sorted = [&](const NumericSeries& s) {
        std::vector<gorilla::TimedValue> v;
        collect_points(s, start, end, v);
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
        return v;
    };
    auto a = sorted(lat);
    auto b = sorted(lon);
    std::vector<JoinedPoint> out;
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].ts == b[j].ts) {
            out.push_back({a[i].ts, a[i].value, b[j].value});
            ++i;
            ++j;
        } else if (a[i].ts < b[j].ts) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

// Measurement cpu, tag host=a, field load and interval 60 give cpu, host=a, load and 60 joined by
// 0x1F. These strings are also the keys of the watermark file, so after a change of format saved
// watermarks would no longer be found and rollups would start over.
std::string watermark_key(const SeriesKey& key, int64_t interval) {
    std::string k = key.measurement;
    for (const auto& [tk, tv] : key.tags) {
        k.push_back('\x1f');
        k += tk;
        k.push_back('=');
        k += tv;
    }
    k.push_back('\x1f');
    k += key.field;
    k.push_back('\x1f');
    k += std::to_string(interval);
    return k;
}

Store::RollupWork Store::compute_rollups(int64_t now) const {
    RollupWork work;
    for (const auto& spec : rollups) {
        if (spec.interval <= 0 || numeric.empty()) continue;
        int64_t iv = spec.interval;
        // The bucket that contains `now` is still filling, so the range ends where it starts.
        int64_t end = bucket_floor(now, iv);
        bool need_values = std::any_of(spec.aggs.begin(), spec.aggs.end(), [](const Aggregation& a) { return a.needs_values(); });
        std::string derived = spec.measurement + "@" + spec.label;
        for (const auto& [key, s] : numeric) {
            if (key.measurement != spec.measurement) continue;
            std::string wk = watermark_key(key, iv);
            int64_t start = kDefaultStart;
            int64_t old = kDefaultStart;
            if (auto w = watermarks.find(wk); w != watermarks.end()) {
                // A watermark is the start of the last bucket rolled up, so work resumes one
                // interval later.
                old = w->second;
                // Saturating: a watermark near the top of the range leaves nothing due.
                start = __builtin_add_overflow(w->second, iv, &start) ? INT64_MAX : start;
            }
            if (end <= start) continue;
            std::map<int64_t, BucketAccumulator> buckets;
            std::vector<gorilla::TimedValue> pts;
            collect_points(s, start, end, pts);
            for (const auto& p : pts) {
                int64_t b = bucket_floor(p.ts, iv);
                auto it = buckets.try_emplace(b, need_values).first;
                it->second.add(p.ts, p.value);
            }
            for (const auto& [b, acc] : buckets) {
                Point dp = Point::make(derived, b);
                dp.tags = key.tags;
                for (const auto& agg : spec.aggs) dp.field_float(key.field + "_" + agg_suffix(agg), acc.finish(agg));
                work.points.push_back(std::move(dp));
                // The watermark moves to the last bucket that had points, not to `end`. With
                // interval 60, watermark 120 and now 310, the range is 180 to 300; a lone point at
                // 190 sets it to 180. The next run starts at 240, so a late point at 250 is still
                // rolled up but one at 200 is not.
                old = std::max(old, b);
            }
            work.watermarks.emplace_back(std::move(wk), old);
        }
    }
    return work;
}

// The order matters: settle the groups, flush the buffer, then take the length, so that the
// snapshot's length covers whole records already in the file.
std::expected<BackupSnapshot, std::string> Store::begin_backup() {
    if (!log) return std::unexpected("in-memory TSDB has no on-disk data to back up");
    // The archive copies the log up to its length now: no group that may yet be refused is in it.
    settle_log();
    if (auto r = flush_log(); !r) return std::unexpected(r.error().text());
    // A count per generation and log sequence, since several backups may hold the same files. Each
    // successful begin needs one end_backup with the same pair.
    ++log->pinned[{log->generation, log->wal_seq}];
    log->log_bytes = log->writer.length();
    return BackupSnapshot{log->dir, log->generation, log->wal_seq, log->blocks_len, log->log_bytes};
}

void Store::end_backup(uint64_t generation, uint64_t wal_seq) {
    if (!log) return;
    auto it = log->pinned.find({generation, wal_seq});
    // The pin goes away with its last holder, before remove_superseded runs, so that call sees the
    // current pins.
    if (it != log->pinned.end() && --it->second == 0) log->pinned.erase(it);
    persist::remove_superseded(*this, generation, wal_seq);
}

}  // namespace tsdb
