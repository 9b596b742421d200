// Removal of the records of deliveries a client acknowledged, off its connection's thread. The
// connection hands the sequence numbers over and goes on sending; one thread removes everything
// handed over meanwhile, one write per client. Nothing waits for these removals: a record that a
// crash keeps brings its message back once more, which a QoS 1 delivery allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavri::mqtt {

// Queues the removal of the "msg" records numbered `seqs` of `client`'s session (the thread is
// started on first use).
void remove_acknowledged(const std::string& client, std::vector<uint64_t> seqs);

}  // namespace tavri::mqtt
