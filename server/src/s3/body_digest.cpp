#include "server/src/s3/body_digest.h"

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

// The digest of `ctx`, which is freed and cleared: a second call gives nothing.
std::string finish_ctx(EVP_MD_CTX*& ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool done = ctx && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
    return done ? std::string(reinterpret_cast<char*>(out), len) : std::string();
}

}  // namespace

// One body's hash contexts, used by one thread at a time: the pipe's consumer until the pipe is
// finished, then the caller.
struct DigestContexts {
    EVP_MD_CTX* md5 = nullptr;
    EVP_MD_CTX* sha256 = nullptr;
    ~DigestContexts() {
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha256);
    }
    void hash(std::string_view bytes) {
        if (md5) EVP_DigestUpdate(md5, bytes.data(), bytes.size());
        if (sha256) EVP_DigestUpdate(sha256, bytes.data(), bytes.size());
    }
};

BodyDigest::BodyDigest(bool sha256)
    : ctx_(std::make_shared<DigestContexts>()), pipe_([ctx = ctx_](std::string_view bytes) { ctx->hash(bytes); }) {
    ctx_->md5 = start(EVP_md5());
    if (sha256) ctx_->sha256 = start(EVP_sha256());
    if (!ctx_->md5 || (sha256 && !ctx_->sha256)) {
        EVP_MD_CTX_free(ctx_->md5);
        EVP_MD_CTX_free(ctx_->sha256);
        ctx_->md5 = ctx_->sha256 = nullptr;
        ok_ = false;
    }
}

BodyDigest::~BodyDigest() = default;

void BodyDigest::update(std::string_view bytes) {
    if (ok_) pipe_.push(bytes);
}

std::string BodyDigest::md5_raw() {
    pipe_.finish();
    return finish_ctx(ctx_->md5);
}

std::string BodyDigest::sha256_hex() {
    pipe_.finish();
    if (!ctx_->sha256) return {};
    return auth::hex_encode(finish_ctx(ctx_->sha256));
}

}  // namespace tavri::s3
