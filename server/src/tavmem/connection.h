// The TavMem RESP listener: the accept loop (with the loopback-only rule when no credentials are
// configured), the loop threads that read connections with the login gate, pipelined batches and
// the command log, subscriber mode, and the expiry thread. Started by server start-up.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/src/tavmem/resp.h"
#include "server/src/common/server_context.h"
#include "server/src/tavmem/keyspace.h"

namespace tavri::tavmem {

struct ListenerOptions {
    bool log_commands = false;
    // Without credentials to check, only loopback peers are served.
    bool loopback_only = true;
};

// Accepts connections forever and serves them on a few loop threads (one per CPU the process may
// run on), each reading many connections; a blocking pop that must wait, AUTH and subscriber
// mode run on a thread of their own.
[[noreturn]] void accept_loop(int listen_fd, std::shared_ptr<Keyspace> ks,
                              std::shared_ptr<const server::ServerContext> ctx, ListenerOptions opts);
// One pass forever: removes due keys, stale deadlines, bumps versions, publishes "expired".
[[noreturn]] void expiry_thread(std::shared_ptr<Keyspace> ks);
// One pass of the above (tests).
void expiry_pass(Keyspace& ks);

// Replies of a pipelined batch executed outside the session (each the single-command reply).
// Values of the members may be moved into the keyspace.
std::vector<resp::RespValue> execute_batch(Keyspace& ks, std::span<resp::RespValue> batch);

// The command-log line of a reply (without the trailing newline).
std::string reply_log_line(const resp::RespValue& v);

}  // namespace tavri::tavmem
