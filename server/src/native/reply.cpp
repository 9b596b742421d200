#include "server/src/native/reply.h"

#include "base/json.h"
#include "server/src/native/protocol.h"
#include "server/src/common/client_text.h"
#include "server/src/common/server_metrics.h"
#include "server/src/native/tavwire.h"
#include "server/src/common/wire_values.h"

namespace tavri::server::handler {

std::string ok_reply(base::Document data) {
    std::string out;
    switch (protocol::reply_format()) {
        case WireFormat::Json: {
            out.reserve(128);
            out += "{\"ok\":true,\"data\":";
            base::write_json(data, out);
            out += '}';
            break;
        }
        case WireFormat::MsgPack:
            out.reserve(256);
            out += "\x82\xa2ok\xc3\xa4" "data";
            protocol::encode_msgpack_value(out, data);
            break;
        case WireFormat::TavWire:
            out.reserve(256);
            out.push_back(static_cast<char>(0xDB));
            out.push_back(0);
            tavwire::encode_value(out, data);
            break;
    }
    return out;
}

std::string error_reply(std::string_view original) {
    ServerMetrics::global().add(ServerMetrics::kWireErrors);
    auto relative = without_data_root(original);
    std::string_view message = relative ? std::string_view(*relative) : original;
    std::string out;
    switch (protocol::reply_format()) {
        case WireFormat::Json:
            out.reserve(128);
            out += "{\"ok\":false,\"error\":";
            base::write_json_string(message, out);
            out += '}';
            break;
        case WireFormat::MsgPack:
            out.reserve(message.size() + 64);
            out += "\x82\xa2ok\xc2\xa5" "error";
            protocol::encode_msgpack_string(out, message);
            break;
        case WireFormat::TavWire:
            out.reserve(message.size() + 8);
            out.push_back(static_cast<char>(0xDB));
            out.push_back(1);
            out.push_back(6);
            wire::put_le32(out, static_cast<uint32_t>(message.size()));
            out.append(message);
            break;
    }
    return out;
}

std::string ok_reply_tavwire_encoded(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size() + 2);
    out.push_back(static_cast<char>(0xDB));
    out.push_back(0);
    out.append(encoded);
    return out;
}

}  // namespace tavri::server::handler
