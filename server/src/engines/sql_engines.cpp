#include "server/src/engines/sql_engines.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/settings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "server/src/engines/procedure_extensions.h"
#include "sql/src/db/values.h"
#include "doc/engine/database_manager.h"

namespace tavri::server::sql_bridge {

namespace {

struct BridgeConfig {
    bool enabled = false;
    std::string data_root;
    std::string default_dir;
};

std::optional<std::string> utf8_env(std::string_view name) {
    auto v = base::env(name);
    if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::optional<uint64_t> u64_setting(std::string_view name) {
    auto v = utf8_env(name);
    if (!v) return std::nullopt;
    return base::parse_u64(trim(*v));
}

const BridgeConfig& init_from_env() {
    static const BridgeConfig c = [] {
        BridgeConfig b;
        b.enabled = flag_enables(utf8_env("TAVRI_SQL"));
        if (!b.enabled) return b;
        b.data_root = utf8_env("TAVRI_DATA").value_or("./tavri_data");
        b.default_dir = utf8_env("TAVRI_SQL_DATA").value_or((std::filesystem::path(b.data_root) / "sql").string());
        std::fprintf(stderr, "[tavri] SQL engine enabled (default db at %s)\n", b.default_dir.c_str());
        return b;
    }();
    return c;
}

// One open under way: the first request for a database opens it holding `mu`; the requests that
// come meanwhile wait on `mu` and take its outcome, so no folder is ever opened twice at once.
struct Opening {
    std::mutex mu;
    bool done = false;
    std::expected<std::shared_ptr<sql::SqlDatabase>, std::string> result = std::unexpected(std::string());
};

struct Engines {
    std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<sql::SqlDatabase>> map;
    std::map<std::string, std::shared_ptr<Opening>> opening;
};

Engines& engines() {
    static Engines* e = new Engines();  // lives to the process end; the sweeper reads it
    return *e;
}

std::string mapped_name(const std::string& name) { return name.empty() || name == "postgres" ? "tavri" : name; }

[[noreturn]] void sweeper_loop() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::vector<std::shared_ptr<sql::SqlDatabase>> open;
        {
            std::shared_lock lock(engines().mu);
            for (const auto& [name, db] : engines().map) open.push_back(db);
        }
        for (auto& db : open) db->sweep_expired_transactions();
    }
}

void spawn_sweeper() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::thread([] {
                base::set_thread_name("tavri-sql-txn-sweep");
                sweeper_loop();
            }).detach();
        } catch (...) {
            std::fprintf(stderr, "failed to spawn SQL transaction sweeper\n");
            std::abort();
        }
    });
}

}  // namespace

bool flag_enables(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string v = lower_ascii(*value);
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

EngineSettings settings_from_env() {
    EngineSettings s;
    if (auto v = utf8_env("TAVRI_SQL_DISK_FIRST")) s.disk_first = flag_enables(v);
    s.checkpoint_bytes = u64_setting("TAVRI_SQL_CHECKPOINT_BYTES").value_or(s.checkpoint_bytes);
    s.lock_timeout_ms = u64_setting("TAVRI_SQL_LOCK_TIMEOUT_MS").value_or(s.lock_timeout_ms);
    if (auto v = u64_setting("TAVRI_SQL_REPLAY_FOLD_OPS")) s.replay_fold_ops = *v == 0 ? UINT64_MAX : *v;
    return s;
}

namespace {

std::expected<std::shared_ptr<sql::SqlDatabase>, std::string> open_engine(const BridgeConfig& c,
                                                                          const std::string& name) {
    std::string dir;
    if (name == "tavri") {
        dir = c.default_dir;
    } else {
        // The name is one directory below the data root: the document engine's own name rule
        // (which also refuses separators, "." and ".." and NUL) decides what may be opened.
        std::error_code ec;
        auto root = std::filesystem::path(c.data_root) / name;
        if (!DatabaseManager::validate_new_name(name) || !std::filesystem::is_directory(root, ec))
            return std::unexpected("database not found: " + name);
        dir = (root / "sql").string();
    }
    EngineSettings s = settings_from_env();
    sql::SqlOpenOptions o;
    o.disk_first = s.disk_first;
    o.checkpoint_bytes = s.checkpoint_bytes;
    o.lock_timeout_ms = s.lock_timeout_ms;
    o.replay_fold_ops = s.replay_fold_ops;
    auto db = sql::SqlDatabase::open(dir, o);
    if (!db) {
        return std::unexpected("failed to open SQL engine for database " + sql::quoted_name(name) + ": " +
                               db.error().message());
    }
    // Procedures of this database reach the recommendation and vector-search services.
    (*db)->set_procedure_extensions(std::make_shared<ServerExtensions>(name));
    return *db;
}

}  // namespace

std::expected<std::shared_ptr<sql::SqlDatabase>, std::string> engine_for(const std::string& requested) {
    const BridgeConfig& c = init_from_env();
    if (!c.enabled) return std::unexpected(std::string("SQL engine is not enabled (set TAVRI_SQL=1)"));
    spawn_sweeper();
    const std::string name = mapped_name(requested);
    {
        std::shared_lock lock(engines().mu);
        if (auto it = engines().map.find(name); it != engines().map.end()) return it->second;
    }
    std::shared_ptr<Opening> opening;
    {
        std::unique_lock lock(engines().mu);
        if (auto it = engines().map.find(name); it != engines().map.end()) return it->second;
        auto& slot = engines().opening[name];
        if (!slot) slot = std::make_shared<Opening>();
        opening = slot;
    }
    // Two engines on one folder would each replay and checkpoint the same log, and the writes of
    // one would land in files the other's checkpoint removes: whoever comes first opens, the
    // others wait for that open and share its engine or its error.
    std::lock_guard open_lock(opening->mu);
    if (opening->done) return opening->result;
    opening->result = open_engine(c, name);
    opening->done = true;
    std::unique_lock lock(engines().mu);
    auto it = engines().opening.find(name);
    // A drop while the open ran leaves the engine to the requests that waited for it.
    if (it == engines().opening.end() || it->second != opening) return opening->result;
    engines().opening.erase(it);
    // A failed open is tried again by the next request that comes after it.
    if (opening->result) engines().map.emplace(name, *opening->result);
    return opening->result;
}

void drop_engine(const std::string& requested) {
    if (!init_from_env().enabled) return;
    spawn_sweeper();
    std::shared_ptr<sql::SqlDatabase> gone;
    std::unique_lock lock(engines().mu);
    engines().opening.erase(mapped_name(requested));
    auto it = engines().map.find(mapped_name(requested));
    if (it == engines().map.end()) return;
    gone = std::move(it->second);
    engines().map.erase(it);
}

void connection_closed(uint64_t session, const std::optional<std::string>& database, std::optional<uint64_t>& slot) {
    if (!init_from_env().enabled) {
        slot.reset();
        return;
    }
    if (slot && database) {
        if (auto db = engine_for(*database)) (*db)->abort_transaction(*slot);
    }
    slot.reset();
    std::vector<std::shared_ptr<sql::SqlDatabase>> open;
    {
        std::shared_lock lock(engines().mu);
        for (const auto& [name, db] : engines().map) open.push_back(db);
    }
    for (auto& db : open) db->close_statements_of(session);
}

}  // namespace tavri::server::sql_bridge
