/*
 * Reduces documents to ticks, sorts them by time, folds them into buckets per symbol and writes
 * the buckets out as candles. The sort has to come before the fold, which takes a bucket's open
 * from its first tick and its close from its last. With gap filling, the same calendar steps run
 * twice: the first pass counts them against the budget, the second builds candles. The output is
 * grouped by symbol, then ordered by bucket start.
 */
#include "doc/pipeline/pipeline_ohlcv.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "doc/pipeline/pipeline_calendar.h"
#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

namespace {

// One usable document reduced to what the fold needs. The symbol stays empty when the stage has no
// symbol field, so all ticks then share one series.
struct Tick {
    std::string symbol;
    int64_t t = 0;
    double price = 0, volume = 0;
};

struct Bucket {
    double open = 0, high = 0, low = 0, close = 0, volume = 0;
    uint64_t count = 0;
};

EngineError walk_error() {
    return EngineError::invalid_query("$ohlcv gap fill would walk more than " + std::to_string(kOhlcvWalkBudget) +
                                      " buckets; widen the interval or narrow the time range");
}

}  // namespace

std::expected<std::vector<base::Document>, EngineError> stage_ohlcv(std::vector<base::Document> docs,
                                                                   const OhlcvStage& st) {
    std::vector<Tick> ticks;
    std::unordered_map<std::string, base::Document> symbol_values;
    for (const auto& d : docs) {
        const base::Document* tv = deps::get_path(d, st.time);
        auto t = tv ? value_to_millis(*tv) : std::nullopt;
        const base::Document* pv = deps::get_path(d, st.price);
        auto price = pv && pv->is_number() ? numeric_reading(*pv) : std::nullopt;
        // A document without a readable time or a numeric price gives no tick, whereas a missing
        // or non-numeric volume just adds 0.
        if (!t || !price) continue;
        Tick tick{{}, *t, *price, 0};
        if (st.volume)
            if (const base::Document* vv = deps::get_path(d, *st.volume); vv && vv->is_number())
                tick.volume = numeric_reading(*vv).value_or(0);
        if (st.symbol) {
            base::Document sv = deps::get_path_cloned(d, *st.symbol);
            // A non-string symbol is keyed by its JSON text; symbol_values keeps the first value
            // seen for each key, and the candle shows that value.
            tick.symbol = sv.is_string() ? sv.as_string() : sv.to_json();
            symbol_values.try_emplace(tick.symbol, std::move(sv));
        }
        ticks.push_back(std::move(tick));
    }
    docs.clear();
    // Stable, so ticks with equal times keep their arrival order, which decides open and close
    // among them.
    std::stable_sort(ticks.begin(), ticks.end(), [](const Tick& a, const Tick& b) { return a.t < b.t; });
    // std::string orders by bytes (char_traits compares as unsigned char).
    std::map<std::string, std::map<int64_t, Bucket>> series;
    for (const auto& tick : ticks) {
        auto start = interval_start(tick.t, st.interval);
        if (!start) continue;
        auto [it, fresh] = series[tick.symbol].try_emplace(*start);
        Bucket& b = it->second;
        if (fresh) {
            // The earliest tick sets all four prices. Prices 10, 12, 9, 11 in one bucket end as
            // open 10, high 12, low 9, close 11 and count 4.
            b = Bucket{tick.price, tick.price, tick.price, tick.price, tick.volume, 1};
            continue;
        }
        b.high = std::max(b.high, tick.price);
        b.low = std::min(b.low, tick.price);
        b.close = tick.price;
        b.volume += tick.volume;
        ++b.count;
    }
    std::vector<base::Document> out;
    auto candle = [&](const std::string& sym, int64_t start, const Bucket& b) {
        auto label = date_bucket_label(start, st.interval);
        if (!label) return;
        base::Object o;
        o.reserve(7);
        if (st.symbol) {
            auto sv = symbol_values.find(sym);
            o.push_back_unchecked("symbol", sv != symbol_values.end() ? sv->second : base::Document());
        }
        o.push_back_unchecked("time", base::Document(std::move(*label)));
        o.push_back_unchecked("open", base::Document::floating(b.open));
        o.push_back_unchecked("high", base::Document::floating(b.high));
        o.push_back_unchecked("low", base::Document::floating(b.low));
        o.push_back_unchecked("close", base::Document::floating(b.close));
        if (st.volume) o.push_back_unchecked("volume", base::Document::floating(b.volume));
        o.push_back_unchecked("count", base::Document::integer(static_cast<int64_t>(b.count)));
        out.emplace_back(std::move(o));
    };
    // The walk is counted before any candle is built: a refused request builds none, and the
    // answer's size is known up front.
    uint64_t walked = 0, candles = 0;  // walked: the gap-filled series' buckets, the budget's count
    for (const auto& [sym, buckets] : series) {
        if (!st.fill_previous || buckets.size() < 2) {
            candles += buckets.size();
            continue;
        }
        const int64_t last = buckets.rbegin()->first;
        for (int64_t at = buckets.begin()->first; at <= last;) {
            // Tested before the step is counted, so exactly kOhlcvWalkBudget buckets pass and one
            // more fails. The count runs across all symbols; buckets at 09:00 and 09:03 with a
            // one-minute interval cost 4.
            if (walked == kOhlcvWalkBudget) return std::unexpected(walk_error());
            ++walked;
            auto next = next_interval_start(at, st.interval);
            // A step that does not move forward would loop for ever, so the walk ends there. The
            // second pass makes the same test and so visits the same buckets.
            if (!next || *next <= at) break;
            at = *next;
        }
    }
    out.reserve(static_cast<size_t>(candles + walked));
    for (const auto& [sym, buckets] : series) {
        if (!st.fill_previous || buckets.size() < 2) {
            for (const auto& [start, b] : buckets) candle(sym, start, b);
            continue;
        }
        const int64_t last = buckets.rbegin()->first;
        // Buckets come in ascending start, so the next one with ticks is found by stepping, not
        // by a search per walked bucket.
        auto have = buckets.begin();
        // This first 0 is never used: the walk starts on a real bucket, which sets the close
        // before a gap is reached.
        double carried = 0;
        for (int64_t at = have->first; at <= last;) {
            if (have != buckets.end() && have->first == at) {
                candle(sym, at, have->second);
                carried = have->second.close;
                ++have;
            } else {
                candle(sym, at, Bucket{carried, carried, carried, carried, 0, 0});
            }
            auto next = next_interval_start(at, st.interval);
            if (!next || *next <= at) break;
            at = *next;
            while (have != buckets.end() && have->first < at) ++have;
        }
    }
    return out;
}

}  // namespace tavri::pipeline
