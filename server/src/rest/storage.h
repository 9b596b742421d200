// REST file storage: the database's blob store under "api/storage" (buckets of named objects).
// The router has applied the role gate and, for reads of a bucket or an object, the read rule of
// the collection named like the bucket; this handler only maps routes onto the blob store.
#pragma once

#include <string_view>
#include <vector>

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest::storage {

// `segments` are the raw path segments after "api/storage" (not yet URL-decoded): none is the
// store, one a bucket, more an object whose key is the decoded segments joined with '/'.
http::Response handle_request(const http::Request& req, const RestState& ctx, const std::vector<std::string_view>& segments);

}  // namespace tavri::server::rest::storage
