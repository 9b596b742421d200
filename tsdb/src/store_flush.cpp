// The log's side of the write path: marks and cuts, and the write groups that wait for a shared
// device flush. A group is answered only by a flush that began after its records were written
// (`logged` is read when the flush starts); a failed flush refuses every group in flight, as the
// cut back to the first one's mark takes the later ones' records too.
#include "base/log.h"
#include "tsdb/src/store.h"

namespace tsdb {

void LogState::use_writer(persist::FileWriter w) {
    writer = std::move(w);
    std::lock_guard fl(flusher->mu);
    flusher->fd = writer.fd();
    flusher->path = writer.path();
}

void LogState::close_writer() {
    writer.close();
    std::lock_guard fl(flusher->mu);
    flusher->fd = -1;
}

base::IoResult<void> Store::flush_log() {
    if (auto r = log->writer.flush(); !r) {
        // The writer cut the file back to its last whole record; the counters follow it.
        log->log_bytes = log->writer.length();
        return std::unexpected(r.error());
    }
    return {};
}

base::IoResult<LogMark> Store::mark_log() {
    // Nothing of an earlier batch may stay buffered below the mark.
    if (auto r = flush_log(); !r) return std::unexpected(r.error());
    return LogMark{log->writer.length(), log->bytes_since_checkpoint, log->log_bytes};
}

void Store::rewind_log(const LogMark& mark) {
    if (auto r = log->writer.truncate(mark.length); !r)
        base::log("[tavri] ", "TSDB log could not be cut back after a refused write: " + r.error().text());
    log->bytes_since_checkpoint = mark.bytes_since_checkpoint;
    log->log_bytes = mark.log_bytes;
}

bool Store::checkpoint_due() const {
    return log && !checkpoint_in_progress && log->bytes_since_checkpoint >= checkpoint_bytes;
}

uint64_t Store::hold_for_flush(InFlightGroup group) {
    group.seq = ++log->next_seq;
    const uint64_t seq = group.seq;
    log->in_flight.push_back(std::move(group));
    std::lock_guard fl(log->flusher->mu);
    log->flusher->logged = seq;
    return seq;
}

void Store::settle_flushed() {
    if (!log) return;
    LogFlusher& f = *log->flusher;
    std::deque<LogFlusher::Outcome> outcomes;
    {
        std::lock_guard fl(f.mu);
        outcomes.swap(f.finished);
    }
    if (outcomes.empty()) return;
    uint64_t last = 0;
    auto& groups = log->in_flight;
    for (const auto& o : outcomes) {
        if (o.result) {
            // The batches reach memory in log order, as a replay would bring them back.
            while (!groups.empty() && groups.front().seq <= o.covered) {
                InFlightGroup& g = groups.front();
                for (const auto* b : g.batches) apply_batch(*b);
                for (auto* r : g.results) *r = {};
                last = g.seq;
                groups.pop_front();
            }
            continue;
        }
        if (groups.empty()) continue;
        rewind_log(groups.front().mark);
        const std::string why = "TSDB write not durable: " + o.result.error().text();
        for (auto& g : groups) {
            forget_field_types(g.noted);
            for (auto* r : g.results) *r = std::unexpected(why);
            last = g.seq;
        }
        groups.clear();
    }
    {
        std::lock_guard fl(f.mu);
        f.settled = std::max(f.settled, last);
    }
    f.cv.notify_all();
}

void Store::settle_log() {
    if (!log) return;
    LogFlusher& f = *log->flusher;
    std::unique_lock fl(f.mu);
    for (;;) {
        // A flush under way finishes without the store's lock; its outcome is settled here.
        f.cv.wait(fl, [&] { return !f.flushing; });
        if (!f.finished.empty()) {
            fl.unlock();
            settle_flushed();
            fl.lock();
            continue;
        }
        if (log->in_flight.empty()) return;
        // Groups are left that no flush covers yet: flush for them here. No group can be logged
        // meanwhile (the caller holds the store's lock), so this one covers all.
        f.flushing = true;
        const uint64_t covered = f.logged;
        f.started = covered;
        fl.unlock();
        auto r = log->writer.sync();
        fl.lock();
        f.flushing = false;
        f.finished.push_back({covered, std::move(r)});
    }
}

}  // namespace tsdb
