// Fuzzes the native request decoder on JSON requests (bodies starting with '{'): it must return a request or an
// error text, never crash; a decoded request must re-encode in every reply format.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/src/native/protocol.h"
#include "server/src/native/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::server;
    std::string body = "{";
    body.append(reinterpret_cast<const char*>(data), size);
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
