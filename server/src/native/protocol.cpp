#include "server/src/native/protocol.h"

#include "base/json.h"
#include "server/src/common/msgpack.h"
#include "server/src/native/tavwire.h"

namespace tavri::server::protocol {

namespace {

thread_local WireFormat t_reply_format = WireFormat::Json;

// Depth of the deepest container nesting in a JSON text, counted outside strings; the reader's
// own limit is checked too, this keeps the refusal at the 128th container exactly.
size_t json_nesting_exceeds(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return false;
}

}  // namespace

std::expected<ClientRequest, std::string> decode_request(std::string_view body) {
    if (!body.empty() && (body[0] == '{' || body[0] == '[')) {
        if (json_nesting_exceeds(body, base::kJsonMaxDepth - 1))
            return std::unexpected(std::string("invalid JSON: recursion limit exceeded"));
        auto doc = base::parse_json(body);
        if (!doc) return std::unexpected("invalid JSON: " + doc.error().text());
        return ClientRequest{std::move(*doc), WireFormat::Json};
    }
    if (!body.empty() && static_cast<unsigned char>(body[0]) == 0xDB) {
        size_t pos = 1;
        auto doc = tavwire::decode_value(body, pos, 0);
        if (!doc) return std::unexpected("invalid TavWire request: " + doc.error());
        return ClientRequest{std::move(*doc), WireFormat::TavWire};
    }
    auto doc = decode_msgpack(body);
    if (!doc) return std::unexpected("invalid MsgPack: " + doc.error());
    return ClientRequest{std::move(*doc), WireFormat::MsgPack};
}

std::string encode_json(const base::Document& doc) {
    std::string out;
    out.reserve(128);
    base::write_json(doc, out);
    return out;
}

WireFormat reply_format() { return t_reply_format; }
void set_reply_format(WireFormat format) { t_reply_format = format; }

}  // namespace tavri::server::protocol
