// Time-series engine measurements in process, on a store in a temporary directory with sync
// "always": line-protocol ingest in batches of 5,000 lines from 1 and 8 threads; a day of 10 Hz
// data in 10 series queried warm (1-minute mean of one series, 1-hour max by series, p99 of an
// hour; median of 5); bytes per point of the store directory after a checkpoint, split by where
// they go, for a gauge/counter mix and for a random walk at full precision and with two
// decimals, with the resident memory the mix adds per sealed point; the longest write stall
// during a checkpoint; open time with a 64 MiB log. Prints "RESULT name value unit" lines that
// bench/tsdb_compare.sh puts beside PostgreSQL. TSDB_BENCH_ONLY=bytes runs only the bytes.
#include <jemalloc/jemalloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tsdb/src/lib.h"
#include "tsdb/src/line_protocol.h"
#include "tsdb/src/persist.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tsdb_bench_XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

tsdb::StoreHandle open_store(const std::string& dir, tsdb::SyncMode::Kind sync, uint64_t checkpoint_bytes) {
    auto s = tsdb::persist::open_store(dir);
    if (!s) {
        std::fprintf(stderr, "open failed: %s\n", s.error().c_str());
        std::exit(1);
    }
    auto h = std::make_shared<tsdb::SharedStore>();
    h->store = std::move(*s);
    h->store.log->sync.kind = sync;
    h->store.checkpoint_bytes = checkpoint_bytes;
    return h;
}

// The server runs on jemalloc: its dirty pages are returned before resident memory is read.
void purge_allocator() {
    std::string name = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
}

// Bytes the program holds allocated, as jemalloc counts them.
size_t allocated_bytes() {
    uint64_t epoch = 1;
    size_t len = sizeof epoch;
    mallctl("epoch", &epoch, &len, &epoch, len);
    size_t allocated = 0;
    len = sizeof allocated;
    mallctl("stats.allocated", &allocated, &len, nullptr, 0);
    return allocated;
}

long rss_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void ingest(int threads, double seconds) {
    TempDir dir;
    auto h = open_store(dir.path, tsdb::SyncMode::Kind::Always, 64ull << 20);
    std::atomic<uint64_t> points{0};
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            int64_t ts0 = 1700000000000LL + t;
            std::string lp;
            while (Clock::now() < until) {
                lp.clear();
                for (int i = 0; i < 5000; ++i) {
                    lp += "cpu,host=h" + std::to_string(t) + ",series=" + std::to_string(i % 10) +
                          " value=" + std::to_string(i % 100) + ".5 " + std::to_string(ts0) + "\n";
                    ts0 += 100;
                }
                auto pts = tsdb::line_protocol::parse(lp, 0);
                auto r = tsdb::append_points(*h, *pts);
                if (!r) std::exit(2);
                points += *r;
            }
        });
    }
    for (auto& t : ts) t.join();
    double el = secs(Clock::now() - start);
    std::printf("RESULT ingest_%d %.0f points/s\n", threads, static_cast<double>(points.load()) / el);
}

