/*
 * Encodes and decodes the basic pieces of MQTT packets, and checks and matches topic names and
 * filters. The string and length helpers work on raw bytes, and packet puts the fixed header
 * before a finished payload. Filters are split at '/' by levels, then either compared with a topic
 * directly in route_matches or turned into an anchored RE2 pattern by filter_to_regex. Only
 * LengthDecoder keeps state between calls.
 */
#include "server/src/mqtt/mqtt.h"

#include <re2/re2.h>

#include <vector>

namespace tavri::mqtt {

LengthDecoder::Step LengthDecoder::feed(uint8_t b) {
    // Each byte adds seven bits, lowest group first: 0xC1 0x02 gives 65 + (2 << 7) = 321.
    value_ |= static_cast<uint32_t>(b & 0x7F) << (7 * count_);
    ++count_;
    if ((b & 0x80) == 0) return Step::Done;
    // A length has at most four bytes, so a fourth that still announces another is malformed.
    return count_ == 4 ? Step::Malformed : Step::More;
}

void put_remaining_length(std::string& out, uint64_t n) {
    // The body runs once even for n = 0, which must still produce one zero byte.
    do {
        uint8_t b = n & 0x7F;
        n >>= 7;
        if (n) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (n);
}

std::expected<std::string, CodecError> read_string(std::string_view body, size_t& pos) {
    // Testing pos first keeps the unsigned subtraction from wrapping.
    if (pos > body.size() || body.size() - pos < 2)
        return std::unexpected(CodecError{CodecError::Kind::UnexpectedEnd, "short string length"});
    size_t len = (static_cast<uint8_t>(body[pos]) << 8) | static_cast<uint8_t>(body[pos + 1]);
    if (body.size() - pos - 2 < len)
        return std::unexpected(CodecError{CodecError::Kind::UnexpectedEnd, "short string data"});
    std::string_view text = body.substr(pos + 2, len);
    if (!base::is_valid_utf8(text))
        return std::unexpected(CodecError{CodecError::Kind::InvalidData, "malformed UTF-8 string"});
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(CodecError{CodecError::Kind::InvalidData, "string holds U+0000"});
    // pos moves only on success; after an error it still points at the length prefix.
    pos += 2 + len;
    return std::string(text);
}

bool valid_client_header(uint8_t first) {
    const uint8_t flags = first & 0x0F;
    switch (first >> 4) {
        case 1: case 4: case 5: case 7: case 12: case 14: return flags == 0;
        case 3: {
            const uint8_t qos = (flags >> 1) & 3;
            // QoS 3 does not exist, and the DUP bit is refused with QoS 0: 0x32 passes, 0x38 does
            // not.
            return qos != 3 && !(qos == 0 && (flags & 0x08));
        }
        case 6: case 8: case 10: return flags == 0x02;
        default: return false;
    }
}

void put_string(std::string& out, std::string_view s) {
    out.push_back(static_cast<char>((s.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(s.size() & 0xFF));
    out.append(s);
}

std::string packet(uint8_t type, uint8_t flags, std::string_view payload) {
    std::string out;
    // One type byte plus up to four length bytes.
    out.reserve(payload.size() + 5);
    out.push_back(static_cast<char>((type << 4) | (flags & 0x0F)));
    put_remaining_length(out, payload.size());
    out.append(payload);
    return out;
}

namespace {

// Empty levels are kept, so "/a" gives "" and "a", and an empty string gives one empty level. The
// views point into s, which must outlive them.
std::vector<std::string_view> levels(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t slash = s.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, slash - start));
        start = slash + 1;
    }
}

void escape_level(std::string& out, std::string_view level) {
    static constexpr std::string_view special = "#$&()*+-.?[\\]^{|}~";
    for (char c : level) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
}

}  // namespace

bool is_wildcard_filter(std::string_view filter) {
    for (auto l : levels(filter))
        if (l == "+" || l == "#") return true;
    return false;
}

bool valid_topic_filter(std::string_view filter) {
    if (filter.empty()) return false;
    auto ls = levels(filter);
    for (size_t i = 0; i < ls.size(); ++i) {
        const std::string_view l = ls[i];
        if (l == "+") continue;
        if (l == "#") {
            if (i + 1 != ls.size()) return false;
            continue;
        }
        // A wildcard must fill its whole level: "a/b+" is refused.
        if (l.find_first_of("+#") != std::string_view::npos) return false;
    }
    return true;
}

bool valid_topic_name(std::string_view topic) {
    return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos;
}

bool deliverable_topic(std::string_view topic) {
    return topic.size() <= 65535 && valid_topic_name(topic) && base::is_valid_utf8(topic) &&
           topic.find('\0') == std::string_view::npos;
}

std::optional<std::string> filter_regex_text(std::string_view filter) {
    std::string re = "^";
    // Without wildcards the pattern matches just the filter's own text, including one that begins
    // with '$'.
    if (!is_wildcard_filter(filter)) {
        escape_level(re, filter);
        return re + "$";
    }
    auto ls = levels(filter);
    for (size_t i = 0; i < ls.size(); ++i) {
        if (ls[i] == "#") {
            if (i + 1 != ls.size()) return std::nullopt;
            if (i == 0) {
                // A wildcard in the first level never matches a topic that begins with '$':
                // those are the server's own topics, reached only by filters that name them.
                re += "([^$].*)?";
            } else {
                // For "a/#" the text so far is "^a/"; it ends as "^a(/.*)?$", matching "a" and
                // "a/b" but not "ab".
                re.pop_back();  // the '/' written before it
                re += "(/.*)?";
            }
            break;
        }
        if (ls[i] == "+")
            re += i == 0 ? "[^/$][^/]*" : "[^/]+";
        else
            escape_level(re, ls[i]);
        if (i + 1 != ls.size()) re.push_back('/');
    }
    return re + "$";
}

// Returns null both for a misplaced '#' and for a pattern RE2 rejects, so callers must check.
std::shared_ptr<const re2::RE2> filter_to_regex(std::string_view filter) {
    auto text = filter_regex_text(filter);
    if (!text) return nullptr;
    RE2::Options opts;
    opts.set_log_errors(false);
    // Topics may be long; the default program budget refuses big filters before they are tried.
    opts.set_max_mem(64 << 20);
    auto re = std::make_shared<const re2::RE2>(*text, opts);
    if (!re->ok()) return nullptr;
    return re;
}

bool route_matches(std::string_view filter, std::string_view topic) {
    auto f = levels(filter), t = levels(topic);
    for (size_t i = 0; i < f.size(); ++i) {
        // Tested before the topic's length, so that "a/#" also matches "a", which has no second
        // level.
        if (f[i] == "#") return true;
        if (i >= t.size()) return false;
        if (f[i] == "+") continue;
        if (f[i] != t[i]) return false;
    }
    // The filter ran out without '#', so a longer topic does not match: "a" against "a/b" is
    // false.
    return f.size() == t.size();
}

}  // namespace tavri::mqtt
