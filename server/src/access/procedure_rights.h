// The rights a stored procedure runs with when a caller who is not an administrator calls it: the
// caller's own. Each collection step (reads, writes, deletes, an aggregate's foreign collections
// and its `$out`) is decided as that caller's request would be, so a procedure the administrator
// wrote cannot carry its caller past a system collection, the role table or a rule. A step
// cannot apply a rule document by document, so a per-row rule refuses it.
#pragma once

#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "src/automation/procedure.h"

namespace tavri::server::access {

// The step guard for `caller` (nothing to guard for an administrator or an open server).
// `rules_from` is the engine whose rule sets bind the caller's door, or null where the door's
// accounts answer to its role table alone (the native port).
procedure::StepGuard procedure_guard(const Caller& caller, Engine* rules_from);

}  // namespace tavri::server::access
