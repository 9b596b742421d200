// Raft value types of a cluster node and their JSON forms.
//
// Log ids, votes, memberships, log entries and the persisted metadata, as the log store keeps them
// in memory and writes them to raft_meta.json and raft_log.jsonl (compact JSON, keys in declaration
// order, absent optionals as null). Readers accept any key order, skip unknown keys, take null or a
// missing key as an absent optional and refuse a missing required key or a value of the wrong kind.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/raft/request.h"

namespace raft {

struct RaftLeaderId {
    uint64_t term = 0;
    uint64_t node_id = 0;
    bool operator==(const RaftLeaderId&) const = default;
};

struct RaftLogId {
    RaftLeaderId leader_id;
    uint64_t index = 0;
    bool operator==(const RaftLogId&) const = default;
};

struct RaftVote {
    RaftLeaderId leader_id;
    bool committed = false;
    bool operator==(const RaftVote&) const = default;
};

struct RaftNode {
    std::string addr;
    bool operator==(const RaftNode&) const = default;
};

struct RaftMembership {
    std::vector<std::set<uint64_t>> configs;
    std::map<uint64_t, RaftNode> nodes;
    bool operator==(const RaftMembership&) const = default;
};

struct StoredRaftMembership {
    std::optional<RaftLogId> log_id;
    RaftMembership membership;
    bool operator==(const StoredRaftMembership&) const = default;
};

struct RaftEntryPayload {
    enum class Kind : uint8_t { Blank, Normal, Membership };
    Kind kind = Kind::Blank;
    TavriRequest request;       // Normal
    // Normal, when known: the request's compact JSON (the text it was read from, which is what
    // writing it gives). Log lines and append messages copy it instead of writing the request again.
    std::string text;
    RaftMembership membership;  // Membership
    bool operator==(const RaftEntryPayload& other) const;
};

struct RaftEntry {
    RaftLogId log_id;
    RaftEntryPayload payload;
    bool operator==(const RaftEntry&) const = default;
};

struct StateMachineData {
    std::optional<RaftLogId> last_applied_log;
    StoredRaftMembership last_membership;
    bool operator==(const StateMachineData&) const = default;
};

struct PersistedMeta {
    std::optional<RaftLogId> last_purged_log_id;
    std::optional<RaftVote> vote;
    std::optional<RaftLogId> committed;
    StateMachineData sm_data;
    bool operator==(const PersistedMeta&) const = default;

    // Compact JSON text, no line break.
    std::string to_json() const;
};

// What a snapshot covers: its last log entry, the membership in force there, and its id.
struct RaftSnapshotMeta {
    std::optional<RaftLogId> last_log_id;
    StoredRaftMembership last_membership;
    std::string snapshot_id;
    bool operator==(const RaftSnapshotMeta&) const = default;
};

// Value trees of each type (the forms above).
base::Document to_value(const RaftLogId& id);
base::Document to_value(const RaftVote& vote);
base::Document to_value(const RaftMembership& m);
base::Document to_value(const StoredRaftMembership& m);
base::Document to_value(const StateMachineData& d);
base::Document to_value(const PersistedMeta& m);
base::Document to_value(const RaftEntry& e);
base::Document to_value(const RaftSnapshotMeta& m);

// Compact JSON of an entry, as base::write_json(to_value(e)) gives it, appended to `out`; a Normal
// payload's `text`, when set, is copied as it is.
void write_entry_json(const RaftEntry& e, std::string& out);
// The same for a Normal entry at `id` whose request's compact JSON is `request_json`.
void write_normal_entry_json(const RaftLogId& id, std::string_view request_json, std::string& out);
// Compact JSON of a log id or of none (null), appended to `out`.
void write_log_id_json(const std::optional<RaftLogId>& id, std::string& out);

// Readers from value trees; the error names the fault ("missing field `index`", ...).
std::expected<RaftLogId, std::string> log_id_from_value(const base::Document& v);
std::expected<std::optional<RaftLogId>, std::string> optional_log_id_from_value(const base::Document* v);
std::expected<RaftVote, std::string> vote_from_value(const base::Document& v);
std::expected<RaftMembership, std::string> membership_from_value(const base::Document& v);
std::expected<StoredRaftMembership, std::string> stored_membership_from_value(const base::Document& v);
std::expected<StateMachineData, std::string> sm_data_from_value(const base::Document& v);
std::expected<PersistedMeta, std::string> meta_from_value(const base::Document& v);
std::expected<RaftSnapshotMeta, std::string> snapshot_meta_from_value(const base::Document& v);
// An entry of a log line (the Normal payload through the log-line request reader) or, with
// `from_rpc`, of an append-entries message (through the RPC payload reader; the payload's `text`
// is then set too, for the log line and the library).
std::expected<RaftEntry, std::string> entry_from_value(const base::Document& v, bool from_rpc = false);

// JSON texts: one value, only white space around it; syntax errors carry line and column.
std::expected<PersistedMeta, std::string> meta_from_text(std::string_view text);
std::expected<RaftEntry, std::string> entry_from_text(std::string_view text);
std::expected<StateMachineData, std::string> sm_data_from_text(std::string_view text);

// Readable forms for log lines: "none" when absent.
std::string describe(const std::optional<RaftLogId>& id);
std::string describe(const std::optional<RaftVote>& vote);

}  // namespace raft
