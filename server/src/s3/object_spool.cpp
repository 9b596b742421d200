#include "server/src/s3/object_spool.h"

namespace tavri::s3 {

ObjectSpool::ObjectSpool(std::unique_ptr<server::access::BlobUpload> file, bool sha256) : file_(std::move(file)), digest_(sha256) {
    if (!digest_.ok()) failure_ = EngineError::io(base::IoError::other("digest: out of memory"));
}

void ObjectSpool::write(std::string_view bytes) {
    // The digests take every byte even after a failed write: the signature's payload check then
    // holds, and the client is told the cause rather than that its request was forged.
    digest_.update(bytes);
    if (checksum_) checksum_->update(bytes);
    if (failure_ || !file_) return;
    if (auto r = file_->append(bytes); !r) failure_ = EngineError::io(r.error());
}

}  // namespace tavri::s3
