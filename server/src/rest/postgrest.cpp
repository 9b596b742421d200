/*
 * Turns query text into typed values and result rows into HTTP replies. On the way in, the query
 * string is cut into decoded pairs, and values inside them are split and typed by split_top_level,
 * parse_in_list and parse_scalar. On the way out, project_rows reshapes the rows, rows_head
 * settles status and Content-Range, and json_rows writes the array, handing what is left to a
 * RowsStream when the text grows too long. The status and range are fixed before any row is
 * written, so the rows must be counted first. Errors share the reason table and the JSON reply
 * helper.
 */
#include "server/src/rest/postgrest.h"

#include <algorithm>
#include <cstdlib>

#include "base/json.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "http/src/query.h"
#include "server/src/rest/reply.h"
#include "server/src/access/expression.h"

namespace tavri::server::postgrest {

namespace {

constexpr uint64_t kDefaultRowCap = 1000;

// Reason texts for the statuses sent through the error replies. Any status without a case gets the
// text for 500, so a new status needs its own case here or must pass its text itself, as the 429
// reply does.
std::string_view reason(uint16_t status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 409: return "Conflict";
        case 416: return "Range Not Satisfiable";
        default: return "Internal Server Error";
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal grammar of a floating-point value text: sign, digits with an optional point (one
// digit at least), an optional exponent; or inf, infinity, nan in any case after an optional sign.
bool is_decimal_number(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::string word;
    for (size_t k = i; k < t.size(); ++k) word.push_back(static_cast<char>(t[k] >= 'A' && t[k] <= 'Z' ? t[k] + 32 : t[k]));
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    // Counts digits on both sides of the point together, so either side may be empty but not both.
    size_t digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp;
        if (exp == 0) return false;
    }
    // Anything left over, as in "12abc", means the text is not a number.
    return i == t.size();
}

// Collects the magnitude unsigned and applies the sign last, so that both ends of the signed range
// can be checked without signed overflow. Empty text, a lone sign or any other character gives
// nothing.
std::optional<int64_t> parse_i64(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (!is_digit(c)) return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since an unsigned wrap would go unnoticed. With v at
        // 1844674407370955161, a next digit of 5 still fits in 64 bits and a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (neg) {
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // The magnitude 9223372036854775808 is valid only with a minus. It has no positive int64_t
        // counterpart to negate, so INT64_MIN is returned directly.
        return v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

}  // namespace

std::vector<QueryPair> parse_query_string(std::optional<std::string_view> raw) {
    std::vector<QueryPair> out;
    if (!raw) return out;
    std::string_view text = *raw;
    size_t start = 0;
    // The bound includes text.size() because a trailing '&' leaves start exactly there; the last
    // piece is then empty and is skipped. For example "a=1&&b&" gives (a, 1) and (b, empty).
    while (start <= text.size()) {
        size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            // The split happens on the raw text and decoding comes after it: "x=p%26q=r" becomes
            // the key x with the value "p&q=r".
            size_t eq = piece.find('=');
            if (eq == std::string_view::npos) out.emplace_back(http::url_decode(piece), std::string());
            else out.emplace_back(http::url_decode(piece.substr(0, eq)), http::url_decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Unlike parse_i64 this refuses a minus sign and uses the full unsigned range, up to
// 18446744073709551615. Leading zeros are allowed, so "007" is 7.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

uint64_t row_cap_from(std::optional<std::string_view> text) {
    if (!text || !base::is_valid_utf8(*text)) return kDefaultRowCap;
    auto v = parse_unsigned(*text);
    return v && *v != 0 ? *v : kDefaultRowCap;
}

uint64_t max_rows() {
    // A function-local static is initialised once; concurrent first readers wait for it.
    static const uint64_t cap = [] {
        auto v = base::env("TAVRI_PGRST_MAX_ROWS");
        // The view points into v, which lives until the lambda returns; row_cap_from hands back a
        // plain number, so nothing refers to the text afterwards.
        return row_cap_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
    }();
    return cap;
}

http::Response error_reply(uint16_t status, std::string_view message) {
    base::Document body = base::Document::object();
    body.set("message", base::Document::string(std::string(message)));
    return rest::json_response(status, reason(status), body);
}

http::Response coded_error_reply(uint16_t status, std::string_view code, std::string_view message,
                                 std::optional<std::string> details, std::optional<std::string> hint) {
    // A default-built Document is JSON null, so both fields are present in the body even when the
    // caller gave no text for them.
    auto text_or_null = [](std::optional<std::string> t) {
        return t ? base::Document::string(std::move(*t)) : base::Document();
    };
    base::Document body = base::Document::object();
    body.set("code", base::Document::string(std::string(code)));
    body.set("details", text_or_null(std::move(details)));
    body.set("hint", text_or_null(std::move(hint)));
    body.set("message", base::Document::string(std::string(message)));
    return rest::json_response(status, reason(status), body);
}

http::Response missing_table_reply(std::string_view database, std::string_view name) {
    return coded_error_reply(404, "PGRST205", "Could not find the table '" + std::string(database) + "." +
                                                  std::string(name) + "' in the schema cache");
}

http::Response access_denied_reply(const rules::AccessDecision& denial) {
    if (denial.kind == rules::AccessDecision::Kind::RateLimited) {
        base::Document body = base::Document::object();
        body.set("message", base::Document::string(denial.message));
        body.set("retry_after", base::Document::unsigned_integer(denial.retry_after));
        // The reason text is given directly because reason() has no case for 429. The wait is sent
        // twice with the same number, in the body and in the header.
        auto r = rest::json_response(429, "Too Many Requests", body);
        r.headers.emplace_back("Retry-After", std::to_string(denial.retry_after));
        return r;
    }
    return error_reply(403, "access denied");
}

// Returns nothing when the read may go ahead. A row filter counts as a refusal because the
// caller's store cannot apply it, and reading on would return rows that the rule was meant to hold
// back.
std::optional<ApiError> read_rule_refusal(Engine& engine, std::string_view name, const RequestIdentity& who) {
    auto d = rules::resolve_read_rule(engine, name, who);
    if (d.kind == rules::ReadDecision::Kind::Denied) return ApiError{403, "access denied: read on this object is not allowed"};
    if (d.kind == rules::ReadDecision::Kind::RowFilter)
        return ApiError{403, "access denied: a row-level read rule cannot be applied to this engine, so the read is refused"};
    return std::nullopt;
}

bool wants_representation(const http::Request& req) {
    const std::string* prefer = req.header("prefer");
    if (!prefer) return false;
    // Works on a lowered copy and looks for a substring, so the wish is found among other
    // preferences, as in "count=exact, Return=Representation".
    std::string lower = *prefer;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("return=representation") != std::string::npos;
}

std::expected<std::vector<base::Document>, ApiError> project_rows(std::vector<base::Document> rows,
                                                                  std::optional<std::string_view> select) {
    if (!select) return rows;
    std::string_view trimmed = rules::trim(*select);
    if (trimmed.empty() || trimmed == "*") return rows;
    // The views point into the select text, which has to stay alive until the rows are shaped; the
    // names are copied into each row there.
    std::vector<std::pair<std::string_view, std::string_view>> items;  // (output name, source)
    std::string_view text = *select;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!item.empty()) {
            // Checked for each item before any row is touched, so a refused select returns no
            // partly shaped rows.
            if (item.find('(') != std::string_view::npos)
                return std::unexpected(ApiError{400, "resource embedding (select=col(...)) is not yet supported"});
            // The first colon divides alias from source: "total:amount" reads the field amount and
            // outputs it as total. Without a colon the item serves as both.
            size_t colon = item.find(':');
            if (colon == std::string_view::npos) items.emplace_back(item, item);
            else items.emplace_back(item.substr(0, colon), item.substr(colon + 1));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    for (auto& row : rows) {
        // Each row is rebuilt from nothing. A source field the row lacks is left out rather than
        // set to null, an output name used twice keeps the later item's value, and a row that is
        // not an object becomes an empty object.
        base::Object shaped;
        if (row.is_object())
            for (const auto& [name, source] : items)
                if (const base::Document* v = row.get(source)) shaped.insert_or_assign(std::string(name), *v);
        row = base::Document(std::move(shaped));
    }
    return rows;
}

std::string content_range(uint64_t offset, uint64_t count, std::optional<uint64_t> total) {
    std::string of = total ? std::to_string(*total) : "*";
    // Without rows there is no last position, and offset + count - 1 would wrap at offset 0. With
    // rows, offset 20, count 10 and total 95 give "20-29/95".
    if (count == 0) return "*/" + of;
    return std::to_string(offset) + "-" + std::to_string(offset + count - 1) + "/" + of;
}

http::Response rows_head(uint64_t count, uint64_t offset, std::optional<uint64_t> total) {
    if (total && offset > *total) {
        auto r = error_reply(416, "requested range not satisfiable: offset " + std::to_string(offset) +
                                      " lies past the " + std::to_string(*total) + " matching rows");
        r.headers.emplace_back("Content-Range", "*/" + std::to_string(*total));
        return r;
    }
    http::Response r;
    bool partial = total && count < *total;
    r.status = partial ? 206 : 200;
    r.reason = partial ? "Partial Content" : "OK";
    r.content_type = "application/json";
    r.headers.emplace_back("Content-Range", content_range(offset, count, total));
    return r;
}

namespace {

// Appends rows from `next` on as elements of a JSON array until `out` holds `until` bytes or the
// rows run out (null entries skipped). Each row is let go once written, so an answer being sent
// gives back the rows behind it.
template <typename Rows, typename Deref>
void append_rows(Rows& rows, size_t& next, uint64_t& written, std::string& out, size_t until, Deref deref) {
    while (next < rows.size() && out.size() < until) {
        // next counts entries taken and written counts entries put out; they differ once a null
        // entry is skipped. The comma depends on written, so [null, a, b] gives "a,b" without a
        // leading comma.
        auto& row = rows[next++];
        const base::Document* d = deref(row);
        if (!d) continue;
        if (written++) out.push_back(',');
        base::write_json(*d, out);
        // Assigning an empty value frees a plain document now. For a shared one it drops just this
        // list's reference. The slot itself stays, so the indexes remain valid.
        row = typename Rows::value_type();
    }
}

// The rows of an answer too large to hold as one text, written a piece at a time as it is sent.
template <typename Rows, typename Deref>
class RowsStream final : public http::BodyStream {
public:
    RowsStream(Rows rows, size_t next, uint64_t written, Deref deref)
        : rows_(std::move(rows)), next_(next), written_(written), deref_(deref) {}

    // Adds at least kPieceBytes to whatever out already holds, unless the rows run out, and may
    // overshoot by part of a row because rows are written whole. Returns true while entries
    // remain; the last call closes the array and returns false.
    bool next(std::string& out) override {
        append_rows(rows_, next_, written_, out, out.size() + kPieceBytes, deref_);
        if (next_ < rows_.size()) return true;
        out.push_back(']');
        return false;
    }

private:
    static constexpr size_t kPieceBytes = 64 * 1024;
    Rows rows_;
    size_t next_;
    uint64_t written_;
    Deref deref_;
};

// A 200 answer of the rows as a JSON array with their Content-Range. An answer past the writer's
// chunked threshold is not built whole: the first part is held, the rest written while it is sent.
template <typename Rows, typename Deref>
http::Response json_rows(Rows rows, uint64_t offset, std::optional<uint64_t> total, Deref deref) {
    uint64_t count = 0;
    // Counts just the entries that will be written, since the Content-Range goes out ahead of the
    // body and has to agree with it.
    for (const auto& row : rows)
        if (deref(row)) ++count;
    http::Response r = rows_head(count, offset, total);
    if (r.status == 416) return r;
    // About 64 bytes a row is reserved, capped so that a huge result does not claim memory for
    // text that will be streamed instead.
    r.body.reserve(std::min<size_t>(64 + rows.size() * 64, http::kChunkedThreshold + 64 * 1024));
    r.body.push_back('[');
    size_t next = 0;
    uint64_t written = 0;
    append_rows(rows, next, written, r.body, http::kChunkedThreshold + 1, deref);
    if (next < rows.size()) {
        // The rows move into the stream along with both counters, so it carries on at the next
        // entry with the right comma. The body ends here without its closing bracket, which the
        // stream supplies.
        r.stream = std::make_shared<RowsStream<Rows, Deref>>(std::move(rows), next, written, deref);
        return r;
    }
    r.body.push_back(']');
    return r;
}

// These two adapters let one template serve both row types. shared gives a null pointer for an
// empty entry, which is how append_rows and the count know to skip it.
const base::Document* plain(const base::Document& d) { return &d; }
const base::Document* shared(const std::shared_ptr<const base::Document>& d) { return d.get(); }

}  // namespace

http::Response rows_reply(std::vector<base::Document> rows, uint64_t offset, std::optional<uint64_t> total) {
    return json_rows(std::move(rows), offset, total, &plain);
}

http::Response rows_reply(std::vector<std::shared_ptr<const base::Document>> rows, uint64_t offset,
                          std::optional<uint64_t> total) {
    return json_rows(std::move(rows), offset, total, &shared);
}

base::Document parse_scalar(std::string_view text) {
    // The quotes force text: "12" in quotes stays a string while bare 12 is an integer. The size
    // test keeps a single quote character from serving as both ends.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return base::Document::string(std::string(text.substr(1, text.size() - 2)));
    if (text == "null") return base::Document();
    if (text == "true") return base::Document(true);
    if (text == "false") return base::Document(false);
    // Integers are tried before decimals to keep 64-bit values exact. 9223372036854775808 does not
    // fit, falls through to the decimal test and becomes a floating value.
    if (auto i = parse_i64(text)) return base::Document::integer(*i);
    if (is_decimal_number(text)) {
        // strtod reads the same grammar; overflow gives an infinity, which becomes null.
        std::string copy(text);
        return base::Document::floating(std::strtod(copy.c_str(), nullptr));
    }
    return base::Document::string(std::string(text));
}

std::vector<base::Document> parse_in_list(std::string_view text) {
    while (!text.empty() && text.front() == '(') text.remove_prefix(1);
    while (!text.empty() && text.back() == ')') text.remove_suffix(1);
    std::vector<base::Document> out;
    // "()" and empty text both give an empty list. "(1, x, null)" gives the integer 1, the string
    // x and a null.
    if (text.empty()) return out;
    for (std::string_view piece : split_top_level(text)) out.push_back(parse_scalar(rules::trim(piece)));
    return out;
}

// Tracks parenthesis depth so that nested groups stay whole: "a,or(b,c),d" gives "a", "or(b,c)"
// and "d". The pieces are views into text, so the caller must keep it alive while using them.
std::vector<std::string_view> split_top_level(std::string_view text) {
    std::vector<std::string_view> out;
    long depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == ',' && depth == 0) {
            if (i > start) out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (text.size() > start) out.push_back(text.substr(start));
    return out;
}

}  // namespace tavri::server::postgrest
