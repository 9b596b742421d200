// Layer doc/pipeline: aggregation over documents and stores handed to it: stage parsing,
// expressions, the stage operators, grouping, top-k, index grouping and update pipelines. The
// runner over a database is the engine's (doc/engine/pipeline_run.h). May call doc/storage,
// doc/index, doc/common and base/.
//
// Parsed aggregation pipelines: `PipelineStage`, one variant per stage kind, and
// `parse_pipeline`, which refuses a malformed pipeline with one exact message before anything is
// read. Every runner of a pipeline (aggregate entry, driver, snapshot path, facets) parses
// through it. Also the parsers of the parts the stages share (sort, project, unwind, geoNear,
// intervals, units, required strings).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_expr.h"
#include "doc/pipeline/pipeline_group.h"

namespace tavri::pipeline {

struct SortKey {
    std::string path;
    bool descending = false;
};

struct ProjectField {
    enum class Action : uint8_t { Include, Exclude, Compute };
    std::string path;
    Action action = Action::Include;
    PipelineExpr expr;  // Compute
};

struct FillSpec {
    enum class Kind : uint8_t { Constant, Locf, Linear };
    Kind kind = Kind::Constant;
    base::Document value;  // Constant
};

struct DensifyBounds {
    enum class Kind : uint8_t { Full, Partition, Explicit };
    Kind kind = Kind::Full;
    double lower = 0, upper = 0;
};

struct PipelineStage;
using StageList = std::vector<PipelineStage>;

struct MatchStage { base::Document filter; };
struct GeoNearStage { std::string key, distance_field; double lon = 0, lat = 0, multiplier = 1; };
struct GroupStage { GroupId id; std::vector<Accumulator> accumulators; };
struct SortStage { std::vector<SortKey> keys; };
struct SkipStage { uint64_t n = 0; };
struct LimitStage { uint64_t n = 1; };
struct ProjectStage { std::vector<ProjectField> fields; };
struct CountStage { std::string field; };
struct UnwindStage { std::string path; bool preserve_null_and_empty = false; };
struct AddFieldsStage { std::vector<std::pair<std::string, PipelineExpr>> fields; };
struct LookupStage {
    std::string from, local_field, foreign_field, as;
    std::vector<std::pair<std::string, std::string>> extra_keys;  // (local path, foreign path)
};
struct GraphLookupStage {
    std::string from, connect_from_field, connect_to_field, as;
    PipelineExpr start_with;
    std::optional<uint64_t> max_depth;
    std::optional<std::string> depth_field;
    std::optional<base::Document> restrict_search_with_match;
};
struct ShortestPathStage {
    std::string from, edge_from, edge_to, as;
    PipelineExpr source, target;
    std::optional<std::string> weight, cost_field;
    bool undirected = false;
    std::optional<double> max_cost;
    std::optional<base::Document> restrict_search_with_match;
};
struct OutStage { std::string collection; };
struct FacetStage { std::vector<std::pair<std::string, StageList>> facets; };
// One end of a window: unbounded, the current document, or an offset (documents windows use
// `count`, range windows `amount`).
struct WindowBound {
    enum class Kind : uint8_t { Unbounded, Current, Offset };
    Kind kind = Kind::Unbounded;
    int64_t count = 0;
    double amount = 0;
};
struct WindowFrame {
    bool range = false;  // measured on the sort value rather than counted in documents
    WindowBound lo, hi;
    std::optional<double> unit_millis;
};
struct WindowOutput {
    enum class Function : uint8_t { Accumulator, Rank, DenseRank, DocumentNumber, Shift };
    std::string field;
    Function function = Function::Accumulator;
    std::vector<Accumulator> accumulator;  // exactly one for Accumulator
    PipelineExpr shift_output;
    int64_t shift_by = 0;
    base::Document shift_default;
    WindowFrame window;
};
struct SetWindowFieldsStage {
    std::optional<PipelineExpr> partition_by;
    std::vector<SortKey> sort_by;
    std::vector<WindowOutput> outputs;
};
struct DateHistogramFillStage { DateInterval interval; std::string count_field, key_field; };
struct DensifyStage {
    std::string field;
    std::vector<std::string> partition_by_fields;
    double step = 1;
    std::optional<double> unit_millis;
    DensifyBounds bounds;
};
struct FillStage {
    std::optional<PipelineExpr> partition_by;
    std::vector<SortKey> sort_by;
    std::vector<std::pair<std::string, FillSpec>> output;
};
struct OhlcvStage {
    std::string time, price;
    DateInterval interval;
    std::optional<std::string> volume, symbol;
    bool fill_previous = false;
};

struct PipelineStage {
    std::variant<MatchStage, GeoNearStage, GroupStage, SortStage, SkipStage, LimitStage, ProjectStage, CountStage,
                 UnwindStage, AddFieldsStage, LookupStage, GraphLookupStage, ShortestPathStage, OutStage, FacetStage,
                 SetWindowFieldsStage, DateHistogramFillStage, DensifyStage, FillStage, OhlcvStage>
        v;

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <class T>
    const T& as() const { return std::get<T>(v); }
};

// Parses a pipeline (any JSON value); the first refusal is the result and nothing is kept.
std::expected<StageList, EngineError> parse_pipeline(const base::Document& pipeline);

// Specification parsers shared with the analytic stages.
std::expected<std::vector<SortKey>, EngineError> parse_sort_spec(const base::Document& spec);
std::expected<std::vector<ProjectField>, EngineError> parse_project_spec(const base::Document& spec);
std::expected<UnwindStage, EngineError> parse_unwind_spec(const base::Document& spec);
std::expected<std::pair<MatchStage, GeoNearStage>, EngineError> parse_geo_near_spec(const base::Document& spec);
std::optional<DateInterval> parse_interval(std::string_view text);
std::optional<uint64_t> unit_to_millis(std::string_view unit);
std::expected<std::vector<std::pair<std::string, PipelineExpr>>, EngineError> compile_field_expressions(
    const base::Object& members);

// The unsigned integer rule of stage options: digits with an optional '+', fitting 64 bits.
std::optional<uint64_t> read_unsigned_option(const base::Document& v);

}  // namespace tavri::pipeline
