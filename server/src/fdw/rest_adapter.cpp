/*
 * Translates document commands into HTTP requests on one REST resource. create splits the link URL
 * into the parts the other methods use, execute picks the request for each command, and request
 * performs it and lets only 2xx replies through. find and count fetch the listing and filter it
 * here, while update_one and delete_one address a single item by its id; find_one does either,
 * depending on its query. Results are wrapped as {"ok": true, "data": ...}; failures come back as
 * error text without an envelope.
 */
#include "server/src/fdw/rest_adapter.h"

#include <charconv>

#include "base/json.h"
#include "server/src/fdw/http_client.h"
#include "doc/links/links.h"

namespace tavri::server::fdw {

namespace {

// A std::string rather than a literal, because + cannot join two literals in the messages below.
const std::string kDash = " \xE2\x80\x94 ";

// The first `n` bytes, invalid UTF-8 sequences replaced by U+FFFD.
std::string snippet(std::string_view body, size_t n) {
    // The cut may fall inside a character; its remaining bytes then turn into one U+FFFD each.
    std::string_view s = body.substr(0, std::min(n, body.size()));
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte give the sequence length. 0 marks a byte that cannot
        // start one, such as a stray continuation byte.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool good = len != 0 && i + len <= s.size();
        for (size_t k = 1; good && k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) good = false;
        if (good && len > 1) {
            std::string_view seq = s.substr(i, len);
            // Overlong forms, surrogates and values past U+10FFFF are not valid either.
            unsigned char b1 = static_cast<unsigned char>(seq[1]);
            // For example, C0 80 has the form of a two-byte sequence but is an overlong zero, so
            // it is refused.
            if ((len == 2 && b < 0xC2) || (len == 3 && b == 0xE0 && b1 < 0xA0) ||
                (len == 3 && b == 0xED && b1 >= 0xA0) || (len == 4 && b == 0xF0 && b1 < 0x90) ||
                (len == 4 && (b > 0xF4 || (b == 0xF4 && b1 >= 0x90))))
                good = false;
        }
        if (good) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after a broken start is still
            // found.
            ++i;
        }
    }
    return out;
}

// Objects are equal regardless of the order of their keys, arrays only in the same order. Values
// of different type are never equal.
bool json_equal(const base::Document& a, const base::Document& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        const auto& x = a.as_object();
        const auto& y = b.as_object();
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x) {
            const auto* w = b.get(k);
            if (w == nullptr || !json_equal(v, *w)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!json_equal(x[i], y[i])) return false;
        return true;
    }
    return a == b;
}

base::Document envelope(base::Document data) {
    base::Object o;
    o.push_back_unchecked("ok", base::Document(true));
    o.push_back_unchecked("data", std::move(data));
    return base::Document(std::move(o));
}

base::Document rest_reply_field(const char* key, base::Document v) {
    base::Object o;
    o.push_back_unchecked(key, std::move(v));
    return base::Document(std::move(o));
}

}  // namespace

namespace rest_adapter {

std::string encode_segment(std::string_view id) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned; a negative char would give a wrong index in the shift below.
    for (unsigned char ch : id) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            // An id "a/b" becomes "a%2Fb", so the slash does not start another path segment. Bytes
            // of non-ASCII characters are escaped one by one.
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

// Three outcomes: no value for an empty query, the id as text for one equality on the id field,
// and an error for anything else. Callers must check both layers.
std::expected<std::optional<std::string>, std::string> id_from_query(const RestAdapter& a,
                                                                     const base::Document& query) {
    if (!query.is_object() || query.as_object().size() == 0) return std::optional<std::string>();
    const auto& o = query.as_object();
    if (o.size() > 1)
        return std::unexpected("REST FDW supports only single-field equality on the id field " +
                               links::quoted_form(a.id_field()) + kDash + "got query with " +
                               std::to_string(o.size()) + " fields");
    const auto& [name, value] = *o.begin();
    if (name != a.id_field())
        return std::unexpected("REST FDW: query field " + links::quoted_form(name) +
                               " must be the configured id field " + links::quoted_form(a.id_field()) +
                               " (override via URL fragment #id_field=<name>)");
    // A string is used without quotes and other values as their JSON text, so with the id field
    // "id" both {"id": "7"} and {"id": 7} select item 7.
    return std::optional<std::string>(value.is_string() ? value.as_string() : base::to_json(value));
}

// Accepts the usual shapes of a listing: a bare array, or an object holding the array under one of
// three keys, tried in this order. Null gives an empty list, and any other value counts as a
// single document.
base::Array listing(base::Document body) {
    if (body.is_null()) return {};
    if (body.is_array()) return std::move(body.as_array());
    if (body.is_object()) {
        for (const char* key : {"data", "items", "results"}) {
            // A key whose value is not an array is passed over: {"data": {}, "items": [1]} yields
            // the items.
            auto* v = body.get(key);
            if (v && v->is_array()) return std::move(v->as_array());
        }
    }
    base::Array one;
    one.push_back(std::move(body));
    return one;
}

// Compares top-level fields for equality. Operators are not interpreted: {"n": {"$gt": 1}} matches
// only a document whose n is that very object.
bool matches(const base::Document& doc, const base::Document& query) {
    if (!query.is_object() || query.as_object().size() == 0) return true;
    if (!doc.is_object()) return false;
    static const base::Document kNull;
    for (const auto& [k, v] : query.as_object()) {
        const auto* d = doc.get(k);
        // A field the document lacks compares as null, so {"a": null} matches documents without
        // "a".
        if (!json_equal(v, d ? *d : kNull)) return false;
    }
    return true;
}

std::expected<base::Document, std::string> parse_body(std::string_view body) {
    // Replies such as 204 have no body; they count as null instead of a parse error.
    if (body.empty()) return base::Document();
    auto d = base::parse_json(body);
    if (!d) return std::unexpected("REST response not JSON: " + d.error().text() + kDash + "body snippet: " +
                                   snippet(body, 200));
    return std::move(*d);
}

}  // namespace rest_adapter

