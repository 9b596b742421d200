// The Raft log store of a cluster node: its log, vote, commit point and state-machine bookkeeping.
//
// Everything is kept in memory behind one reader-writer lock and mirrored into two files directly
// in the data directory: raft_meta.json (everything but the log, replaced whole through a .tmp
// sibling) and raft_log.jsonl (one entry per line; grows by appends into zero bytes written ahead
// of them, log_file.h, and ends at the first zero byte; replaced whole on truncate and purge).
// Every write reaches the device (file and directory flushed) before the call returns, and
// a failed write is returned to the caller, so the Raft layer never acknowledges what is not stored.
// The cluster start opens the store once; the Raft adapter calls its operations from one thread at
// a time; clones (log readers, snapshot builders) share the state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "server/src/raft/log_file.h"
#include "server/src/raft/raft_types.h"

namespace raft {

struct RaftSnapshot {
    RaftSnapshotMeta meta;
    std::string data;
};

struct LogStoreState {
    std::map<uint64_t, RaftEntry> log;
    std::optional<RaftLogId> last_purged_log_id;
    std::optional<RaftVote> vote;
    std::optional<RaftLogId> committed;
    StateMachineData sm_data;
    // The last applied entry raft_meta.json may name: at most sm_data's, less while the engines
    // have not yet made the noted entries durable.
    std::optional<RaftLogId> recorded_applied;
    std::optional<RaftSnapshot> current_snapshot;
};

// A file write that did not reach the device; the text is the printed message.
using StoreResult = std::expected<void, std::string>;

class LogStore {
  public:
    // Opens the store on `dir` (created when missing). Never fails: every problem is printed to
    // standard error and the store starts with what could be read. A torn last line of the log
    // (a crash during an append, never acknowledged) is cut off so later appends start a new line.
    // Entries at or below the purge point (a crash between a purge's two writes) are dropped and
    // the log file rewritten, which finishes that purge.
    static LogStore open(const std::string& dir);

    // Log operations.
    std::optional<RaftVote> load_vote() const;
    StoreResult store_vote(const RaftVote& vote);
    std::optional<RaftLogId> load_committed() const;
    StoreResult store_committed(const std::optional<RaftLogId>& committed);
    // (last purged log id, last log id): the highest stored entry's id, else the purge point.
    std::pair<std::optional<RaftLogId>, std::optional<RaftLogId>> log_state() const;
    LogStore log_reader() const { return *this; }
    // Files the entries in memory, then appends one line each to raft_log.jsonl and flushes once.
    StoreResult append(const std::vector<RaftEntry>& entries);
    StoreResult append(std::vector<RaftEntry>&& entries);
    // Removes every entry with index >= id.index; rewrites raft_log.jsonl.
    StoreResult truncate(const RaftLogId& id);
    // Sets the purge point and removes every entry with index <= id.index; writes raft_meta.json,
    // then rewrites raft_log.jsonl.
    StoreResult purge(const RaftLogId& id);
    // Copies of the stored entries with start <= index < end, ascending; missing indexes skipped.
    std::vector<RaftEntry> read_entries(uint64_t start, uint64_t end) const;
    // The id of the stored entry at `index`, if there is one (no copy of the entry).
    std::optional<RaftLogId> log_id_at(uint64_t index) const;

    // State-machine bookkeeping.
    StateMachineData applied_status() const;
    // Records the last applied entry (and a membership it carried) and writes raft_meta.json.
    StoreResult set_applied(const RaftLogId& id, const std::optional<RaftMembership>& membership);
    // Records the last applied entry in memory only: raft_meta.json keeps naming the last one
    // recorded, until persist_applied. For entries whose effects the engines mark themselves and
    // may not yet hold durably: a file that lags only makes a replay skip them by the markers,
    // while a file ahead of the engines would make it skip what a crash took from them.
    void note_applied(const RaftLogId& id);
    // The membership applied last, written to raft_meta.json with its next write.
    void note_membership(const StoredRaftMembership& m);
    // The engines hold every noted entry durably now: raft_meta.json names the last applied one.
    StoreResult persist_applied();
    // The engines hold durably every entry up to `id`, which may lie behind the last applied one
    // (a thread other than the applier made them durable): raft_meta.json names `id`, or the
    // entry it already names if that is later.
    StoreResult persist_applied_through(const RaftLogId& id);
    std::optional<RaftSnapshot> read_current_snapshot() const;
    // Records a snapshot taken or loaded by this node as the current one (memory only).
    void set_current_snapshot(RaftSnapshot snapshot);
    // A snapshot received from the leader now stands for the state machine: the last applied
    // entry and the last membership become the snapshot's, it becomes the current snapshot, and
    // raft_meta.json is written.
    StoreResult install_snapshot(const RaftSnapshotMeta& meta, std::string data);
    // Drops the whole log in favour of a snapshot ending at `id`: the purge point becomes `id`
    // and every entry goes, later ones included; writes raft_meta.json, then raft_log.jsonl.
    StoreResult reset_log(const RaftLogId& id);
    // The snapshot of the bookkeeping: data is the compact StateMachineData; id "{index}-{ms}".
    RaftSnapshot build_snapshot();

    // Whole-file writers (through .tmp siblings, flushed, renamed, directory flushed). Appends go
    // on while rewrite_log writes the bulk of the log; it holds them off only to add the entries
    // they stored meanwhile and to rename the file.
    StoreResult persist_meta();
    StoreResult rewrite_log();

    static std::string entry_to_json(const RaftEntry& entry);

    const std::string& meta_path() const { return meta_path_; }
    const std::string& log_path() const { return log_path_; }

  private:
    LogStore() = default;
    void migrate_legacy(const std::string& legacy_path);
    void load();

    std::string dir_;
    std::string meta_path_;
    std::string log_path_;
    struct Shared {
        std::shared_mutex lock;
        LogStoreState state;
        std::mutex append_lock;
        // Held through each rewrite of raft_log.jsonl: they write the same .tmp sibling.
        std::mutex rewrite_lock;
        // raft_log.jsonl open for appends between them (under append_lock); closed whenever the
        // file is replaced or an append failed, and opened again by the next append.
        LogFile log_file;
        // Where the log's text ends in raft_log.jsonl, once known (read at the start, written by a
        // rewrite or an append; under append_lock): what follows it is cut off when the file is
        // opened for appends.
        std::optional<uint64_t> log_end;
        // Held around each write of raft_meta.json: the vote and the applied index are saved from
        // different threads, and both go through the same .tmp sibling.
        std::mutex meta_lock;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace raft
