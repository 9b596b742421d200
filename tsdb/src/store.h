// The time-series store of one database: numeric series of Gorilla blocks plus an unsealed
// buffer, string series, rollup definitions and watermarks, and the log state that ties it to
// its directory, with the write groups logged and waiting for their device flush. The caller
// holds the store's lock (tsdb/src/lib.h): the write lock for append_point, sync_log, settling
// the groups in flight, retention and rollup refresh, the read lock for reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "tsdb/src/batch.h"
#include "tsdb/src/gorilla.h"
#include "tsdb/src/model.h"
#include "tsdb/src/persist_io.h"

namespace tsdb {

struct Block {
    std::shared_ptr<const std::string> data;
    int64_t min_ts = 0;
    int64_t max_ts = 0;
    uint32_t count = 0;
    BlockSummary summary;
    uint64_t id = 0;
    bool persisted = false;

    // A block with the next process-wide id (ids start at 1); decodes `data` for the summary when
    // none is given. Not persisted.
    static Block make(std::string data, int64_t min_ts, int64_t max_ts, uint32_t count,
                      std::optional<BlockSummary> summary);
};

struct NumericSeries {
    std::vector<Block> blocks;
    std::vector<gorilla::TimedValue> buffer;
    uint8_t kind = 0;
};

struct StringSeries {
    std::vector<std::pair<int64_t, std::string>> points;
    size_t persisted = 0;
};

struct SyncMode {
    enum class Kind { Always, Interval, Off } kind = Kind::Off;
    std::chrono::milliseconds interval{10};
};

// Where the log stood before a write group: its length and counters, to cut the group back to.
struct LogMark {
    uint64_t length = 0;
    uint64_t bytes_since_checkpoint = 0;
    uint64_t log_bytes = 0;
};

// A write group whose records are in the log file but not yet known to be on the device. Its
// batches reach memory, and its writers their answers, only once a device flush that began after
// its records were written has succeeded; should a flush fail, the log is cut back to `mark`.
struct InFlightGroup {
    uint64_t seq = 0;
    LogMark mark;
    std::vector<std::string> noted;  // the field classes the group added (note_field_types)
    std::vector<const PreparedBatch*> batches;
    std::vector<std::expected<void, std::string>*> results;
};

// The device flush of the log that write groups share. One runs at a time, without the store's
// lock, so that the next group is logged while it runs; the outcomes of finished flushes are then
// settled under the lock, in order, while the next flush may already run. Its mutex is never held
// while the store's lock is being taken.
struct LogFlusher {
    struct Outcome {
        uint64_t covered = 0;  // the last group the flush covers
        base::IoResult<void> result;
    };
    std::mutex mu;
    std::condition_variable cv;
    bool flushing = false;
    int fd = -1;            // the live log's descriptor (replaced only while no flush runs)
    std::string path;
    uint64_t logged = 0;    // seq of the last group whose records are in the file
    uint64_t started = 0;   // the last group a flush begun so far covers
    uint64_t settled = 0;   // seq of the last group answered
    std::deque<Outcome> finished;  // flushes not yet settled, oldest first
};

struct LogState {
    std::string dir;
    persist::FileWriter writer;
    std::chrono::steady_clock::time_point last_sync;
    SyncMode sync;
    uint64_t generation = 0;
    uint64_t wal_seq = 0;
    uint64_t blocks_len = 0;
    uint64_t bytes_since_checkpoint = 0;
    uint64_t log_bytes = 0;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> pinned;
    // Groups logged and waiting for a device flush, oldest first; `next_seq` numbers them.
    std::deque<InFlightGroup> in_flight;
    uint64_t next_seq = 0;
    std::unique_ptr<LogFlusher> flusher = std::make_unique<LogFlusher>();

    // Makes `w` the live log's writer (closing the old one), and the file the flusher flushes.
    // Only while no flush runs: at open, or with every group settled (Store::settle_log).
    void use_writer(persist::FileWriter w);
    void close_writer();
};

struct BackupSnapshot {
    std::string dir;
    uint64_t generation = 0;
    uint64_t wal_seq = 0;
    uint64_t blocks_len = 0;
    uint64_t log_bytes = 0;
};

struct SeriesPair {
    const TagList* tags = nullptr;
    const NumericSeries* lat = nullptr;
    const NumericSeries* lon = nullptr;
};

struct JoinedPoint {
    int64_t ts = 0;
    double lat = 0;
    double lon = 0;
};

// Limits of the record formats' length fields.
inline constexpr size_t kMaxNameBytes = 65535;
inline constexpr size_t kMaxTags = 65535;
inline constexpr uint64_t kMaxStringBytes = 4294967295ULL;

class Store {
  public:
    std::vector<RollupSpec> rollups;
    std::optional<LogState> log;
    std::map<SeriesKey, NumericSeries> numeric;
    std::map<SeriesKey, StringSeries> strings;
    std::map<std::string, int64_t> watermarks;
    uint64_t block_points = 1024;
    uint64_t checkpoint_bytes = 67108864;
    uint64_t epoch = 0;
    bool checkpoint_in_progress = false;
    bool full_rewrite = false;

