// The registry of one store per database and the engine's settings from the environment.
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/utf8.h"
#include "tsdb/src/lib.h"
#include "tsdb/src/persist.h"

namespace tsdb {

namespace {

// Unset and not valid UTF-8 both give nullopt. A variable that is set but empty gives an empty
// string, so a caller's value_or default does not replace it.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Changes ASCII letters only and does not depend on the locale; the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The empty name and "postgres" both stand for the default database "tavri". Lookup and removal
// must both go through here, or they would use different map keys for one store.
std::string mapped_name(const std::string& name) {
    return name.empty() || name == "postgres" ? std::string("tavri") : name;
}

}  // namespace

// Accepts 1, on, yes and true in any letter case. Everything else, unset included, is false, and
// surrounding blanks are not trimmed as they are in env_u64.
bool env_flag(const char* name) {
    auto v = env_text(name);
    if (!v) return false;
    std::string l = lower(*v);
    return l == "1" || l == "on" || l == "yes" || l == "true";
}

// Reads a positive decimal number, with blanks around it and one leading plus allowed: " +42 "
// gives 42, while "-1", "12x" and "+ 5" give nullopt. Callers add their default with value_or, so
// a bad value acts like an unset one.
std::optional<uint64_t> env_u64(const char* name) {
    auto v = env_text(name);
    if (!v) return std::nullopt;
    std::string_view t = *v;
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        // Overflow must be caught at each digit: 18446744073709551616 would otherwise wrap to 0,
        // and larger numbers to some plausible small value.
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
            return std::nullopt;
    }
    // Zero is treated as not set, so the callers' defaults also stand in for a zero interval,
    // checkpoint size or block size.
    if (n == 0) return std::nullopt;
    return n;
}

