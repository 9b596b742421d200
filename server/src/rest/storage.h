// REST file storage: the database's blob store under "api/storage" (buckets of named objects).
// The router has asked the access layer for the bucket (its role and its rules, for reads and
// writes alike, on the decoded name); this handler only maps routes onto the blob store.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest::storage {

// `segments` are the raw path segments after "api/storage" (not yet URL-decoded): none is the
// store, one a bucket, more an object whose key is the decoded segments joined with '/'.
http::Response handle_request(const http::Request& req, const RestState& ctx, const std::vector<std::string_view>& segments);
// GET api/storage: the buckets `visible` admits, and the bytes they hold.
http::Response list_store(const RestState& ctx, const std::function<bool(const std::string&)>& visible);

}  // namespace tavri::server::rest::storage
