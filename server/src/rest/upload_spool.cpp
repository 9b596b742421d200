/*
 * Streams each body piece through MD5 and then into the upload file until a step fails; the first
 * failure is kept and turns later writes into no-ops.
 */
#include "server/src/rest/upload_spool.h"

#include <openssl/evp.h>

namespace tavri::server::rest {

UploadSpool::UploadSpool(std::unique_ptr<access::BlobUpload> file) : file_(std::move(file)), md5_(EVP_MD_CTX_new()) {
    // A context that cannot be set up counts as a failed write, so no byte reaches the file
    // unhashed.
    if (!md5_ || EVP_DigestInit_ex(md5_, EVP_md5(), nullptr) != 1)
        failure_ = EngineError::io(base::IoError::other("cannot hash the upload: out of memory"));
}

UploadSpool::~UploadSpool() {
    EVP_MD_CTX_free(md5_);
    if (file_ && undo_) {
        file_.reset();  // its file goes first
        undo_();
    }
}

void UploadSpool::write(std::string_view bytes) {
    if (failure_ || !file_) return;
    EVP_DigestUpdate(md5_, bytes.data(), bytes.size());
    // The piece is already hashed here, so the digest describes the file only while failure() is
    // empty.
    if (auto ok = file_->append(bytes); !ok) failure_ = EngineError::io(ok.error());
}

std::string UploadSpool::md5_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md5_ || EVP_DigestFinal_ex(md5_, digest, &len) != 1) return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace tavri::server::rest
