/*
 * Folds timestamped samples into per-bucket state and turns aggregation names into the Aggregation
 * values that select a result from it. Numeric samples reach a BucketAccumulator singly through
 * add, or a block at a time through merge_summary with what summarize computed; finish then reads
 * the state without changing it. All these folds share one tie rule: at equal timestamps the
 * earlier arrival stays first and the later one becomes last, so arrival order matters. The
 * remaining functions build points and sorted series keys and align timestamps to buckets.
 */
#include "tsdb/src/model.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <compare>
#include <unordered_set>

namespace tsdb {

// The case numbers are positions in the variant's type list, so reordering that list breaks this
// switch as well as kind(). Integers beyond 2^53 in magnitude may round.
double FieldValue::as_double() const {
    switch (v.index()) {
        case 0: return std::get<double>(v);
        case 1: return static_cast<double>(std::get<int64_t>(v));
        case 2: return std::get<bool>(v) ? 1.0 : 0.0;
        default: return 0.0;
    }
}

Point Point::make(std::string measurement, int64_t ts) {
    Point p;
    p.measurement = std::move(measurement);
    p.ts = ts;
    return p;
}

Point& Point::tag(std::string key, std::string value) {
    tags.emplace_back(std::move(key), std::move(value));
    return *this;
}
// The argument's type selects the variant alternative, and kind() reads that index, so the
// parameter types of these four setters decide the stored kind.
Point& Point::field_float(std::string name, double v) {
    fields.emplace_back(std::move(name), FieldValue{v});
    return *this;
}
Point& Point::field_integer(std::string name, int64_t v) {
    fields.emplace_back(std::move(name), FieldValue{v});
    return *this;
}
Point& Point::field_boolean(std::string name, bool v) {
    fields.emplace_back(std::move(name), FieldValue{v});
    return *this;
}
Point& Point::field_string(std::string name, std::string v) {
    fields.emplace_back(std::move(name), FieldValue{std::move(v)});
    return *this;
}

// Sorting the by-value copy makes tag order irrelevant to identity: host=a,dc=x and dc=x,host=a
// give equal keys.
SeriesKey SeriesKey::make(std::string measurement, TagList tags, std::string field) {
    std::sort(tags.begin(), tags.end());
    return SeriesKey{std::move(measurement), std::move(tags), std::move(field)};
}

std::optional<double> percentile_suffix(const std::string& name) {
    if (name.size() < 2 || name[0] != 'p') return std::nullopt;
    const char* b = name.data() + 1;
    const char* e = name.data() + name.size();
    double v = 0;
    auto [ptr, ec] = std::from_chars(b, e, v, std::chars_format::general);
    // A number too large for a double, as in p1e999, still counts as a percentile name: the
    // infinite result makes parse_query_agg answer with the range error instead of "unknown agg".
    if (ec == std::errc::result_out_of_range) return HUGE_VAL;
    // The whole remainder must be consumed, so p95x is no percentile. from_chars also accepts inf
    // and nan, which the caller filters with isfinite.
    if (ec != std::errc() || ptr != e) return std::nullopt;
    return v;
}

AggParse parse_query_agg(const std::string& name, std::optional<double> p) {
    auto simple = [](AggKind k) { return AggParse{Aggregation{k, 0}, {}}; };
    if (name == "mean" || name == "avg") return simple(AggKind::Mean);
    if (name == "sum") return simple(AggKind::Sum);
    if (name == "min") return simple(AggKind::Min);
    if (name == "max") return simple(AggKind::Max);
    if (name == "count") return simple(AggKind::Count);
    if (name == "first") return simple(AggKind::First);
    if (name == "last") return simple(AggKind::Last);
    if (name == "distinct") return simple(AggKind::Distinct);
    if (name == "rate") return simple(AggKind::Rate);
    const std::string pct_error = "percentile requires a 'p' (0..=100)";
    if (name == "percentile" || name == "quantile") {
        // NaN compares false with both bounds, so only the isfinite test keeps it out.
        if (!p || !std::isfinite(*p) || *p < 0 || *p > 100) return AggParse{std::nullopt, pct_error};
        return AggParse{Aggregation{AggKind::Percentile, *p}, {}};
    }
    if (auto v = percentile_suffix(name)) {
        if (!std::isfinite(*v) || *v < 0 || *v > 100) return AggParse{std::nullopt, pct_error};
        return AggParse{Aggregation{AggKind::Percentile, *v}, {}};
    }
    return AggParse{std::nullopt, "unknown agg: " + name};
}

BucketAccumulator::BucketAccumulator(bool keep_values) {
    if (keep_values) values_.emplace();
}

void BucketAccumulator::add(int64_t ts, double v) {
    // The first sample seeds every extreme; otherwise the zero defaults would win as the minimum
    // of positive data.
    if (count_ == 0) {
        min_ = max_ = first_value_ = last_value_ = v;
        first_ts_ = last_ts_ = ts;
    } else {
        if (v < min_) min_ = v;
        if (v > max_) max_ = v;
        if (ts < first_ts_) {
            first_ts_ = ts;
            first_value_ = v;
        }
        if (ts >= last_ts_) {
            last_ts_ = ts;
            last_value_ = v;
        }
    }
    sum_ += v;
    ++count_;
    if (values_) values_->push_back(v);
}

// A summary holds no single samples, so values_ stays as it is: Distinct and Percentile see only
// what came through add. An empty summary must be dropped, as its zero fields would pass for real
// data.
void BucketAccumulator::merge_summary(const BlockSummary& s) {
    if (s.count == 0) return;
    if (count_ == 0) {
        min_ = s.min;
        max_ = s.max;
        first_ts_ = s.first_ts;
        first_value_ = s.first_value;
        last_ts_ = s.last_ts;
        last_value_ = s.last_value;
    } else {
        if (s.min < min_) min_ = s.min;
        if (s.max > max_) max_ = s.max;
        if (s.first_ts < first_ts_) {
            first_ts_ = s.first_ts;
            first_value_ = s.first_value;
        }
        if (s.last_ts >= last_ts_) {
            last_ts_ = s.last_ts;
            last_value_ = s.last_value;
        }
    }
    sum_ += s.sum;
    count_ += s.count;
}

// An empty bucket gives NaN for Mean (0/0) and Percentile, and 0 for the other kinds.
double BucketAccumulator::finish(const Aggregation& agg) const {
    switch (agg.kind) {
        case AggKind::Mean: return sum_ / static_cast<double>(count_);
        case AggKind::Sum: return sum_;
        case AggKind::Min: return min_;
        case AggKind::Max: return max_;
        case AggKind::Count: return static_cast<double>(count_);
        case AggKind::First: return first_value_;
        case AggKind::Last: return last_value_;
        case AggKind::Distinct: {
            if (!values_) return 0;
            std::unordered_set<uint64_t> seen;
            // Bit patterns are compared, not values: 0.0 and -0.0 count as two, while identical
            // NaNs count as one although NaN never equals itself.
            for (double v : *values_) seen.insert(std::bit_cast<uint64_t>(v));
            return static_cast<double>(seen.size());
        }
        case AggKind::Rate: {
            // Timestamps are milliseconds, so the rate is per second: 10 at 1000 and 40 at 4000
            // give 30 / 3 = 10. A bucket with a single timestamp gives 0.
            double d = static_cast<double>(last_ts_ - first_ts_) / 1000.0;
            return d > 0 ? (last_value_ - first_value_) / d : 0.0;
        }
        case AggKind::Percentile: {
            if (!values_ || values_->empty()) return std::nan("");
            if (values_->size() == 1) return values_->front();
            std::vector<double> v = *values_;
            // A total order (IEEE totalOrder) so that NaN values sort consistently, not undefined.
            std::sort(v.begin(), v.end(),
                      [](double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; });
            // Interpolates linearly between the two nearest ranks. For 10, 20, 30, 40 and p = 50,
            // x = 3 * 0.5 = 1.5, lo = 1, hi = 2, and the result is 20 + 10 * 0.5 = 25.
            double x = static_cast<double>(v.size() - 1) * (agg.p / 100.0);
            // A parameter outside 0..=100 (a hand-edited definition) never reads outside the list.
            x = std::clamp(x, 0.0, static_cast<double>(v.size() - 1));
            size_t lo = static_cast<size_t>(std::floor(x));
            size_t hi = static_cast<size_t>(std::ceil(x));
            return v[lo] + (v[hi] - v[lo]) * (x - static_cast<double>(lo));
        }
    }
    return 0;
}

void StringBucketAccumulator::add(int64_t ts, const std::string& s) {
    // Both tests need count_ still at 0 for the first sample, so the increment has to come last.
    if (count_ == 0 || ts < first_ts_) {
        first_ts_ = ts;
        first_ = s;
    }
    if (count_ == 0 || ts >= last_ts_) {
        last_ts_ = ts;
        last_ = s;
    }
    distinct_.insert(s);
    ++count_;
}

std::variant<double, std::string> StringBucketAccumulator::finish(const Aggregation& agg) const {
    if (agg.kind == AggKind::Count) return static_cast<double>(count_);
    if (agg.kind == AggKind::Distinct) return static_cast<double>(distinct_.size());
    if (agg.kind == AggKind::First) return first_;
    // Every kind not handled above, such as Mean or Max, falls back to the last string.
    return last_;
}

BlockSummary summarize(const std::vector<int64_t>& ts, const std::vector<double>& values) {
    BlockSummary s;
    // Surplus entries of the longer list are ignored. Empty input leaves count at 0, which
    // merge_summary skips.
    size_t n = std::min(ts.size(), values.size());
    for (size_t i = 0; i < n; ++i) {
        double v = values[i];
        if (i == 0) {
            s.min = s.max = s.first_value = s.last_value = v;
            s.first_ts = s.last_ts = ts[i];
        } else {
            if (s.min > v) s.min = v;
            if (v > s.max) s.max = v;
            if (ts[i] < s.first_ts) {
                s.first_ts = ts[i];
                s.first_value = v;
            }
            if (ts[i] >= s.last_ts) {
                s.last_ts = ts[i];
                s.last_value = v;
            }
        }
        s.sum += v;
    }
    s.count = static_cast<uint32_t>(n);
    return s;
}

std::string agg_suffix(const Aggregation& agg) {
    switch (agg.kind) {
        case AggKind::Mean: return "mean";
        case AggKind::Sum: return "sum";
        case AggKind::Min: return "min";
        case AggKind::Max: return "max";
        case AggKind::Count: return "count";
        case AggKind::First: return "first";
        case AggKind::Last: return "last";
        case AggKind::Distinct: return "distinct";
        case AggKind::Rate: return "rate";
        case AggKind::Percentile: {
            // Fixed notation avoids exponents but can need over 300 characters for a tiny value,
            // hence the large buffer. The shortest exact digits are written, so 95 gives p95 and
            // 99.9 gives p99.9, which percentile_suffix reads back to the same number.
            char buf[400];
            auto r = std::to_chars(buf, buf + sizeof buf, agg.p, std::chars_format::fixed);
            return "p" + std::string(buf, r.ptr);
        }
    }
    return "";
}

int64_t bucket_floor(int64_t ts, int64_t interval) {
    int64_t r = ts % interval;
    // The % operator truncates toward zero, so negative timestamps need the shift: for ts = -1 and
    // interval 60000, r goes from -1 to 59999 and the floor is -60000, not 0.
    if (r < 0) r += interval;
    // Wrapping subtraction: the floor of a timestamp near the smallest value must not overflow.
    return static_cast<int64_t>(static_cast<uint64_t>(ts) - static_cast<uint64_t>(r));
}

}  // namespace tsdb
