#include "sql/src/value/time_zone.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <date/tz.h>

namespace sql {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The database's zones by lower-cased name, built once: PostgreSQL matches zone names without
// regard to case and shows the database's spelling.
const std::unordered_map<std::string, const date::time_zone*>& zones_by_lower_name() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string, const date::time_zone*>();
        try {
            for (const auto& z : date::get_tzdb().zones) t->emplace(ascii_lower(z.name()), &z);
        } catch (const std::exception&) {
            // No database on this host: only UTC and fixed offsets are known.
        }
        return t;
    }();
    return *table;
}

bool utc_alias(const std::string& lower) {
    static constexpr std::string_view kUtc[] = {"utc", "etc/utc", "gmt", "etc/gmt", "z", "zulu", "uct",
                                                "universal", "default", "local"};
    for (auto u : kUtc)
        if (lower == u) return true;
    return false;
}

// "9", "+9", "-3.5": hours east of Greenwich.
std::optional<int32_t> hours_offset(std::string_view s) {
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    bool dot = false, digit = false;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] == '.' && !dot) {
            dot = true;
        } else if (s[k] >= '0' && s[k] <= '9') {
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    double h = std::strtod(std::string(s).c_str(), nullptr);
    if (!(std::fabs(h) <= 15.0)) return std::nullopt;
    return static_cast<int32_t>(std::lround(h * 3600.0));
}

// PostgreSQL's name of a fixed offset: the POSIX form, whose sign is west of Greenwich.
std::string fixed_name(int32_t east) {
    auto part = [](int32_t secs) {
        char buf[32];
        int32_t a = secs < 0 ? -secs : secs;
        int32_t h = a / 3600, m = a / 60 % 60, s = a % 60;
        if (s != 0)
            std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
        else if (m != 0)
            std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
        else
            std::snprintf(buf, sizeof buf, "%02d", h);
        return std::string(buf);
    };
    return "<" + std::string(east < 0 ? "-" : "+") + part(east) + ">" + (east > 0 ? "-" : "+") + part(east);
}

// Instants the calendar arithmetic of the database handles; beyond them a zone is not consulted.
constexpr int64_t kZoneRangeMs = 200'000'000'000'000;  // about 6,300 years either side of 1970

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

thread_local const TimeZone* g_zone = nullptr;

}  // namespace

std::optional<TimeZone> TimeZone::named(std::string_view name) {
    std::string lower = ascii_lower(name);
    if (utc_alias(lower)) return TimeZone();
    if (auto secs = hours_offset(lower)) return fixed(*secs);
    const auto& zones = zones_by_lower_name();
    auto it = zones.find(lower);
    if (it == zones.end()) return std::nullopt;
    TimeZone z;
    z.zone_ = it->second;
    z.name_ = std::string(it->second->name());
    return z;
}

TimeZone TimeZone::fixed(int32_t offset_seconds) {
    TimeZone z;
    z.fixed_ = offset_seconds;
    z.name_ = offset_seconds == 0 ? "UTC" : fixed_name(offset_seconds);
    return z;
}

int32_t TimeZone::offset_at(int64_t utc_ms) const {
    if (!zone_) return fixed_;
    if (utc_ms > kZoneRangeMs || utc_ms < -kZoneRangeMs) return 0;
    date::sys_seconds at{std::chrono::seconds{floor_div(utc_ms, 1000)}};
    return static_cast<int32_t>(zone_->get_info(at).offset.count());
}

int64_t TimeZone::to_utc(int64_t local_ms) const {
    if (!zone_) return local_ms - int64_t{fixed_} * 1000;
    if (local_ms > kZoneRangeMs || local_ms < -kZoneRangeMs) return local_ms;
    date::local_seconds at{std::chrono::seconds{floor_div(local_ms, 1000)}};
    auto info = zone_->get_info(at);
    // Skipped: the offset before the change (first); repeated: the one after it (second).
    auto offset = info.result == date::local_info::ambiguous ? info.second.offset : info.first.offset;
    return local_ms - static_cast<int64_t>(offset.count()) * 1000;
}

const TimeZone& current_time_zone() {
    static const TimeZone kUtc;
    return g_zone ? *g_zone : kUtc;
}

const TimeZone* installed_time_zone() { return g_zone; }

TimeZoneScope::TimeZoneScope(const TimeZone* zone) : outer_(g_zone) { g_zone = zone; }
TimeZoneScope::~TimeZoneScope() { g_zone = outer_; }

}  // namespace sql
