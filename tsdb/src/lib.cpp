// Locking entries of a store (checkpoint, rollup refresh, the write path) and the JSON point form.
#include "tsdb/src/lib.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "tsdb/src/line_protocol.h"
#include "tsdb/src/persist.h"

namespace tsdb {

base::IoResult<bool> checkpoint(SharedStore& s) {
    std::optional<persist::CheckpointPlan> plan;
    {
        std::unique_lock lock(s.lock);
        plan = persist::plan_checkpoint(s.store);
    }
    if (!plan) return false;
    auto written = persist::write_block_file(*plan);
    std::unique_lock lock(s.lock);
    if (auto r = persist::commit_checkpoint(s.store, *plan, std::move(written)); !r) return std::unexpected(r.error());
    return true;
}

std::expected<uint64_t, std::string> refresh_rollups(Store& store, int64_t now) {
    auto work = store.compute_rollups(now);
    for (const auto& p : work.points) {
        // A derived name beyond the record format's limits could not be logged faithfully.
        if (point_limit_error(p)) continue;
        store.apply_point(p);
    }
    for (auto& [k, v] : work.watermarks) store.watermarks[k] = v;
    uint64_t written = work.points.size();
    if (written == 0 || !store.log || store.checkpoint_in_progress) {
        // A running checkpoint commits the current memory and watermarks together.
        return written;
    }
    auto plan = persist::plan_checkpoint(store);
    if (!plan) return written;
    auto w = persist::write_block_file(*plan);
    if (auto r = persist::commit_checkpoint(store, *plan, std::move(w)); !r)
        return std::unexpected("checkpoint failed: " + r.error().text());
    return written;
}

std::optional<int64_t> integer_member(const base::Document& request, std::string_view key) {
    const base::Document* v = request.get(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    std::string_view t = v->number_text();
    // A plain decimal integer: an optional sign and digits only.
    return line_protocol::parse_i64(t);
}

int64_t now_millis() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : ms;
}

std::expected<std::vector<Point>, std::string> points_from_json(const base::Document& request) {
    const base::Document* arr = request.get("points");
    if (arr == nullptr || !arr->is_array()) return std::unexpected("write requires a 'points' array");
    std::vector<Point> out;
    out.reserve(arr->size());
    for (const auto& el : arr->as_array()) {
        const base::Document* m = el.is_object() ? el.get("measurement") : nullptr;
        if (m == nullptr || !m->is_string()) return std::unexpected("each point needs a 'measurement'");
        auto ts = integer_member(el, "ts");
        if (!ts) return std::unexpected("each point needs an integer 'ts' (epoch ms)");
        Point p = Point::make(m->as_string(), *ts);
        if (const auto* tags = el.get("tags"); tags && tags->is_object())
            for (const auto& [k, v] : tags->as_object())
                if (v.is_string()) p.tag(k, v.as_string());
        const base::Document* fields = el.get("fields");
        if (fields == nullptr || !fields->is_object()) return std::unexpected("each point needs a 'fields' object");
        for (const auto& [k, v] : fields->as_object()) {
            if (v.is_bool()) {
                p.field_boolean(k, v.as_bool());
            } else if (v.is_number()) {
                if (auto i = line_protocol::parse_i64(v.number_text())) {
                    p.field_integer(k, *i);
                } else if (auto f = v.as_f64(); f && std::isfinite(*f)) {
                    p.field_float(k, *f);
                }
            } else if (v.is_string()) {
                p.field_string(k, v.as_string());
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// Where the log stood before a batch: its length and counters, to cut a refused batch back to.
struct LogMark {
    uint64_t length = 0;
    uint64_t bytes_since_checkpoint = 0;
    uint64_t log_bytes = 0;
};

base::IoResult<LogMark> mark_log(Store& store) {
    // Nothing of an earlier batch may stay buffered below the mark.
    if (auto r = store.log->writer.flush(); !r) {
        store.log->log_bytes = store.log->writer.length();
        return std::unexpected(r.error());
    }
    return LogMark{store.log->writer.length(), store.log->bytes_since_checkpoint, store.log->log_bytes};
}

void rewind_log(Store& store, const LogMark& mark) {
    if (auto r = store.log->writer.truncate(mark.length); !r)
        base::log("[tavri] ", "TSDB log could not be cut back after a refused write: " + r.error().text());
    store.log->bytes_since_checkpoint = mark.bytes_since_checkpoint;
    store.log->log_bytes = mark.log_bytes;
}

}  // namespace

struct WriteQueue::Writer {
    const PreparedBatch* batch = nullptr;
    std::expected<void, std::string> result;  // set by the group's leader
    bool done = false;
};

namespace {

// A group takes the batches queued behind its leader up to this many log bytes, so one writer's
// answer never waits for an unbounded line of others.
constexpr size_t kGroupBytes = 8 << 20;

// Logs the group's batches in order with one flush and applies those that were logged; answers
// each writer. The caller holds the store's write lock. True when a checkpoint is due.
bool write_group(Store& store, const std::vector<WriteQueue::Writer*>& group) {
    std::optional<LogMark> mark;
    if (store.log) {
        auto m = mark_log(store);
        if (!m) {
            for (auto* w : group) w->result = std::unexpected("TSDB write not durable: " + m.error().text());
            return false;
        }
        mark = *m;
    }
    std::vector<WriteQueue::Writer*> logged;
    std::vector<std::string> noted;
    for (auto* w : group) {
        // A field holds strings or numbers in a measurement, never both: a write that would mix
        // them is refused whole, so what was stored stays readable. The classes of the batches
        // logged before it in the group count as stored.
        if (auto conflict = store.field_type_conflict(*w->batch)) {
            w->result = std::unexpected(*conflict);
            continue;
        }
        auto added = store.note_field_types(*w->batch);
        noted.insert(noted.end(), added.begin(), added.end());
        store.log_batch(*w->batch);
        logged.push_back(w);
    }
    if (logged.empty()) return false;
    // The batches reach memory only once the log holds all of them: a failed write leaves
    // nothing behind, neither in queries nor in the log a restart replays.
    auto due = store.sync_log();
    if (!due) {
        if (mark) rewind_log(store, *mark);
        store.forget_field_types(noted);
        for (auto* w : logged) w->result = std::unexpected("TSDB write not durable: " + due.error().text());
        return false;
    }
    for (auto* w : logged) store.apply_batch(*w->batch);
    return *due;
}

}  // namespace

std::expected<uint64_t, std::string> append_points(SharedStore& s, const std::vector<Point>& points) {
    // Refused before anything is logged: the record format's length fields cannot hold these.
    for (const auto& p : points)
        if (auto e = point_limit_error(p)) return std::unexpected("point refused: " + *e);
    // Keys and log records are built before the lock is taken, beside other writers.
    PreparedBatch batch = prepare_batch(points);
    WriteQueue::Writer me;
    me.batch = &batch;
    WriteQueue& q = s.writes;
    std::vector<WriteQueue::Writer*> group;
    {
        std::unique_lock ql(q.mu);
        q.waiting.push_back(&me);
        q.turn.wait(ql, [&] { return me.done || q.waiting.front() == &me; });
        if (me.done) {
            if (!me.result) return std::unexpected(me.result.error());
            return points.size();
        }
        size_t bytes = 0;
        for (auto* w : q.waiting) {
            if (!group.empty() && bytes + w->batch->records.size() > kGroupBytes) break;
            bytes += w->batch->records.size();
            group.push_back(w);
        }
    }
    bool due = false;
    {
        std::unique_lock lock(s.lock);
        due = write_group(s.store, group);
    }
    {
        std::lock_guard ql(q.mu);
        for (auto* w : group) {
            w->done = true;
            q.waiting.pop_front();
        }
    }
    q.turn.notify_all();
    if (due) {
        if (auto r = checkpoint(s); !r)
            base::log("[tavri] ", "TSDB checkpoint failed (data stays in the WAL): " + r.error().text());
    }
    if (!me.result) return std::unexpected(me.result.error());
    return points.size();
}

}  // namespace tsdb
