// http::BrowserGuard: which requests a browser may make of the REST and WebSocket listeners, and
// the CORS origin they are answered with. A web page the user merely visits can make the browser
// send requests to a port on the same host (a "simple" cross-origin POST needs no preflight) and,
// through a host name that it re-points at 127.0.0.1, read the answers as its own (DNS
// rebinding). Browsers always send Host, and Origin on every cross-origin request and WebSocket
// upgrade, so a listener refuses:
//  - in open mode (no credentials checked), a Host that is not a loopback name or address;
//  - in every mode, an Origin that is neither the request's own (scheme://<its Host>) nor one of
//    the configured CORS origins.
// A client that is not a browser (curl, drivers) sends no Origin and a loopback Host, and is
// served as before. The guard is built once by the listeners' start-up and shared by every
// listener that serves browsers; it is immutable and thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavri::http {

class BrowserGuard {
public:
    // `open`: the listeners check no credentials, so only loopback Host names are served.
    // `cors_origins`: the value of TAVRI_HTTP_CORS_ORIGIN, a comma-separated list of origins
    // ("https://app.example.com", "http://localhost:3000") or "*" for any; nothing or empty for
    // none. The error names the setting (`setting`) and the entry that is not an origin.
    static std::expected<BrowserGuard, std::string> make(bool open, std::optional<std::string_view> cors_origins,
                                                         std::string_view setting = "TAVRI_HTTP_CORS_ORIGIN");

    enum class Verdict { Serve, ForeignHost, ForeignOrigin };
    // Decides from the request's Host and Origin headers (either may be absent).
    Verdict check(const std::string* host, const std::string* origin) const;
    // The plain text a refusal is answered with.
    static std::string_view refusal_text(Verdict v);

    // The value of Access-Control-Allow-Origin for a request with this Origin: the origin itself
    // when it is configured, "*" when any origin is, otherwise nothing (no CORS answer).
    std::optional<std::string> cors_allow_origin(const std::string* origin) const;

    bool open() const { return open_; }

private:
    bool open_ = true;
    bool any_origin_ = false;
    std::vector<std::string> origins_;  // lower-cased, without a trailing '/'
};

// Whether a Host header value names this host's loopback interface: "localhost" (and names under
// ".localhost"), 127.0.0.0/8 or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace tavri::http
