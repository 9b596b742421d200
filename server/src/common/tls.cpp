/*
 * Turns a certificate file and a key file into one OpenSSL server context. load_tls_config reads
 * both files item by item through next_item, decodes the items it knows, and creates the context
 * only when it holds both a certificate and a key. Errors travel as text taken from OpenSSL's
 * per-thread queue, so the queue is cleared before each read and emptied when its text is used.
 */
#include "server/src/common/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <optional>
#include <cstring>
#include <vector>

namespace tavri::server {

// The header only forward-declares the context type, so the free has to be here. SSL objects made
// from the context hold their own reference to it.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    std::string text;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text = buf;
        e = ERR_get_error();
    }
    return text.empty() ? std::string("unknown TLS error") : text;
}

namespace {

struct PemItem {
    std::string name;
    std::vector<unsigned char> der;
};

// Reads the next PEM item; nothing at a clean end, an error text for a malformed item.
std::expected<std::optional<PemItem>, std::string> next_item(BIO* bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Leaves only this read's errors in the queue, so the reason examined below belongs to it.
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
        // The end of the file shows up as a missing start line, so that reason means no more
        // items. A file without any PEM text ends the same way, and the caller then reports that
        // nothing was found.
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return std::optional<PemItem>();
        }
        return std::unexpected(openssl_error_text());
    }
    PemItem item{name, std::vector<unsigned char>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<PemItem>(std::move(item));
}

struct BioCloser {
    void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::expected<std::shared_ptr<const TlsConfig>, std::string> load_tls_config(const std::string& cert_path,
                                                                            const std::string& key_path) {
    std::unique_ptr<BIO, BioCloser> cert_bio(BIO_new_file(cert_path.c_str(), "r"));
    if (!cert_bio) {
        int err = errno;
        ERR_clear_error();
        return std::unexpected("failed to open cert file " + cert_path + ": " + std::strerror(err));
    }
    // These are raw owning pointers: a return while the chain holds certificates has to go through
    // free_chain.
    std::vector<X509*> chain;
    auto free_chain = [&] {
        for (X509* c : chain) X509_free(c);
        chain.clear();
    };
    for (;;) {
        auto item = next_item(cert_bio.get());
        if (!item) {
            free_chain();
            return std::unexpected("failed to parse certificates: " + item.error());
        }
        if (!*item) break;
        // Other items are skipped, so a key may stand in the same file.
        if ((*item)->name != "CERTIFICATE") continue;
        const unsigned char* p = (*item)->der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>((*item)->der.size()));
        if (!cert) {
            free_chain();
            return std::unexpected("failed to parse certificates: " + openssl_error_text());
        }
        chain.push_back(cert);
    }
    cert_bio.reset();
    if (chain.empty()) return std::unexpected(std::string("no certificates found in cert file"));

    std::unique_ptr<BIO, BioCloser> key_bio(BIO_new_file(key_path.c_str(), "r"));
    if (!key_bio) {
        int err = errno;
        ERR_clear_error();
        free_chain();
        return std::unexpected("failed to open key file " + key_path + ": " + std::strerror(err));
    }
    EVP_PKEY* key = nullptr;
    for (;;) {
        auto item = next_item(key_bio.get());
        if (!item) {
            free_chain();
            return std::unexpected("failed to parse private key: " + item.error());
        }
        if (!*item) break;
        const std::string& n = (*item)->name;
        // The first key of a known type is used and the rest is not read. An item named ENCRYPTED
        // PRIVATE KEY is skipped, so a file with nothing else ends in the no-key error.
        if (n != "RSA PRIVATE KEY" && n != "PRIVATE KEY" && n != "EC PRIVATE KEY") continue;
        const unsigned char* p = (*item)->der.data();
        long len = static_cast<long>((*item)->der.size());
        if (n == "PRIVATE KEY") key = d2i_AutoPrivateKey(nullptr, &p, len);
        else if (n == "RSA PRIVATE KEY") key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
        else key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
        if (!key) {
            free_chain();
            return std::unexpected("failed to parse private key: " + openssl_error_text());
        }
        break;
    }
    key_bio.reset();
    if (!key) {
        free_chain();
        return std::unexpected(std::string("no private key found in key file"));
    }

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto fail = [&](std::string_view) {
        std::string text = "TLS config error: " + openssl_error_text();
        if (ctx) SSL_CTX_free(ctx);
        EVP_PKEY_free(key);
        free_chain();
        return std::unexpected(text);
    };
    if (!ctx) return fail("ctx");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The first certificate in the file has to be the server's own; those after it are added as
    // its chain, in file order.
    if (SSL_CTX_use_certificate(ctx, chain[0]) != 1) return fail("cert");
    for (size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain[i]) != 1) return fail("chain");
    }
    // A key that does not match the certificate fails here at load, not in a later handshake.
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) return fail("key");
    if (SSL_CTX_check_private_key(ctx) != 1) return fail("check");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // The context took its own references above, so the local ones are released.
    EVP_PKEY_free(key);
    free_chain();
    return std::make_shared<const TlsConfig>(ctx);
}

}  // namespace tavri::server
