// The whole-file check of a gzip archive before a restore unpacks it. A tar reader stops at the
// end-of-archive blocks and never reads the gzip trailer, so a changed byte that still inflates
// would be unpacked as if it were the original; this check inflates the stream to its end and
// compares the CRC and length its trailer records. The document, SQL and time-series restores
// call it before they extract anything.
#pragma once

#include <expected>
#include <string>

namespace base {

// Ok when the file at `path` is one complete gzip member (what every backup writer here makes)
// inflating to the CRC and length its trailer records, with nothing after it. A file that does not start with
// the gzip magic is left to the archive reader (ok). Otherwise the reason, e.g. "incorrect data
// check" or "the compressed stream ends early". Reads the file once; never writes.
std::expected<void, std::string> check_gzip_file(const std::string& path);

}  // namespace base
