// Engine::aggregate: runs a pipeline through the driver under a pinned read snapshot, and again
// over the snapshot view when a collection it read changed after the pin.
#include <mutex>

#include "doc/engine/engine.h"
#include "doc/engine/pipeline_run.h"
#include "doc/storage/read_snapshot.h"

namespace tavri {

// Pins a sequence number, then takes one of two routes: a pipeline with a trailing out stage runs
// directly on the snapshot view, while others run live and are rerun at the pinned sequence if a
// touched collection changed since. The parsed stages serve only to reject a bad pipeline before
// pinning and to spot that last stage; both runners receive the original document.
std::expected<std::vector<base::Document>, EngineError> Engine::aggregate(std::string_view collection,
                                                                          const base::Document& pipeline) {
    auto stages = pipeline::parse_pipeline(pipeline);
    if (!stages) return std::unexpected(stages.error());
    bool trailing_out = !stages->empty() && stages->back().is<pipeline::OutStage>();
    stages->clear();

    auto reg = snapshot_versions();
    if (!reg) return std::unexpected(EngineError::invalid_pipeline("read snapshots are not available"));
    uint64_t seq;
    {
        // Held just for the pin and dropped at the closing brace, before the pipeline runs.
        std::unique_lock lock(commit_lock());
        seq = snapshot::pin_read_snapshot(*reg);
    }
    std::string name(collection);
    std::expected<std::vector<base::Document>, EngineError> result;
    if (trailing_out) {
        result = snapshot::aggregate_on_snapshot(*this, name, pipeline, seq);
    } else {
        // Seeded with the source collection, so its changes count too.
        pipeline::TouchedCollections touched{name};
        result = pipeline::run_pipeline(*this, name, pipeline, &touched);
        // A failed live run skips the change check and its error is returned.
        if (result) {
            for (const auto& c : touched) {
                if (reg->changed_since(c, seq)) {
                    result = snapshot::aggregate_on_snapshot(*this, name, pipeline, seq);
                    // One changed collection is enough, since the rerun replaces the whole result.
                    break;
                }
            }
        }
    }
    snapshot::release_read_snapshot(*reg, seq);
    return result;
}

}  // namespace tavri
