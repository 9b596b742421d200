/*
 * Builds one scrape answer by appending metric families, one after another, to a single string.
 * The caller's document counts are fetched first, so a refusal ends the call before any text
 * exists. Process gauges then come from one status document, and the counters from the global
 * ServerMetrics object. Families with labels are written here through family_head and then sample;
 * those without labels go through the proc_stats helpers.
 */
#include "server/src/rest/metrics.h"

#include <cmath>

#include "server/src/common/proc_stats.h"
#include "server/src/common/server_metrics.h"
#include "server/src/access/metrics_counts.h"

namespace tavri::server::rest {

namespace {

// Reads one number out of the status document. A missing key, a value that is not a number and a
// NaN or infinity all come back as 0, so the gauge line is still written with a finite value.
double stat(const base::Document& status, std::string_view key) {
    const base::Document* v = status.get(key);
    if (!v || !v->is_number()) return 0;
    auto d = v->as_f64();
    return d && std::isfinite(*d) ? *d : 0;
}

// Opens a family. It is called once per name, before that name's samples, because the text format
// allows one HELP and one TYPE line for each family and wants its samples kept together.
void family_head(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Writes one sample with exactly one label. The value goes in as it stands, so text that is not a
// fixed word must pass through escape_label first. The number arrives as text, which lets 64-bit
// counts print exactly instead of passing through a double.
void sample(std::string& out, std::string_view name, std::string_view label, std::string_view value, std::string_view number) {
    out += name;
    out += '{';
    out += label;
    out += "=\"";
    out += value;
    out += "\"} ";
    out += number;
    out += '\n';
}

// Escapes the three characters that would break a quoted label value: a bare quote would end it
// early, a newline would end the sample line, and a backslash would start an escape. A collection
// named a"b is written as a\"b.
std::string escape_label(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

access::RestOutcome<std::string> render_metrics(Engine& engine, const access::Caller& caller) {
    auto counts = access::rest_metrics::collection_counts(caller, engine);
    if (!counts) return std::unexpected(std::move(counts.error()));
    std::string out;
    out.reserve(4096);
    auto& m = ServerMetrics::global();
    auto status = proc_stats::proc_status();
    proc_stats::prometheus_gauge(out, "tavri_up", "1 while the server is serving.", 1);
    proc_stats::prometheus_gauge(out, "tavri_uptime_seconds", "Seconds since server start.", stat(status, "uptime_s"));
    // The status holds mebibytes while the metric name promises bytes: 12.5 becomes 13107200.
    proc_stats::prometheus_gauge(out, "tavri_process_resident_memory_bytes", "Resident set size in bytes.",
                                 stat(status, "mem_rss_mb") * 1024 * 1024);
    proc_stats::prometheus_gauge(out, "tavri_process_cpu_percent",
                                 "CPU usage percent since the previous scrape (0 on first scrape).", stat(status, "cpu_percent"));
    proc_stats::prometheus_gauge(out, "tavri_process_threads", "OS threads in the server process.", stat(status, "threads"));
    proc_stats::prometheus_counter(out, "tavri_http_requests_total", "HTTP requests handled by the REST listener.",
                                   m.get(ServerMetrics::kRestRequests));
    proc_stats::prometheus_counter(out, "tavri_errors_total", "Error responses returned on the wire protocol.", m.wire_errors());
    family_head(out, "tavri_commands_total", "Wire commands processed, by class.", "counter");
    // Walks the enum by number, so this relies on the CommandClass values running from 0 without
    // gaps and on Other being the last. A class placed after Other would not be reported.
    for (int c = 0; c <= static_cast<int>(CommandClass::Other); ++c) {
        auto cls = static_cast<CommandClass>(c);
        sample(out, "tavri_commands_total", "class", command_class_label(cls), std::to_string(m.command_count(cls)));
    }
    proc_stats::prometheus_counter(out, "tavri_tx_commits_total", "Document-engine transactions committed.",
                                   m.get(ServerMetrics::kTxCommits));
    proc_stats::prometheus_counter(out, "tavri_tx_conflicts_total", "Document-engine transaction commits aborted by OCC conflict.",
                                   m.get(ServerMetrics::kTxConflicts));
    proc_stats::prometheus_counter(out, "tavri_slow_queries_total",
                                   "Wire operations slower than TAVRI_SLOW_QUERY_MS (0 when profiler off).",
                                   m.get(ServerMetrics::kSlowCommands));
    family_head(out, "tavri_ingest_refused_total", "Records a log listener received and did not store, by listener.",
                "counter");
    sample(out, "tavri_ingest_refused_total", "listener", "udp", std::to_string(m.get(ServerMetrics::kIngestRefusedUdp)));
    sample(out, "tavri_ingest_refused_total", "listener", "gelf", std::to_string(m.get(ServerMetrics::kIngestRefusedGelf)));
    sample(out, "tavri_ingest_refused_total", "listener", "msgpack",
           std::to_string(m.get(ServerMetrics::kIngestRefusedMsgpack)));
    // Held in a local so that the class, latency and key families below are written from the same
    // set of numbers.
    const TavmemStats tavmem = m.tavmem_stats();
    family_head(out, "tavmem_commands_total", "TavMem RESP commands processed, by class.", "counter");
    // Names are matched to tavmem.classes by index, so the order here must follow the order of
    // that array. The same holds for kBounds with latency_slots and kTypes with keys.
    static constexpr std::string_view kTavmemClasses[] = {"read", "write", "tx", "other"};
    for (size_t i = 0; i < 4; ++i)
        sample(out, "tavmem_commands_total", "class", kTavmemClasses[i], std::to_string(tavmem.classes[i]));
    family_head(out, "tavmem_command_duration_seconds", "TavMem command latency.", "histogram");
    static constexpr std::string_view kBounds[] = {"0.0001", "0.0005", "0.001", "0.005", "0.01", "+Inf"};
    uint64_t running = 0;
    for (size_t i = 0; i < 6; ++i) {
        // Histogram buckets are cumulative in this format while the slots count each interval
        // alone. Slots 3, 2, 0, 1, 0, 4 give buckets 3, 5, 5, 6, 6, 10.
        running += tavmem.latency_slots[i];
        sample(out, "tavmem_command_duration_seconds_bucket", "le", kBounds[i], std::to_string(running));
    }
    // The sum is kept in microseconds and reported in seconds: 2500000 becomes 2.5.
    out += "tavmem_command_duration_seconds_sum " +
           proc_stats::prometheus_number(static_cast<double>(tavmem.latency_sum_us) / 1000000.0) + "\n";
    // After the loop running equals the +Inf bucket, and the format requires the count to match
    // that bucket.
    out += "tavmem_command_duration_seconds_count " + std::to_string(running) + "\n";
    family_head(out, "tavmem_keys", "TavMem live keys by type.", "gauge");
    static constexpr std::string_view kTypes[] = {"string", "hash", "list", "set", "zset"};
    for (size_t i = 0; i < 5; ++i)
        sample(out, "tavmem_keys", "type", kTypes[i], std::to_string(tavmem.keys[i]));
    proc_stats::prometheus_gauge(out, "tavri_collections", "Collections in the default database.",
                                 static_cast<double>(counts->collections));
    family_head(out, "tavri_documents", "Documents per collection (index-backed count).", "gauge");
    // Added up from the same entries that are printed, so the database figure agrees with the
    // per-collection samples above it.
    uint64_t total = 0;
    for (const auto& c : counts->counted) {
        total += c.documents;
        sample(out, "tavri_documents", "collection", escape_label(c.name), std::to_string(c.documents));
    }
    proc_stats::prometheus_gauge(out, "tavri_database_documents", "Documents across all collections in the default database.",
                                 static_cast<double>(total));
    return out;
}

}  // namespace tavri::server::rest
