/*
 * Turns a request's sort, skip and limit into a find page, keeping the sort keys in the order the
 * object yields them and stopping at the first bad direction.
 */
#include "server/src/native/find_options.h"

#include "server/src/common/request_fields.h"

namespace tavri::server {

std::expected<access::NativeDocs::FindPage, std::string> read_find_options(const base::Document& request) {
    access::NativeDocs::FindPage o;
    if (const auto* s = request.get("sort"); s && s->is_object()) {
        std::vector<std::pair<std::string, bool>> keys;
        for (const auto& [field, dir] : s->as_object()) {
            // The direction is matched as text, so a number spelled 1.0 is refused, and a
            // non-number becomes empty text and meets the same error. The flag in each pair means
            // descending.
            std::string_view t = dir.is_number() ? dir.number_text() : std::string_view();
            if (t == "1" || t == "+1") keys.push_back({field, false});
            else if (t == "-1") keys.push_back({field, true});
            else return std::unexpected(std::string("invalid query: sort direction must be 1 (asc) or -1 (desc)"));
        }
        o.sort = std::move(keys);
    }
    o.skip = fields::non_negative_integer(request.get("skip"));
    o.limit = fields::non_negative_integer(request.get("limit"));
    return o;
}

}  // namespace tavri::server
