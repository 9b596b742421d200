/*
 * Chooses between an array and a single object from the Accept header, then converts a finished
 * array reply when an object was asked for. accepted_shape parses each media range, orders the
 * ranges by weight and takes the first one this API can produce, or answers 406. singular works
 * afterwards on the reply that rows_reply or a similar writer built, and it needs that reply's
 * body and Content-Range to tell how many rows there are.
 */
#include "server/src/rest/postgrest_accept.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/src/header_text.h"
#include "server/src/rest/postgrest.h"

namespace tavri::server::postgrest {

namespace {

constexpr std::string_view kObjectType = "application/vnd.pgrst.object+json; charset=utf-8";

struct Range {
    std::optional<Shape> shape;  // nothing: a type this API does not produce
    double q = 1.0;
    size_t position = 0;
};

// Expects a lowered type without parameters. Wildcards count as the array, so a client with no
// particular wish gets the list form.
std::optional<Shape> shape_of(const std::string& type) {
    if (type == "*/*" || type == "application/*" || type == "application/json" ||
        type == "application/vnd.pgrst.array+json" || type == "application/vnd.pgrst.array")
        return Shape::Array;
    if (type == "application/vnd.pgrst.object+json" || type == "application/vnd.pgrst.object")
        return Shape::Object;
    return std::nullopt;
}

// One media range: the type, then ";"-separated parameters. A q outside 0..1 or not a number
// rules the range out, as does any parameter but q and charset (nulls=stripped among them).
Range parse_range(std::string_view piece, size_t position) {
    Range r;
    r.position = position;
    size_t semi = piece.find(';');
    r.shape = shape_of(http::ascii_lower(http::trim_ows(piece.substr(0, semi))));
    // Inside this loop a shape can be cleared but not set again, so one bad parameter rules the
    // range out whatever follows it. When semi is npos, the substr above has already taken the
    // whole piece as the type.
    while (semi != std::string_view::npos) {
        size_t next = piece.find(';', semi + 1);
        std::string_view param =
            http::trim_ows(piece.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
        semi = next;
        if (param.empty()) continue;
        size_t eq = param.find('=');
        std::string name = http::ascii_lower(http::trim_ows(param.substr(0, eq)));
        std::string value(eq == std::string_view::npos ? std::string_view() : http::trim_ows(param.substr(eq + 1)));
        if (name == "q") {
            char* end = nullptr;
            double q = std::strtod(value.c_str(), &end);
            // The end pointer catches trailing text such as "0.5x". Writing the range test as a
            // negation also refuses NaN, which would otherwise upset the sort by weight.
            if (value.empty() || *end != '\0' || !(q >= 0.0 && q <= 1.0))
                r.shape.reset();
            else
                r.q = q;
        } else if (name != "charset") {
            r.shape.reset();
        }
    }
    return r;
}

// The number of rows an array answer holds: its Content-Range's "<first>-<last>", "*" for none.
std::optional<uint64_t> range_count(const http::Response& r) {
    for (const auto& [name, value] : r.headers) {
        if (name != "Content-Range") continue;
        std::string_view v = value;
        v = v.substr(0, v.find('/'));
        if (v == "*") return 0;
        size_t dash = v.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        auto first = parse_unsigned(v.substr(0, dash));
        auto last = parse_unsigned(v.substr(dash + 1));
        if (!first || !last || *last < *first) return std::nullopt;
        return *last - *first + 1;
    }
    return std::nullopt;
}

}  // namespace

std::expected<Shape, http::Response> accepted_shape(std::string_view accept) {
    std::vector<Range> ranges;
    size_t start = 0, position = 0;
    while (start <= accept.size()) {
        size_t comma = accept.find(',', start);
        std::string_view piece =
            http::trim_ows(accept.substr(start, comma == std::string_view::npos ? comma : comma - start));
        // One past the end stops the loop after the last piece, while a trailing comma still leads
        // to one more, empty, piece.
        start = comma == std::string_view::npos ? accept.size() + 1 : comma + 1;
        if (!piece.empty()) ranges.push_back(parse_range(piece, position++));
    }
    if (ranges.empty()) return Shape::Array;
    // The sort must be stable: ranges of equal weight keep the header's order, so the earlier one
    // wins. With "application/json;q=0.5, application/vnd.pgrst.object+json" the object has the
    // default weight 1 and is chosen.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.q > b.q; });
    for (const auto& r : ranges)
        if (r.shape && r.q > 0.0) return *r.shape;
    return std::unexpected(coded_error_reply(
        406, "PGRST107", "None of these media types are available: " + std::string(http::trim_ows(accept))));
}

std::expected<Shape, http::Response> accepted_shape(const http::Request& req) {
    const std::string* accept = req.header("accept");
    if (!accept) return Shape::Array;
    return accepted_shape(*accept);
}

http::Response not_one_row(uint64_t rows) {
    return coded_error_reply(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                             "The result contains " + std::to_string(rows) + " rows");
}

http::Response singular(http::Response r) {
    // Just a successful reply whose body opens an array is converted; errors and empty bodies pass
    // through unchanged.
    bool rows =
        (r.status == 200 || r.status == 201 || r.status == 206) && !r.body.empty() && r.body.front() == '[';
    if (!rows) return r;
    // A streamed reply holds only the opening part of its array in body, which would not parse, so
    // the count is taken from the header instead.
    if (r.stream) {
        // Only an answer of more than one row is long enough to be streamed.
        return not_one_row(range_count(r).value_or(2));
    }
    auto parsed = base::parse_json(r.body);
    if (!parsed || !parsed->is_array()) return r;
    if (parsed->as_array().size() != 1) return not_one_row(parsed->as_array().size());
    // The sole row replaces the array around it. Status and headers stay as they were; the body
    // and content type are what change.
    r.body = base::to_json(parsed->as_array().front());
    r.content_type = std::string(kObjectType);
    return r;
}

}  // namespace tavri::server::postgrest
