// A text in its quoted debug form, as error messages and diagnostic renderings show names and
// texts: between double quotes, a backslash before an inner '"' or '\', tab, carriage return,
// line feed and NUL as \t, \r, \n and \0, every other byte below 0x20 and DEL as \u{..} with its
// code in lower-case hexadecimal and no leading zeros. Every other byte, UTF-8 included, as is.
// Used by the SQL engine's error texts and the document engine's error renderings.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string quoted(std::string_view text);

}  // namespace base
