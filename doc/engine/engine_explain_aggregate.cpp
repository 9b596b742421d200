// Explanation of an aggregation: stage names, the plan of a leading $match, and the run's size
// and time. Kept apart because it runs the pipeline (Engine::aggregate, the pipeline module's).
#include <chrono>

#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri {

double engine_millis_since(std::chrono::steady_clock::time_point start);

// The plan of the leading $match is made first, then the whole pipeline really runs through
// aggregate(), so explaining costs at least as much as running it. An error from either step is
// returned in place of a partial explanation.
std::expected<base::Document, EngineError> Engine::explain_aggregate(std::string_view name,
                                                                     const base::Document& pipeline) {
    base::Array stages;
    base::Document first_match;
    if (pipeline.is_array()) {
        // A stage is named by its first key. Non-objects and empty objects are skipped, so the
        // list can be shorter than the pipeline.
        for (const auto& st : pipeline.as_array())
            if (st.is_object() && !st.as_object().empty())
                stages.push_back(base::Document(st.as_object().members().front().first));
        const auto& arr = pipeline.as_array();
        if (!arr.empty() && arr.front().is_object()) {
            if (const base::Document* m = arr.front().get("$match")) {
                auto plan = explain(name, *m, btree_collection::FindOptions{});
                if (!plan) return std::unexpected(plan.error());
                first_match = std::move(*plan);
                if (first_match.is_object()) {
                    // The reply carries its own "returned" and "duration_ms" for the whole
                    // pipeline, so the plan's are taken out.
                    first_match.as_object().erase("returned");
                    first_match.as_object().erase("duration_ms");
                }
            }
        }
    }
    // Started after the plan is made, so that planning does not count in "duration_ms".
    auto start = std::chrono::steady_clock::now();
    auto docs = aggregate(name, pipeline);
    if (!docs) return std::unexpected(docs.error());
    base::Object out;
    out.push_back_unchecked("stages", base::Document(std::move(stages)));
    out.push_back_unchecked("first_match", std::move(first_match));
    out.push_back_unchecked("returned", base::Document(static_cast<uint64_t>(docs->size())));
    out.push_back_unchecked("duration_ms", base::Document::floating(engine_millis_since(start)));
    return base::Document(std::move(out));
}

}  // namespace tavri
