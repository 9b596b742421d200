// Who an S3 request is, as the access layer sees it. S3 has no accounts of its own: a request is
// either unauthenticated on a server without S3 keys (served to loopback peers only) or signed
// with a key the operator configured. Both act with the administrator's rights, so bucket rules
// and the reserved '_' names bind S3 as they bind an administrator on every other road; the
// signature check is what tells a caller apart. Every S3 operation then opens its buckets through
// blob_bucket.h (the copy source too), so the decision is the layer's and a narrower caller would
// be held to the same rules as on REST storage.
#pragma once

#include <string_view>

#include "server/src/access/caller.h"

namespace tavri::server::access {

// The caller of one S3 request: Open when the server has no S3 keys, else the holder of the
// access key that signed it (`access_key`).
Caller s3_caller(bool keys_configured, std::string_view access_key);

}  // namespace tavri::server::access
