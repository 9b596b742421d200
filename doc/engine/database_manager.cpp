/*
 * Maps database names to shared engines, each working in its own directory under the data root, or
 * purely in memory. open prepares the root and first moves a flat layout into the default
 * database's directory; engines are then opened on demand by get_or_open or made by
 * create_database, and each of these also starts the engine's background threads. engines_mutex_
 * guards the map and is held only briefly, while a mutex per name serialises the slow work of
 * opening. That per-name mutex is taken before engines_mutex_. settings_mutex_ guards the
 * intervals that configure sets for present and later engines.
 */
#include "doc/engine/database_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/file.h"
#include "base/utf8.h"
#include "base/thread.h"
#include "doc/engine/engine_io.h"

namespace tavri {

namespace fs = std::filesystem;

namespace {

// A file at the root with one of these extensions marks the layout as flat, and the same list
// picks the files that migrate. The match is exact, so "orders.WAL" does not count.
const char* const kCollectionExtensions[] = {"dat", "wal", "idx", "fidx", "cidx", "vidx", "worm", "bdat", "btree", "bopts"};
// Moved by full name once a flat layout was found. Their presence alone does not start a
// migration.
const char* const kDatabaseEntries[] = {"_blobs", "_fts", "_tx_commit_log", "_archive", "_gsn"};


// The text after the last dot; none when the only dot starts the name.
std::optional<std::string> extension_of(const std::string& name) {
    // "orders.old.wal" gives "wal", ".wal" gives none, and "orders." gives an empty extension,
    // which matches nothing in the list.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_collection_file_name(const std::string& name) {
    auto ext = extension_of(name);
    if (!ext || !base::is_valid_utf8(*ext)) return false;
    for (const char* e : kCollectionExtensions)
        if (*ext == e) return true;
    return false;
}

std::expected<void, EngineError> make_dirs(const fs::path& p) {
    // Owner-only, like every directory under the data root.
    if (auto r = base::make_dirs(p.string(), 0700); !r) return std::unexpected(EngineError::io(r.error()));
    return {};
}

// Printed even when verbose_ is off, unlike the start and end messages of the migration, because
// the source file stays behind at the root.
void skipped_line(const fs::path& src, const fs::path& dst) {
    std::string line = "[database_manager] migration skipped " + src.string() + " \xE2\x80\x94 " + dst.string() +
                       " already exists\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace

// Accepts only a single path component: "../x" fails on the slash, while "a..b" passes. A NUL byte
// must be refused because system calls take C strings and would see a shorter name.
bool DatabaseManager::name_stays_inside_root(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0' || c == '\\') return false;
    return true;
}

// The order of the checks decides which message the caller sees: "_x" is told about the leading
// underscore, though underscores are allowed further on. A name that passes has no dot or
// separator, so it can be joined to the data root as one component.
std::expected<void, EngineError> DatabaseManager::validate_new_name(std::string_view name) {
    auto bad = [](const char* why) { return std::unexpected(EngineError::invalid_database_name(why)); };
    // Must come first: front() below is undefined on an empty view.
    if (name.empty()) return bad("database name cannot be empty");
    // The length is in bytes: 64 pass, 65 do not.
    if (name.size() > 64) return bad("database name too long (max 64 characters)");
    if (name.front() == '.') return bad("database name cannot start with dot");
    if (name.front() == '_') return bad("database name cannot start with underscore");
    if (name == "sql") return bad("'sql' is reserved (the default database's SQL engine directory)");
    if (name == "tsdb") return bad("'tsdb' is reserved (the default database's time-series engine directory)");
    if (name == "rec") return bad("'rec' is reserved (the default database's recommendation engine directory)");
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return bad("database name can only contain alphanumeric characters, underscores, and hyphens");
    }
    return {};
}

bool DatabaseManager::is_database_name(std::string_view name) {
    return name == "postgres" || validate_new_name(name).has_value();
}

// Leaves the root ready for use but opens no engine; that waits for the first get_or_open. Any
// failure to create, read or rename ends the call with an error, and no manager is returned.
std::expected<std::unique_ptr<DatabaseManager>, EngineError> DatabaseManager::open(const fs::path& data_root,
                                                                                  Options options) {
    if (auto r = make_dirs(data_root); !r) return std::unexpected(r.error());
    auto mgr = std::unique_ptr<DatabaseManager>(new DatabaseManager());
    mgr->data_root_ = data_root;
    mgr->encryption_key_ = options.encryption_key;
    mgr->log_sink_ = options.log_sink;
    mgr->verbose_ = options.verbose;

    std::error_code ec;
    bool flat = false;
    {
        fs::directory_iterator it(data_root, ec), end;
        if (ec) return std::unexpected(engine_io::io_error_code(ec.value(), ""));
        for (; it != end; it.increment(ec)) {
            if (ec) return std::unexpected(engine_io::io_error_code(ec.value(), ""));
            // One match is enough to decide; the files to move are gathered by a second pass.
            if (is_collection_file_name(it->path().filename().string())) {
                flat = true;
                break;
            }
        }
    }
    if (flat) {
        if (mgr->verbose_) std::fputs("[database_manager] migrating flat layout to multi-database layout\n", stderr);
        fs::path def = data_root / kDefaultDatabase;
        if (auto r = make_dirs(def); !r) return std::unexpected(r.error());
        // The listing is completed before anything is renamed, since it is unspecified whether a
        // running directory iterator sees entries that are added or removed meanwhile.
        std::vector<fs::path> entries;
        {
            fs::directory_iterator it(data_root, ec), end;
            if (ec) return std::unexpected(engine_io::io_error_code(ec.value(), ""));
            for (; it != end; it.increment(ec)) {
                if (ec) return std::unexpected(engine_io::io_error_code(ec.value(), ""));
                entries.push_back(it->path());
            }
        }
        for (const auto& src : entries) {
            std::error_code e2;
            // Directories stay put here, including the default database's own, which was created
            // just above and is part of the listing.
            if (!fs::is_regular_file(src, e2)) continue;
            if (!is_collection_file_name(src.filename().string())) continue;
            fs::path dst = def / src.filename();
            // An existing target wins, because a rename would silently replace it on POSIX
            // systems. symlink_status looks at the entry itself, so even a link that points
            // nowhere counts as existing.
            if (fs::exists(fs::symlink_status(dst, e2))) {
                skipped_line(src, dst);
                continue;
            }
            fs::rename(src, dst, e2);
            if (e2) return std::unexpected(engine_io::io_error_code(e2.value(), ""));
        }
        for (const char* entry : kDatabaseEntries) {
            fs::path src = data_root / entry;
            std::error_code e2;
            if (!fs::exists(fs::symlink_status(src, e2))) continue;
            fs::path dst = def / entry;
            if (fs::exists(fs::symlink_status(dst, e2))) {
                skipped_line(src, dst);
                continue;
            }
            fs::rename(src, dst, e2);
            if (e2) return std::unexpected(engine_io::io_error_code(e2.value(), ""));
        }
        if (mgr->verbose_) std::fputs("[database_manager] migration complete\n", stderr);
    }
    if (auto r = make_dirs(data_root / kDefaultDatabase); !r) return std::unexpected(r.error());
    // This directory makes list_databases report "postgres", while get_or_open serves that name
    // from the default database's engine.
    if (auto r = make_dirs(data_root / "postgres"); !r) return std::unexpected(r.error());
    return mgr;
}

// No data root is set, so from here on only engines in the map can be found. The given engine gets
// its background threads when configure is called, not here.
std::unique_ptr<DatabaseManager> DatabaseManager::in_memory(std::shared_ptr<Engine> default_engine) {
    auto mgr = std::unique_ptr<DatabaseManager>(new DatabaseManager());
    mgr->in_memory_ = true;
    mgr->engines_.emplace(kDefaultDatabase, std::move(default_engine));
    return mgr;
}

DatabaseManager::~DatabaseManager() = default;

// Engines that are open already get their threads here; those opened later read the stored
// intervals in start_engine_threads. No ttl_interval means no TTL thread.
void DatabaseManager::configure(std::optional<std::chrono::milliseconds> ttl_interval, uint64_t alert_interval_secs) {
    {
        // Scoped so that it is released before the loop below: start_engine_threads takes
        // settings_mutex_ itself and would deadlock against a lock this thread still holds.
        std::unique_lock lock(settings_mutex_);
        ttl_interval_ = ttl_interval;
        // A u64 past the signed range would turn negative and run passes back to back.
        alert_interval_ = std::chrono::seconds(
            static_cast<int64_t>(std::min<uint64_t>(alert_interval_secs, static_cast<uint64_t>(INT64_MAX))));
    }
    std::shared_lock lock(engines_mutex_);
    for (auto& [name, engine] : engines_) start_engine_threads(engine);
}

// Called once the engine is in the map. Before configure has run both intervals are unset, and the
// call starts nothing.
void DatabaseManager::start_engine_threads(const std::shared_ptr<Engine>& engine) {
    std::optional<std::chrono::milliseconds> ttl;
    std::optional<std::chrono::seconds> alerts;
    {
        // The intervals are copied out, so no thread is created under the lock.
        std::shared_lock lock(settings_mutex_);
        ttl = ttl_interval_;
        alerts = alert_interval_;
    }
    if (ttl) {
        auto [tx, rx] = make_stop_channel();
        try {
            // The closure owns a shared_ptr to the engine, so the engine cannot be destroyed under
            // the running loop. The thread is detached and never joined; the sending half of the
            // stop channel, installed in the engine below, is what remains to end it.
            std::thread t = base::spawn_named("tavri-ttl", [rx = rx, period = *ttl, engine]() mutable {
                Engine::ttl_loop(std::move(rx), period, std::move(engine));
            });
            t.detach();
        } catch (const std::system_error&) {
            std::fputs("failed to spawn TTL thread\n", stderr);
            std::abort();
        }
        engine->ttl_stop().install(std::move(tx));
    }
    if (alerts) {
        auto& hook = engine_services().run_alert_loop;
        // Without the alert subsystem there is nothing to evaluate: no thread.
        if (hook) {
            auto [tx, rx] = make_stop_channel();
            try {
                // hook is captured by value: the thread keeps its own copy and does not depend on
                // the reference into engine_services().
                std::thread t = base::spawn_named("tavri-alerts", [rx = rx, period = *alerts, engine, hook]() mutable {
                    hook(std::move(rx), period, std::move(engine));
                });
                t.detach();
            } catch (const std::system_error&) {
                std::fputs("failed to spawn alert evaluator thread\n", stderr);
                std::abort();
            }
            engine->alerts_stop().install(std::move(tx));
        }
    }
}

// Returns the mutex unlocked; the caller locks it after open_locks_mutex_ is released, so a slow
// open of one name does not hold up others. Slots are kept after use: if one were erased while in
// use, a later caller would get a different mutex and the two would no longer exclude each other.
std::shared_ptr<std::mutex> DatabaseManager::first_open_lock(const std::string& name) {
    std::lock_guard lock(open_locks_mutex_);
    auto& slot = open_locks_[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Looks in the map first, then checks name and directory, and only then takes the per-name lock
// and opens. It never creates a database: a name without a directory is reported as not found.
std::expected<std::shared_ptr<Engine>, EngineError> DatabaseManager::get_or_open(std::string_view requested) {
    std::string name(requested == "postgres" ? std::string_view(kDefaultDatabase) : requested);
    {
        // The usual path: an engine that is already open costs one shared lock and no disk access.
        std::shared_lock lock(engines_mutex_);
        auto it = engines_.find(name);
        if (it != engines_.end()) return it->second;
    }
    if (in_memory_) return std::unexpected(EngineError::database_not_found(name));
    // The server's own folders (the default database's SQL, time-series and recommendation
    // files, backups, accounts) and names that leave the root are no database.
    if (!validate_new_name(name) || !name_stays_inside_root(name))
        return std::unexpected(EngineError::database_not_found(name));
    fs::path dir = data_root_ / name;
    std::error_code ec;
    // status follows links, so a link to a directory can be opened as a database, whereas
    // drop_database looks at the link itself.
    auto st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) return std::unexpected(EngineError::database_not_found(name));
    if (!fs::is_directory(st)) return std::unexpected(EngineError::database_not_found(name));

    // First opens of one name are serialised so that no second engine ever writes the directory.
    auto gate = first_open_lock(name);
    std::lock_guard gate_lock(*gate);
    {
        // Looked up again because another caller may have opened the engine while this one waited
        // for the gate.
        std::shared_lock lock(engines_mutex_);
        auto it = engines_.find(name);
        if (it != engines_.end()) return it->second;
    }
    Engine::OpenOptions opts;
    opts.encryption_key = encryption_key_;
    opts.verbose = verbose_;
    opts.log_sink = log_sink_;
    auto engine = Engine::open(dir, opts);
    // A failed open leaves no entry in the map, so the next call tries again.
    if (!engine) return std::unexpected(engine.error());
    {
        std::unique_lock lock(engines_mutex_);
        // emplace keeps an entry that is already there. The caller then gets that engine, and the
        // one just opened is released without ever getting threads.
        auto [it, inserted] = engines_.emplace(name, *engine);
        if (!inserted) return it->second;
    }
    start_engine_threads(*engine);
    return *engine;
}

// Unlike get_or_open it takes the name literally, without mapping "postgres", and fails if the
// name is already in use.
std::expected<std::shared_ptr<Engine>, EngineError> DatabaseManager::create_database(std::string_view requested) {
    if (auto v = validate_new_name(requested); !v) return std::unexpected(v.error());
    std::string name(requested);
    {
        std::shared_lock lock(engines_mutex_);
        if (engines_.contains(name)) return std::unexpected(EngineError::database_already_exists(name));
    }
    // The same lock get_or_open uses. The new directory is visible on disk before the engine is in
    // the map, and a get_or_open in that gap would otherwise start a second engine on it.
    auto gate = first_open_lock(name);
    std::lock_guard gate_lock(*gate);
    std::shared_ptr<Engine> engine;
    if (in_memory_) {
        auto e = Engine::open_in_memory();
        if (!e) return std::unexpected(e.error());
        engine = *e;
    } else {
        fs::path dir = data_root_ / name;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(dir, ec))) return std::unexpected(EngineError::database_already_exists(name));
        if (auto r = make_dirs(dir); !r) return std::unexpected(r.error());
        Engine::OpenOptions opts;
        opts.encryption_key = encryption_key_;
        opts.verbose = verbose_;
        opts.log_sink = log_sink_;
        auto e = Engine::open(dir, opts);
        if (!e) return std::unexpected(e.error());
        engine = *e;
    }
    std::shared_ptr<Engine> replaced;
    {
        std::unique_lock lock(engines_mutex_);
        auto& slot = engines_[name];
        // For a new name the slot is empty and nothing is replaced. An engine that was there is
        // moved out, so that its last reference is not released while engines_mutex_ is held.
        replaced = std::move(slot);
        slot = engine;
    }
    replaced.reset();
    start_engine_threads(engine);
    return engine;
}

// Takes the engine out of the map, shuts it down and then deletes its directory, in that order. A
// database that exists on disk but is not open is simply deleted.
std::expected<void, EngineError> DatabaseManager::drop_database(std::string_view name) {
    if (name == kDefaultDatabase || name == "postgres") return std::unexpected(EngineError::cannot_drop_default_database());
    // Never a folder the server keeps beside the databases, whoever asks.
    if (auto v = validate_new_name(name); !v) return std::unexpected(v.error());
    std::string n(name);
    if (in_memory_) {
        // No directories in this mode: dropping unloads the engine.
        std::shared_ptr<Engine> removed;
        {
            // Held only to unlink the engine; shutdown runs after it is released, so other
            // databases stay reachable meanwhile.
            std::unique_lock lock(engines_mutex_);
            auto it = engines_.find(n);
            if (it == engines_.end()) return std::unexpected(EngineError::database_not_found(n));
            removed = std::move(it->second);
            engines_.erase(it);
        }
        removed->shutdown();
        return {};
    }
    // Never resolve to the root itself or anything outside it.
    if (!name_stays_inside_root(n)) return std::unexpected(EngineError::database_not_found(n));
    fs::path dir = data_root_ / n;
    std::error_code ec;
    // Looks at the entry itself, so a link whose target is missing can still be dropped.
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(st)) return std::unexpected(EngineError::database_not_found(n));
    std::shared_ptr<Engine> removed;
    {
        std::unique_lock lock(engines_mutex_);
        auto it = engines_.find(n);
        if (it != engines_.end()) {
            removed = std::move(it->second);
            engines_.erase(it);
        }
    }
    if (removed) {
        // Other callers may still hold a shared_ptr to this engine, so letting go of ours need not
        // end it. The explicit shutdown has to come before its files are deleted.
        removed->shutdown();
        removed.reset();
    }
    if (fs::is_symlink(st)) {
        // A link is removed as a link: its target is not part of this data root.
        fs::remove(dir, ec);
    } else {
        fs::remove_all(dir, ec);
    }
    if (ec) return std::unexpected(engine_io::io_error_code(ec.value(), ""));
    return {};
}

// Reads the disk, not the map, so databases that are not open are listed too. A root that cannot
// be read gives an empty list, not an error.
std::vector<std::string> DatabaseManager::list_databases(const fs::path& data_root) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(data_root, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // A separate error code keeps an entry that cannot be examined from ending the whole
        // listing; it is just passed over.
        std::error_code e2;
        if (!fs::is_directory(it->path(), e2)) continue;
        std::string name = it->path().filename().string();
        // Only what can be opened by name is listed.
        if (!validate_new_name(name)) continue;
        out.push_back(std::move(name));
    }
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(out.begin(), out.end());
    return out;
}

// Returns a copy made under the lock. The caller can walk it without blocking opens and drops, and
// its references keep each engine object alive even if the database is dropped meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<Engine>>> DatabaseManager::open_engines() const {
    std::shared_lock lock(engines_mutex_);
    return {engines_.begin(), engines_.end()};
}

}  // namespace tavri