double median_query(tsdb::SharedStore& s, const std::string& json) {
    auto req = *base::parse_json(json);
    std::vector<double> t;
    for (int i = 0; i < 6; ++i) {
        auto a = Clock::now();
        auto r = tsdb::handle_query(s, req);
        if (!r) std::exit(3);
        if (i > 0) t.push_back(secs(Clock::now() - a));  // the first run warms up
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void day_queries() {
    TempDir dir;
    auto h = open_store(dir.path, tsdb::SyncMode::Kind::Off, 1ull << 40);
    const int64_t t0 = 1700006400000LL - 1700006400000LL % 86400000;
    std::mt19937_64 rng(3);
    std::vector<tsdb::Point> batch;
    for (int64_t i = 0; i < 864000; ++i) {
        for (int s = 0; s < 10; ++s) {
            tsdb::Point p = tsdb::Point::make("sensor", t0 + i * 100);
            p.tag("series", std::to_string(s));
            p.field_float("value", static_cast<double>(rng() % 1000) / 10.0);
            batch.push_back(std::move(p));
        }
        if (batch.size() >= 10000) {
            if (!tsdb::append_points(*h, batch)) std::exit(4);
            batch.clear();
        }
    }
    if (!batch.empty()) (void)tsdb::append_points(*h, batch);
    std::string range = ",\"start\":" + std::to_string(t0) + ",\"end\":" + std::to_string(t0 + 86400000);
    std::printf("RESULT q_1min_mean_one_series %.6f s\n",
                median_query(*h, R"({"measurement":"sensor","field":"value","tags":{"series":"3"},"agg":"mean","interval":60000)" + range + "}"));
    std::printf("RESULT q_1h_max_by_series %.6f s\n",
                median_query(*h, R"({"measurement":"sensor","field":"value","group_by":["series"],"agg":"max","interval":3600000)" + range + "}"));
    std::printf("RESULT q_p99_one_hour %.6f s\n",
                median_query(*h, R"({"measurement":"sensor","field":"value","agg":"p99","start":)" +
                                     std::to_string(t0 + 3600000) + ",\"end\":" + std::to_string(t0 + 7200000) + "}"));
}

enum class Workload { Mix, RandomWalk, RandomWalk2dp };

const char* workload_name(Workload w) {
    switch (w) {
        case Workload::Mix: return "mix";
        case Workload::RandomWalk: return "random_walk";
        case Workload::RandomWalk2dp: return "random_walk_2dp";
    }
    return "";
}

// Where the bytes of a store directory go after a checkpoint, per point: the files, and inside
// the block file each record's series key and flag, its fixed fields (time range, count,
// length, summary), the block header, the timestamp codes and the value codes. "xor_only" is the
// block file the same blocks would take in the XOR form alone.
void print_split(const char* name, const std::string& dir, const tsdb::Store& store, double points) {
    uint64_t blocks_file = 0, log = 0, manifest = 0, watermarks = 0, other = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        uint64_t n = e.file_size();
        if (f.starts_with("blocks.")) blocks_file += n;
        else if (f.starts_with("wal.")) log += n;
        else if (f == "MANIFEST") manifest += n;
        else if (f.starts_with("rollup_wm.")) watermarks += n;
        else other += n;
    }
    uint64_t keys = 0, record_fields = 0, headers = 0, ts_bits = 0, value_bits = 0, xor_only = 0;
    for (const auto& [key, s] : store.numeric) {
        std::string k;
        tsdb::persist::encode_series_key(k, key);
        for (const auto& b : s.blocks) {
            keys += k.size() + 1;
            record_fields += 8 + 8 + 4 + 4 + 56;
            auto parts = tsdb::gorilla::block_parts(*b.data);
            headers += parts.header_bytes;
            ts_bits += parts.timestamp_bits;
            value_bits += parts.value_bits;
            auto d = tsdb::gorilla::decode_block(*b.data);
            std::vector<tsdb::gorilla::TimedValue> pts;
            for (size_t i = 0; i < d.ts.size(); ++i) pts.push_back({d.ts[i], d.values[i]});
            xor_only += k.size() + 1 + 80 + tsdb::gorilla::encode_xor_block(std::move(pts)).size();
        }
    }
    uint64_t total = blocks_file + log + manifest + watermarks + other;
    auto row = [&](const char* part, double bytes) { std::printf("RESULT split_%s_%s %.4f B\n", name, part, bytes / points); };
    row("block_file", static_cast<double>(blocks_file));
    row("record_keys", static_cast<double>(keys));
    row("record_fields", static_cast<double>(record_fields));
    row("block_headers", static_cast<double>(headers));
    row("timestamps", static_cast<double>(ts_bits) / 8);
    row("values", static_cast<double>(value_bits) / 8);
    row("log", static_cast<double>(log));
    row("manifest", static_cast<double>(manifest));
    row("watermarks", static_cast<double>(watermarks));
    row("other_files", static_cast<double>(other));
    row("block_file_xor_only", static_cast<double>(xor_only));
    std::printf("RESULT bytes_per_point_%s %.3f B\n", name, static_cast<double>(total) / points);
}

// 40 series of 20,000 samples at 10 s with 1% of samples 1-3 ms late. The mix: half integer
// gauges moving on 30% of samples, a quarter one-decimal gauges moving on 20%, a quarter
// counters. The random walks: steps of N(0, 1), at full precision or rounded to two decimals.
void bytes_per_point(Workload w) {
    purge_allocator();
    long rss_before = rss_kib();
    size_t heap_before = allocated_bytes();
    TempDir dir;
    auto h = open_store(dir.path, tsdb::SyncMode::Kind::Off, 1ull << 40);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    const int series = 40;
    const int samples = 20000;
    std::vector<double> value(series, 100);
    std::vector<tsdb::Point> batch;
    for (int i = 0; i < samples; ++i) {
        int64_t ts = 1700000000000LL + static_cast<int64_t>(i) * 10000;
        if (u(rng) < 0.01) ts += 1 + static_cast<int64_t>(rng() % 3);
        for (int s = 0; s < series; ++s) {
            double& v = value[s];
            bool integer = false;
            if (w == Workload::RandomWalk) {
                v += std::normal_distribution<double>(0, 1)(rng);
            } else if (w == Workload::RandomWalk2dp) {
                v = std::round((v + std::normal_distribution<double>(0, 1)(rng)) * 100) / 100;
            } else if (s < series / 2) {
                if (u(rng) < 0.3) v = std::round(v + static_cast<double>(static_cast<int>(rng() % 5) - 2));
                integer = true;
            } else if (s < series * 3 / 4) {
                if (u(rng) < 0.2) v = std::round((v + (u(rng) - 0.5)) * 10) / 10;
            } else {
                v += static_cast<double>(rng() % 100);
                integer = true;
            }
            tsdb::Point p = tsdb::Point::make("mix", ts);
            p.tag("s", std::to_string(s));
            if (integer)
                p.field_integer("v", static_cast<int64_t>(v));
            else
                p.field_float("v", v);
            batch.push_back(std::move(p));
        }
        if (batch.size() >= 10000) {
            (void)tsdb::append_points(*h, batch);
            batch.clear();
        }
    }
    (void)tsdb::append_points(*h, batch);
    (void)tsdb::checkpoint(*h);
    print_split(workload_name(w), dir.path, h->store, static_cast<double>(series) * samples);
    if (w == Workload::Mix) {
        // Resident memory the sealed store adds, per point (allocator caches trimmed first).
        batch.clear();
        batch.shrink_to_fit();
        purge_allocator();
        std::printf("RESULT rss_bytes_per_sealed_point %.2f B\n",
                    static_cast<double>(rss_kib() - rss_before) * 1024.0 / (static_cast<double>(series) * samples));
        std::printf("RESULT heap_bytes_per_sealed_point %.2f B\n",
                    static_cast<double>(allocated_bytes() - heap_before) / (static_cast<double>(series) * samples));
    }
}

void checkpoint_stall_and_open() {
    TempDir dir;
    {
        auto h = open_store(dir.path, tsdb::SyncMode::Kind::Always, 1ull << 40);
        std::vector<tsdb::Point> batch;
        int64_t ts = 0;
        while (h->store.log->log_bytes < (64ull << 20)) {
            batch.clear();
            for (int i = 0; i < 5000; ++i) {
                tsdb::Point p = tsdb::Point::make("cpu", ts++);
                p.tag("host", std::to_string(i % 100)).field_float("v", static_cast<double>(i));
                batch.push_back(std::move(p));
            }
            (void)tsdb::append_points(*h, batch);
        }
    }
    auto a = Clock::now();
    auto h = open_store(dir.path, tsdb::SyncMode::Kind::Always, 1ull << 40);
    std::printf("RESULT open_64mib_log %.3f s\n", secs(Clock::now() - a));
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread writer([&] {
        int64_t ts = 1LL << 40;
        while (!done) {
            std::vector<tsdb::Point> one;
            tsdb::Point p = tsdb::Point::make("cpu", ts++);
            p.field_float("v", 1);
            one.push_back(std::move(p));
            auto t = Clock::now();
            (void)tsdb::append_points(*h, one);
            worst = std::max(worst, secs(Clock::now() - t));
        }
    });
    auto c = Clock::now();
    (void)tsdb::checkpoint(*h);
    double total = secs(Clock::now() - c);
    done = true;
    writer.join();
    std::printf("RESULT checkpoint_total %.3f s\n", total);
    std::printf("RESULT checkpoint_worst_write_stall %.4f s\n", worst);
}

}  // namespace

int main() {
    double seconds = std::getenv("TSDB_BENCH_SECONDS") ? std::atof(std::getenv("TSDB_BENCH_SECONDS")) : 3.0;
    // TSDB_BENCH_ONLY=bytes runs only the bytes-per-point measurements.
    const char* only = std::getenv("TSDB_BENCH_ONLY");
    bool all = only == nullptr || *only == 0;
    if (!all && std::string(only) != "bytes") {
        std::fprintf(stderr, "TSDB_BENCH_ONLY: unknown section '%s' (known: bytes)\n", only);
        return 1;
    }
    if (all) {
        ingest(1, seconds);
        ingest(8, seconds);
    }
    bytes_per_point(Workload::Mix);
    bytes_per_point(Workload::RandomWalk);
    bytes_per_point(Workload::RandomWalk2dp);
    if (all) {
        checkpoint_stall_and_open();
        day_queries();
    }
    return 0;
}
