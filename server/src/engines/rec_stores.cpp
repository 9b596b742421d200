/*
 * Runs recommendation commands against one shared engine per database. A command passes the
 * enabled check, finds or opens its engine in a registry keyed by the mapped database name, has
 * the operation's fields checked, and then takes that engine's own lock. The settings are read
 * from the environment once and live in the same object as the registry. The registry lock covers
 * lookup and opening, the slot lock covers work on one engine, and the first is released before
 * the second is taken.
 */
#include "server/src/engines/rec_stores.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "base/settings.h"
#include "base/utf8.h"

namespace tavri::server::rec_bridge {

namespace {

// `mu` guards `engines` alone. The other fields are filled in by build_config before the object is
// shared and only read afterwards, which is why they are read without the lock.
struct RecConfig {
    bool enabled = false;
    std::string data_dir;
    std::string default_dir;
    std::mutex mu;
    std::map<std::string, EngineHandle> engines;
};

// A value that is not valid UTF-8 counts as unset, so callers fall back to their defaults.
std::optional<std::string> utf8_env(std::string_view name) {
    auto v = base::env(name);
    if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// The flag is compared after ASCII lower-casing, so "ON" enables the engine while "1 " with a
// trailing space does not. With TAVRI_DATA=/srv/t and TAVRI_REC_DATA unset, the default database
// lives in /srv/t/rec.
std::unique_ptr<RecConfig> build_config() {
    auto c = std::make_unique<RecConfig>();
    auto flag = utf8_env("TAVRI_REC");
    if (!flag) return c;
    std::string f = *flag;
    for (char& ch : f)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    c->enabled = f == "1" || f == "on" || f == "yes" || f == "true";
    if (!c->enabled) return c;
    c->data_dir = utf8_env("TAVRI_DATA").value_or("./tavri_data");
    c->default_dir = utf8_env("TAVRI_REC_DATA").value_or((std::filesystem::path(c->data_dir) / "rec").string());
    std::fprintf(stderr, "[tavri] recommendation engine enabled (default db at %s)\n", c->default_dir.c_str());
    return c;
}

// Guards the pointer below, not the object behind it, which has its own lock for the registry.
std::mutex g_config_mu;
std::unique_ptr<RecConfig> g_config;

RecConfig& config() {
    std::lock_guard lock(g_config_mu);
    if (!g_config) g_config = build_config();
    return *g_config;
}

// Both the registry key and the directory are derived from this result, so "", "postgres" and
// "tavri" share one engine instead of opening the same directory several times.
std::string mapped_name(const std::string& db) { return db.empty() || db == "postgres" ? "tavri" : db; }

// An engine tunable: unsigned decimal with optional '+'; malformed or unset gives the default,
// and so does 0 unless zero is meaningful.
uint64_t setting(std::string_view name, uint64_t def, bool zero_ok) {
    auto v = utf8_env(name);
    if (!v) return def;
    auto n = base::parse_u64(*v);
    if (!n || (*n == 0 && !zero_ok)) return def;
    return *n;
}

// The name becomes one path component below the data directory, so only ASCII letters, digits, '_'
// and '-' pass; "../x" already fails at its first character.
bool valid_db_name(const std::string& d) {
    if (d.empty()) return false;
    for (char c : d)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// A wrong type or a negative number reads as absent, so the caller's default or its "missing"
// reply applies: a limit of -5 ends up as 10. The sign is looked for in the number's text, which
// turns away -0 as well.
std::optional<uint64_t> unsigned_member(const base::Document& request, std::string_view key) {
    const base::Document* v = request.is_object() ? request.get(key) : nullptr;
    if (v == nullptr || !v->is_number() || !v->is_integer_literal()) return std::nullopt;
    std::string_view t = v->number_text();
    if (t.empty() || t[0] == '-') return std::nullopt;
    return v->as_u64();
}

std::optional<double> finite_member(const base::Document& request, std::string_view key) {
    const base::Document* v = request.is_object() ? request.get(key) : nullptr;
    if (v == nullptr || !v->is_number()) return std::nullopt;
    auto d = v->as_f64();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::optional<std::string> string_member(const base::Document& request, std::string_view key) {
    const base::Document* v = request.is_object() ? request.get(key) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// A missing key gives an empty list, not an error. Callers decide what that means: track and
// for_basket refuse empty `items`, while an empty `exclude` is accepted. One element that is not a
// string refuses the whole list.
std::expected<std::vector<std::string>, std::string> string_list(const base::Document& request,
                                                                 const std::string& key) {
    std::vector<std::string> out;
    const base::Document* v = request.is_object() ? request.get(key) : nullptr;
    if (v == nullptr) return out;
    if (!v->is_array()) return std::unexpected("'" + key + "' must be an array of strings");
    for (const auto& e : v->as_array()) {
        if (!e.is_string()) return std::unexpected("'" + key + "' must be strings");
        out.push_back(e.as_string());
    }
    return out;
}

// An unknown scoring name is refused, but a scoring that is not a string leaves the default of
// QueryOptions in place. Likewise an unusable half_life, min_support or limit silently becomes
// 2.0, 1.0 or 10.
std::expected<rec::QueryOptions, std::string> read_options(const base::Document& request) {
    rec::QueryOptions o;
    if (auto s = string_member(request, "scoring")) {
        auto sc = rec::scoring_from_name(*s);
        if (!sc) return std::unexpected("unknown scoring " + *s + " (llr, cosine, jaccard, lift, count)");
        o.scoring = *sc;
    }
    o.half_life = finite_member(request, "half_life").value_or(2.0);
    o.min_support = finite_member(request, "min_support").value_or(1.0);
    o.limit = unsigned_member(request, "limit").value_or(10);
    return o;
}

// Keeps the order of `recs`; with no recommendations the reply still has the key, holding an empty
// array.
base::Document recommendations_json(const std::vector<rec::Recommendation>& recs) {
    base::Array out;
    out.reserve(recs.size());
    for (const auto& r : recs)
        out.emplace_back(base::Object{{"item", base::Document(r.item)}, {"score", base::Document::floating(r.score)}});
    return base::Document(base::Object{{"recommendations", base::Document(std::move(out))}});
}

// A clock set before 1970 gives 0; a plain cast of the negative count would wrap to a huge time.
uint64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

// A time more than one bucket ahead of the clock would age every row it touches past the real
// data and let the next checkpoint prune that data away.
std::optional<std::string> future_refusal(uint64_t ts, uint64_t bucket_secs) {
    // With 3600-second buckets and a clock at 1000000, a ts of 1003600 passes and 1003601 is
    // refused. A bucket size of 0 counts as one second.
    uint64_t limit = now_secs() + (bucket_secs == 0 ? 1 : bucket_secs);
    if (ts > limit) return "'ts' lies more than one bucket in the future";
    return std::nullopt;
}

}  // namespace

std::expected<EngineHandle, std::string> engine_for(const std::string& db) {
    RecConfig& c = config();
    std::string name = mapped_name(db);
    // Held through the open as well, so two first requests for a database cannot both open its
    // directory: the second finds the handle of the first. Requests for other databases wait
    // during that time too.
    std::lock_guard lock(c.mu);
    if (auto it = c.engines.find(name); it != c.engines.end()) return it->second;
    std::string dir;
    if (name == "tavri") {
        dir = c.default_dir;
    } else {
        std::error_code ec;
        auto db_dir = std::filesystem::path(c.data_dir) / name;
        // The name is checked before the file system is asked about it. The directory must exist
        // already, so a mistyped name is refused here. The overload with an error code does not
        // throw; a file-system error reads as "not found".
        if (!valid_db_name(name) || !std::filesystem::is_directory(db_dir, ec))
            return std::unexpected("database not found: " + name);
        dir = (db_dir / "rec").string();
    }
    auto engine = rec::RecEngine::open(dir, setting("TAVRI_REC_BUCKET_SECS", rec::kDefaultBucketSecs, false),
                                       setting("TAVRI_REC_MAX_BASKET", rec::kDefaultMaxBasket, false),
                                       setting("TAVRI_REC_CHECKPOINT_BYTES", rec::kDefaultCheckpointBytes, true));
    // Nothing is registered on failure, so the next request tries the open again.
    if (!engine) return std::unexpected("failed to open rec engine for database " + name + ": " + engine.error());
    auto handle = std::make_shared<EngineSlot>(std::move(*engine));
    c.engines.emplace(name, handle);
    return handle;
}

// Maps the name as engine_for does, so evicting "postgres" removes the entry stored under "tavri".
void evict(const std::string& db) {
    RecConfig& c = config();
    if (!c.enabled) return;
    std::lock_guard lock(c.mu);
    c.engines.erase(mapped_name(db));
}

// The engine is found or opened before `op` is looked at, so an unknown op on a missing database
// answers with the database error.
std::expected<base::Document, std::string> handle_command(const std::string& op, const base::Document& request,
                                                          bool read_only, const std::string& db) {
    if (!config().enabled) return std::unexpected("recommendation engine is not enabled (set TAVRI_REC=1)");
    auto slot = engine_for(db);
    if (!slot) return std::unexpected(slot.error());
    // A missing or unusable ts becomes the current time instead of an error.
    uint64_t ts = unsigned_member(request, "ts").value_or(now_secs());
    auto model = string_member(request, "model");
    rec::RecEngine& e = (*slot)->engine;
    // Deferred so that a branch can check its request without holding up other users of the
    // engine; once taken, the lock is held until the return. It must stay declared after `slot`:
    // locals are destroyed in reverse order, so the mutex is unlocked before the handle that may
    // be the last owner of it goes, as can happen after an evict.
    std::unique_lock lock((*slot)->mu, std::defer_lock);

    if (op == "track") {
        if (read_only) return std::unexpected("permission denied: track requires write access");
        if (!model) return std::unexpected("missing 'model'");
        auto basket_id = unsigned_member(request, "basket_id");
        // Tests for presence, not for the value: basket 0 is accepted.
        if (!basket_id) return std::unexpected("missing 'basket_id'");
        auto items = string_list(request, "items");
        if (!items) return std::unexpected(items.error());
        if (items->empty()) return std::unexpected("missing 'items'");
        lock.lock();
        // Comes before the tracking call so that a refused time changes nothing, and after the
        // lock because the bucket size is read from the engine.
        if (auto f = future_refusal(ts, e.bucket_secs())) return std::unexpected(*f);
        auto counted = e.track_and_log(*model, *basket_id, *items, ts);
        if (!counted) return std::unexpected(counted.error());
        return base::Document(base::Object{{"counted", base::Document(*counted)}});
    }
    if (op == "related") {
        if (!model) return std::unexpected("missing 'model'");
        auto item = string_member(request, "item");
        if (!item) return std::unexpected("missing 'item'");
        auto opts = read_options(request);
        if (!opts) return std::unexpected(opts.error());
        lock.lock();
        auto r = e.related(*model, *item, ts, *opts);
        if (!r) return std::unexpected(r.error());
        return recommendations_json(*r);
    }
    if (op == "for_basket") {
        if (!model) return std::unexpected("missing 'model'");
        auto items = string_list(request, "items");
        if (!items) return std::unexpected(items.error());
        if (items->empty()) return std::unexpected("missing 'items'");
        auto exclude = string_list(request, "exclude");
        if (!exclude) return std::unexpected(exclude.error());
        auto opts = read_options(request);
        if (!opts) return std::unexpected(opts.error());
        lock.lock();
        auto r = e.for_basket(*model, *items, *exclude, ts, *opts);
        if (!r) return std::unexpected(r.error());
        return recommendations_json(*r);
    }
    if (op == "stats") {
        lock.lock();
        return e.stats();
    }
    if (op == "checkpoint") {
        if (read_only) return std::unexpected("permission denied: checkpoint requires write access");
        lock.lock();
        if (auto f = future_refusal(ts, e.bucket_secs())) return std::unexpected(*f);
        auto r = e.checkpoint(ts);
        if (!r) return std::unexpected(r.error());
        return base::Document(base::Object{{"ok", base::Document(true)}});
    }
    return std::unexpected("unknown rec op: " + op + " (track, related, for_basket, stats, checkpoint)");
}

namespace testing {
// Destroys the object that config() hands out by reference, so no other call of this bridge may be
// running.
void reset() {
    std::lock_guard lock(g_config_mu);
    g_config.reset();
}
}  // namespace testing

}  // namespace tavri::server::rec_bridge
