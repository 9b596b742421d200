/*
 * Turns received bytes into WebSocket frames and payloads into frames to send, with no state kept
 * between calls. The decoder writes its results only when a whole frame is there, so a caller can
 * repeat the call on the same front bytes once more have arrived. The close encoder builds on the
 * frame encoder, and the accept key belongs to the upgrade reply that comes before any frame.
 */
#include "server/src/ws/frame.h"

#include <openssl/sha.h>

#include "base/base64.h"

namespace tavri::server::ws {

FrameStatus decode_frame(std::string_view b, WsFrame& frame, size_t& used) {
    if (b.size() < 2) return FrameStatus::Incomplete;
    uint8_t b0 = static_cast<uint8_t>(b[0]), b1 = static_cast<uint8_t>(b[1]);
    bool masked = (b1 & 0x80) != 0;
    uint64_t len = b1 & 0x7F;
    size_t pos = 2;
    if (len == 126) {
        if (b.size() < 4) return FrameStatus::Incomplete;
        len = (uint64_t{static_cast<uint8_t>(b[2])} << 8) | static_cast<uint8_t>(b[3]);
        pos = 4;
    } else if (len == 127) {
        if (b.size() < 10) return FrameStatus::Incomplete;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(b[2 + i]);
        pos = 10;
        // Refused from the header alone, before the payload is buffered. The shorter forms need no
        // check, since 65535 is under the limit.
        if (len > kMaxFramePayload) return FrameStatus::TooLarge;
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
        if (b.size() < pos + 4) return FrameStatus::Incomplete;
        for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(b[pos + i]);
        pos += 4;
    }
    // The checks above ensure that pos is at most b.size(), so the subtraction cannot wrap.
    if (b.size() - pos < len) return FrameStatus::Incomplete;
    frame.opcode = b0 & 0x0F;
    frame.fin = (b0 & 0x80) != 0;
    frame.masked = masked;
    frame.payload.assign(b.substr(pos, static_cast<size_t>(len)));
    // XOR undoes itself, and the key repeats every four bytes: payload byte 5 takes key[1].
    if (masked)
        for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    used = pos + static_cast<size_t>(len);
    return FrameStatus::Complete;
}

std::string encode_frame(uint8_t opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        // For 300 bytes this writes 126, 1, 44: 1 * 256 + 44.
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    out.append(payload);
    return out;
}

std::string encode_close(uint16_t code, std::string_view reason) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason.substr(0, 123));  // a control frame's payload is at most 125 bytes
    return encode_frame(8, payload);
}

std::string accept_key(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return base::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace tavri::server::ws
