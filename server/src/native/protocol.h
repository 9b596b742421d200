// Native protocol requests: the frame size limit, the choice of decoder by the body's first byte
// (JSON, MessagePack, TavWire), and the per-thread reply format that every reply builder follows
// (the MessagePack codec itself is common/msgpack.h). Called by the connection loop on every frame
// body and by the reply builders (reply.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/common/msgpack.h"

namespace tavri::server {

enum class WireFormat : uint8_t { Json = 0, MsgPack = 1, TavWire = 2 };

namespace protocol {

// Largest request body accepted (16 MiB inclusive).
inline constexpr uint32_t kMaxFrameBody = 16u * 1024u * 1024u;
inline constexpr std::string_view kFrameTooLarge = "message too large (>16 MiB)";

struct ClientRequest {
    base::Document request;
    WireFormat format = WireFormat::Json;
};

// Decodes one request body; the error text carries the format's prefix ("invalid JSON: ",
// "invalid MsgPack: ", "invalid TavWire request: "). Keeps nothing of the body.
std::expected<ClientRequest, std::string> decode_request(std::string_view body);

// Compact JSON text of the document.
std::string encode_json(const base::Document& doc);

// The calling thread's reply format (Json until a request decodes on the thread).
WireFormat reply_format();
void set_reply_format(WireFormat format);

}  // namespace protocol
}  // namespace tavri::server
