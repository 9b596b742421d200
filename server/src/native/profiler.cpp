#include "server/src/native/profiler.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "server/src/common/core_settings.h"
#include "server/src/common/server_metrics.h"
#include "server/src/common/wire_values.h"
#include "server/src/access/native_docs.h"

namespace tavri::server::profiler {

std::optional<uint64_t> slow_query_threshold() {
    static const std::optional<uint64_t> value = []() -> std::optional<uint64_t> {
        auto v = startup::env_text("TAVRI_SLOW_QUERY_MS");
        if (!v) return std::nullopt;
        auto n = startup::parse_unsigned(*v);
        if (!n || *n == 0) return std::nullopt;
        return *n;
    }();
    return value;
}

uint64_t profile_ttl_secs() {
    static const uint64_t value = [] {
        auto v = startup::env_text("TAVRI_PROFILE_TTL_SECS");
        if (!v || v->empty()) return uint64_t{86400};
        auto n = startup::parse_unsigned(*v);
        return n ? *n : uint64_t{86400};
    }();
    return value;
}

std::string rfc3339_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    int64_t secs = ns / 1000000000, frac = ns % 1000000000;
    int64_t days = secs / 86400, rem = secs % 86400;
    int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", (long long)y, (long long)m, (long long)d,
                  (long long)(rem / 3600), (long long)((rem % 3600) / 60), (long long)(rem % 60));
    std::string out = buf;
    if (frac != 0) {
        char f[16];
        if (frac % 1000000 == 0) std::snprintf(f, sizeof f, ".%03lld", (long long)(frac / 1000000));
        else if (frac % 1000 == 0) std::snprintf(f, sizeof f, ".%06lld", (long long)(frac / 1000));
        else std::snprintf(f, sizeof f, ".%09lld", (long long)frac);
        out += f;
    }
    return out + "+00:00";
}

std::string run_profiled(const handler::CommandInput& in, base::Document request) {
    auto threshold = slow_query_threshold();
    if (!threshold) return handler::handle_command(in, std::move(request));
    std::string cmd;
    std::optional<std::string> collection;
    base::Object kept;
    if (request.is_object()) {
        if (const auto* c = request.get("cmd"); c && c->is_string()) cmd = c->as_string();
        if (const auto* c = request.get("collection"); c && c->is_string()) collection = c->as_string();
        for (const char* key : {"query", "pipeline", "sql", "update", "options", "sort", "limit", "skip", "inner"})
            if (const auto* v = request.get(key)) kept.push_back_unchecked(key, *v);
    }
    auto start = std::chrono::steady_clock::now();
    std::string reply = handler::handle_command(in, std::move(request));
    auto end = std::chrono::steady_clock::now();
    double ms = end > start ? std::chrono::duration<double, std::milli>(end - start).count() : 0.0;
    if (ms < static_cast<double>(*threshold)) return reply;
    ServerMetrics::global().add(ServerMetrics::kSlowCommands);
    static std::mutex mu;
    static std::set<std::string> ttl_indexed;
    bool first = false;
    {
        std::lock_guard lock(mu);
        first = ttl_indexed.insert(in.db_name).second;
    }
    base::Object doc;
    doc.push_back_unchecked("ts", base::Document(rfc3339_now()));
    doc.push_back_unchecked("db", base::Document(in.db_name));
    doc.push_back_unchecked("cmd", base::Document(cmd));
    doc.push_back_unchecked("collection", collection ? base::Document(*collection) : base::Document());
    doc.push_back_unchecked("duration_ms", std::isfinite(ms) ? base::Document::number_from_text(wire::format_f64(ms))
                                                             : base::Document());
    doc.push_back_unchecked("threshold_ms", base::Document::unsigned_integer(*threshold));
    doc.push_back_unchecked("request", base::Document(std::move(kept)));
    access::NativeDocs::record_slow_command(*in.db, base::Document(std::move(doc)), first, profile_ttl_secs());
    return reply;
}

}  // namespace tavri::server::profiler
