// One outgoing HTTP/1.1 exchange of a REST link, on a new connection (libcurl underneath): the
// fixed request head, a 10-second connect and stall limit, a 60-second limit per exchange, a
// 16 MiB cap on the whole response, https always verified, and only addresses the outbound rule
// allows. Called by the REST adapter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tavri::server::fdw {

inline constexpr size_t kMaxResponseBytes = 16777216;

struct HttpRequest {
    bool tls = false;
    std::string host;
    uint16_t port = 80;
    std::string method;  // GET, POST, PATCH, DELETE
    std::string path;    // begins with '/'
    std::optional<std::string> body;  // sent as application/json
};

struct HttpResponse {
    std::string status_line;
    uint16_t code = 0;
    std::string body;
};

std::expected<HttpResponse, std::string> http_exchange(const HttpRequest& req);

}  // namespace tavri::server::fdw