// Cuts the URL from the outside in: scheme, fragment, path, then port and host. The order matters,
// since a '/' or ':' in the fragment must not be taken for part of the address.
std::expected<RestAdapter, std::string> RestAdapter::create(std::string_view url) {
    RestAdapter a;
    a.url_ = std::string(url);
    std::string_view rest;
    if (url.starts_with("https://")) {
        a.tls_ = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return std::unexpected("REST link URL must start with http:// or https://" + kDash + "got " +
                               links::quoted_form(links::display_url(url)));
    }
    std::string_view address = rest, fragment;
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        address = rest.substr(0, hash);
        fragment = rest.substr(hash + 1);
    }
    size_t slash = address.find('/');
    if (slash == std::string_view::npos || slash + 1 == address.size())
        return std::unexpected("REST link URL must include a resource path" + kDash + "got " +
                               links::quoted_form(links::display_url(url)));
    a.path_ = std::string(address.substr(slash));
    std::string_view authority = address.substr(0, slash);
    // Credentials have no place in a REST link: they would travel in every request line's URL.
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected("REST link URL must not carry user information" + kDash + "got " +
                               links::quoted_form(links::display_url(url)));
    a.port_ = a.tls_ ? 443 : 80;
    std::string_view host = authority;
    // The last colon separates the port unless the whole authority is a bracketed IPv6 literal.
    // "[::1]" keeps the default port; "[::1]:8080" gives the host "[::1]" and port 8080.
    if (size_t colon = authority.rfind(':');
        colon != std::string_view::npos && !(authority.starts_with('[') && authority.back() == ']')) {
        std::string_view port = authority.substr(colon + 1);
        std::string_view digits = port.starts_with('+') ? port.substr(1) : port;
        uint16_t v = 0;
        // from_chars takes no plus sign, hence the removal above. Parsing into uint16_t rejects
        // 70000 as out of range, and the test of p rejects trailing characters as in "80x".
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
            return std::unexpected("REST link URL port must be a number" + kDash + "got " + links::quoted_form(port));
        a.port_ = v;
        host = authority.substr(0, colon);
    }
    if (host.empty()) return std::unexpected(std::string("REST link URL host is empty"));
    a.host_ = std::string(host);
    // Settings are separated by '&', and unknown ones are ignored. If id_field appears twice, the
    // last one wins.
    while (!fragment.empty()) {
        size_t amp = fragment.find('&');
        std::string_view piece = fragment.substr(0, amp);
        // The prefix has 9 characters, so a length of at least 10 means the name is not empty; an
        // empty one leaves the field as it was.
        if (piece.size() >= 10 && piece.starts_with("id_field=")) a.id_field_ = std::string(piece.substr(9));
        if (amp == std::string_view::npos) break;
        fragment.remove_prefix(amp + 1);
    }
    return a;
}

std::expected<std::string, std::string> RestAdapter::request(const char* method, const std::string& path,
                                                             std::optional<std::string> body) const {
    // Filled by position, so this must follow the order of the fields in HttpRequest.
    HttpRequest req{tls_, host_, port_, method, path, std::move(body)};
    auto resp = http_exchange(req);
    if (!resp) return std::unexpected(resp.error());
    // Redirects are errors here too, because http_exchange does not follow them.
    if (resp->code < 200 || resp->code > 299)
        return std::unexpected("REST remote returned non-2xx status: " + resp->status_line + " (" +
                               std::to_string(resp->code) + "); body snippet: " + snippet(resp->body, 256));
    return std::move(resp->body);
}