// Below one second the text is in ms, otherwise in seconds without trailing zeros: 999 gives
// "999ms", 2000 gives "2s" and 1500 gives "1.5s".
std::string duration_text(std::chrono::milliseconds d) {
    int64_t ms = d.count();
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string s = std::to_string(ms / 1000);
    int64_t frac = ms % 1000;
    if (frac != 0) {
        std::string f = std::to_string(frac);
        // The leading zeros carry place value. For 1050 ms the remainder 50 becomes "050", then
        // "05", giving "1.05s"; without the padding it would read "1.5s". The trimming loop ends
        // because the remainder is not zero.
        f = std::string(3 - f.size(), '0') + f;
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s + "s";
}

// A recognised TAVRI_TSDB_SYNC wins. With any other text, or none, TAVRI_LAZY_SYNC chooses between
// Interval and Always, so the strictest mode is the default.
TsdbConfig TsdbConfig::from_env() {
    TsdbConfig c;
    auto interval = std::chrono::milliseconds(static_cast<int64_t>(env_u64("TAVRI_SYNC_INTERVAL_MS").value_or(10)));
    std::string name = lower(env_text("TAVRI_TSDB_SYNC").value_or(""));
    if (name == "off" || name == "none") {
        c.sync.kind = SyncMode::Kind::Off;
    } else if (name == "lazy" || name == "interval") {
        c.sync.kind = SyncMode::Kind::Interval;
    } else if (name == "always" || name == "strict") {
        c.sync.kind = SyncMode::Kind::Always;
    } else {
        c.sync.kind = env_flag("TAVRI_LAZY_SYNC") ? SyncMode::Kind::Interval : SyncMode::Kind::Always;
    }
    c.sync.interval = interval;
    c.checkpoint_bytes = env_u64("TAVRI_TSDB_CHECKPOINT_BYTES").value_or(67108864);
    // The result lies between 1 and 1048576: the upper end is cut here, and env_u64 does not
    // return 0.
    c.block_points = std::min<uint64_t>(env_u64("TAVRI_TSDB_BLOCK_POINTS").value_or(1024), 1048576);
    return c;
}

std::string TsdbConfig::describe() const {
    std::string mode = sync.kind == SyncMode::Kind::Always ? "Always"
                       : sync.kind == SyncMode::Kind::Off  ? "Off"
                                                           : "Interval(" + duration_text(sync.interval) + ")";
    return "sync=" + mode + ", checkpoint every " + std::to_string(checkpoint_bytes) + " WAL bytes, " +
           std::to_string(block_points) + " points per block";
}

// The static initialiser runs once even when threads race for it. The object is never deleted, so
// the reference stays usable while other statics are destroyed at exit. When the engine is off the
// paths are empty, and store_for_database returns before it reads them.
Registry& Registry::global() {
    static Registry* r = [] {
        bool on = env_flag("TAVRI_TSDB");
        if (!on) return new Registry(false, {}, {});
        std::string data = env_text("TAVRI_DATA").value_or("./tavri_data");
        // TAVRI_TSDB_DATA moves only the default database; the others are still looked up under
        // TAVRI_DATA.
        std::string def = env_text("TAVRI_TSDB_DATA").value_or((std::filesystem::path(data) / "tsdb").string());
        base::log("[tavri] ", "TSDB engine enabled (default db at " + def + ")");
        return new Registry(true, data, def);
    }();
    return *r;
}

Registry::Registry(bool enabled, std::string data_dir, std::string default_path)
    : enabled_(enabled), data_dir_(std::move(data_dir)), default_path_(std::move(default_path)) {}

// Shares its once flag with config(), so whichever runs first fixes the settings. A call after the
// first config() has no effect.
void Registry::set_config(TsdbConfig c) {
    std::call_once(config_once_, [&] { config_ = c; });
}

// The settings are written once and not replaced, so callers may hold on to the reference.
const TsdbConfig& Registry::config() {
    std::call_once(config_once_, [&] {
        config_ = TsdbConfig::from_env();
        base::log("[tavri] ", "TSDB storage: " + config_->describe());
    });
    return *config_;
}

// Looks in the map, works out the directory, then opens under `open_mutex_` and publishes the
// finished store. A failed open leaves nothing in the map, so the next call tries again.
std::expected<StoreHandle, std::string> Registry::store_for_database(const std::string& requested) {
    if (!enabled_) return std::unexpected("TSDB engine is not enabled (set TAVRI_TSDB=1)");
    std::string name = mapped_name(requested);
    {
        std::shared_lock lock(map_lock_);
        if (auto it = stores_.find(name); it != stores_.end()) return it->second;
    }
    std::string dir;
    if (name == "tavri") {
        dir = default_path_;
    } else {
        std::error_code ec;
        // The name must be a single path component. With a slash it could point outside the data
        // directory, and an absolute name would replace `data_dir_` altogether when joined with
        // `/`. A NUL would cut the path short at the system call.
        bool single = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                      name.find('\0') == std::string::npos;
        auto db_dir = std::filesystem::path(data_dir_) / name;
        // A named database must already have its directory. The error_code overload makes a failed
        // check read as "not a directory" instead of throwing.
        if (!single || !std::filesystem::is_directory(db_dir, ec)) return std::unexpected("database not found: " + name);
        dir = (db_dir / "tsdb").string();
    }
    const TsdbConfig& cfg = config();
    // One opener at a time: a second open of the same directory would sweep the files the first
    // is about to use.
    std::lock_guard open_guard(open_mutex_);
    {
        // Looks again, because another thread may have opened this store while this one waited for
        // the mutex.
        std::shared_lock lock(map_lock_);
        if (auto it = stores_.find(name); it != stores_.end()) return it->second;
    }
    auto opened = persist::open_store(dir);
    if (!opened) return std::unexpected("failed to open TSDB for database " + name + ": " + opened.error());
    auto handle = std::make_shared<SharedStore>();
    // The store is filled in completely before it enters the map. Until then no other thread can
    // reach it, so its own lock is not taken.
    handle->store = std::move(*opened);
    handle->store.rollups = load_rollups(dir);
    handle->store.block_points = cfg.block_points;
    handle->store.checkpoint_bytes = cfg.checkpoint_bytes;
    handle->store.log->sync = cfg.sync;
    std::unique_lock lock(map_lock_);
    auto [it, inserted] = stores_.try_emplace(name, handle);
    return it->second;
}

// Drops the map's reference only. Callers that still hold a handle keep the store alive, and the
// next lookup of the name opens the directory anew.
void Registry::remove(const std::string& name) {
    if (!enabled_) return;
    std::unique_lock lock(map_lock_);
    stores_.erase(mapped_name(name));
}

// Handles are copied first so that the map lock is not held during disk work; the copies also keep
// a store alive if it is removed meanwhile. A store that fails is passed over and the rest are
// still synced.
void Registry::sync_all() {
    std::vector<StoreHandle> handles;
    {
        std::shared_lock lock(map_lock_);
        for (const auto& [n, h] : stores_) handles.push_back(h);
    }
    for (const auto& h : handles) {
        std::unique_lock lock(h->lock);
        if (!h->store.log) continue;
        h->store.settle_log();
        // Flush comes before sync, since a sync cannot cover data still held in the writer. When
        // the flush fails the sync is skipped.
        if (auto r = h->store.log->writer.flush(); !r) continue;
        [[maybe_unused]] auto synced = h->store.log->writer.sync();
    }
}

}  // namespace tsdb
