/*
 * Decides from a request's Host and Origin headers whether to serve it, and which origin a CORS
 * answer may name. BrowserGuard::make parses the comma-separated setting once into a list of
 * normalized origins, and the checks afterwards only read that state. BrowserGuard::check tests
 * Host before Origin, then accepts the request's own origin or one that cors_allow_origin finds.
 * Configured and received origins pass through the same helpers, so the lookup is plain string
 * equality.
 */
#include "http/src/browser_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace tavri::http {

namespace {

std::string ascii_lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "scheme://host[:port]" with a scheme of letters and a non-empty authority that holds no path,
// query, user part or blank.
bool is_origin(std::string_view o) {
    // A separator at 0 means an empty scheme, so "://a" is refused; "null" has no separator at
    // all.
    size_t sep = o.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : o.substr(0, sep))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.')) return false;
    std::string_view authority = o.substr(sep + 3);
    if (authority.empty()) return false;
    return authority.find_first_of("/?#@ \t") == std::string_view::npos;
}

// The authority of an origin with the scheme's default port dropped ("http://a:80" -> "a").
std::string authority_of(std::string_view origin, std::string* scheme_out) {
    // Callers must have passed is_origin first: without a separator, sep + 3 would wrap around to
    // 2 and cut the text at the wrong place.
    size_t sep = origin.find("://");
    std::string scheme = ascii_lower_copy(origin.substr(0, sep));
    std::string authority = ascii_lower_copy(origin.substr(sep + 3));
    if ((scheme == "http" && authority.ends_with(":80")) || (scheme == "ws" && authority.ends_with(":80")))
        authority.resize(authority.size() - 3);
    else if ((scheme == "https" || scheme == "wss") && authority.ends_with(":443"))
        authority.resize(authority.size() - 4);
    if (scheme_out) *scheme_out = std::move(scheme);
    return authority;
}

// The request's own origin: an http(s) origin whose authority is the Host header's.
bool is_own_origin(std::string_view origin, const std::string* host) {
    if (!host || !is_origin(origin)) return false;
    std::string scheme;
    std::string authority = authority_of(origin, &scheme);
    if (scheme != "http" && scheme != "https") return false;
    std::string h = ascii_lower_copy(trim_blanks(*host));
    if (scheme == "http" && h.ends_with(":80")) h.resize(h.size() - 3);
    if (scheme == "https" && h.ends_with(":443")) h.resize(h.size() - 4);
    return !h.empty() && authority == h;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    host = trim_blanks(host);
    std::string name;
    // An IPv6 literal holds colons itself, so the bracketed form is handled before the search for
    // a port.
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = std::string(host.substr(1, close - 1));
        in6_addr a6{};
        if (::inet_pton(AF_INET6, name.c_str(), &a6) != 1) return false;
        return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
    }
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        // An empty port passes, as in "localhost:". A bare "::1" is split into ":" and "1" and
        // then fails as an IPv4 address.
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        host = host.substr(0, colon);
    }
    name = ascii_lower_copy(host);
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    in_addr a4{};
    if (::inet_pton(AF_INET, name.c_str(), &a4) != 1) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
}

std::expected<BrowserGuard, std::string> BrowserGuard::make(bool open, std::optional<std::string_view> cors_origins,
                                                           std::string_view setting) {
    BrowserGuard g;
    g.open_ = open;
    if (!cors_origins) return g;
    std::string_view list = *cors_origins;
    // The bound includes list.size() so that a trailing comma yields one last empty piece, which
    // is skipped.
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        std::string_view piece = trim_blanks(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (piece == "*") {
            // The loop goes on after "*", so a malformed later entry still fails the whole
            // setting.
            g.any_origin_ = true;
        } else if (!piece.empty()) {
            std::string_view o = piece;
            if (o.ends_with('/')) o.remove_suffix(1);
            if (!is_origin(o))
                return std::unexpected(std::string(setting) + ": '" + std::string(piece) +
                                       "' is not an origin (scheme://host[:port], or * for any)");
            std::string scheme;
            std::string authority = authority_of(o, &scheme);
            g.origins_.push_back(scheme + "://" + authority);
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return g;
}

BrowserGuard::Verdict BrowserGuard::check(const std::string* host, const std::string* origin) const {
    // A request without Host is not a browser's (HTTP/1.0 tools); one with it must name loopback
    // when nothing else guards the listener.
    if (open_ && host && !is_loopback_host(*host)) return Verdict::ForeignHost;
    if (!origin) return Verdict::Serve;
    // With no Host this is false, and only the configured origins can admit the request.
    if (is_own_origin(*origin, host)) return Verdict::Serve;
    if (cors_allow_origin(origin)) return Verdict::Serve;
    return Verdict::ForeignOrigin;
}

std::string_view BrowserGuard::refusal_text(Verdict v) {
    switch (v) {
        case Verdict::ForeignHost:
            return "host not allowed: without TAVRI_JWT_SECRET only loopback host names (localhost, 127.0.0.1, [::1]) "
                   "are served";
        case Verdict::ForeignOrigin:
            return "origin not allowed: set TAVRI_HTTP_CORS_ORIGIN to serve pages of another origin";
        case Verdict::Serve: break;
    }
    return "";
}

std::optional<std::string> BrowserGuard::cors_allow_origin(const std::string* origin) const {
    if (!origin) return std::nullopt;
    std::string_view o = trim_blanks(*origin);
    if (!is_origin(o)) return std::nullopt;  // "null" (a sandboxed page, a file) among others
    // Tested after the syntax check, so "null" gets no value even when any origin is allowed.
    if (any_origin_) return std::string("*");
    std::string scheme;
    std::string authority = authority_of(o, &scheme);
    std::string key = scheme + "://" + authority;
    // Returns the request's own spelling rather than the key, because a browser compares the
    // header with the origin it sent.
    if (std::find(origins_.begin(), origins_.end(), key) != origins_.end()) return std::string(o);
    return std::nullopt;
}

}  // namespace tavri::http
