// Fuzzes the native request decoder on MessagePack requests: it must return a request or an
// error text, never crash; a decoded request must re-encode in every reply format.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/src/native/protocol.h"
#include "server/src/native/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::server;
    std::string body(reinterpret_cast<const char*>(data), size);
    // Keep the first byte away from the JSON and TavWire markers.
    if (!body.empty() && (body[0] == '{' || body[0] == '[' || static_cast<unsigned char>(body[0]) == 0xDB))
        body[0] = static_cast<char>(0x80);
    auto r = protocol::decode_request(body);
    if (r) {
        for (WireFormat f : {WireFormat::Json, WireFormat::MsgPack, WireFormat::TavWire}) {
            protocol::set_reply_format(f);
            (void)handler::ok_reply(r->request);
        }
        protocol::set_reply_format(WireFormat::Json);
    }
    return 0;
}
