// A quick check that bytes already are one JSON value in compact form (no whitespace between
// tokens, valid UTF-8, valid escapes and numbers, nesting at most 128 deep), so that a relay can
// pass them on without building a document. It answers false for anything unusual; the caller
// then parses with base::parse_json, which stays the authority on what is JSON.
#pragma once

#include <string_view>

namespace tavri::server::compact_json {

bool is_compact_json(std::string_view text);

}  // namespace tavri::server::compact_json
