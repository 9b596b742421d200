/*
 * Converts between the byte and text forms that S3 requests and replies use: XML, dates, digests,
 * percent-encoding and RFC 2047 words. The functions share no mutable state, so they can be called
 * in any order. The strict parsers return an empty optional for text they cannot read, while
 * http_date substitutes defaults and the XML and encoded-word decoders leave such text as written.
 * Both date readers end in civil_seconds, which checks the clock and the day and adds the day
 * count from days_from_civil. The Content-MD5 checks hash the body if needed, compare raw digests
 * and build their refusals with error_response.
 */
#include "server/src/s3/helpers.h"

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "server/src/s3/auth.h"

namespace tavri::s3_helpers {

namespace {

// The returned views point at string literals, so they stay valid after the call. A status without
// a case of its own gets the phrase of 500.
std::string_view reason_for(uint16_t status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 416: return "Requested Range Not Satisfiable";
        case 501: return "Not Implemented";
        default: return "Internal Server Error";
    }
}

// The buffer has room for the longest digest OpenSSL produces, and EVP_Digest reports through
// `len` how much of it was used: 32 bytes for SHA-256, 16 for MD5. The result is raw bytes that
// may contain zeros, so the string is built with an explicit length.
std::string digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// One optional sign, then decimal digits only: "06" gives 6, "-5" gives -5, and "6a" or " 6" gives
// nothing, since blanks are not skipped.
std::optional<int64_t> fixed_number(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Tested after the sign is taken off, so a lone "+" or "-" is refused just like empty text.
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

}  // namespace

// All three texts are escaped here, so callers pass them raw; escaping them beforehand would show
// entities to the client. The request id is always 0.
http::Response error_response(uint16_t status, std::string_view code, std::string_view message,
                              std::string_view resource) {
    std::string body(kXmlDecl);
    body += "\n<Error>\n  <Code>" + xml_escape(code) + "</Code>\n  <Message>" + xml_escape(message) +
            "</Message>\n  <Resource>" + xml_escape(resource) + "</Resource>\n  <RequestId>0</RequestId>\n</Error>";
    http::Response r = http::Response::xml(std::move(body));
    r.status = status;
    r.reason = reason_for(status);
    return r;
}

// The output is never scanned again, so the order of the cases does not matter. Bytes of
// multi-byte UTF-8 characters reach the default branch unchanged, because the five special
// characters are all ASCII.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// A single pass in which decoded text is not looked at again: "&amp;lt;" becomes "&lt;" and not
// "<". That makes this the exact inverse of xml_escape.
std::string xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        size_t semi = text.find(';', i + 1);
        // The name between '&' and ';' may have at most 11 bytes; the longest reference without
        // leading zeros, "#x10FFFF", needs 8. A farther or absent semicolon makes the ampersand
        // plain text.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += text[i++];
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        bool done = false;
        for (auto [n, c] : kNamed)
            if (name == n) {
                out += c;
                done = true;
            }
        if (!done && name.size() >= 2 && name[0] == '#') {
            bool hex = name[1] == 'x' || name[1] == 'X';
            // "&#;" does not get here because its name is too short, and "&#x;" leaves no digits,
            // which the emptiness test below refuses.
            std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t cp = 0;
            bool ok = !digits.empty();
            for (char c : digits) {
                int d = c >= '0' && c <= '9' ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
                // The range is tested before each multiplication, so the value is at most 0x10FFFF
                // * 16 + 15 = 0x10FFFFF afterwards and cannot wrap 32 bits however many digits
                // follow.
                if (d < 0 || cp > 0x10FFFF) {
                    ok = false;
                    break;
                }
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            }
            // The last digit can still push the value past the Unicode limit, hence the second
            // range test. Zero and the surrogates are no characters that UTF-8 text may carry, so
            // those references stay as written.
            if (ok && cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                // Both "&#233;" and "&#xE9;" append the two bytes C3 A9.
                base::append_utf8(out, static_cast<char32_t>(cp));
                done = true;
            }
        }
        // Only the ampersand is copied, and scanning resumes right behind it, so a real entity
        // inside the rejected span is still found: in "a & b &lt;" the first '&' pairs with the
        // final ';', fails as a name, and "&lt;" is decoded later.
        if (!done) {
            out += text[i++];
            continue;
        }
        i = semi + 1;
    }
    return out;
}

