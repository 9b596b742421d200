// Who an S3 request is, as the access layer sees it. S3 has no accounts of its own: a request is
// either unsigned on a server without S3 keys (served to loopback peers only) or signed with a
// key the operator configured. A signed request acts with the administrator's rights, so bucket
// rules and the reserved '_' names bind it as they bind an administrator on every other road; the
// signature check is what tells a caller apart. An unsigned request is the administrator only
// while the server checks nobody anywhere: once it has logins (TAVRI_AUTH) or REST tokens
// (TAVRI_JWT_SECRET, which make its accounts and rules bind REST callers), an unsigned request is
// anonymous, and anonymous callers are refused. Every S3 operation then opens its buckets through
// blob_bucket.h (the copy source too), so the decision is the layer's.
#pragma once

#include <string_view>

#include "server/src/access/caller.h"

namespace tavri::server::access {

// The caller of one S3 request: the holder of the access key that signed it (`access_key`) when
// the server has S3 keys; without them Open, or Anonymous when `server_authenticates` (logins or
// REST tokens are required on the other doors).
Caller s3_caller(bool keys_configured, bool server_authenticates, std::string_view access_key);

}  // namespace tavri::server::access
