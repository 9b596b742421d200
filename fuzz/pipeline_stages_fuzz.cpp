// Fuzzes the aggregation stages: any text that parses as a pipeline runs over a small fixed set of
// documents without a crash, each stage either giving a list or one error. The graph stages read
// the same documents as their other collection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_densify.h"
#include "doc/pipeline/pipeline_fill.h"
#include "doc/pipeline/pipeline_graph.h"
#include "doc/pipeline/pipeline_ohlcv.h"
#include "doc/pipeline/pipeline_ops.h"
#include "doc/pipeline/pipeline_window.h"

// Chains the stages of a parsed pipeline, the list from one becoming the input of the next. Text
// that is not JSON or not a pipeline ends the run before any stage. The fixed documents are parsed
// once per process and stay const, so what one input does to its working list cannot reach the
// next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::pipeline;
    auto json = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json) return 0;
    auto stages = parse_pipeline(*json);
    if (!stages) return 0;
    static const DocList docs = base::parse_json(
        R"([{"_id":1,"a":1,"b":"x","t":"2024-01-01T00:00:00Z","p":10,"f":1,"to":2},{"_id":2,"a":1.0,"b":null,"t":60000,"p":2.5,"f":2,"to":[1,3]},
            {"_id":3,"b":[1,2],"t":"2024-01-01T00:10:00.500Z","p":"x","f":3,"to":null},{"_id":4,"a":-0.0,"c":{"d":1},"f":null}])")
                                    ->as_array();
    // The collection name is ignored, so a graph stage naming any collection reads these four
    // documents through its filter.
    StageRead read = [](const std::string&, const base::Document& filter) { return stage_match(docs, filter); };
    DocList cur = docs;
    for (const auto& st : *stages) {
        // Starting from a copy makes a stage type not listed below a pass-through: the next stage
        // sees the same list. The copy must precede the calls, since they move cur away.
        std::expected<DocList, tavri::EngineError> r = cur;
        if (const auto* s = std::get_if<SetWindowFieldsStage>(&st.v)) r = stage_set_window_fields(std::move(cur), *s);
        else if (const auto* s = std::get_if<FillStage>(&st.v)) r = stage_fill(std::move(cur), *s);
        else if (const auto* s = std::get_if<DensifyStage>(&st.v)) r = stage_densify(std::move(cur), *s);
        else if (const auto* s = std::get_if<OhlcvStage>(&st.v)) r = stage_ohlcv(std::move(cur), *s);
        else if (const auto* s = std::get_if<GraphLookupStage>(&st.v)) r = stage_graph_lookup(std::move(cur), *s, read);
        else if (const auto* s = std::get_if<ShortestPathStage>(&st.v)) r = stage_shortest_path(std::move(cur), *s, read);
        else if (const auto* s = std::get_if<SortStage>(&st.v)) r = stage_sort(std::move(cur), s->keys);
        else if (const auto* s = std::get_if<MatchStage>(&st.v)) r = stage_match(std::move(cur), s->filter);
        if (!r) return 0;
        // Refills the moved-from cur before the next stage reads it.
        cur = std::move(*r);
    }
    return 0;
}
