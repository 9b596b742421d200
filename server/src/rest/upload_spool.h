// UploadSpool: the body of a REST file upload written to its bucket's upload file (opened through
// the access layer) as it arrives and hashed (MD5, the object's ETag) on the way, so no upload is held whole in memory.
// The storage route makes one from a request's head; the connection hands it to the request
// reader as the body's sink and to the route again with the whole request, which stores the file
// as the object. A failed write (a full disk) is kept and the rest of the body dropped, so the
// route answers with the cause.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/src/body_sink.h"
#include "server/src/access/blob_bucket.h"
#include "doc/common/engine_error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tavri::server::rest {

class UploadSpool final : public http::BodySink {
public:
    explicit UploadSpool(std::unique_ptr<access::BlobUpload> file);
    ~UploadSpool() override;
    UploadSpool(const UploadSpool&) = delete;
    UploadSpool& operator=(const UploadSpool&) = delete;

    void write(std::string_view bytes) override;

    // The first write failure, or nothing.
    const std::optional<EngineError>& failure() const { return failure_; }
    uint64_t size() const { return file_ ? file_->size() : 0; }
    // The body's MD5 in lower-case hex, once it is whole; call once.
    std::string md5_hex();
    // The file, for the store to install.
    std::unique_ptr<access::BlobUpload> take_file() { return std::move(file_); }
    // Runs when the spool is dropped with its file not taken (an upload cut off or refused after
    // its body): undoes what making the spool did, such as creating its bucket.
    void on_abandon(std::function<void()> undo) { undo_ = std::move(undo); }

private:
    std::unique_ptr<access::BlobUpload> file_;
    EVP_MD_CTX* md5_ = nullptr;
    std::optional<EngineError> failure_;
    std::function<void()> undo_;
};

}  // namespace tavri::server::rest
