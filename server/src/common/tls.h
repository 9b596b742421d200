// TLS server configuration of the native listener: a certificate chain and private key loaded
// from PEM files, shared read-only by every connection thread. Start-up loads it once.
#pragma once

#include <expected>
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace tavri::server {

class TlsConfig {
public:
    explicit TlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    ssl_ctx_st* context() const { return ctx_; }

private:
    ssl_ctx_st* ctx_;
};

// Builds the server configuration from the two PEM files, or the error text of the failed step
// ("failed to open cert file ...", "no certificates found in cert file", "TLS config error: ...").
std::expected<std::shared_ptr<const TlsConfig>, std::string> load_tls_config(const std::string& cert_path,
                                                                            const std::string& key_path);

// The last OpenSSL error queue entry as text (empties the queue).
std::string openssl_error_text();

}  // namespace tavri::server
