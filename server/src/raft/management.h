// The cluster management commands of a cluster node: raft_init, raft_add_learner,
// raft_change_membership and raft_metrics.
//
// The cluster-mode request handler passes these four names here after its own login and role
// checks; every outcome is a reply body (a failure is an error reply, never an error of the call).
// Runs on a blocking thread: add_learner and change_membership wait for the cluster.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"

namespace raft {

class ClusterNode;

bool is_management_command(std::string_view cmd);

// A JSON number whose text is an unsigned 64-bit integer (digits, optional leading "+").
std::optional<uint64_t> node_id_value(const base::Document& v);

std::string handle_management_command(std::string_view cmd, const base::Document& request, ClusterNode& node,
                                      const std::optional<std::string>& own_addr);

}  // namespace raft
