/*
 * Builds the process status document and writes metrics in the Prometheus text format. CPU use is
 * the difference between two proc_status calls: the last sample lives in one function-local
 * static, shared by all callers under its mutex, so a call measures the time since whichever
 * caller came before it. The same static holds the start time that uptime is counted from.
 */
#include "server/src/common/proc_stats.h"

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "server/src/common/wire_values.h"

namespace tavri::server::proc_stats {

namespace {

struct ProcStats {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    // CPU time in hundredths of a second and the moment it was read. Empty until the first
    // proc_status call, which therefore reports 0 percent.
    std::optional<std::pair<uint64_t, std::chrono::steady_clock::time_point>> previous;
};

ProcStats& stats() {
    static ProcStats s;
    return s;
}

// Linux keeps one directory per thread under /proc/self/task; the dot test skips "." and "..".
// Answers 0 when the directory cannot be opened.
uint64_t thread_count() {
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return 0;
    uint64_t n = 0;
    while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

base::Document float_number(double v) {
    // JSON has no NaN or infinity, so such a value becomes null.
    if (!std::isfinite(v)) return base::Document();
    return base::Document::number_from_text(wire::format_f64(v));
}

}  // namespace

void init() { (void)stats(); }

base::Document proc_status() {
    auto& s = stats();
    auto now = std::chrono::steady_clock::now();
    rusage ru{};
    uint64_t cpu = 0;
    bool ok = ::getrusage(RUSAGE_SELF, &ru) == 0;
    if (ok) {
        uint64_t micros = (static_cast<uint64_t>(ru.ru_utime.tv_sec) + static_cast<uint64_t>(ru.ru_stime.tv_sec)) * 1000000 +
                          static_cast<uint64_t>(ru.ru_utime.tv_usec) + static_cast<uint64_t>(ru.ru_stime.tv_usec);
        // Whole hundredths of a second: 1.5 s of user and system time is 1500000 microseconds,
        // giving 150.
        cpu = micros / 10000;
    }
    double percent = 0;
    {
        std::lock_guard lock(s.mutex);
        if (s.previous) {
            // With 150 stored and 250 now, 2 s apart, this is 1 s of CPU in 2 s, or 50 percent.
            // Several busy threads can take it past 100.
            double elapsed = std::chrono::duration<double>(now - s.previous->second).count();
            if (elapsed > 0 && cpu >= s.previous->first)
                percent = (static_cast<double>(cpu - s.previous->first) / 100.0) / elapsed * 100.0;
        }
        s.previous = {cpu, now};
    }
    // Linux reports ru_maxrss in KiB.
    double rss_mb = ok ? round1(static_cast<double>(ru.ru_maxrss) / 1024.0) : 0.0;
    base::Object o;
    o.push_back_unchecked("cpu_percent", float_number(round1(percent)));
    o.push_back_unchecked("mem_rss_mb", float_number(rss_mb));
    o.push_back_unchecked("threads", base::Document::unsigned_integer(thread_count()));
    o.push_back_unchecked("uptime_s", base::Document::unsigned_integer(static_cast<uint64_t>(
                                          std::chrono::duration_cast<std::chrono::seconds>(now - s.start).count())));
    return base::Document(std::move(o));
}

std::string prometheus_number(double v) {
    // Whole values below 1e15 print as plain digits, so 3.0 gives "3"; fractions, larger values,
    // NaN and infinities go to format_f64.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    std::string t = wire::format_f64(v);
    return t;
}

void prometheus_gauge(std::string& out, std::string_view name, std::string_view help, double value) {
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " + std::string(name) + " gauge\n" +
           std::string(name) + " " + prometheus_number(value) + "\n";
}

void prometheus_counter(std::string& out, std::string_view name, std::string_view help, uint64_t value) {
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " + std::string(name) + " counter\n" +
           std::string(name) + " " + std::to_string(value) + "\n";
}

}  // namespace tavri::server::proc_stats
