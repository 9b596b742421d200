/*
 * Turns a Prefer header into one Preferences value and builds from it the parts of an answer that
 * depend on it: refusals, the bodiless write reply, its Content-Range and the Location path.
 * Parsing comes first, since the reply helpers take the parsed value and do not look at the header
 * again. Problems come back as an ApiError with status 400 for the caller to send, and the
 * functions share no state.
 */
#include "server/src/rest/postgrest_prefer.h"

#include "base/json.h"
#include "http/src/header_text.h"
#include "server/src/rest/postgrest.h"

namespace tavri::server::postgrest {

namespace {

// Sets `slot` from `value`, or refuses when an earlier preference gave it another value.
template <typename T>
std::optional<ApiError> set_once(std::optional<std::pair<T, std::string>>& slot, T value, const std::string& token) {
    // Values are compared, not spellings: count=exact and count=planned both store true and so
    // agree, while return=minimal after return=headers-only is refused. The slot keeps the first
    // token so that the message can name both.
    if (slot && slot->first != value)
        return ApiError{400, "conflicting preferences '" + slot->second + "' and '" + token + "'"};
    if (!slot) slot.emplace(value, token);
    return std::nullopt;
}

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes: é gives
// %C3%A9.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: where char is signed, one above 127 would be negative and its
    // shift would index before kHex.
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

ApiError unsupported_preference(std::string_view what, std::string_view why) {
    return ApiError{400, "preference '" + std::string(what) + "' is not supported " + std::string(why)};
}

std::expected<Preferences, ApiError> parse_preferences(std::string_view value) {
    std::optional<std::pair<ReturnPref, std::string>> ret;
    std::optional<std::pair<bool, std::string>> count;
    size_t start = 0;
    // The bound is inclusive because the last piece moves start to size + 1. For "a,b" start goes
    // 0, 2, 4 and the loop ends; an empty value or a trailing comma gives an empty piece, which is
    // skipped.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view piece =
            http::trim_ows(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        // Matching ignores case; an unsupported preference is still quoted as the client wrote it.
        std::string token = http::ascii_lower(piece);
        if (token == "return=minimal" || token == "return=headers-only" || token == "return=representation") {
            ReturnPref r = token == "return=minimal"       ? ReturnPref::Minimal
                           : token == "return=headers-only" ? ReturnPref::HeadersOnly
                                                            : ReturnPref::Representation;
            if (auto clash = set_once(ret, r, token)) return std::unexpected(*clash);
        } else if (token == "count=exact" || token == "count=planned" || token == "count=estimated") {
            // Counts are exact and cheap enough here that the estimates are answered exactly.
            if (auto clash = set_once(count, true, token)) return std::unexpected(*clash);
        } else if (token == "handling=strict") {
            // Strict handling refuses what cannot be honoured, which every request here does.
        } else if (token == "handling=lenient") {
            return std::unexpected(unsupported_preference(
                piece, "(this server refuses a preference it cannot honour instead of ignoring it)"));
        } else {
            return std::unexpected(unsupported_preference(
                piece, "(the supported ones are return=minimal|headers-only|representation, "
                       "count=exact|planned|estimated and handling=strict)"));
        }
    }
    Preferences p;
    if (ret) p.ret = ret->first;
    p.count = count.has_value();
    return p;
}

std::expected<Preferences, ApiError> parse_preferences(const http::Request& req) {
    const std::string* prefer = req.header("prefer");
    if (!prefer) return Preferences{};
    return parse_preferences(*prefer);
}

// A header that does not parse counts as false and its error is dropped here, so the refusal has
// to come from a separate parse_preferences call.
bool reads_back(const http::Request& req) {
    if (wants_representation(req)) return true;
    auto prefs = parse_preferences(req);
    return prefs && prefs->ret == ReturnPref::HeadersOnly;
}

std::optional<ApiError> read_refusal(const Preferences& prefs) {
    if (prefs.ret == ReturnPref::Minimal) return unsupported_preference("return=minimal", "on a read (it returns its rows)");
    if (prefs.ret == ReturnPref::HeadersOnly)
        return unsupported_preference("return=headers-only", "on a read (it returns its rows)");
    return std::nullopt;
}

// The document handlers test represent() before calling this, because a Representation value would
// get the empty answer here too.
http::Response bodiless_write_reply(const Preferences& prefs, bool insert, http::Response fallback) {
    // A client that states any preference is a PostgREST client, whose write returns nothing
    // unless asked: the count alone gives PostgREST's bodiless answer with the Content-Range.
    if (prefs.ret == ReturnPref::Unset && !prefs.count) return fallback;
    http::Response r;
    r.status = insert ? 201 : 204;
    r.reason = insert ? "Created" : "No Content";
    return r;
}

void add_write_count(http::Response& r, const Preferences& prefs, bool insert, uint64_t affected) {
    if (!prefs.count) return;
    std::string range = insert || affected == 0 ? "*" : "0-" + std::to_string(affected - 1);
    r.headers.emplace_back("Content-Range", range + "/" + std::to_string(affected));
}

// For the name notes and a row whose _id is 7 the result is /notes?_id=eq.7. Key columns the row
// lacks are left out, and with none present there is no location.
std::optional<std::string> row_location(std::string_view name, const base::Document& row,
                                        const std::vector<std::string>& key_columns) {
    std::string query;
    for (const auto& column : key_columns) {
        const base::Document* v = row.is_object() ? row.get(column) : nullptr;
        if (!v) continue;
        // A string is taken raw, since its JSON form would put quotes into the filter value.
        std::string text = v->is_string() ? v->as_string() : base::to_json(*v);
        query += (query.empty() ? "?" : "&") + percent_encode(column) + "=eq." + percent_encode(text);
    }
    if (query.empty()) return std::nullopt;
    return "/" + std::string(name) + query;
}

}  // namespace tavri::server::postgrest
