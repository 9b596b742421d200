// Summary of a database's point-in-time archive from its manifest.
#include "doc/storage/archive.h"
#include "doc/engine/engine.h"

namespace tavri {

// Folds the manifest's segment entries into totals and overall ranges, passing a manifest read
// error on to the caller.
std::expected<ArchiveStatus, EngineError> Engine::archive_status(const std::filesystem::path& dir) {
    auto manifest = archive::read_manifest(archive::archive_dir(dir.string()));
    if (!manifest) return std::unexpected(manifest.error());
    ArchiveStatus s;
    uint64_t min_gsn = UINT64_MAX, min_wall = UINT64_MAX;
    for (const auto& e : manifest->segments) {
        ++s.segment_count;
        s.total_records += e.record_count;
        // Zero starts are left out of the minimum: starts of 0, 40 and 25 give 25.
        if (e.start_gsn != 0) min_gsn = std::min(min_gsn, e.start_gsn);
        if (e.start_wall_clock != 0) min_wall = std::min(min_wall, e.start_wall_clock);
        s.max_gsn = std::max(s.max_gsn, e.end_gsn);
        s.max_wall_clock = std::max(s.max_wall_clock, e.end_wall_clock);
    }
    // With no nonzero start, as with an empty manifest, the UINT64_MAX sentinel is reported as 0.
    s.min_gsn = min_gsn == UINT64_MAX ? 0 : min_gsn;
    s.min_wall_clock = min_wall == UINT64_MAX ? 0 : min_wall;
    return s;
}

}  // namespace tavri
