// The read-snapshot registry of one engine: pinned version sequences and the prior versions of
// documents changed while a snapshot is open, so that a pipeline can be evaluated as of the pin.
//
// The engine builds one with SnapshotVersions::create() at open; the store's write paths call
// record_prior_version for every document stored or removed; the TTL thread calls
// snapshot::expire_read_snapshots on each pass; Engine::aggregate pins around a run. Lock order:
// the engine's commit lock before the registry mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavri {

// A stored payload as it was before a change; immutable and shared.
using PriorPayload = std::shared_ptr<const std::string>;

class SnapshotVersions {
public:
    // Empty registry; the lifetime from TAVRI_SNAPSHOT_MAX_SECS (default 300, 0 counts as 1).
    static std::shared_ptr<SnapshotVersions> create();
    // Same with an explicit lifetime (tests).
    static std::shared_ptr<SnapshotVersions> create_with_lifetime(std::chrono::seconds lifetime);

    // Records the payload a document had before a change (nothing for a new document). Returns
    // at once without locking while no snapshot is pinned.
    void record_prior_version(std::string_view collection, uint64_t doc_id, std::optional<std::string_view> prior);

    uint64_t open_pins() const { return open_pins_.load(std::memory_order_acquire); }
    uint64_t retained_versions() const { return retained_.load(std::memory_order_acquire); }
    std::chrono::seconds lifetime() const { return lifetime_; }
    // True while S is pinned.
    bool is_pinned(uint64_t seq) const;
    // True when the collection has a version recorded after S (the change test of aggregate).
    bool changed_since(std::string_view collection, uint64_t seq) const;

    // Internal state, reached through the snapshot:: functions below.
    struct Version {
        uint64_t seq;
        PriorPayload payload;  // null: the document did not exist before
    };
    struct Pinned {
        uint64_t refs = 0;
        std::chrono::steady_clock::time_point deadline;
        // Reads in progress through a client handle hold references of their own: a snapshot
        // that expires meanwhile keeps its versions until they finish, and takes no new reads.
        uint64_t readers = 0;
        bool expired = false;
    };

private:
    friend struct SnapshotAccess;
    void prune_locked();

    std::atomic<uint64_t> open_pins_{0};
    std::atomic<uint64_t> retained_{0};
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unordered_map<uint64_t, std::vector<Version>>> versions_;
    uint64_t sequence_ = 0;
    std::map<uint64_t, Pinned> pinned_;
    std::chrono::seconds lifetime_{300};
    // Client snapshot handles: random 64-bit ids standing for a pinned sequence, so a client can
    // neither guess another client's snapshot nor end it.
    std::unordered_map<uint64_t, uint64_t> client_handles_;
};

namespace snapshot {

// Pins the current version sequence and returns it. The caller holds the engine's commit lock
// exclusively around the call.
uint64_t pin_read_snapshot(SnapshotVersions& reg);
// Drops one reference of S (harmless when S is not pinned), then prunes.
void release_read_snapshot(SnapshotVersions& reg, uint64_t seq);

// The first version of the document recorded after S: nothing when none (the live document is
// current as of S); a version whose payload is null means the document did not exist at S.
std::optional<SnapshotVersions::Version> version_as_of(const SnapshotVersions& reg, std::string_view collection,
                                                        uint64_t doc_id, uint64_t seq);
// Ids of the collection's documents with recorded versions, in no defined order.
std::vector<uint64_t> versioned_document_ids(const SnapshotVersions& reg, std::string_view collection);
// Removes every pinned sequence whose deadline has passed, then prunes. Called by the TTL thread.
void expire_read_snapshots(SnapshotVersions& reg);

// Client-held snapshots: pins (caller holds the commit lock) and returns an unguessable handle.
uint64_t open_client_snapshot(SnapshotVersions& reg);
// The pinned sequence behind a live handle; nothing when the handle is unknown or has expired.
std::optional<uint64_t> client_snapshot_sequence(const SnapshotVersions& reg, uint64_t handle);
// Starts one read through a client handle: the pinned sequence, referenced until
// end_client_read; nothing when the handle is unknown or has expired.
std::optional<uint64_t> begin_client_read(SnapshotVersions& reg, uint64_t handle);
void end_client_read(SnapshotVersions& reg, uint64_t seq);
// Ends a client snapshot; false when the handle is unknown.
bool close_client_snapshot(SnapshotVersions& reg, uint64_t handle);

}  // namespace snapshot
}  // namespace tavri
