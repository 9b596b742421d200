// The caller of a REST or WebSocket request as the security rules see it, and the outcome type
// of the handlers that answer with a JSON value or a status and message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/document.h"

namespace tavri::server {

// The token's subject and role claim as written; both absent in open mode.
struct RequestIdentity {
    std::optional<std::string> user;
    std::optional<std::string> role;
};

// A refusal of a handler: the HTTP status and the message sent as {"error": message}.
struct ApiError {
    uint16_t status = 500;
    std::string message;
};

using ApiResult = std::expected<base::Document, ApiError>;

inline std::unexpected<ApiError> api_error(uint16_t status, std::string message) {
    return std::unexpected(ApiError{status, std::move(message)});
}

}  // namespace tavri::server
