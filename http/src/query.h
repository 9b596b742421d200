// Query-string, URL-decoding and date helpers of the HTTP listeners.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavri::http {

// '+' becomes a space, "%XY" an octet (a missing digit reads as '0', an escape that does not
// parse is dropped); invalid UTF-8 in the result becomes U+FFFD. Never fails.
std::string url_decode(std::string_view text);

// Decoded name -> decoded value; a piece without '=' has an empty value; the last repeat wins.
std::unordered_map<std::string, std::string> parse_query(std::string_view query);

// Raw (name, value) pairs in order, without the pair named exactly "X-Amz-Signature".
std::vector<std::pair<std::string, std::string>> presigned_query_pairs(std::string_view query);

// Days of `year` before the first day of `month` (1 = January); 0 for a month outside 1..12.
uint32_t days_before_month(uint32_t month, int64_t year);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavri::http