std::expected<base::Document, std::string> RestAdapter::execute(std::string_view command,
                                                               const base::Document& request_doc) {
    const base::Document* q = request_doc.is_object() ? request_doc.get("query") : nullptr;
    // Without a query the empty object stands in, which matches every document.
    base::Document query = q ? *q : base::Document::object();

    // Fetches the whole resource and filters it locally; the query itself is not sent to the
    // remote.
    auto list = [&]() -> std::expected<base::Array, std::string> {
        auto body = request("GET", path_, std::nullopt);
        if (!body) return std::unexpected(body.error());
        auto doc = rest_adapter::parse_body(*body);
        if (!doc) return std::unexpected(doc.error());
        base::Array out;
        for (auto& d : rest_adapter::listing(std::move(*doc)))
            if (rest_adapter::matches(d, query)) out.push_back(std::move(d));
        return out;
    };

    if (command == "find") {
        auto l = list();
        if (!l) return std::unexpected(l.error());
        return envelope(base::Document(std::move(*l)));
    }
    if (command == "count") {
        auto l = list();
        if (!l) return std::unexpected(l.error());
        // Counts the filtered documents, so a count transfers as much data as a find.
        return envelope(rest_reply_field("count", base::Document::unsigned_integer(l->size())));
    }
    if (command == "insert") {
        const auto* doc = request_doc.get("doc");
        if (doc == nullptr) return std::unexpected(std::string("missing 'doc'"));
        auto body = request("POST", path_, base::to_json(*doc));
        if (!body) return std::unexpected(body.error());
        auto parsed = rest_adapter::parse_body(*body);
        if (!parsed) return std::unexpected(parsed.error());
        return envelope(std::move(*parsed));
    }
    if (command == "find_one" || command == "update_one" || command == "delete_one") {
        // Runs before any request is sent, so a query on another field or on several fails without
        // contacting the remote, even for find_one.
        auto id = rest_adapter::id_from_query(*this, query);
        if (!id) return std::unexpected(id.error());
        if (command == "find_one") {
            if (!*id) {
                auto l = list();
                if (!l) return std::unexpected(l.error());
                // Without an id, the first listed document is the answer, and null if there is
                // none.
                return envelope(l->empty() ? base::Document() : std::move(l->front()));
            }
            // Here a missing item that the remote answers with 404 is an error, not a null result.
            auto body = request("GET", path_ + "/" + rest_adapter::encode_segment(**id), std::nullopt);
            if (!body) return std::unexpected(body.error());
            auto parsed = rest_adapter::parse_body(*body);
            if (!parsed) return std::unexpected(parsed.error());
            return envelope(std::move(*parsed));
        }
        if (command == "update_one") {
            if (!*id) return std::unexpected(std::string("REST FDW update_one requires a query selecting by the id field"));
            const auto* u = request_doc.get("update");
            if (u == nullptr) return std::unexpected(std::string("missing 'update'"));
            const auto* set = u->is_object() ? u->get("$set") : nullptr;
            if (set == nullptr) return std::unexpected(std::string("REST FDW supports only the $set update operator"));
            // Only the content of $set is sent: {"$set": {"a": 1}} becomes the PATCH body {"a":
            // 1}.
            auto body = request("PATCH", path_ + "/" + rest_adapter::encode_segment(**id), base::to_json(*set));
            if (!body) return std::unexpected(body.error());
            auto parsed = rest_adapter::parse_body(*body);
            base::Object o;
            o.push_back_unchecked("modified", base::Document::unsigned_integer(1));
            // The 2xx status has already confirmed the update, so a reply that is not JSON does
            // not fail the command; "doc" is then null.
            o.push_back_unchecked("doc", parsed ? std::move(*parsed) : base::Document());
            return envelope(base::Document(std::move(o)));
        }
        if (!*id) return std::unexpected(std::string("REST FDW delete_one requires a query selecting by the id field"));
        auto body = request("DELETE", path_ + "/" + rest_adapter::encode_segment(**id), std::nullopt);
        if (!body) return std::unexpected(body.error());
        // The reply body is not looked at; a 2xx status counts as one deleted document.
        return envelope(rest_reply_field("deleted", base::Document::unsigned_integer(1)));
    }
    return std::unexpected("REST FDW adapter does not implement command " + links::quoted_form(command) +
                           " (link " + links::display_url(url_) + ")");
}

}  // namespace tavri::server::fdw
