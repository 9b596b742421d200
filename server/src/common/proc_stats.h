// Process statistics (uptime, CPU since the previous call, peak RSS, thread count) and the
// Prometheus text writers used by the metrics endpoint. Any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri::server::proc_stats {

// Creates the process statistics on first use (start-up calls it first, fixing the start).
void init();
// {cpu_percent, mem_rss_mb, threads, uptime_s}.
base::Document proc_status();
// Shortest decimal, no exponent, no fraction for whole values.
std::string prometheus_number(double v);
void prometheus_gauge(std::string& out, std::string_view name, std::string_view help, double value);
void prometheus_counter(std::string& out, std::string_view name, std::string_view help, uint64_t value);

}  // namespace tavri::server::proc_stats