// The opening tag must match exactly, so an element with attributes is not found. Nesting is not
// tracked: "<a><a>x</a></a>" yields "<a>x". Entities in the contents are left alone; callers that
// need text pass the result through xml_unescape.
std::vector<std::string> extract_elements(std::string_view body, std::string_view name) {
    std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t a = body.find(open, pos);
        if (a == std::string_view::npos) break;
        size_t start = a + open.size();
        size_t b = body.find(close, start);
        if (b == std::string_view::npos) break;
        out.emplace_back(body.substr(start, b - start));
        pos = b + close.size();
    }
    return out;
}

// Works by byte position and does not check the separators. A field that does not read gets a
// default (year 0, month 1, day 1), which is how the function returns a date for any text that is
// long enough.
std::string http_date(std::string_view ts) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!ts.empty() && space(ts.front())) ts.remove_prefix(1);
    while (!ts.empty() && space(ts.back())) ts.remove_suffix(1);
    // The time field occupies bytes 11 to 18, so 19 bytes are the least that every substr below
    // needs.
    if (ts.size() <= 18) return std::string(ts);
    int64_t year = fixed_number(ts.substr(0, 4)).value_or(0);
    // Values below 1 are raised to 1 too, so "00" cannot produce index -1 in the month tables.
    auto two = [&](size_t pos) -> int64_t {
        auto v = fixed_number(ts.substr(pos, 2));
        return v && *v >= 1 ? *v : 1;
    };
    int64_t month = two(5), day = two(8);
    // A month outside the calendar is not a stored form; it reads as January.
    if (month > 12) month = 1;
    static constexpr int kT[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // January and February count with the year before, so a leap day affects the weekday only from
    // March on.
    int64_t y = month < 3 ? year - 1 : year;
    // Floor division keeps the weekday right for years before 1.
    auto fdiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // For 2024-01-02, y is 2023 and the sum is 2023 + 505 - 20 + 5 + 0 + 2 = 2515; 2515 % 7 = 2,
    // which is Tue.
    int64_t w = (y + fdiv(y, 4) - fdiv(y, 100) + fdiv(y, 400) + kT[month - 1] + day) % 7;
    // The remainder takes the sign of the dividend, so a negative sum would otherwise index before
    // kDays.
    if (w < 0) w += 7;
    char dd[8];
    std::snprintf(dd, sizeof dd, "%02d", static_cast<int>(day % 100));
    std::string out = std::string(kDays[w]) + ", " + dd + " " + kMonths[month - 1] + " " + std::to_string(year) + " ";
    // The time is copied, not parsed. The UTF-8 test catches a slice that is not valid text, for
    // instance one that cuts a multi-byte character.
    out += base::is_valid_utf8(ts.substr(11, 8)) ? std::string(ts.substr(11, 8)) : std::string("00:00:00");
    out += " GMT";
    return out;
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // The year is taken to start in March, which puts the leap day at its end. For 1970-01-01, y
    // is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero; taking 399 off a negative year turns it into a floor, so yoe
    // stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // March counts as month 0 and February as 11. The fraction gives the days before the month:
    // for April, (153 + 2) / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The match is exact in case and length, so "nov" and "November" give nothing.
std::optional<int64_t> month_of(std::string_view name) {
    static constexpr std::string_view kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (name == kNames[i]) return i + 1;
    return std::nullopt;
}

// "HH:MM:SS" as seconds of the day.
std::optional<int64_t> clock_seconds(std::string_view hms) {
    // The length test also keeps the three substr calls in range.
    if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
    auto h = fixed_number(hms.substr(0, 2)), m = fixed_number(hms.substr(3, 2)), s = fixed_number(hms.substr(6, 2));
    // Second 60 is let through for leap seconds: 23:59:60 gives 86400, the same instant as the
    // next midnight.
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    return *h * 3600 + *m * 60 + *s;
}

// The month must already be 1 to 12; callers ensure it through month_of or their own test. The day
// is not held against the length of the month, so 31 February of a common year counts as 3 March.
std::optional<int64_t> civil_seconds(int64_t year, int64_t month, int64_t day, std::string_view hms) {
    if (day < 1 || day > 31) return std::nullopt;
    auto clock = clock_seconds(hms);
    if (!clock) return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + *clock;
}

// The views point into `text`, which must outlive them. Runs of spaces count as one separator, so
// the padded day of an asctime date does not add an empty word.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// The number of words picks the form: six, four or five. The weekday is not compared with the
// date. The sample date 06 Nov 1994 08:49:37 is day 9075, so it gives 9075 * 86400 + 31777 =
// 784111777 in each form.
std::optional<int64_t> http_date_seconds(std::string_view text) {
    const auto w = words_of(text);
    if (w.size() == 6 && w[0].ends_with(',') && w[5] == "GMT") {
        // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        auto day = fixed_number(w[1]), year = fixed_number(w[3]);
        auto month = month_of(w[2]);
        if (!day || !year || !month || w[3].size() != 4) return std::nullopt;
        return civil_seconds(*year, *month, *day, w[4]);
    }
    if (w.size() == 4 && w[0].ends_with(',') && w[3] == "GMT" && w[1].size() == 9 && w[1][2] == '-' &&
        w[1][6] == '-') {
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year is taken in 1970-2069.
        auto day = fixed_number(w[1].substr(0, 2)), yy = fixed_number(w[1].substr(7, 2));
        auto month = month_of(w[1].substr(3, 3));
        if (!day || !yy || !month) return std::nullopt;
        return civil_seconds(*yy < 70 ? 2000 + *yy : 1900 + *yy, *month, *day, w[2]);
    }
    if (w.size() == 5) {
        // asctime: Sun Nov  6 08:49:37 1994
        auto month = month_of(w[1]);
        auto day = fixed_number(w[2]), year = fixed_number(w[4]);
        if (!month || !day || !year || w[4].size() != 4) return std::nullopt;
        return civil_seconds(*year, *month, *day, w[3]);
    }
    return std::nullopt;
}

// Stricter than http_date: wrong separators or fields give nothing instead of a default. Whatever
// follows the 19th byte, such as a fraction or zone letter, is ignored.
std::optional<int64_t> timestamp_seconds(std::string_view ts) {
    if (ts.size() < 19 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T') return std::nullopt;
    auto year = fixed_number(ts.substr(0, 4)), month = fixed_number(ts.substr(5, 2)), day = fixed_number(ts.substr(8, 2));
    if (!year || !month || !day || *month < 1 || *month > 12) return std::nullopt;
    return civil_seconds(*year, *month, *day, ts.substr(11, 8));
}

std::string sha256_hex(std::string_view bytes) { return s3::auth::hex_encode(digest(EVP_sha256(), bytes)); }
std::string md5_raw(std::string_view bytes) { return digest(EVP_md5(), bytes); }
std::string md5_hex(std::string_view bytes) { return s3::auth::hex_encode(md5_raw(bytes)); }

std::string engine_text(const EngineError& e) {
    std::string m = e.message();
    // The prefix is 10 bytes long and is removed only from the front, so the same words later in a
    // message remain.
    if (m.starts_with("io error: ")) m.erase(0, 10);
    return m;
}

std::optional<uint64_t> parse_u64_plus(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests v * 10 + d <= UINT64_MAX without computing it. With v = 1844674407370955161, d = 5
        // passes and gives exactly the maximum, while d = 6 lowers the bound by one and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string url_encode_key(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Read as unsigned so that bytes from 0x80 up give table indexes 8 to 15 rather than negative
    // ones: "é" becomes %C3%A9. A space becomes %20, not '+'.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

// One encoded word at the start of `v` ("=?charset?B|Q?text?=", charset UTF-8 or US-ASCII): its
// decoded bytes and length, or nothing.
std::optional<std::pair<std::string, size_t>> encoded_word(std::string_view v) {
    if (!v.starts_with("=?")) return std::nullopt;
    size_t q1 = v.find('?', 2);
    // The bound ensures that the encoding letter and the '?' after it exist before they are read.
    // In "=?UTF-8?Q?caf=C3=A9?=" q1 is 7, the letter is at 8 and the text starts at 10; it ends at
    // 19, so the word is 21 bytes long.
    if (q1 == std::string_view::npos || q1 + 3 > v.size() || v[q1 + 2] != '?') return std::nullopt;
    std::string charset(v.substr(2, q1 - 2));
    for (char& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    const char mode = static_cast<char>(std::toupper(static_cast<unsigned char>(v[q1 + 1])));
    size_t end = v.find("?=", q1 + 3);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = v.substr(q1 + 3, end - q1 - 3);
    std::string out;
    if (mode == 'B') {
        auto d = base::base64_decode(text);
        if (!d) return std::nullopt;
        out = std::move(*d);
    } else if (mode == 'Q') {
        auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                out += ' ';
            } else if (text[i] == '=' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
                out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
                i += 2;
            } else if (text[i] == '=') {
                // An '=' without two hex digits behind it makes the entire word invalid, which in
                // turn leaves the caller's value undecoded.
                return std::nullopt;
            } else {
                out += text[i];
            }
        }
    } else {
        return std::nullopt;
    }
    // Required for both charsets and both encodings, so decoded metadata is always valid UTF-8.
    if (!base::is_valid_utf8(out)) return std::nullopt;
    return std::pair{std::move(out), end + 2};
}

}  // namespace

std::string decode_encoded_words(std::string_view value) {
    // Only a value made wholly of encoded words (white space between them) is decoded.
    std::string out;
    std::string_view rest = value;
    bool any = false;
    while (!rest.empty()) {
        auto word = encoded_word(rest);
        if (!word) return std::string(value);
        // The blanks between words are dropped, so "=?UTF-8?B?YQ==?= =?UTF-8?B?Yg==?=" gives "ab".
        // If a later word fails, everything gathered here is discarded and the value returned as
        // it came.
        out += word->first;
        any = true;
        rest.remove_prefix(word->second);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    }
    return any ? out : std::string(value);
}

// One byte outside 0x20 to 0x7e, a tab included, causes the entire value to be encoded. The result
// is a single word, so decode_encoded_words can restore it if the value was valid UTF-8.
std::string mail_safe(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7e) return "=?UTF-8?B?" + base::base64_encode(value) + "?=";
    return std::string(value);
}

std::optional<http::Response> content_md5_mismatch(const std::unordered_map<std::string, std::string>& headers,
                                                   std::string_view body, std::string_view resource) {
    // Looked up first so that a body without the header is not hashed. The name is searched in
    // lower case, so the map must hold lower-case names.
    if (!headers.contains("content-md5")) return std::nullopt;
    return content_md5_digest_mismatch(headers, md5_raw(body), resource);
}

std::optional<http::Response> content_md5_digest_mismatch(const std::unordered_map<std::string, std::string>& headers,
                                                          std::string_view body_md5, std::string_view resource) {
    auto it = headers.find("content-md5");
    if (it == headers.end()) return std::nullopt;
    auto digest = base::base64_decode(it->second);
    // Text that is not Base64 and a digest of the wrong length are the same error to the client:
    // neither can be an MD5.
    if (!digest || digest->size() != 16)
        return error_response(400, "InvalidDigest", "The Content-MD5 you specified was not valid.", resource);
    // Raw bytes are compared, so `body_md5` must be the 16-byte digest and not its hex form.
    if (*digest != body_md5)
        return error_response(400, "BadDigest", "The Content-MD5 you specified did not match what we received.",
                              resource);
    return std::nullopt;
}

}  // namespace tavri::s3_helpers
