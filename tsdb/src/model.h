// The time-series data model: points as clients write them, the series key every field is filed
// under, the ten bucket aggregations with their accumulators, and rollup definitions. Shared by
// the parsers, the store, queries, rollups and the command bridge.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tsdb {

using Tag = std::pair<std::string, std::string>;
using TagList = std::vector<Tag>;

// Field kinds, numbered as the log and block files store them.
enum class FieldKind : uint8_t { Float = 0, Integer = 1, Boolean = 2, String = 3 };

struct FieldValue {
    std::variant<double, int64_t, bool, std::string> v;
    FieldKind kind() const { return static_cast<FieldKind>(v.index()); }
    // Float, integer (signed conversion) and boolean (1.0 / 0.0) as a double; strings give 0.
    double as_double() const;
};

struct Point {
    std::string measurement;
    TagList tags;
    std::vector<std::pair<std::string, FieldValue>> fields;
    int64_t ts = 0;

    static Point make(std::string measurement, int64_t ts);
    Point& tag(std::string key, std::string value);
    Point& field_float(std::string name, double v);
    Point& field_integer(std::string name, int64_t v);
    Point& field_boolean(std::string name, bool v);
    Point& field_string(std::string name, std::string v);
};

// Identity of one stored series: measurement, tags sorted by key then value (bytewise, duplicates
// kept), field name. Ordered by measurement, tag list, field.
struct SeriesKey {
    std::string measurement;
    TagList tags;
    std::string field;

    static SeriesKey make(std::string measurement, TagList tags, std::string field);
    auto operator<=>(const SeriesKey&) const = default;
    bool operator==(const SeriesKey&) const = default;
};

enum class AggKind : uint8_t { Mean, Sum, Min, Max, Count, First, Last, Distinct, Rate, Percentile };

struct Aggregation {
    AggKind kind = AggKind::Mean;
    double p = 0;  // Percentile only, 0..=100
    bool needs_values() const { return kind == AggKind::Distinct || kind == AggKind::Percentile; }
    bool operator==(const Aggregation&) const = default;
};

// The aggregation of a query name ("mean", "avg", "p99", "percentile" with `p`, ...), or the
// failure text ("unknown agg: {name}", "percentile requires a 'p' (0..=100)").
struct AggParse {
    std::optional<Aggregation> agg;
    std::string error;
};
AggParse parse_query_agg(const std::string& name, std::optional<double> p);

// The value of "p" followed by a number (p99.9), when the text after "p" reads as a decimal float.
std::optional<double> percentile_suffix(const std::string& name);

struct BlockSummary {
    double sum = 0;
    double min = 0;
    double max = 0;
    int64_t first_ts = 0;
    double first_value = 0;
    int64_t last_ts = 0;
    double last_value = 0;
    uint32_t count = 0;
};

// Per-bucket state of a numeric query or rollup.
class BucketAccumulator {
  public:
    explicit BucketAccumulator(bool keep_values);
    void add(int64_t ts, double v);
    void merge_summary(const BlockSummary& s);
    double finish(const Aggregation& agg) const;
    uint64_t count() const { return count_; }
    int64_t first_ts() const { return first_ts_; }

  private:
    std::optional<std::vector<double>> values_;
    double sum_ = 0;
    uint64_t count_ = 0;
    double min_ = 0;
    double max_ = 0;
    int64_t first_ts_ = 0;
    double first_value_ = 0;
    int64_t last_ts_ = 0;
    double last_value_ = 0;
};

// Per-bucket state of a string query: a number (count, distinct) or a string.
class StringBucketAccumulator {
  public:
    void add(int64_t ts, const std::string& s);
    std::variant<double, std::string> finish(const Aggregation& agg) const;

  private:
    std::string first_;
    std::string last_;
    uint64_t count_ = 0;
    int64_t first_ts_ = 0;
    int64_t last_ts_ = 0;
    std::set<std::string> distinct_;
};

// Summary of points in block order, folded by the accumulator's rules.
BlockSummary summarize(const std::vector<int64_t>& ts, const std::vector<double>& values);

struct RollupSpec {
    std::string measurement;
    std::string label;
    int64_t interval = 0;
    std::vector<Aggregation> aggs;
};

// Field-name suffix of a derived rollup field ("mean", "p95", "p99.9").
std::string agg_suffix(const Aggregation& agg);

// ts - rem_euclid(ts, interval); interval > 0.
int64_t bucket_floor(int64_t ts, int64_t interval);

inline constexpr int64_t kDefaultStart = -4611686018427387904LL;
inline constexpr int64_t kDefaultEnd = 4611686018427387903LL;

}  // namespace tsdb
