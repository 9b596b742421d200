// Write-once ("WORM") locks of one collection: "{name}.worm", 17-byte records (op 1 lock /
// 2 release, u64 id, u64 locked-until micros), loaded at store open and appended by the engine's
// lock commands. The read-snapshot version registry lives in read_snapshot.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "doc/common/engine_error.h"
#include "doc/storage/read_snapshot.h"

namespace tavri {

class WormLocks {
public:
    static constexpr size_t kRecordLen = 17;
    static constexpr uint64_t kForever = UINT64_MAX;

    // Opens or creates "{base_path}.worm" (0600) and loads the records up to the first short or
    // unknown one. A torn tail is cut back to the 17-byte grid so later appends stay aligned.
    static EngineResult<std::unique_ptr<WormLocks>> open(const std::string& base_path);

    ~WormLocks();

    // True when the document is locked at `now_micros` (a lock ends at its locked-until instant).
    bool is_locked(uint64_t doc_id, uint64_t now_micros) const;
    // The entry's locked-until when it is not 0.
    std::optional<uint64_t> locked_until(uint64_t doc_id) const;
    // Appends and syncs a lock record, then changes the map.
    EngineResult<void> lock(uint64_t doc_id, uint64_t until_micros);
    // Appends and syncs a release record, then sets the entry to 0.
    EngineResult<void> release(uint64_t doc_id);
    // A copy of the map (status commands, tests).
    std::unordered_map<uint64_t, uint64_t> entries() const;
    const std::string& path() const { return path_; }

private:
    WormLocks() = default;
    EngineResult<void> append_record(uint8_t op, uint64_t doc_id, uint64_t until);

    std::string path_;
    mutable std::mutex map_mutex_;
    std::unordered_map<uint64_t, uint64_t> locks_;
    std::mutex file_mutex_;
    int fd_ = -1;
};

}  // namespace tavri
