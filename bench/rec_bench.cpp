// Recommendation engine benchmarks on generated baskets (at most 6 distinct items each, drawn
// log-uniformly from 100,000 names, so a few items are in very many baskets): ingest into memory
// and with the write-ahead log, top-10 related items (count, no decay) for popular and for
// uniformly drawn anchors with mean, p50 and p99, and resident memory per stored pair row.
// REC_BENCH_BASKETS sets the basket count (default 200,000; the full data set is 1,700,000).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rec/src/store.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTs = 1000;
constexpr int kCatalogue = 100000;

size_t basket_count() {
    const char* v = std::getenv("REC_BENCH_BASKETS");
    return v && *v ? std::strtoull(v, nullptr, 10) : 200000;
}

const std::vector<std::vector<std::string>>& baskets() {
    static const auto all = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> u(0, std::log(double(kCatalogue)));
        std::uniform_int_distribution<int> size(1, 6);
        std::vector<std::vector<std::string>> out(basket_count());
        for (auto& b : out) {
            int n = size(rng);
            std::vector<int> ids;
            for (int i = 0; i < n; ++i) ids.push_back(int(std::exp(u(rng))) - 1);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            for (int id : ids) b.push_back("i" + std::to_string(id));
        }
        return out;
    }();
    return all;
}

size_t rss_bytes() {
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_IngestMemory(benchmark::State& state) {
    const auto& all = baskets();
    for (auto _ : state) {
        rec::RecEngine engine;
        for (size_t i = 0; i < all.size(); ++i) engine.track("m", i, all[i], kTs);
        benchmark::DoNotOptimize(engine);
    }
    state.counters["baskets/s"] = benchmark::Counter(double(all.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IngestMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IngestLogged(benchmark::State& state) {
    const auto& all = baskets();
    for (auto _ : state) {
        char tmpl[] = "/tmp/tavri_rec_bench_XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        {
            auto engine = rec::RecEngine::open(dir, rec::kDefaultBucketSecs, rec::kDefaultMaxBasket, 0);
            if (!engine) {
                state.SkipWithError(engine.error().c_str());
                return;
            }
            for (size_t i = 0; i < all.size(); ++i) (void)engine->track_and_log("m", i, all[i], kTs);
        }
        fs::remove_all(dir);
    }
    state.counters["baskets/s"] = benchmark::Counter(double(all.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IngestLogged)->Unit(benchmark::kMillisecond)->Iterations(1);

// One engine holding every basket, built once, with the memory its counters took.
struct Loaded {
    rec::RecEngine engine;
    double bytes_per_pair = 0;
    uint64_t pairs = 0;
};

Loaded& loaded() {
    static Loaded* l = [] {
        auto* out = new Loaded();
        size_t before = rss_bytes();
        const auto& all = baskets();
        for (size_t i = 0; i < all.size(); ++i) out->engine.track("m", i, all[i], kTs);
        size_t after = rss_bytes();
        auto stats = out->engine.stats();
        out->pairs = *stats.get("models")->get("m")->get("pairs")->as_u64();
        out->bytes_per_pair = out->pairs ? double(after - before) / double(out->pairs) : 0;
        return out;
    }();
    return *l;
}

void run_queries(benchmark::State& state, const std::vector<std::string>& anchors) {
    auto& l = loaded();
    rec::QueryOptions opts;
    opts.scoring = rec::Scoring::Count;
    opts.half_life = 0;
    std::vector<double> micros;
    for (auto _ : state) {
        for (const auto& a : anchors) {
            auto t = std::chrono::steady_clock::now();
            auto r = l.engine.related("m", a, kTs, opts);
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
            benchmark::DoNotOptimize(r);
        }
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) sum += m;
    state.counters["mean_us"] = sum / double(micros.size());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["pair_rows"] = double(l.pairs);
    state.counters["rss_B_per_pair"] = l.bytes_per_pair;
}

void BM_Top10PopularAnchors(benchmark::State& state) {
    std::vector<std::string> anchors;
    for (int i = 0; i < 1000; ++i) anchors.push_back("i" + std::to_string(i));
    run_queries(state, anchors);
}
BENCHMARK(BM_Top10PopularAnchors)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Top10UniformAnchors(benchmark::State& state) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> pick(0, kCatalogue - 1);
    std::vector<std::string> anchors;
    for (int i = 0; i < 1000; ++i) anchors.push_back("i" + std::to_string(pick(rng)));
    run_queries(state, anchors);
}
BENCHMARK(BM_Top10UniformAnchors)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // The baskets first, then the loaded engine, so that its RSS growth is the counters' alone
    // (memory the ingest runs free is kept by the allocator and would hide it).
    (void)baskets();
    (void)loaded();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
