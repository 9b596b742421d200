// The time-series store of a database as the native port reaches it. The handle is made only by
// deciding the caller: every role reads the database's series; writing points, enforcing
// retention, checkpoints and rollups are a writer's (readwrite or admin); backup and restore of
// the store are an administrator's. A measurement's security rules (those of the collection of its
// name in `rules`, the database's document engine) bind every account but an administrator: a
// query, a track and a rollup read the measurement they name, a write writes each measurement of
// its points. The native time-series commands hold nothing but this
// handle, so none reaches the store without the caller's decision.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"

namespace tsdb {
struct SharedStore;
struct Point;
}  // namespace tsdb

namespace tavri {
class Engine;
}

namespace tavri::server::access {

class SeriesStore {
  public:
    // The store of `database` (the empty name and "postgres" mean the default), decided for
    // `caller`; the text is the store's failure to open.
    static std::expected<SeriesStore, std::string> open(const Caller& caller, const std::string& database,
                                                        Engine* rules = nullptr);

    // Whether the caller may change the store (write, retention, checkpoint, rollups).
    bool may_write() const { return !write_.refused(); }
    // Whether the caller may copy the store out (backup).
    bool may_back_up() const { return !admin_.refused(); }

    // Writes: the points of the request's "points", or of a line-protocol text; the count
    // written. A caller that may not write gets the layer's refusal text.
    std::expected<uint64_t, std::string> write_points(const base::Document& request) const;
    std::expected<uint64_t, std::string> write_line_protocol(std::string_view lp) const;
    // Removes the points older than `cutoff` (epoch ms) and makes the removal durable.
    std::expected<uint64_t, std::string> enforce_retention(int64_t cutoff) const;
    std::expected<void, std::string> checkpoint() const;
    std::expected<base::Document, std::string> rollup_add(const base::Document& request) const;
    std::expected<uint64_t, std::string> rollup_refresh(std::optional<int64_t> now) const;

    // Reads.
    std::expected<base::Document, std::string> query(const base::Document& request) const;
    // A track (`track`) or a total distance of a series' positions.
    std::expected<base::Document, std::string> distance(const base::Document& request, bool track) const;
    struct Stats {
        uint64_t series = 0, points = 0, bytes = 0;
    };
    Stats stats() const;
    base::Document rollups() const;

    // The store's backup archive written to `target` (a path the front end confined); its size.
    std::expected<uint64_t, std::string> back_up(const std::string& target) const;
    // Restores `archive` into the directory `target` (both confined by the front end); an
    // administrator's act.
    static std::expected<void, std::string> restore(const Caller& caller, const std::string& archive,
                                                    const std::string& target);

    // A plain decimal integer member of a request ("cutoff", "now"), as the store reads them.
    static std::optional<int64_t> integer_member(const base::Document& request, std::string_view key);

  private:
    SeriesStore(std::shared_ptr<::tsdb::SharedStore> store, Decision write, Decision admin, Caller caller,
                Engine* rules)
        : store_(std::move(store)),
          write_(std::move(write)),
          admin_(std::move(admin)),
          caller_(std::move(caller)),
          rules_(rules) {}
    std::expected<void, std::string> writable() const;
    std::expected<void, std::string> measurement_allowed(std::string_view measurement, Operation op) const;
    std::expected<void, std::string> points_allowed(const std::vector<::tsdb::Point>& points) const;

    std::shared_ptr<::tsdb::SharedStore> store_;
    Decision write_;
    Decision admin_;
    Caller caller_;
    Engine* rules_ = nullptr;
};

}  // namespace tavri::server::access
