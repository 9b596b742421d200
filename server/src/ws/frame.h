// WebSocket frames (the RFC 6455 subset the server speaks): one decoder that takes whole frames
// from the bytes received so far, so a frame split across reads is resumed, never lost; the
// encoder of the server's unmasked, unfragmented frames; and the close frame with its status code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::server::ws {

inline constexpr uint64_t kMaxFramePayload = 16777216;

struct WsFrame {
    uint8_t opcode = 0;
    bool fin = true;      // last frame of its message
    bool masked = false;  // a client must mask every frame it sends
    std::string payload;  // unmasked
};

// Close status codes the server sends (RFC 6455 section 7.4.1).
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupportedData = 1003;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;

enum class FrameStatus { Complete, Incomplete, TooLarge };

// Decodes the frame at the front of `bytes`; on Complete, `used` is its length in bytes.
FrameStatus decode_frame(std::string_view bytes, WsFrame& frame, size_t& used);
// Fin set, no mask.
std::string encode_frame(uint8_t opcode, std::string_view payload);
// A close frame carrying `code` (big-endian) and an optional short reason.
std::string encode_close(uint16_t code, std::string_view reason = {});
// Base64(SHA-1(key + the RFC 6455 GUID)).
std::string accept_key(std::string_view key);

}  // namespace tavri::server::ws
