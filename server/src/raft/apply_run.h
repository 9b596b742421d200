// Applying a run of committed commands at once: the apply worker's batch.
//
// The Raft node hands its apply thread every command the library has committed since the last
// run. Consecutive plain inserts into the same database commit as one engine transaction with one
// applied marker (the index of the last of them), and the applied index in raft_meta.json is
// written once for the run, so a burst of client writes costs one engine commit and one meta
// write instead of one of each per entry. Every entry still gets the answer it would get applied
// alone, and the rule against a double apply after a crash holds: an entry's document writes
// commit together with a marker at or above its index, and every entry that is not guarded by
// such a marker (schema, database and account changes, SQL) has the applied index written right
// after it, as apply_entry's contract asks. Document writes commit deferred (no device flush per
// run): the Raft log holds them durably, and raft_meta.json names an entry only once the engines
// have made everything up to it durable, so a crash that takes deferred batches from an engine
// leaves them to the replay, which its marker keeps from running anything twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/src/raft/apply.h"
#include "server/src/auth/user_store.h"

namespace raft {

// A committed command: its log index (ours, from 0) and the request's JSON text.
struct CommittedCommand {
    uint64_t index = 0;
    std::string text;
};

// What a run did: one response per command, in order, and where it stopped, if it did. An entry
// that this node could not apply on its own account (an engine that does not open, a failed
// write or flush of its storage; ApplyResponse::local) stops the run there: neither it nor any
// entry after it ran or counts as applied, and the caller must run them again, from
// `held_from`, before anything newer.
struct RunResult {
    std::vector<ApplyResponse> responses;
    std::optional<size_t> held_from;
};

// Applies `run` (ascending indexes) to the engines and records the last applied entry in
// `store`. Entries at or below the store's applied index are answered with null and not run.
// With `write_tail` false, entries after the last one that no marker guards are recorded in
// memory only (raft_meta.json lags, which a replay repairs by the markers): the caller bounds how
// often the file is written. With it true, the engines' deferred writes are made durable and the
// file then names the last entry run.
RunResult apply_run(LogStore& store, tavri::Engine& engine, tavri::DatabaseManager* manager,
                    const std::vector<CommittedCommand>& run, tavri::server::LockedUserStore* users = nullptr,
                    bool write_tail = true);

}  // namespace raft
