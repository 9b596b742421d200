#include "server/src/s3/object_spool.h"

#include <openssl/evp.h>

#include "server/src/s3/auth.h"

namespace tavri::s3 {

namespace {

EVP_MD_CTX* start(const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx, out, &len) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

ObjectSpool::ObjectSpool(std::unique_ptr<BlobSpool> file, bool sha256)
    : file_(std::move(file)), md5_(start(EVP_md5())), sha256_(sha256 ? start(EVP_sha256()) : nullptr) {
    if (!md5_ || (sha256 && !sha256_)) failure_ = EngineError::io(base::IoError::other("digest: out of memory"));
}

ObjectSpool::~ObjectSpool() {
    EVP_MD_CTX_free(md5_);
    EVP_MD_CTX_free(sha256_);
}

void ObjectSpool::write(std::string_view bytes) {
    // The digests take every byte even after a failed write: the signature's payload check then
    // holds, and the client is told the cause rather than that its request was forged.
    if (md5_) EVP_DigestUpdate(md5_, bytes.data(), bytes.size());
    if (sha256_) EVP_DigestUpdate(sha256_, bytes.data(), bytes.size());
    if (failure_ || !file_) return;
    if (auto r = file_->append(bytes); !r) failure_ = EngineError::io(r.error());
}

std::string ObjectSpool::md5_raw() { return finish(md5_); }
std::string ObjectSpool::sha256_hex() { return auth::hex_encode(finish(sha256_)); }

}  // namespace tavri::s3
