// The time-series engine's entry points: a store behind its reader-writer lock, the checkpoint
// and rollup refresh that take or need that lock, the registry of one store per database with
// the engine's settings, and the request-level operations (JSON points, range queries, rollup
// definitions, distance and track) that the server's tsdb bridge and the PostgREST-style API call.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "tsdb/src/model.h"
#include "tsdb/src/store.h"

namespace tsdb {

// Writers waiting for their batch to be logged. The first in line takes the store's write lock
// for itself and every batch queued behind it and logs them in order. When every write is flushed
// to the device, the group then leaves the line and waits for a device flush that began after its
// records were written (the store's LogFlusher), run without the lock, while the next group is
// logged; once it has succeeded the batches are applied and each writer answered. Concurrent
// writers so share a flush, and the next group's log write overlaps the current group's flush.
struct WriteQueue {
    struct Writer;
    std::mutex mu;
    std::deque<Writer*> waiting;
    size_t in_flight = 0;  // writers whose batch is logged and waits for its flush
};

struct SharedStore {
    std::shared_mutex lock;
    Store store;
    WriteQueue writes;
};
using StoreHandle = std::shared_ptr<SharedStore>;

// Plans under the write lock, writes the block file with no lock held, commits under the lock.
// False when no checkpoint was made (no log state, or one is already running).
base::IoResult<bool> checkpoint(SharedStore& s);

// The caller holds the write lock. Computes the derived points of every rollup, applies them and
// the watermarks in memory, then makes both durable together by a checkpoint (no log record is
// written first, so a crash never keeps the points without their watermarks). The number of
// derived points, or the checkpoint's failure.
std::expected<uint64_t, std::string> refresh_rollups(Store& store, int64_t now);

struct TsdbConfig {
    SyncMode sync;
    uint64_t checkpoint_bytes = 67108864;
    uint64_t block_points = 1024;
    static TsdbConfig from_env();
    // "sync=Always, checkpoint every N WAL bytes, M points per block" as the storage log line.
    std::string describe() const;
};

// Environment readers of the engine's settings.
bool env_flag(const char* name);
std::optional<uint64_t> env_u64(const char* name);
std::string duration_text(std::chrono::milliseconds d);

class Registry {
  public:
    // Reads TAVRI_TSDB, TAVRI_DATA and TAVRI_TSDB_DATA (logging the enabled line).
    static Registry& global();
    Registry(bool enabled, std::string data_dir, std::string default_path);

    bool enabled() const { return enabled_; }
    const std::string& data_dir() const { return data_dir_; }
    // The database's store, opened on first use; or the user-facing failure text.
    std::expected<StoreHandle, std::string> store_for_database(const std::string& name);
    // Forgets a dropped database's store (the empty name and "postgres" mean the default).
    void remove(const std::string& name);
    // Flushes every open store's log to the device (server shutdown).
    void sync_all();
    // The settings, read once on the first open (tests may set them before).
    void set_config(TsdbConfig c);

  private:
    const TsdbConfig& config();

    bool enabled_;
    std::string data_dir_;
    std::string default_path_;
    std::shared_mutex map_lock_;
    std::unordered_map<std::string, StoreHandle> stores_;
    // First opens are serialised so that one directory is never opened twice at the same time.
    std::mutex open_mutex_;
    std::once_flag config_once_;
    std::optional<TsdbConfig> config_;
};

// The rollup list of "rollups.json" text; nothing when it does not parse.
std::optional<std::vector<RollupSpec>> parse_rollups(std::string_view text);
std::string rollups_text(const std::vector<RollupSpec>& rollups);
// Loads "rollups.json" of a store directory; a file that does not parse is moved aside as
// "rollups.json.corrupt" so that the next definition does not silently replace it.
std::vector<RollupSpec> load_rollups(const std::string& dir);

// Request-level operations (the caller has the store handle; each takes the lock it needs).
std::expected<std::vector<Point>, std::string> points_from_json(const base::Document& request);
// Writes points: validates the record limits first, appends under the write lock (with the
// batches of writers queued beside it), syncs (with every write flushed, by a shared device
// flush run without the lock), and runs a due checkpoint after releasing the lock. The number of
// points once they are durable as the sync mode says; a refused or failed write leaves nothing
// of itself, in memory or in the log.
std::expected<uint64_t, std::string> append_points(SharedStore& s, const std::vector<Point>& points);
std::expected<base::Document, std::string> handle_query(SharedStore& s, const base::Document& request);
std::expected<base::Document, std::string> rollup_add(SharedStore& s, const base::Document& request);
base::Document rollups_to_json(const std::vector<RollupSpec>& rollups);
std::expected<base::Document, std::string> handle_distance_track(SharedStore& s, const base::Document& request,
                                                                 bool track);

// A request member that is a JSON integer literal within 64 bits.
std::optional<int64_t> integer_member(const base::Document& request, std::string_view key);
int64_t now_millis();

}  // namespace tsdb
