// TavWire: the compact tagged binary encoding of document values used by TavWire requests and
// replies (tag byte, little-endian body). Called by the request decoder (protocol.h), the reply
// builders (reply.h), the pipeline command and the bulk document encoders.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"
#include "doc/wire/wire_tavwire.h"

namespace tavri::server::tavwire {

inline constexpr int kMaxDepth = 128;

using Tag = ::tavri::tavwire::Tag;
using enum ::tavri::tavwire::Tag;

// Appends the encoding of `value` (tavri::tavwire::encode_json_value); never fails. Numbers are typed from their text: i64 (tag 3
// when negative, else 4), then u64, then a finite f64 (tag 5), else null.
void encode_value(std::string& out, const base::Document& value);

// Decodes one value at `pos` (advanced past it on success) with nesting depth `depth`.
// Never reserves more than the bytes left can hold.
std::expected<base::Document, std::string> decode_value(std::string_view bytes, size_t& pos, int depth);

// Appends a number typed from its literal text, as encode_value does for numbers.
void encode_number_text(std::string& out, std::string_view text);

}  // namespace tavri::server::tavwire