    // Logs, then applies, every field of the point. Log write errors are remembered by the
    // writer and reported by the next sync_log.
    void append_point(const Point& p);
    // Logs every field of the point without applying it (the write path applies a batch only
    // once the log holds it). Errors as for append_point.
    void log_point(const Point& p);
    // Applies every field of the point in memory without logging it (rollup refresh, which makes
    // its points durable by a checkpoint).
    void apply_point(const Point& p);
    // The write path's forms of log_point and apply_point for a whole prepared batch: the same
    // records and the same series contents, each distinct series looked up once.
    void log_batch(const PreparedBatch& b);
    void apply_batch(const PreparedBatch& b);
    // After a batch: flush the log, flush the device as the sync mode says; true when a
    // checkpoint is due.
    base::IoResult<bool> sync_log();
    // Writes what the log buffers to the file (the counters follow a failure's cut).
    base::IoResult<void> flush_log();
    // The log's position with nothing of it left buffered, and a cut back to such a position.
    base::IoResult<LogMark> mark_log();
    void rewind_log(const LogMark& mark);
    // True when the log's size calls for a checkpoint and none runs.
    bool checkpoint_due() const;

    // Queues a group whose records are in the file (flush_log succeeded) for the next device
    // flush: its number, which the flush's settling answers.
    uint64_t hold_for_flush(InFlightGroup group);
    // Applies the outcomes of device flushes that finished (a no-op when none waits), in order:
    // the groups a flush covers are applied and answered; after a failure every group in flight
    // is refused and the log cut back to the first one's mark, since the later records go with
    // the cut.
    void settle_flushed();
    // Settles every group in flight: waits for the flush under way, runs one more when groups are
    // left. Until the lock is released nothing is in flight, so the log may be rotated or copied.
    void settle_log();
    void seal(NumericSeries& s);

    uint64_t point_count() const;
    uint64_t byte_size() const;
    uint64_t enforce_retention(int64_t cutoff);

    std::vector<SeriesPair> pair_series(const std::string& measurement, const std::string& lat_field,
                                        const std::string& lon_field, const TagList& filters) const;
    std::vector<JoinedPoint> read_joined(const NumericSeries& lat, const NumericSeries& lon, int64_t start,
                                         int64_t end) const;

    // Derived points of every rollup whose buckets have ended by `now`, with the watermark
    // updates they make (the caller applies both).
    struct RollupWork {
        std::vector<Point> points;
        std::vector<std::pair<std::string, int64_t>> watermarks;
    };
    RollupWork compute_rollups(int64_t now) const;

    std::expected<BackupSnapshot, std::string> begin_backup();
    void end_backup(uint64_t generation, uint64_t wal_seq);

    // Why the points cannot be stored because a field would hold both strings and numbers in
    // one measurement (against what is stored, or earlier in the same batch), or nothing. A
    // numeric read of such a field would otherwise find the strings in its way.
    std::optional<std::string> field_type_conflict(const std::vector<Point>& points);
    std::optional<std::string> field_type_conflict(const PreparedBatch& b);
    // Records the field classes of points that were stored (after a successful write).
    void note_field_types(const std::vector<Point>& points);
    // The batch form answers the classes it added, which forget_field_types takes back when the
    // batch's write then fails.
    std::vector<std::string> note_field_types(const PreparedBatch& b);
    void forget_field_types(const std::vector<std::string>& classes);

  private:
    // The kind each (measurement, field) seen was first stored with (String, or a numeric kind),
    // filled from the series maps on first use. Cleared when retention may have removed series.
    std::unordered_map<std::string, FieldKind> field_kinds_;
    std::optional<FieldKind> stored_field_kind(const std::string& measurement, const std::string& field);
};

// Why a point cannot be logged (a name, tag count or string beyond the record format's length
// fields), or nothing.
std::optional<std::string> point_limit_error(const Point& p);

// True when the series passes every (key, value) filter: its first tag with the key has the value.
bool tags_match(const TagList& series_tags, const TagList& filters);

// The watermark key of a series and interval (measurement, 0x1F-separated tags and field, interval).
std::string watermark_key(const SeriesKey& key, int64_t interval);

// Points of one numeric series inside [start, end), decoded from every overlapping block and
// the buffer, in stored order.
void collect_points(const NumericSeries& s, int64_t start, int64_t end, std::vector<gorilla::TimedValue>& out);

}  // namespace tsdb
