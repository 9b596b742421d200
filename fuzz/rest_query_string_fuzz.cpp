// Fuzzes the readers of /rest/v1 query strings: the document filter parser, the select-list
// parser and the time-series query translation. Refusals are 400s; accepted filters are objects
// whose nesting stays within the group bound; decoded text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/document.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_query.h"
#include "server/src/rest/postgrest_select.h"
#include "server/src/rest/postgrest_tsdb.h"

namespace {

size_t depth_of(const base::Document& d) {
    size_t deepest = 0;
    if (d.is_array())
        for (const auto& e : d.as_array()) deepest = std::max(deepest, depth_of(e));
    else if (d.is_object())
        for (const auto& [k, v] : d.as_object()) deepest = std::max(deepest, depth_of(v));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::server;
    std::string_view q(reinterpret_cast<const char*>(data), size);
    for (const auto& [k, v] : postgrest::parse_query_string(q))
        if (!base::is_valid_utf8(k) || !base::is_valid_utf8(v)) std::abort();
    if (auto parsed = postgrest::parse_query(q)) {
        if (!parsed->filter.is_object()) std::abort();
        // Each group level adds an object and an array; a condition at most three more levels.
        if (depth_of(parsed->filter) > 2 * (postgrest::kMaxGroupDepth + 1) + 6) std::abort();
        if (!base::is_valid_utf8(base::to_json(parsed->filter))) std::abort();
        if (parsed->select) (void)postgrest::parse_select_embeds(*parsed->select);
    } else if (parsed.error().status != 400 || parsed.error().message.empty()) {
        std::abort();
    }
    if (auto select = postgrest::parse_select_embeds(q); select && *select)
        for (const auto& e : (*select)->embeds)
            if (e.target.empty()) std::abort();
    if (auto read = postgrest_tsdb::read_request("m", q); read && !read->query.get("field")) std::abort();
    return 0;
}
