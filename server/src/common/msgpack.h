// The MessagePack codec of document values: the reader (containers nested at most
// kMsgPackDepthBudget deep) and the smallest-form writer. Used by the native protocol's frames and
// replies, the GELF log mirror and the MessagePack log listener.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri::server::protocol {

// MessagePack containers may nest at most this deep (budget 1024, refused on reaching 0).
inline constexpr int kMsgPackDepthBudget = 1024;

// MessagePack reader alone (no prefix); bytes after the value are ignored.
std::expected<base::Document, std::string> decode_msgpack(std::string_view body);

// Appends the smallest-form MessagePack encoding of the document.
void encode_msgpack_value(std::string& out, const base::Document& doc);
// Appends a string in its smallest str form.
void encode_msgpack_string(std::string& out, std::string_view s);

}  // namespace tavri::server::protocol
