// Fuzzes the query-string readers of the REST API and the HTTP layer: raw pairs, URL decoding,
// JSON and number parameters. Decoded text is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "http/src/query.h"
#include "server/src/rest/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri;
    std::string_view q(reinterpret_cast<const char*>(data), size);
    for (const auto& [k, v] : server::rest::query_params(q)) (void)k, (void)v;
    (void)server::rest::query_json(q, "q");
    (void)server::rest::query_u64(q, "limit");
    for (const auto& [k, v] : http::parse_query(q))
        if (!base::is_valid_utf8(k) || !base::is_valid_utf8(v)) std::abort();
    (void)http::presigned_query_pairs(q);
    return 0;
}
