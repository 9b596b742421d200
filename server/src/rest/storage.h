// REST file storage: the database's blob store under "api/storage" (buckets of named objects).
// The router has asked the access layer for the bucket (its role and its rules, for reads and
// writes alike, on the decoded name); this handler reaches the store only through the access
// layer's bucket handle, made by deciding the route's operation for the caller again.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/access/caller.h"
#include "server/src/rest/state.h"
#include "server/src/rest/upload_spool.h"

namespace tavri::server::rest::storage {

// `segments` are the raw path segments after "api/storage" (not yet URL-decoded): none is the
// store, one a bucket, more an object whose key is the decoded segments joined with '/'. An
// upload whose body went to `spool` (see prepare_upload) is stored from it.
http::Response handle_request(const http::Request& req, const RestState& ctx, const access::Caller& caller,
                              const std::vector<std::string_view>& segments, UploadSpool* spool = nullptr);

// Whether a request writes an object's bytes (PUT or POST of a key), so its body is an upload.
bool is_upload(std::string_view method, const std::vector<std::string_view>& segments);

// For the head of an upload, before any body byte is read: the answer the handler gives from the
// head alone (no blob store, a bucket name it cannot take, the quota by the announced length), or
// the spool the body is to be written to as it arrives (its bucket created as the upload would);
// a null spool when the store transforms what it keeps (compression, an at-rest key), whose bytes
// are then read into memory.
std::expected<std::unique_ptr<UploadSpool>, http::Response> prepare_upload(const http::Request& head, const RestState& ctx,
                                                                          const access::Caller& caller,
                                                                          const std::vector<std::string_view>& segments);

// GET api/storage: the buckets the caller may read, and the bytes they hold.
http::Response list_store(const RestState& ctx, const access::Caller& caller);

}  // namespace tavri::server::rest::storage
