// Cluster configurations and buffers between our records and the consensus library's forms.
//
// The library keeps a configuration as a list of servers with roles and encodes it in its own
// binary layout inside membership entries; the log store and the wire carry a RaftMembership.
// These convert between the two (node ids are shifted by one: see library_id) and copy text
// into buffers the library owns. Used by the Raft node's files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/src/raft/craft.h"
#include "server/src/raft/raft_types.h"

namespace raft {

// Decodes the library's encoding of a configuration; a malformed one is refused.
std::expected<RaftMembership, std::string> decode_configuration(const raft_buffer& buf);
// Fills `c` (initialised here) with the members of `m`: voters vote, the others stand by.
void fill_configuration(raft_configuration& c, const RaftMembership& m);
// The library's encoding of `m`, in a buffer the caller owns (raft_free).
raft_buffer encode_membership(const RaftMembership& m);
// A copy of `text` in a buffer allocated with raft_malloc (never a null base).
raft_buffer copy_buffer(std::string_view text);
// "voters: {1, 2}, nodes: {1: addr, 2: addr}".
std::string membership_text(const RaftMembership& m);
// The membership a library configuration describes.
RaftMembership membership_of(const raft_configuration& c);

}  // namespace raft
