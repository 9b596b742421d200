#include "server/src/access/series_native.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "server/src/engines/tsdb_stores.h"
#include "tsdb/src/lib.h"
#include "tsdb/src/line_protocol.h"
#include "tsdb/src/persist.h"

namespace tavri::server::access {

namespace {

// The database's series are one object without rules of their own: the role table decides
// (every role reads, a writer writes); system names do not apply to them.
Decision series_decision(const Caller& caller, Operation op) {
    return decide(caller, nullptr, Object::Collection, "", op);
}

Decision series_admin_decision(const Caller& caller, const std::string& database) {
    return decide(caller, nullptr, Object::Database, database, Operation::Admin);
}

std::string series_refusal(const Decision& d) { return "permission denied: " + d.text; }

// The measurement a request names, when it names one.
std::optional<std::string> measurement_of(const base::Document& request) {
    const base::Document* m = request.is_object() ? request.get("measurement") : nullptr;
    if (m && m->is_string()) return m->as_string();
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> SeriesStore::integer_member(const base::Document& request, std::string_view key) {
    return ::tsdb::integer_member(request, key);
}

std::expected<SeriesStore, std::string> SeriesStore::open(const Caller& caller, const std::string& database,
                                                           Engine* rules) {
    Decision read = series_decision(caller, Operation::Read);
    if (read.refused()) return std::unexpected(series_refusal(read));
    auto store = tsdb_bridge::store_for_database(database);
    if (!store) return std::unexpected(store.error());
    return SeriesStore(std::move(*store), series_decision(caller, Operation::Insert),
                       series_admin_decision(caller, database), caller, rules);
}

std::expected<void, std::string> SeriesStore::measurement_allowed(std::string_view measurement, Operation op) const {
    // A measurement's rules are those of the collection of its name, as a whole: a series is read
    // and written in points, never as documents a rule could see.
    if (rules_ == nullptr || caller_.is_admin()) return {};
    Decision d = decide_whole(caller_, rules_, Object::Collection, measurement, op);
    if (d.refused()) return std::unexpected(series_refusal(d));
    return {};
}

std::expected<void, std::string> SeriesStore::points_allowed(const std::vector<::tsdb::Point>& points) const {
    std::string last;
    for (const auto& p : points) {
        if (p.measurement == last) continue;
        if (auto ok = measurement_allowed(p.measurement, Operation::Insert); !ok) return ok;
        last = p.measurement;
    }
    return {};
}

std::expected<void, std::string> SeriesStore::writable() const {
    if (write_.refused()) return std::unexpected(series_refusal(write_));
    return {};
}

std::expected<uint64_t, std::string> SeriesStore::write_points(const base::Document& request) const {
    if (auto w = writable(); !w) return std::unexpected(w.error());
    auto points = ::tsdb::points_from_json(request);
    if (!points) return std::unexpected(points.error());
    if (auto ok = points_allowed(*points); !ok) return std::unexpected(ok.error());
    return ::tsdb::append_points(*store_, *points);
}

std::expected<uint64_t, std::string> SeriesStore::write_line_protocol(std::string_view lp) const {
    if (auto w = writable(); !w) return std::unexpected(w.error());
    auto points = ::tsdb::line_protocol::parse(lp, ::tsdb::now_millis());
    if (!points) return std::unexpected("line protocol: " + points.error());
    if (auto ok = points_allowed(*points); !ok) return std::unexpected(ok.error());
    return ::tsdb::append_points(*store_, *points);
}

std::expected<uint64_t, std::string> SeriesStore::enforce_retention(int64_t cutoff) const {
    if (auto w = writable(); !w) return std::unexpected(w.error());
    ::tsdb::SharedStore& s = *store_;
    uint64_t removed = 0;
    {
        std::unique_lock lock(s.lock);
        removed = s.store.enforce_retention(cutoff);
    }
    // The removal is made durable before it is reported: without the checkpoint a restart
    // would bring the removed points back from the block file and the log.
    // The log state is set when the store opens and never changes, so it is read unlocked.
    if (removed > 0 && s.store.log) {
        // A checkpoint already running redoes itself as a full rewrite when it commits; this
        // one waits for it to finish and then makes sure the removal is on disk.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto r = ::tsdb::checkpoint(s);
            if (!r) return std::unexpected("checkpoint failed: " + r.error().text());
            if (*r || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return removed;
}

std::expected<void, std::string> SeriesStore::checkpoint() const {
    if (auto w = writable(); !w) return std::unexpected(w.error());
    auto r = ::tsdb::checkpoint(*store_);
    if (!r) return std::unexpected("checkpoint failed: " + r.error().text());
    return {};
}

std::expected<base::Document, std::string> SeriesStore::rollup_add(const base::Document& request) const {
    if (auto w = writable(); !w) return std::unexpected(w.error());
    if (auto m = measurement_of(request))
        if (auto ok = measurement_allowed(*m, Operation::Read); !ok) return std::unexpected(ok.error());
    return ::tsdb::rollup_add(*store_, request);
}

std::expected<uint64_t, std::string> SeriesStore::rollup_refresh(std::optional<int64_t> now) const {
    if (auto w = writable(); !w) return std::unexpected(w.error());
    std::unique_lock lock(store_->lock);
    return ::tsdb::refresh_rollups(store_->store, now.value_or(::tsdb::now_millis()));
}

std::expected<base::Document, std::string> SeriesStore::query(const base::Document& request) const {
    if (auto m = measurement_of(request))
        if (auto ok = measurement_allowed(*m, Operation::Read); !ok) return std::unexpected(ok.error());
    return tsdb_bridge::handle_query(*store_, request);
}

std::expected<base::Document, std::string> SeriesStore::distance(const base::Document& request,
                                                                 bool track) const {
    if (auto m = measurement_of(request))
        if (auto ok = measurement_allowed(*m, Operation::Read); !ok) return std::unexpected(ok.error());
    return ::tsdb::handle_distance_track(*store_, request, track);
}

SeriesStore::Stats SeriesStore::stats() const {
    std::shared_lock lock(store_->lock);
    return Stats{store_->store.numeric.size(), store_->store.point_count(), store_->store.byte_size()};
}

base::Document SeriesStore::rollups() const {
    std::shared_lock lock(store_->lock);
    return ::tsdb::rollups_to_json(store_->store.rollups);
}

std::expected<uint64_t, std::string> SeriesStore::back_up(const std::string& target) const {
    if (admin_.refused()) return std::unexpected(series_refusal(admin_));
    ::tsdb::SharedStore& s = *store_;
    std::expected<::tsdb::BackupSnapshot, std::string> snap;
    {
        std::unique_lock lock(s.lock);
        snap = s.store.begin_backup();
    }
    if (!snap) return std::unexpected(snap.error());
    auto size = ::tsdb::persist::write_backup_archive(*snap, target);
    {
        std::unique_lock lock(s.lock);
        s.store.end_backup(snap->generation, snap->wal_seq);
    }
    return size;
}

std::expected<void, std::string> SeriesStore::restore(const Caller& caller, const std::string& archive,
                                                      const std::string& target) {
    Decision d = series_admin_decision(caller, "");
    if (d.refused()) return std::unexpected(series_refusal(d));
    return ::tsdb::persist::restore_backup(archive, target);
}

}  // namespace tavri::server::access
