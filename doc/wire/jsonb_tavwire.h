// Direct conversion of the stored document layout (doc_codec.h) into TavWire, without building a
// document value: containers are walked once and written straight into the output. Integers are
// widened to the 8-byte forms; decimals become floats. Called by encode_cached_document
// (wire_tavwire.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "doc/common/doc_codec.h"
#include "doc/common/engine_error.h"

namespace tavri::tavwire {

// Appends the TavWire encoding of the stored value that starts at `pos` in `payload` and
// advances `pos` past it. Codec error on a malformed or truncated payload (JSON-text payloads
// included); `out` may then hold a partial encoding and `pos` is unchanged.
EngineResult<void> jsonb_to_tavwire(std::string_view payload, size_t& pos, std::string& out);

// Appends one non-container entry of type `type` whose data is `data`. Codec error for a
// container, an invalid type or a number that does not decode.
EngineResult<void> convert_scalar_entry(doc_codec::EntryType type, std::string_view data, std::string& out);

}  // namespace tavri::tavwire
