// WebSocket frames (the RFC 6455 subset the server speaks): one decoder that takes whole frames
// from the bytes received so far, so a frame split across reads is resumed, never lost; and the
// encoder of the server's unmasked, unfragmented frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::server::ws {

inline constexpr uint64_t kMaxFramePayload = 16777216;

struct WsFrame {
    uint8_t opcode = 0;
    std::string payload;  // unmasked
};

enum class FrameStatus { Complete, Incomplete, TooLarge };

// Decodes the frame at the front of `bytes`; on Complete, `used` is its length in bytes.
FrameStatus decode_frame(std::string_view bytes, WsFrame& frame, size_t& used);
// Fin set, no mask.
std::string encode_frame(uint8_t opcode, std::string_view payload);
// Base64(SHA-1(key + the RFC 6455 GUID)).
std::string accept_key(std::string_view key);

}  // namespace tavri::server::ws
