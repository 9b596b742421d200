#include "server/src/s3/object_spool.h"

namespace tavri::s3 {

ObjectSpool::ObjectSpool(std::unique_ptr<server::access::BlobUpload> file, bool sha256)
    : file_(std::move(file)), digest_(sha256), writes_([this](std::string_view bytes) { append(bytes); }) {
    if (!digest_.ok()) failure_ = EngineError::io(base::IoError::other("digest: out of memory"));
}

void ObjectSpool::write(std::string_view bytes) {
    // The digests take every byte even after a failed write: the signature's payload check then
    // holds, and the client is told the cause rather than that its request was forged.
    digest_.update(bytes);
    if (checksum_) checksum_->update(bytes);
    writes_.push(bytes);
}

void ObjectSpool::append(std::string_view bytes) {
    if (failure_ || !file_) return;
    if (auto r = file_->append(bytes); !r) failure_ = EngineError::io(r.error());
}

const std::optional<EngineError>& ObjectSpool::failure() {
    writes_.finish();
    return failure_;
}

uint64_t ObjectSpool::size() {
    writes_.finish();
    return file_ ? file_->size() : 0;
}

void ObjectSpool::body_complete() {
    writes_.finish();
    if (file_ && !failure_) file_->complete();
}

std::unique_ptr<server::access::BlobUpload> ObjectSpool::take_file() {
    writes_.finish();
    return std::move(file_);
}

}  // namespace tavri::s3
