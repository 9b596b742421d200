// Replies whose data is a list of documents: written straight from shared documents in the
// thread's reply format (large TavWire lists encoded on up to 8 threads), or from documents
// that are already TavWire-encoded. Called by the find command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"

namespace tavri::server {

namespace handler {
// Success envelope with the documents as an array, in the thread's reply format.
std::string documents_reply(const std::vector<std::shared_ptr<const base::Document>>& docs);
// The same for owned documents.
std::string documents_reply(const std::vector<base::Document>& docs);
}  // namespace handler

namespace tavwire {
inline constexpr size_t kParallelThreshold = 5000;
inline constexpr size_t kMaxWorkers = 8;

std::string documents_reply_sequential(const std::vector<std::shared_ptr<const base::Document>>& docs);
// Appends the encodings of docs[begin, end) one after another.
std::string encode_chunk(const std::vector<std::shared_ptr<const base::Document>>& docs, size_t begin, size_t end);
// Each item is exactly one encoded document.
std::string reply_from_encoded(const std::vector<std::string>& items);
// `body` holds `count` encoded documents back to back.
std::string reply_from_body(std::string_view body, uint64_t count);
}  // namespace tavwire

}  // namespace tavri::server
