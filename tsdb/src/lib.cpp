// Locking entries of a store (checkpoint, rollup refresh, the write path) and the JSON point form.
#include "tsdb/src/lib.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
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

struct WriteQueue::Writer {
    const PreparedBatch* batch = nullptr;
    std::expected<void, std::string> result;  // set by the group's leader, or by a flush's settling
    bool done = false;
    // Woken when answered or first in line: each writer waits on its own, so a group's answer or
    // a turn wakes only the writers it concerns.
    std::condition_variable wake;
};

namespace {

// A group takes the batches queued behind its leader up to this many log bytes, so one writer's
// answer never waits for an unbounded line of others.
constexpr size_t kGroupBytes = 8 << 20;

struct GroupOutcome {
    bool checkpoint_due = false;
    // Nonzero: the group waits in flight for the device flush that answers it.
    uint64_t in_flight = 0;
};

// Logs the group's batches in order and answers each writer, or (when every write is flushed to
// the device) leaves the logged ones in flight for a shared flush. The caller holds the store's
// write lock.
GroupOutcome write_group(Store& store, const std::vector<WriteQueue::Writer*>& group) {
    std::optional<LogMark> mark;
    if (store.log) {
        auto m = store.mark_log();
        if (!m) {
            for (auto* w : group) w->result = std::unexpected("TSDB write not durable: " + m.error().text());
            return {};
        }
        mark = *m;
    }
    std::vector<WriteQueue::Writer*> logged;
    std::vector<std::string> noted;
    for (auto* w : group) {
        // A field holds strings or numbers in a measurement, never both: a write that would mix
        // them is refused whole, so what was stored stays readable. The classes of the batches
        // logged before it (in this group or one still in flight) count as stored.
        if (auto conflict = store.field_type_conflict(*w->batch)) {
            w->result = std::unexpected(*conflict);
            continue;
        }
        auto added = store.note_field_types(*w->batch);
        noted.insert(noted.end(), added.begin(), added.end());
        store.log_batch(*w->batch);
        logged.push_back(w);
    }
    if (logged.empty()) return {};
    auto refuse = [&](const base::IoError& e) {
        if (mark) store.rewind_log(*mark);
        store.forget_field_types(noted);
        for (auto* w : logged) w->result = std::unexpected("TSDB write not durable: " + e.text());
    };
    if (store.log && store.log->sync.kind == SyncMode::Kind::Always) {
        // The records go to the file now; the device flush runs without the store's lock, so the
        // next group is logged while it runs.
        if (auto r = store.flush_log(); !r) {
            refuse(r.error());
            return {};
        }
        InFlightGroup g;
        g.mark = *mark;
        g.noted = std::move(noted);
        for (auto* w : logged) {
            g.batches.push_back(w->batch);
            g.results.push_back(&w->result);
        }
        return {store.checkpoint_due(), store.hold_for_flush(std::move(g))};
    }
    // The batches reach memory only once the log holds all of them: a failed write leaves
    // nothing behind, neither in queries nor in the log a restart replays.
    auto due = store.sync_log();
    if (!due) {
        refuse(due.error());
        return {};
    }
    for (auto* w : logged) store.apply_batch(*w->batch);
    return {*due, 0};
}

// Returns once group `seq` has been answered. When no device flush runs and groups are logged
// that none covers, this thread runs one: it covers every group logged before it began. Finished
// flushes are settled under the store's lock, while the next one may already run.
void await_flush(SharedStore& s, uint64_t seq) {
    // The log state is set when the store opens and never replaced.
    LogFlusher& f = *s.store.log->flusher;
    std::unique_lock fl(f.mu);
    while (f.settled < seq) {
        // A thread whose group a finished flush covers settles it; the others first start the
        // next flush when groups wait that no flush covers.
        const bool covered_mine = !f.finished.empty() && f.finished.back().covered >= seq;
        if (covered_mine || f.flushing || f.started >= f.logged) {
            if (f.finished.empty()) {
                f.cv.wait(fl);
                continue;
            }
            fl.unlock();
            {
                std::unique_lock lock(s.lock);
                s.store.settle_flushed();
            }
            fl.lock();
            continue;
        }
        f.flushing = true;
        const uint64_t covered = f.logged;
        f.started = covered;
        const int fd = f.fd;
        const std::string path = f.path;
        fl.unlock();
        base::IoResult<void> r = fd >= 0 ? persist::device_flush(fd, path)
                                         : std::unexpected(base::IoError::from_errno(EBADF));
        fl.lock();
        f.flushing = false;
        f.finished.push_back({covered, std::move(r)});
        f.cv.notify_all();
    }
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
        me.wake.wait(ql, [&] { return me.done || (!q.waiting.empty() && q.waiting.front() == &me); });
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
    GroupOutcome out;
    {
        std::unique_lock lock(s.lock);
        out = write_group(s.store, group);
    }
    // The group leaves the line once logged: the next leader logs its own group while this one
    // waits for its flush. Writers are woken under the mutex: an answered one may return (and its
    // wake go) as soon as it can take it.
    auto answer = [&] {
        for (auto* w : group) {
            w->done = true;
            if (w != &me) w->wake.notify_one();
        }
    };
    {
        std::lock_guard ql(q.mu);
        q.waiting.erase(q.waiting.begin(), q.waiting.begin() + static_cast<ptrdiff_t>(group.size()));
        if (!q.waiting.empty()) q.waiting.front()->wake.notify_one();
        q.in_flight += out.in_flight != 0 ? group.size() : 0;
        if (out.in_flight == 0) answer();
    }
    if (out.in_flight != 0) {
        await_flush(s, out.in_flight);
        std::lock_guard ql(q.mu);
        q.in_flight -= group.size();
        answer();
    }
    if (out.checkpoint_due) {
        if (auto r = checkpoint(s); !r)
            base::log("[tavri] ", "TSDB checkpoint failed (data stays in the WAL): " + r.error().text());
    }
    if (!me.result) return std::unexpected(me.result.error());
    return points.size();
}

}  // namespace tsdb
