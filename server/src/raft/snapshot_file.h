// The snapshot file of a cluster node, and the receipt of one from the leader.
//
// raft_snapshot.snap holds the replicated state of the node at one log entry: a header line (magic,
// format version, the snapshot's metadata), one compact JSON line per state record, and a trailer
// line with the byte count and CRC-32 of everything before it. A writer builds it in a .tmp
// sibling, flushes it and renames it over the old one (directory flushed), so a crash leaves the
// old snapshot or the new one, never a mix. A follower collects the leader's chunks in
// raft_snapshot.snap.recv and checks the whole file before it may replace raft_snapshot.snap.
// Used by the Raft node (taking, sending, receiving and loading snapshots).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "server/src/raft/raft_types.h"

namespace raft {

// Not ".dat": in a data root that names a collection file of the old flat layout.
inline constexpr const char* kSnapshotFileName = "raft_snapshot.snap";
inline constexpr const char* kSnapshotMagic = "tavri-raft-snapshot";
inline constexpr uint64_t kSnapshotVersion = 1;

// A checked snapshot file held in memory.
struct SnapshotFile {
    RaftSnapshotMeta meta;
    std::string bytes;
    size_t body_begin = 0;  // first record line
    size_t body_end = 0;    // start of the trailer line

    // Calls `fn` for each record line (without its line feed), in order; the first error stops.
    std::expected<void, std::string> for_each_record(
        const std::function<std::expected<void, std::string>(std::string_view)>& fn) const;
};

// Checks a snapshot file's bytes: the header's magic and version and the trailer's count and CRC.
std::expected<SnapshotFile, std::string> parse_snapshot(std::string bytes);
std::expected<SnapshotFile, std::string> read_snapshot_file(const std::string& path);

class SnapshotWriter {
  public:
    // Starts `path`.tmp (replacing a leftover one) with the header line.
    static std::expected<SnapshotWriter, std::string> create(const std::string& path, const RaftSnapshotMeta& meta);

    // Adds one record: compact JSON without a line feed.
    std::expected<void, std::string> add(std::string_view record);
    // Writes the trailer, flushes the file, renames it over `path` and flushes the directory.
    // Returns the file's size. On failure `path` is untouched and the .tmp is removed.
    std::expected<uint64_t, std::string> finish();

    SnapshotWriter(SnapshotWriter&& other) noexcept;
    SnapshotWriter& operator=(SnapshotWriter&&) = delete;
    ~SnapshotWriter();

  private:
    SnapshotWriter() = default;
    std::expected<void, std::string> write(std::string_view bytes);
    std::expected<void, std::string> flush_buffer();

    std::string path_;
    std::string tmp_;
    base::AppendFile file_;
    std::string buffer_;
    uint32_t crc_ = 0;
    uint64_t size_ = 0;
    uint64_t written_from_ = 0;  // where the part whose writeback was started last begins
    bool finished_ = false;
};

// Collects the chunks of a snapshot sent by the leader into one file and checks it.
class SnapshotReceiver {
  public:
    explicit SnapshotReceiver(std::string path) : path_(std::move(path)) {}

    enum class Step { More, Complete };

    // Takes one chunk. Offset 0 starts (or starts again) a snapshot, dropping what was collected;
    // a chunk at the next offset of the snapshot being collected is appended; the last chunk sent
    // again (its answer was lost) is taken without writing. Any other chunk is refused with the
    // reason. The last chunk (`done`) completes the file once it is flushed and checks whole; a
    // file that does not check is dropped and the chunk refused.
    std::expected<Step, std::string> accept(const RaftSnapshotMeta& meta, uint64_t offset, std::string_view data,
                                            bool done);

    // The snapshot collected completely, if any.
    std::optional<RaftSnapshotMeta> complete() const {
        return complete_ ? meta_ : std::nullopt;
    }
    // Moves the complete file over `target` and flushes the directory.
    std::expected<void, std::string> install_as(const std::string& target);
    // Drops whatever was collected, file included.
    void reset();

  private:
    std::string path_;
    std::optional<RaftSnapshotMeta> meta_;
    base::AppendFile file_;
    uint64_t received_ = 0;
    uint64_t last_offset_ = 0;
    bool complete_ = false;
};

}  // namespace raft
