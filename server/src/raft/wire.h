// The messages nodes exchange over the Raft port and their JSON forms.
//
// A request travels as {"kind":..,"payload":..} and is answered with an envelope of the same
// layout (kind "error" with a text payload on failure). The records reuse the log store's value
// types (log ids, votes, entries); readers take fields by name in any order, skip fields they do
// not know, and take an absent optional log id as null. Used by the transport (network) and the
// Raft node, which maps these records to and from the consensus library's messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/raft/raft_types.h"

namespace raft {

struct RpcEnvelope {
    RpcEnvelope() = default;
    RpcEnvelope(std::string k, base::Document p) : kind(std::move(k)), payload(std::move(p)) {}

    std::string kind;
    base::Document payload;
    // With a "Conflict" answer to append-entries: the responder's last log entry (null for an
    // empty log), so the leader goes back to it at once instead of one entry per heartbeat. A
    // field of its own after `payload`, which readers that do not know it skip.
    bool has_last_log_id = false;
    std::optional<RaftLogId> last_log_id;
    // The payload's compact JSON, written ahead; when set it travels instead of `payload` (a
    // leader's append, whose entries' texts are copied into it as they are).
    std::string payload_json;
};

// Compact JSON of an envelope: `kind`, then `payload`.
std::string envelope_to_json(const RpcEnvelope& envelope);
// A JSON object (or array) with a string `kind` and a `payload`; anything else is refused.
std::expected<RpcEnvelope, std::string> envelope_from_json(std::string_view text);

struct VoteRequest {
    RaftVote vote;
    std::optional<RaftLogId> last_log_id;
    // A pre-vote asks whether a vote would be granted without changing anyone's term.
    bool pre_vote = false;
};

struct VoteResponse {
    RaftVote vote;
    bool vote_granted = false;
    std::optional<RaftLogId> last_log_id;
};

struct AppendRequest {
    RaftVote vote;
    std::optional<RaftLogId> prev_log_id;
    std::vector<RaftEntry> entries;
    std::optional<RaftLogId> leader_commit;
};

struct AppendResponse {
    enum class Kind : uint8_t { Success, PartialSuccess, Conflict, HigherVote };
    Kind kind = Kind::Success;
    std::optional<RaftLogId> matched;  // PartialSuccess
    RaftVote higher;                   // HigherVote
};

// One chunk of a snapshot's data, sent by the leader in order of `offset`.
struct SnapshotRequest {
    RaftVote vote;
    RaftSnapshotMeta meta;
    uint64_t offset = 0;
    // On the wire an array of integers 0..255, one per byte, or (Base64, what the transfer
    // sends) one base64 string: a third more than the bytes instead of up to four characters per
    // byte, decoded without a value per byte. Readers take either form.
    std::string data;
    bool done = false;
    enum class DataForm : uint8_t { Numbers, Base64 };
    DataForm form = DataForm::Numbers;
};

struct SnapshotResponse {
    RaftVote vote;
};

base::Document to_value(const VoteRequest& r);
base::Document to_value(const SnapshotRequest& r);
base::Document to_value(const SnapshotResponse& r);
base::Document to_value(const VoteResponse& r);
base::Document to_value(const AppendRequest& r);
base::Document to_value(const AppendResponse& r);
// Compact JSON of `r` (what to_value writes) whose entries are `entries_json` instead of r.entries:
// the entries' compact JSON texts, separated by commas.
std::string append_request_json(const AppendRequest& r, std::string_view entries_json);

std::expected<VoteRequest, std::string> vote_request_from_value(const base::Document& v);
std::expected<VoteResponse, std::string> vote_response_from_value(const base::Document& v);
std::expected<AppendRequest, std::string> append_request_from_value(const base::Document& v);
std::expected<AppendResponse, std::string> append_response_from_value(const base::Document& v);
std::expected<SnapshotRequest, std::string> snapshot_request_from_value(const base::Document& v);
std::expected<SnapshotResponse, std::string> snapshot_response_from_value(const base::Document& v);

// Votes order by term, then leader node id, then the committed flag.
bool vote_greater(const RaftVote& a, const RaftVote& b);

}  // namespace raft
