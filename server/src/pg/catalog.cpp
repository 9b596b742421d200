/*
 * Answers session-level statements such as SET, SHOW, RESET and DEALLOCATE from the session's own
 * state, and provides the text matching and result building that catalog answers need.
 * session_command is the entry: it folds the text with normalize, deals with a failed block first,
 * then tries each command by its leading words and passes selects and texts naming a catalog to
 * answer_catalog_query. An empty optional in its result leaves the text to the caller. Settings
 * are kept in the session's map under lower-case names, but the time zone also lives parsed in
 * s.time_zone, so the two must change together.
 */
#include "server/src/pg/catalog.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "server/src/pg/settings.h"
#include "server/src/pg/statement_timeout.h"
#include "server/src/pg/types.h"

namespace tavri::pg_catalog {

namespace {

// substr stops at the end of the text, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Bytes from 0x80 up pass unchanged and the length stays the same. like_literal and equals_literal
// rely on this: they find a key in the lowered copy and use the same offset in the raw text.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The range from \t to \r takes in line feed, vertical tab, form feed and carriage return as well.
std::string trim_blank(std::string_view s) {
    size_t b = 0, e = s.size();
    auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (b < e && sp(s[b])) ++b;
    while (e > b && sp(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string strip_ends(std::string s, char q) {
    while (!s.empty() && s.front() == q) s.erase(s.begin());
    while (!s.empty() && s.back() == q) s.pop_back();
    return s;
}

// Removes one pair of surrounding quotes layer by layer: every leading and trailing `q`.
std::string unquote(std::string s, char q) { return strip_ends(std::move(s), q); }

pg::PgOutcome command(std::string tag) { return pg::PgOutcome::command(std::move(tag)); }

}  // namespace

// The sessions share one process and so one pid; in a cancel request it is the secret that tells
// them apart.
int32_t backend_pid() { return static_cast<int32_t>(::getpid()); }

namespace {

// The text with its comments ("--" to the line's end, "/* */") turned into blanks, quotes and
// dollar quotes left alone: once white space is folded a line comment would hide the rest.
std::string without_comments(std::string_view t) {
    std::string out(t);
    for (size_t i = 0; i < out.size();) {
        char c = out[i];
        // A doubled quote needs no case of its own: 'it''s' is passed over as two literals side by
        // side. A quote that is never closed runs to the end of the text.
        if (c == '\'' || c == '"') {
            size_t e = out.find(c, i + 1);
            i = e == std::string::npos ? out.size() : e + 1;
        } else if (c == '-' && i + 1 < out.size() && out[i + 1] == '-') {
            // The newline itself stays and is folded later with the other white space.
            size_t e = out.find('\n', i);
            if (e == std::string::npos) e = out.size();
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(e), ' ');
            i = e;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            size_t e = out.find("*/", i + 2);
            // A block comment that is never closed blanks the rest of the text.
            e = e == std::string::npos ? out.size() : e + 2;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(e), ' ');
            i = e;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

// Gives the form in which statements are recognised: comments blanked, lower case, white space
// folded, trailing semicolons and blanks gone, so " SHOW \n TimeZone ; " becomes "show timezone".
// Quoted parts are folded too, so code that needs a name or literal as written, such as
// deallocated_name, must read the raw text.
std::string normalize(std::string_view raw_text) {
    // Owns the blanked copy when one is made. It is declared at this level because text then
    // points into it for the rest of the function.
    std::string uncommented;
    std::string_view text = raw_text;
    // A cheap test that spares the copy for a text without comment marks. A mark inside a literal
    // costs the pass but changes nothing, since without_comments steps over quotes.
    if (raw_text.find("--") != std::string_view::npos || raw_text.find("/*") != std::string_view::npos) {
        uncommented = without_comments(raw_text);
        text = uncommented;
    }
    std::string lowered;
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        lowered = ascii_lower(text);
    } else {
        // Full Unicode lower-casing with the root locale, then back to UTF-8.
        std::u16string wide(text.size() + 1, u'\0');
        int32_t wlen = 0;
        UErrorCode err = U_ZERO_ERROR;
        // UTF-16 needs no more units than UTF-8 has bytes, so the buffer suffices, and malformed
        // bytes become U+FFFD instead of failing the call. If a conversion does fail, its buffer
        // is cut to nothing and the result ends up empty.
        u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wlen, text.data(),
                             static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
        wide.resize(U_SUCCESS(err) ? static_cast<size_t>(wlen) : 0);
        // Lower-casing can lengthen a text: U+0130 becomes two units. Three units for each one
        // leave room for that.
        std::u16string low(wide.size() * 3 + 1, u'\0');
        err = U_ZERO_ERROR;
        int32_t llen = u_strToLower(low.data(), static_cast<int32_t>(low.size()), wide.data(),
                                    static_cast<int32_t>(wide.size()), "", &err);
        low.resize(U_SUCCESS(err) ? static_cast<size_t>(llen) : 0);
        // One UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its
        // two units.
        lowered.resize(low.size() * 3 + 1);
        int32_t olen = 0;
        err = U_ZERO_ERROR;
        u_strToUTF8(lowered.data(), static_cast<int32_t>(lowered.size()), &olen, low.data(),
                    static_cast<int32_t>(low.size()), &err);
        lowered.resize(U_SUCCESS(err) ? static_cast<size_t>(olen) : 0);
    }
    // White-space runs become one blank; leading white space goes.
    std::string out;
    out.reserve(lowered.size());
    // White space is only noted here, and its blank is written when the next character arrives and
    // something is already out. That is how leading white space vanishes and a trailing run leaves
    // nothing behind.
    bool in_space = false;
    if (ascii) {
        // Plain ASCII (every statement of a typical client, some of them tens of kilobytes): the
        // same white space as below, without decoding each character.
        for (char c : lowered) {
            if (c == ' ' || (c >= '\t' && c <= '\r')) {
                in_space = true;
                continue;
            }
            if (in_space && !out.empty()) out.push_back(' ');
            in_space = false;
            out.push_back(c);
        }
        while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
        return out;
    }
    for (int32_t i = 0; i < static_cast<int32_t>(lowered.size());) {
        int32_t start = i;
        UChar32 cp;
        U8_NEXT(lowered.data(), i, static_cast<int32_t>(lowered.size()), cp);
        // A malformed sequence gives a negative cp and counts as no space. Unicode spaces such as
        // U+00A0 do count and come out as one ordinary blank, so the comparisons by words still
        // hold.
        bool space = cp >= 0 && (u_isUWhiteSpace(cp) || (cp >= 9 && cp <= 13) || cp == 32);
        if (space) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out.push_back(' ');
        in_space = false;
        // U8_NEXT has moved i past the character, so the bytes from start to i are the whole of
        // it.
        out.append(lowered, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
    return out;
}

// Names keep the case that SHOW ALL displays, so whoever looks one up must lower it first. The
// values are what a session starts with; callers put the session's own settings over them.
std::vector<std::pair<std::string, std::string>> settings_rows(const std::string& user, bool read_only,
                                                               bool superuser) {
    return {
        {"server_version", std::string(kServerVersion)},
        {"server_encoding", "UTF8"},
        {"client_encoding", "UTF8"},
        {"DateStyle", "ISO, MDY"},
        {"IntervalStyle", "postgres"},
        {"TimeZone", "UTC"},
        {"integer_datetimes", "on"},
        {"standard_conforming_strings", "on"},
        {"session_authorization", user},
        {"is_superuser", superuser ? "on" : "off"},
        {"search_path", "public"},
        {"transaction_isolation", "read committed"},
        {"default_transaction_isolation", "read committed"},
        {"transaction_read_only", read_only ? "on" : "off"},
        {"default_transaction_read_only", read_only ? "on" : "off"},
    };
}

// The order decides: what the session set comes first, then the built-in rows, then the timeout's
// default. Nothing is returned for a name found in none of them, which lets SHOW try
// setting_default before it reports an error.
std::optional<std::string> lookup_setting(const pg::PgSession& s, std::string_view name) {
    std::string key = ascii_lower(name);
    if (const std::string* v = s.settings.find(key)) return *v;
    for (auto& [n, v] : settings_rows(s.user, s.read_only, s.role == server::Role::Admin))
        if (ascii_lower(n) == key) return v;
    // Honoured by the session, so it answers its default like PostgreSQL (off).
    if (key == pg::kStatementTimeout) return std::string("0");
    return std::nullopt;
}

pg::PgOutcome text_result(const std::vector<std::string>& names, std::vector<sql::Row> rows) {
    std::vector<pg::ColumnDesc> cols;
    for (const auto& n : names) cols.push_back(pg::ColumnDesc{n, pg_types::kText, -1, 0});
    // Built before the rows are moved into the outcome, because it needs their count.
    std::string tag = "SELECT " + std::to_string(rows.size());
    return pg::PgOutcome::make_rows(std::move(cols), std::move(rows), std::move(tag));
}

// Like text_result, but each column carries its own type OID and the length belonging to it.
// Nothing here converts the values, so the caller must supply rows that suit the declared types.
pg::PgOutcome typed_result(const std::vector<std::pair<std::string, uint32_t>>& columns, std::vector<sql::Row> rows) {
    std::vector<pg::ColumnDesc> cols;
    for (const auto& [n, oid] : columns) cols.push_back(pg::ColumnDesc{n, oid, pg_types::type_len(oid), 0});
    std::string tag = "SELECT " + std::to_string(rows.size());
    return pg::PgOutcome::make_rows(std::move(cols), std::move(rows), std::move(tag));
}

namespace {

// Reads a quoted literal that begins at the given offset or after white space from there. Anything
// else in that place, such as a $1 placeholder, gives nothing, and so does a quote that is not
// closed.
std::optional<std::string> literal_after(std::string_view raw, size_t at) {
    while (at < raw.size() && (raw[at] == ' ' || (raw[at] >= '\t' && raw[at] <= '\r'))) ++at;
    if (at >= raw.size() || raw[at] != '\'') return std::nullopt;
    size_t end = raw.find('\'', at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(raw.substr(at + 1, end - at - 1));
}

}  // namespace

// Goes on past a match that no literal follows: with the key relname, "relname like $1 or relname
// like 'a%'" gives a%. The key must be in lower case because it is sought in the lowered copy,
// while the literal is cut from the raw text and keeps its case.
std::optional<std::string> like_literal(std::string_view raw, std::string_view key) {
    std::string low = ascii_lower(raw);
    std::string needle = std::string(key) + " like ";
    for (size_t p = low.find(needle); p != std::string::npos; p = low.find(needle, p + 1))
        if (auto lit = literal_after(raw, p + needle.size())) return lit;
    return std::nullopt;
}

// Looks at the first occurrence alone, unlike like_literal: if no literal follows that one, the
// answer is nothing even when a later one would fit. The key must be in lower case here too.
std::optional<std::string> equals_literal(std::string_view raw, std::string_view key) {
    std::string low = ascii_lower(raw);
    std::string needle = std::string(key) + " = ";
    size_t p = low.find(needle);
    if (p == std::string::npos) return std::nullopt;
    return literal_after(raw, p + needle.size());
}

namespace {

// Matching works on code points so that an underscore stands for one character, not one byte of
// it. Malformed bytes become U+FFFD.
std::vector<UChar32> code_points(std::string_view s) {
    std::vector<UChar32> out;
    for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
        UChar32 cp;
        U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), cp);
        out.push_back(cp < 0 ? 0xFFFD : cp);
    }
    return out;
}

}  // namespace

bool like_match(std::string_view pattern, std::string_view name) {
    // A backslash makes the next character literal, as LIKE's default escape (JDBC's
    // DatabaseMetaData escapes '_' in names so).
    auto raw = code_points(pattern), n = code_points(name);
    std::vector<UChar32> p;
    std::vector<bool> literal;
    // Splits the pattern into characters and a flag for each that came from an escape: a\_b
    // becomes a, _ and b with the middle one literal. A backslash at the very end has nothing to
    // escape and stands for itself.
    for (size_t k = 0; k < raw.size(); ++k) {
        bool escaped = raw[k] == '\\' && k + 1 < raw.size();
        if (escaped) ++k;
        p.push_back(raw[k]);
        literal.push_back(escaped);
    }
    size_t pi = 0, ni = 0;
    std::optional<size_t> star_p, star_n;
    while (ni < n.size()) {
        // Notes the place just after the latest % and where in the name it began, letting it cover
        // nothing at first.
        if (pi < p.size() && p[pi] == '%' && !literal[pi]) {
            star_p = ++pi;
            star_n = ni;
        } else if (pi < p.size() && ((p[pi] == '_' && !literal[pi]) || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (star_p) {
            // On a mismatch the latest % takes in one more character and matching resumes just
            // after it. With %ab and aab, the first try matches a and fails on the second a; the
            // retry from index 1 matches ab. Without a % to return to, the match fails.
            pi = *star_p;
            ni = ++*star_n;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '%' && !literal[pi]) ++pi;
    // The name is used up by now, so after any trailing % signs a remaining pattern character
    // means no match.
    return pi == p.size();
}

namespace {

// The statement name of DEALLOCATE [PREPARE] { name | ALL } as PostgreSQL reads it: a quoted name
// as written (doubled quotes undone), a bare one in lower case; "" for ALL; nothing when the text
// is not of that form.
std::optional<std::string> deallocated_name(std::string_view raw) {
    // Works from the raw text because a quoted name keeps its case and its inner blanks, which
    // normalize would fold.
    std::string t = without_comments(raw);
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t k = 0;
    auto skip = [&] {
        while (k < t.size() && blank(t[k])) ++k;
    };
    auto word = [&] {
        skip();
        size_t start = k;
        while (k < t.size() && !blank(t[k]) && t[k] != ';' && t[k] != '"') ++k;
        return ascii_lower(std::string_view(t).substr(start, k - start));
    };
    if (word() != "deallocate") return std::nullopt;
    std::string name;
    bool quoted = false;
    auto read_name = [&]() -> bool {
        skip();
        if (k < t.size() && t[k] == '"') {
            quoted = true;
            name.clear();
            for (++k; k < t.size(); ++k) {
                if (t[k] != '"') {
                    name.push_back(t[k]);
                } else if (k + 1 < t.size() && t[k + 1] == '"') {
                    name.push_back('"');
                    ++k;
                } else {
                    ++k;
                    return true;
                }
            }
            return false;
        }
        quoted = false;
        name = word();
        return !name.empty();
    };
    if (!read_name()) return std::nullopt;
    if (!quoted && name == "prepare") {
        // PREPARE is a noise word only if a name follows it: "DEALLOCATE prepare;" drops the
        // statement called prepare. The second read_name has then moved k and overwritten name, so
        // both are put back.
        size_t after = k;
        std::string first = name;
        if (!read_name()) {
            k = after;
            name = first;
        }
    }
    // Beyond the name only blanks and semicolons may follow, so "deallocate a b" is refused
    // instead of dropping a.
    for (; k < t.size(); ++k)
        if (!blank(t[k]) && t[k] != ';') return std::nullopt;
    // A quoted "all" is an ordinary statement name; the bare word means every statement.
    if (!quoted && name == "all") return std::string();
    return name;
}

}  // namespace

namespace {

pg::PgError not_supported(std::string text) { return pg::PgError{"0A000", std::move(text)}; }

// The session's time zone: timestamp texts without an offset are read in it and timestamps are
// shown in it. SHOW answers the database's spelling of the name, as PostgreSQL does.
pg::PgResult<void> set_time_zone(pg::PgSession& s, const std::string& value) {
    // The lookup comes before any change, so a name it does not know leaves the session's zone and
    // setting as they were.
    auto zone = sql::TimeZone::named(value);
    if (!zone) return std::unexpected(pg::PgError{"22023", "invalid value for parameter \"TimeZone\": \"" + value + "\""});
    s.time_zone = std::move(*zone);
    // UTC is the built-in default, so its entry is removed and SHOW finds the row in settings_rows
    // instead.
    if (s.time_zone.is_utc())
        s.settings.erase("timezone");
    else
        s.settings.set("timezone", s.time_zone.name());
    return {};
}

// A SET of a transaction's characteristics the engine would not honour.
std::optional<pg::PgError> unhonoured_characteristics(std::string_view modes) {
    // The modes are searched as substrings of text already in lower case, so a list of several
    // modes is checked wherever each one stands in it.
    if (modes.find("read only") != std::string_view::npos)
        return not_supported("SET TRANSACTION READ ONLY is not supported: begin the transaction with BEGIN READ ONLY");
    // "not deferrable" contains "deferrable", hence the second search, which lets the harmless
    // form through.
    if (modes.find("deferrable") != std::string_view::npos && modes.find("not deferrable") == std::string_view::npos)
        return not_supported("DEFERRABLE transactions are not supported");
    // The 16 is the length of "isolation level ". READ UNCOMMITTED passes because PostgreSQL too
    // runs it as READ COMMITTED; a refused level is quoted in the message up to the next comma.
    if (auto at = modes.find("isolation level "); at != std::string_view::npos) {
        std::string_view level = modes.substr(at + 16);
        if (!level.starts_with("read committed") && !level.starts_with("read uncommitted"))
            return not_supported("isolation level " + std::string(level.substr(0, level.find(','))) +
                                 " is not supported: transactions run at READ COMMITTED");
    }
    return std::nullopt;
}


// Expects the text with SET, SESSION and LOCAL already removed, in lower case. The offsets 12 and
// 31 are the lengths of the prefixes tested beside them.
std::optional<pg::PgError> unhonoured_setting(std::string_view rest) {
    if (rest.starts_with("transaction ")) return unhonoured_characteristics(rest.substr(12));
    // SET SESSION CHARACTERISTICS AS TRANSACTION ..., its SESSION already taken off.
    if (rest.starts_with("characteristics as transaction "))
        return unhonoured_characteristics(rest.substr(31));
    if (rest.starts_with("authorization ") || rest.starts_with("role "))
        return not_supported("SET " + std::string(rest.substr(0, rest.find(' '))) +
                             " is not supported: a session keeps the user it logged in as");
    // SET CONSTRAINTS ALL IMMEDIATE asks for what happens anyway, so it alone is let through.
    if (rest.starts_with("constraints ") && rest != "constraints all immediate")
        return not_supported("deferred constraints are not supported: every constraint is checked at once");
    return std::nullopt;
}

// SET TIME ZONE INTERVAL '+hh:mm' HOUR TO MINUTE (or an interval of hours): a fixed offset east
// of Greenwich. Nothing when the text is not of that form.
std::optional<sql::TimeZone> interval_time_zone(std::string_view zone) {
    if (!zone.starts_with("interval ")) return std::nullopt;
    zone.remove_prefix(9);
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    if (zone.empty() || zone.front() != '\'') return std::nullopt;
    size_t close = zone.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view body = zone.substr(1, close - 1);
    std::string_view qualifier = zone.substr(close + 1);
    while (!qualifier.empty() && qualifier.front() == ' ') qualifier.remove_prefix(1);
    if (!qualifier.empty() && qualifier != "hour to minute" && qualifier != "hour") return std::nullopt;
    int sign = 1;
    // The sign is taken off before the digits are read so that it applies to the minutes too:
    // '-05:30' gives -(5*3600 + 30*60), which is -19800 seconds.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        sign = body.front() == '-' ? -1 : 1;
        body.remove_prefix(1);
    }
    // Takes one or two digits and nothing else, which rules out overflow and a second sign. An
    // empty text is refused, so '5:' is no valid offset.
    auto number = [](std::string_view d) -> std::optional<int> {
        if (d.empty() || d.size() > 2) return std::nullopt;
        int n = 0;
        for (char c : d) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    // Without a colon the substr covers the whole body and the minutes are 0, so '+3' gives 10800
    // seconds.
    size_t colon = body.find(':');
    auto hours = number(body.substr(0, colon));
    auto minutes = colon == std::string_view::npos ? std::optional<int>(0) : number(body.substr(colon + 1));
    // The widest offset allowed is 15:59 either way, or 57540 seconds.
    if (!hours || !minutes || *hours > 15 || *minutes > 59) return std::nullopt;
    return sql::TimeZone::fixed(sign * (*hours * 3600 + *minutes * 60));
}

// Refuses the values that would promise something the engine does not do; others, such as off,
// pass. "default" passes the isolation test so that SET ... TO DEFAULT can reach its own branch in
// session_command.
std::optional<pg::PgError> unhonoured_value(const std::string& name, const std::string& value) {
    const std::string v = ascii_lower(value);
    if ((name == "default_transaction_read_only" || name == "transaction_read_only") &&
        (v == "on" || v == "true" || v == "1" || v == "yes" || v == "y" || v == "t"))
        return not_supported(name + " = on is not supported: begin the transaction with BEGIN READ ONLY");
    if ((name == "default_transaction_isolation" || name == "transaction_isolation") && v != "read committed" &&
        v != "read uncommitted" && v != "default")
        return not_supported("isolation level " + v + " is not supported: transactions run at READ COMMITTED");
    if ((name == "default_transaction_deferrable" || name == "transaction_deferrable") &&
        (v == "on" || v == "true" || v == "1" || v == "yes"))
        return not_supported("DEFERRABLE transactions are not supported");
    return std::nullopt;
}

}  // namespace


Answer session_command(pg::PgSession& s, const std::string& text, std::span<const sql::Value> params) {
    // A shortcut for a text sent again: engine_text holds the last one found to be the engine's by
    // its words, and folding it again would come to the same. It is off in a failed block, where
    // the text must go through the branch for failed blocks.
    if (!s.failed && !s.engine_text.empty() && s.engine_text == text) return std::optional<std::vector<pg::PgOutcome>>();
    std::string norm = normalize(text);
    if (norm.empty()) return std::optional<std::vector<pg::PgOutcome>>();
    // A failed block answers only a return to a savepoint or its own end. Any other text comes
    // back unanswered with the failed flag still set, for the caller to deal with.
    if (s.failed) {
        // ROLLBACK TO [SAVEPOINT] name returns the block to the savepoint and clears the failure;
        // an unknown savepoint leaves the block failed.
        if (starts_with(norm, "rollback to ") || starts_with(norm, "rollback work to ") ||
            starts_with(norm, "rollback transaction to ")) {
            if (!s.tx_id)
                return std::unexpected(pg::PgError{"3B001", "savepoint does not exist"});
            // Decided as any statement of the session is; a refusal leaves the block failed.
            if (auto refused = s.engine->decide(text)) return std::unexpected(std::move(*refused));
            // The engine gets a copy of the id, so the session's own changes only once the outcome
            // is known.
            std::optional<uint64_t> tx = s.tx_id;
            auto r = s.engine->execute(text, {}, tx);
            if (!r) {
                auto [message, code] = pg::sqlstate_for(r.error());
                // An emptied tx means the transaction itself is gone, so the session leaves the
                // block too; otherwise it would stay failed with nothing to roll back. If tx is
                // still set, the block stays failed and the client may try another savepoint.
                if (!tx) s.tx_id.reset(), s.failed = false;
                return std::unexpected(pg::PgError{code, message});
            }
            s.tx_id = tx;
            s.failed = false;
            return std::optional(std::vector{command("ROLLBACK")});
        }
        // COMMIT of a failed block undoes it, and the tag says ROLLBACK, as in PostgreSQL. The
        // forms that name a savepoint have returned above, so "rollback " here means the whole
        // block.
        if (norm == "end" || norm == "abort" || norm == "commit" || norm == "rollback" || starts_with(norm, "commit ") ||
            starts_with(norm, "rollback ")) {
            s.failed = false;
            if (s.tx_id) {
                // The id is copied out so that the session no longer names the transaction by the
                // time it is dropped.
                uint64_t id = *s.tx_id;
                s.tx_id.reset();
                s.engine->abort_transaction(id);
            }
            return std::optional(std::vector{command("ROLLBACK")});
        }
        return std::optional<std::vector<pg::PgOutcome>>();
    }
    if (starts_with(norm, "set ")) {
        std::string rest = norm.substr(4);
        // Repeats until neither word leads, so the tests below see the bare setting: SET SESSION
        // AUTHORIZATION x arrives at unhonoured_setting as "authorization x".
        for (bool again = true; again;) {
            again = false;
            if (starts_with(rest, "session ")) rest = rest.substr(8), again = true;
            if (starts_with(rest, "local ")) rest = rest.substr(6), again = true;
        }
        // What the engine does not honour is refused, never stored and ignored: a session read-only
        // mode, an isolation level other than READ COMMITTED, a time zone other than UTC.
        if (auto refused = unhonoured_setting(rest)) return std::unexpected(*refused);
        // Must come before the rewriting below, which would treat the interval as a zone name. The
        // offset 10 drops "time zone " and leaves "interval" for the parser; 19 drops both for the
        // message.
        if (starts_with(rest, "time zone interval ")) {
            auto zone = interval_time_zone(rest.substr(10));
            if (!zone) return std::unexpected(pg::PgError{"22023", "invalid interval for time zone: " + rest.substr(19)});
            s.time_zone = std::move(*zone);
            if (s.time_zone.is_utc())
                s.settings.erase("timezone");
            else
                s.settings.set("timezone", s.time_zone.name());
            return std::optional(std::vector{command("SET")});
        }
        // SET TIME ZONE value (no separator): the same setting as SET timezone = value; SET
        // NAMES and SET SCHEMA are client_encoding and search_path.
        if (starts_with(rest, "time zone ")) rest = "timezone = " + rest.substr(10);
        if (starts_with(rest, "names ")) rest = "client_encoding = " + rest.substr(6);
        if (starts_with(rest, "schema ")) rest = "search_path = " + rest.substr(7);
        // An equals sign is looked for first and " to " only when there is none. skip is the
        // separator's length, 1 or 4, so "datestyle to iso" splits into datestyle and iso.
        size_t sep = rest.find('=');
        size_t skip = 1;
        if (sep == std::string::npos) {
            sep = rest.find(" to ");
            skip = 4;
        }
        if (sep != std::string::npos) {
            std::string name = ascii_lower(unquote(trim_blank(rest.substr(0, sep)), '"'));
            std::string value = unquote(unquote(trim_blank(rest.substr(sep + skip)), '\''), '"');
            // Comes before every branch that stores a value, so a refused one leaves the setting
            // as it was.
            if (auto refused = unhonoured_value(name, value)) return std::unexpected(*refused);
            if (value == "default") {
                // SET name TO DEFAULT is RESET name.
                if (name != "timezone" && name != pg::kStatementTimeout) {
                    // The call only tests the name. 42704 says the name is unknown; any other
                    // error is about the empty value, which does not matter when the setting is
                    // being dropped.
                    auto known = pg::accept_setting(name, "");
                    if (!known && known.error().code == "42704") return std::unexpected(known.error());
                }
                // Erasing the map entry alone would leave timestamps in the old zone while SHOW
                // answered UTC.
                if (name == "timezone") s.time_zone = sql::TimeZone();
                s.settings.erase(name);
                return std::optional(std::vector{command("SET")});
            }
            if (name == "timezone") {
                auto set = set_time_zone(s, value);
                if (!set) return std::unexpected(set.error());
                return std::optional(std::vector{command("SET")});
            }
            if (name == pg::kStatementTimeout) {
                // The session honours it: a value it cannot read is refused, not stored.
                if (value == "default") {
                    s.settings.erase(name);
                    return std::optional(std::vector{command("SET")});
                }
                // The value is replaced by its formatted form, so SHOW later answers that and not
                // the client's own spelling.
                auto ms = pg::parse_statement_timeout(value);
                if (!ms) return std::unexpected(ms.error());
                value = pg::format_statement_timeout(*ms);
            } else if (starts_with(name, "transaction") || starts_with(name, "default_transaction") ||
                       name == "characteristics as transaction") {
                // Transaction characteristics the engine keeps (READ COMMITTED, READ WRITE).
            } else {
                // Every other name is one the session honours, or refused.
                auto accepted = pg::accept_setting(name, value);
                if (!accepted) return std::unexpected(accepted.error());
                // What accept_setting returns is stored, which need not be the text the client
                // sent.
                value = std::move(*accepted);
            }
            // Shared by the timeout, the transaction characteristics and the names accept_setting
            // took. The time zone has returned earlier, since set_time_zone stores its own entry.
            s.settings.set(name, std::move(value));
            return std::optional(std::vector{command("SET")});
        }
        // Without a value only the transaction's characteristics (checked above) may be set.
        if (!starts_with(rest, "transaction ") && !starts_with(rest, "characteristics as transaction ") &&
            !starts_with(rest, "constraints "))
            return std::unexpected(pg::PgError{"42601", "syntax error in SET: " + rest});
        // Acknowledged without storing anything: SET TRANSACTION ISOLATION LEVEL READ COMMITTED,
        // for example, asks for what already holds.
        return std::optional(std::vector{command("SET")});
    }
    if (starts_with(norm, "reset ")) {
        std::string name = ascii_lower(trim_blank(norm.substr(6)));
        if (name == "time zone") name = "timezone";
        // These names are not put to accept_setting. RESET ROLE and RESET SESSION AUTHORIZATION
        // succeed with nothing to undo, because SET ROLE x and SET SESSION AUTHORIZATION x are
        // refused.
        if (name != "all" && name != "timezone" && name != pg::kStatementTimeout && !starts_with(name, "session ") &&
            name != "role") {
            auto known = pg::accept_setting(name, "");
            if (!known && known.error().code == "42704") return std::unexpected(known.error());
        }
        // The map does not hold the parsed zone, so that is put back to its default separately.
        if (name == "all" || name == "timezone") s.time_zone = sql::TimeZone();
        if (name == "all")
            s.settings.clear();
        else
            s.settings.erase(name);
        return std::optional(std::vector{command("RESET")});
    }
    if (starts_with(norm, "deallocate ")) {
        // Drivers drop the statements they prepared by name (psycopg 3 on eviction from its cache
        // and after every rollback): the protocol's named statements are the ones SQL names.
        auto name = deallocated_name(text);
        if (!name) return std::unexpected(pg::PgError{"42601", "syntax error in DEALLOCATE"});
        if (name->empty()) {
            s.statements.clear();
            return std::optional(std::vector{command("DEALLOCATE ALL")});
        }
        // erase returns how many entries it removed, so 0 means no prepared statement has that
        // name.
        if (s.statements.erase(*name) == 0)
            return std::unexpected(
                pg::PgError{"26000", "prepared statement " + pg::quote_name(*name) + " does not exist"});
        return std::optional(std::vector{command("DEALLOCATE")});
    }
    // A session opens no cursors and listens on no channel: CLOSE ALL and UNLISTEN (which pool
    // resets send) have nothing to do; a named cursor does not exist.
    if (norm == "close all") return std::optional(std::vector{command("CLOSE CURSOR ALL")});
    if (starts_with(norm, "close ")) {
        std::string name = unquote(trim_blank(norm.substr(6)), '"');
        return std::unexpected(pg::PgError{"34000", "cursor " + pg::quote_name(name) + " does not exist"});
    }
    if (norm == "unlisten *" || starts_with(norm, "unlisten ")) return std::optional(std::vector{command("UNLISTEN")});
    if (starts_with(norm, "discard ")) {
        s.settings.clear();
        s.time_zone = sql::TimeZone();
        s.portals.clear();
        s.statements.clear();
        return std::optional(std::vector{command("DISCARD ALL")});
    }
    if (starts_with(norm, "show ")) {
        std::string rest = trim_blank(norm.substr(5));
        // Words after SHOW that belong to the engine, matched as prefixes: "index" covers
        // "indexes" too, and "create " keeps its blank so that something must follow it.
        static constexpr std::string_view kEngineShows[] = {"tables", "views",     "index",  "procedures",
                                                            "columns", "databases", "create "};
        bool engine_show = false;
        for (auto w : kEngineShows)
            if (starts_with(rest, w)) engine_show = true;
        if (!engine_show) {
            std::string name = unquote(rest, '"');
            // The SQL-standard spellings of two settings.
            if (name == "transaction isolation level") name = "transaction_isolation";
            if (name == "time zone") name = "timezone";
            if (name == "all") {
                std::vector<sql::Row> rows;
                for (auto& [n, v] : settings_rows(s.user, s.read_only, s.role == server::Role::Admin)) {
                    // The map's keys are in lower case, so DateStyle is looked up as datestyle; a
                    // value found there replaces the built-in one in the list.
                    const std::string* set = s.settings.find(ascii_lower(n));
                    rows.push_back({sql::Value::text(n), sql::Value::text(set != nullptr ? *set : v),
                                    sql::Value::text("")});
                }
                return std::optional(std::vector{text_result({"name", "setting", "description"}, std::move(rows))});
            }
            // A name that is neither set nor built in may still have a default of its own. Only
            // when that fails too is the parameter reported as unknown.
            auto v = lookup_setting(s, name);
            if (!v) v = pg::setting_default(name);
            if (!v)
                return std::unexpected(
                    pg::PgError{"42704", "unrecognized configuration parameter \"" + name + "\""});
            std::vector<sql::Row> rows{{sql::Value::text(*v)}};
            return std::optional(std::vector{text_result({name}, std::move(rows))});
        }
    }
    // Neither a session command nor a select of session functions, and no catalog named: the
    // engine's, by the words alone.
    if (!starts_with(norm, "select ") && !names_catalog(norm)) {
        // Remembered because this verdict rests on the text alone. Texts that go to
        // answer_catalog_query are not noted here, since it is also given the session and the
        // parameters, and its answer may differ next time.
        s.engine_text = text;
        return std::optional<std::vector<pg::PgOutcome>>();
    }
    // A select of ordinary tables comes here as well, since its first word does not tell it from
    // one of session functions. The raw text goes along because the folded one has lost the case
    // of its literals.
    return answer_catalog_query(s, norm, text, params);
}

}  // namespace tavri::pg_catalog
