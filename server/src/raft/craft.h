// The consensus library's C header, for the files of the Raft node.
//
// The header declares a global `struct raft`, which would clash with our namespace of that name:
// it is read inside a namespace of its own (the functions keep their C linkage), and that
// namespace is opened into ours. Only the node's own files include this.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include <string>

namespace craft {
extern "C" {
#include <raft.h>
}
}  // namespace craft

namespace raft {

using namespace craft;

// The library's text for an error code ("server is not the leader").
inline std::string lib_error(int rv) { return raft_strerror(rv); }

}  // namespace raft
