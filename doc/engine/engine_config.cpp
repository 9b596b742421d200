/*
 * Turns TAVRI_ environment variables into typed settings and scans a database directory for
 * write-ahead logs and old data files. The numbers parsed here run through one chain: the
 * variable's text is copied, checked as UTF-8, trimmed where the setting allows it, and parsed. A
 * failure at any step yields nothing, and the setting's function then puts in its default, so a
 * mistyped number gives the default without an error. The directory scans share no state with the
 * settings and pass error codes to their file system queries.
 */
#include "doc/engine/engine_config.h"
#include "base/utf8.h"
#include "base/settings.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

namespace tavri {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Unsigned decimal with an optional leading '+'; nothing on anything else.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    // Only one sign is dropped: "+5" gives 5, while "+" and "++5" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With n =
        // 1844674407370955161 a last digit 5 gives exactly UINT64_MAX and passes; a 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}


std::optional<uint64_t> env_unsigned(const char* name, bool trimmed) {
    auto v = env_text(name);
    if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
    // The view points into `v`, which must stay alive until the parse is done.
    std::string_view s = *v;
    if (trimmed) s = trim(s);
    return parse_unsigned(s);
}

}  // namespace

namespace engine_config {

uint64_t tx_max_idle_secs() { return base::engine_config::tx_max_idle_secs(); }

uint64_t snapshot_max_secs() {
    uint64_t secs = env_unsigned("TAVRI_SNAPSHOT_MAX_SECS", true).value_or(300);
    // An explicit 0 is raised to 1, while unset or unparsable text has already become 300.
    return secs == 0 ? 1 : secs;
}

bool pitr_enabled() {
    auto v = env_text("TAVRI_PITR");
    if (!v || !base::is_valid_utf8(*v)) return false;
    std::string lower;
    for (char c : *v) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower == "1" || lower == "true" || lower == "on";
}

uint64_t wal_checkpoint_bytes() {
    // A function-local static: the first call fixes the value for the process, and C++ guards that
    // initialization against concurrent first calls. An explicit 0 stays 0 here.
    static const uint64_t value = env_unsigned("TAVRI_WAL_CHECKPOINT_BYTES", false).value_or(67108864);
    return value;
}

uint64_t archive_interval_secs() {
    uint64_t v = env_unsigned("TAVRI_ARCHIVE_INTERVAL", false).value_or(10);
    return v == 0 ? 10 : v;
}

uint64_t archive_retention_hours() { return env_unsigned("TAVRI_ARCHIVE_RETENTION_HOURS", false).value_or(0); }

uint64_t wal_segment_bytes() {
    uint64_t v = env_unsigned("TAVRI_WAL_SEGMENT_BYTES", false).value_or(16777216);
    return v == 0 ? 16777216 : v;
}

bool allow_legacy_dat() {
    auto v = env_text("TAVRI_ALLOW_LEGACY_DAT");
    return v && *v == "1";
}

}  // namespace engine_config

std::vector<std::string> pending_wal_collections(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!base::is_valid_utf8(name)) continue;
        std::string_view n = name;
        // "orders.wal" of 9 bytes gives "orders"; at 8 bytes or fewer it is ignored. A bare ".wal"
        // has no stem and fails the length test.
        if (n.size() > 4 && n.ends_with(".wal")) {
            std::error_code e2;
            auto size = std::filesystem::file_size(it->path(), e2);
            if (e2) continue;
            if (size > 8) names.emplace(n.substr(0, n.size() - 4));
            continue;
        }
        // Numbered logs: "orders.wal.3" splits at the last dot into "orders.wal" and "3" and gives
        // "orders" whatever its size. The set merges it with the same name found through
        // "orders.wal".
        auto dot = n.rfind('.');
        if (dot == std::string_view::npos) continue;
        auto digits = n.substr(dot + 1);
        if (digits.empty()) continue;
        bool all_digits = true;
        for (char c : digits)
            if (c < '0' || c > '9') all_digits = false;
        if (!all_digits) continue;
        auto before = n.substr(0, dot);
        if (before.size() > 4 && before.ends_with(".wal")) names.emplace(before.substr(0, before.size() - 4));
    }
    return {names.begin(), names.end()};
}

bool collection_name_unsafe(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return true;
    for (char c : name)
        if (c == '/' || c == '\0') return true;
    return false;
}

std::vector<std::string> legacy_dat_offenders(const std::filesystem::path& dir, std::string* error) {
    std::vector<std::string> out;
    std::error_code ec;
    if (auto st = std::filesystem::status(dir, ec); ec || !std::filesystem::exists(st)) return out;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) {
        if (error) *error = ec.message();
        return out;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            if (error) *error = ec.message();
            return {};
        }
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        // A name without a dot, or with its last dot in front as in ".dat", has no stem to report.
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = name.substr(dot + 1);
        if (!base::is_valid_utf8(ext) || ext != "dat") continue;
        std::error_code e2;
        auto size = std::filesystem::file_size(it->path(), e2);
        if (e2 || size == 0) continue;
        std::string stem = name.substr(0, dot);
        if (!base::is_valid_utf8(stem)) continue;
        std::error_code e3;
        auto st = std::filesystem::status(dir / (stem + ".btree"), e3);
        // A status that cannot be read counts as a missing ".btree", so the stem is reported in
        // that case too.
        if (e3 || !std::filesystem::exists(st)) out.push_back(stem);
    }
    return out;
}

}  // namespace tavri
