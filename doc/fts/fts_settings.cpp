/*
 * Turns environment variables into typed settings, with a built-in default for anything unset or
 * rejected. The accessors go through env and the two strict parsers, which accept a value only
 * when the whole text is consumed. The language, the BM25 constants and the three caps live in
 * function-local statics, so the first call fixes them for the life of the process. The worker
 * count and flush interval are read afresh on each call.
 */
#include "doc/fts/fts_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tavri::fts {

namespace {

// The view points into the environment's own storage, so it is parsed at once and not kept. A
// variable set to nothing yields an empty view, not nullopt; both parsers reject that, so it ends
// at the default too.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

// With zero_is_unlimited, "250" gives 250, "0" gives UINT64_MAX, and "-5" or "10k" gives dflt.
// Mapping 0 to the maximum lets a plain size comparison serve as the limit check.
uint64_t unsigned_setting(const char* name, uint64_t dflt, bool zero_is_unlimited) {
    auto v = env(name);
    if (!v) return dflt;
    auto n = parse_unsigned(*v);
    if (!n) return dflt;
    if (*n == 0 && zero_is_unlimited) return std::numeric_limits<uint64_t>::max();
    return *n;
}

// Shortest plain decimal text of a setting value (1.0 prints as 1, never an exponent).
std::string plain_number(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    // to_chars writes no terminating null, so the end of the text comes from r.ptr.
    std::string t(buf, r.ptr);
    // to_chars(fixed) without precision gives the shortest round-trip digits.
    if (t.find('.') != std::string::npos) {
        while (!t.empty() && t.back() == '0') t.pop_back();
        if (!t.empty() && t.back() == '.') t.pop_back();
    }
    return t;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    // Digits are checked first, so a second sign, a space or a suffix fails here, and from_chars
    // is left to catch values over 64 bits: 18446744073709551616 gives nothing instead of
    // wrapping.
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return n;
}

std::optional<double> parse_float(std::string_view t) {
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return o;
    };
    // Infinity and NaN names parse in any letter case; a caller that needs a finite number has to
    // test for it.
    std::string lb = lower(body);
    if (lb == "inf" || lb == "infinity") return t[0] == '-' ? -INFINITY : INFINITY;
    if (lb == "nan") return NAN;
    double d = 0;
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
    const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
    auto r = std::from_chars(begin, t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) return t[0] == '-' ? -INFINITY : INFINITY;
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return d;
}

// The names must stay in the order of the Language enum, whose value is the index. They are also
// the algorithm names handed to the stemmer library.
std::string_view language_name(Language lang) {
    static constexpr std::string_view kNames[] = {"arabic", "danish", "dutch", "english", "finnish", "french",
                                                  "german", "greek", "hungarian", "italian", "norwegian",
                                                  "portuguese", "romanian", "russian", "spanish", "swedish",
                                                  "tamil", "turkish"};
    return kNames[static_cast<size_t>(lang)];
}

// " FRA " is trimmed and lowered to "fra" and gives French. English has no row: "en" and an
// unknown code both reach the final return.
Language stemmer_language(std::optional<std::string_view> value) {
    if (!value) return Language::English;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(value->data(), static_cast<int32_t>(value->size())));
    // b and e count UTF-16 units; moveIndex32 steps them over whole code points, so a surrogate
    // pair is not split.
    int32_t b = 0, e = u.length();
    while (b < e && u_isUWhiteSpace(u.char32At(b))) b = u.moveIndex32(b, 1);
    while (e > b && u_isUWhiteSpace(u.char32At(u.moveIndex32(e, -1)))) e = u.moveIndex32(e, -1);
    icu::UnicodeString t = u.tempSubStringBetween(b, e);
    // The root locale keeps the result independent of the host: under Turkish rules "IT" would not
    // become "it".
    t.toLower(icu::Locale::getRoot());
    std::string s;
    t.toUTF8String(s);
    struct Row { const char *two, *three, *name; Language lang; };
    static constexpr Row kRows[] = {
        {"ar", "ara", "arabic", Language::Arabic},         {"da", "dan", "danish", Language::Danish},
        {"nl", "nld", "dutch", Language::Dutch},           {"fi", "fin", "finnish", Language::Finnish},
        {"fr", "fra", "french", Language::French},         {"de", "ger", "german", Language::German},
        {"el", "ell", "greek", Language::Greek},           {"hu", "hun", "hungarian", Language::Hungarian},
        {"it", "ita", "italian", Language::Italian},       {"no", "nor", "norwegian", Language::Norwegian},
        {"pt", "por", "portuguese", Language::Portuguese}, {"ro", "ron", "romanian", Language::Romanian},
        {"ru", "rus", "russian", Language::Russian},       {"es", "spa", "spanish", Language::Spanish},
        {"sv", "swe", "swedish", Language::Swedish},       {"ta", "tam", "tamil", Language::Tamil},
        {"tr", "tur", "turkish", Language::Turkish},
    };
    for (const auto& r : kRows)
        if (s == r.two || s == r.three || s == r.name) return r.lang;
    return Language::English;
}

// Fixed at first use, since words stemmed under different languages would no longer meet in the
// same terms.
Language configured_language() {
    static const Language lang = stemmer_language(env("TAVRI_FTS_LANG"));
    return lang;
}

double bm25_k1() {
    static const double k1 = [] {
        auto v = env("TAVRI_FTS_K1");
        auto d = v ? parse_float(*v) : std::nullopt;
        // "inf" and "nan" parse successfully, so the finite test is what sends them to 1.2.
        return d && std::isfinite(*d) && *d > 0 ? *d : 1.2;
    }();
    return k1;
}

double bm25_b() {
    static const double b = [] {
        auto v = env("TAVRI_FTS_B");
        auto d = v ? parse_float(*v) : std::nullopt;
        // Both ends are allowed, so unlike k1 a value of 0 is kept.
        return d && std::isfinite(*d) && *d >= 0 && *d <= 1 ? *d : 0.75;
    }();
    return b;
}

uint64_t score_cap() {
    static const uint64_t v = unsigned_setting("TAVRI_FTS_SCORE_CAP", 200000, true);
    return v;
}

uint64_t max_highlight_bytes() {
    static const uint64_t v = unsigned_setting("TAVRI_FTS_MAX_HIGHLIGHT_BYTES", 262144, true);
    return v;
}

uint64_t max_extract_bytes() {
    static const uint64_t v = unsigned_setting("TAVRI_FTS_MAX_EXTRACT_BYTES", 4194304, true);
    return v;
}

uint64_t workers() {
    uint64_t n = unsigned_setting("TAVRI_FTS_WORKERS", 1, false);
    return n == 0 ? 1 : n;
}

// Passing false keeps 0 as 0, where the byte and score caps would turn it into UINT64_MAX.
uint64_t flush_interval_ms() { return unsigned_setting("TAVRI_FTS_FLUSH_INTERVAL_MS", 1000, false); }

std::string startup_line() {
    // The language is resolved from the environment here, without fixing the value cached by
    // configured_language; the k1 and b calls do fix theirs.
    return "FTS: lang=" + std::string(language_name(stemmer_language(env("TAVRI_FTS_LANG")))) +
           " k1=" + plain_number(bm25_k1()) + " b=" + plain_number(bm25_b()) + " (BM25)";
}

}  // namespace tavri::fts
