// DatabaseManager: the registry of open databases under one data root, one subdirectory per
// database. Opens an `Engine` on first use and shares it, creates, drops and lists databases,
// starts each engine's TTL and alert threads, and converts an old flat layout at start.
// Built once per process by start-up; the front ends reach it only through the access layer
// (server/src/access/databases.h), which decides who may open, create or drop a database.
//
// Every database name is validated here, for every caller, before any file is touched: opening,
// creating and dropping all apply the same rules (`validate_new_name`), so a folder the server
// keeps beside the databases ("sql", "tsdb", "rec", "_backups", "_auth", any name beginning
// with "_" or ".") is never opened, written or removed as a database, a name that could leave the
// data root ("..", "/", "\\", NUL) never reaches the file system, and no operation can remove
// the data root itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/engine/engine.h"
#include "doc/common/engine_error.h"

namespace tavri {

class DatabaseManager {
public:
    static constexpr const char* kDefaultDatabase = "tavri";

    struct Options {
        std::shared_ptr<const EncryptionKey> encryption_key;
        bool verbose = false;
        std::shared_ptr<LogSink> log_sink;
    };

    // Creates the data root, migrates a flat layout into "tavri", makes sure "tavri" and
    // "postgres" exist. No database is opened.
    static std::expected<std::unique_ptr<DatabaseManager>, EngineError> open(const std::filesystem::path& data_root,
                                                                             Options options);
    static std::expected<std::unique_ptr<DatabaseManager>, EngineError> open(const std::filesystem::path& data_root) {
        return open(data_root, Options());
    }
    // The in-memory mode: no data root, one engine `default_engine` under "tavri".
    static std::unique_ptr<DatabaseManager> in_memory(std::shared_ptr<Engine> default_engine);

    ~DatabaseManager();

    // Stores the intervals and (re)starts the TTL and alert threads of every open engine.
    void configure(std::optional<std::chrono::milliseconds> ttl_interval, uint64_t alert_interval_secs);
    // The shared engine of a database; "postgres" is "tavri". Never creates a database. A name
    // that breaks the name rules is "database not found", whatever the data root holds.
    std::expected<std::shared_ptr<Engine>, EngineError> get_or_open(std::string_view name);
    std::expected<std::shared_ptr<Engine>, EngineError> create_database(std::string_view name);
    // Shuts the engine down, then removes the database directory. "tavri"/"postgres" refused,
    // and a name that breaks the name rules fails with the rule's "invalid database name" text.
    std::expected<void, EngineError> drop_database(std::string_view name);
    // Database directories under the root, sorted by byte value.
    static std::vector<std::string> list_databases(const std::filesystem::path& data_root);
    std::vector<std::string> list_databases() const { return list_databases(data_root_); }
    // (Re)starts the engine's TTL thread and alert evaluator from the configured intervals.
    void start_engine_threads(const std::shared_ptr<Engine>& engine);

    const std::filesystem::path& data_root() const { return data_root_; }
    bool in_memory_mode() const { return in_memory_; }
    // Engines currently open, by name.
    std::vector<std::pair<std::string, std::shared_ptr<Engine>>> open_engines() const;

    // The name rules of every database: empty, > 64 bytes, leading "." or "_", the reserved
    // folders "sql", "tsdb" and "rec", anything other than [A-Za-z0-9_-] are refused.
    static std::expected<void, EngineError> validate_new_name(std::string_view name);
    // Whether a client may address a database by this name: "postgres" (the default database)
    // or a name the rules admit. The one test the front ends use before they route a request.
    static bool is_database_name(std::string_view name);
    // Whether a name may be joined to the data root at all (no "", ".", "..", "/", NUL, "\\").
    static bool name_stays_inside_root(std::string_view name);

private:
    DatabaseManager() = default;
    std::shared_ptr<std::mutex> first_open_lock(const std::string& name);

    std::filesystem::path data_root_;
    mutable std::shared_mutex engines_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Engine>> engines_;
    std::shared_ptr<const EncryptionKey> encryption_key_;
    std::shared_ptr<LogSink> log_sink_;
    mutable std::shared_mutex settings_mutex_;
    std::optional<std::chrono::milliseconds> ttl_interval_;
    std::optional<std::chrono::seconds> alert_interval_;
    bool verbose_ = false;
    bool in_memory_ = false;
    std::mutex open_locks_mutex_;
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> open_locks_;
};

}  // namespace tavri
