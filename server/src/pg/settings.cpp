/*
 * Checks the values given to session settings, turns them into the text to be stored, and keeps
 * quick-to-read copies of those that steer execution. accept_setting only judges a value and
 * returns its text or an error; it touches no session, so storing the result through
 * SessionSettings::set is a separate step. Each set or erase then runs derive, which rereads the
 * stored text and refreshes the cached timeouts and the notice flag. The two session_ functions at
 * the end read those caches and parse nothing.
 */
#include "server/src/pg/settings.h"

#include <cstdlib>
#include <vector>

#include "server/src/pg/session.h"
#include "server/src/pg/statement_timeout.h"

namespace tavri::pg {

namespace {

constexpr std::string_view kLockTimeout = "lock_timeout";
constexpr std::string_view kClientMinMessages = "client_min_messages";

// SQLSTATE 22023 is for a value that is malformed or out of range, while not_honoured answers
// 0A000 for one this server will not act on.
PgError invalid_value(std::string_view name, std::string_view value) {
    return PgError{"22023", "invalid value for parameter \"" + std::string(name) + "\": \"" + std::string(value) + "\""};
}

PgError not_honoured(std::string text) { return PgError{"0A000", std::move(text)}; }

bool is_blank_char(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed_value(std::string_view s) {
    while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The items of a list value ("iso, mdy"; '"$user", public'), trimmed and unquoted.
std::vector<std::string> list_items(std::string_view value) {
    std::vector<std::string> out;
    size_t start = 0;
    // Runs one step past the end so that the last item is closed without a comma: in "iso, mdy"
    // the cuts come at i = 3 and i = 8, giving "iso" and " mdy", which is then trimmed.
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != ',') continue;
        std::string item = trimmed_value(value.substr(start, i - start));
        while (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.erase(item.begin());
        while (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.pop_back();
        out.push_back(std::move(item));
        start = i + 1;
    }
    return out;
}

// Exact lower-case match; anything else, "ON" included, counts as not on.
bool is_on(std::string_view v) { return v == "on" || v == "true" || v == "yes" || v == "1" || v == "t" || v == "y"; }

// The levels client_min_messages accepts, least severe first; NOTICE messages reach the client
// up to "notice".
constexpr std::string_view kMessageLevels[] = {"debug5", "debug4", "debug3", "debug2", "debug1", "debug",
                                               "log",    "notice", "warning", "error"};

}  // namespace

// Names and values are compared exactly, in lower case. Some branches return one fixed spelling
// whatever synonym came in, others the trimmed value itself, so callers should keep the returned
// text and not their input.
std::expected<std::string, PgError> accept_setting(std::string_view name, std::string_view value) {
    const std::string v = trimmed_value(value);
    if (name == "application_name") return v;
    if (name == kLockTimeout) {
        auto ms = parse_duration_setting(name, v);
        if (!ms) return std::unexpected(ms.error());
        // Written back from the parsed number, so the stored text is one that derive can parse
        // again.
        return format_statement_timeout(*ms);
    }
    if (name == "client_encoding" || name == "names") {
        if (v == "utf8" || v == "utf-8" || v == "unicode") return std::string("UTF8");
        return std::unexpected(not_honoured("client_encoding " + v + " is not supported: the server speaks UTF8 only"));
    }
    if (name == "datestyle") {
        // The server writes and reads dates as ISO, month before day where it must choose.
        for (const auto& item : list_items(v))
            if (item != "iso" && item != "mdy" && item != "us" && item != "noneuropean" && item != "non-european" &&
                item != "default")
                return std::unexpected(not_honoured("DateStyle " + v + " is not supported: dates are written ISO, MDY"));
        return std::string("ISO, MDY");
    }
    if (name == "intervalstyle") {
        if (v == "postgres") return v;
        return std::unexpected(not_honoured("IntervalStyle " + v + " is not supported: it is postgres"));
    }
    if (name == "standard_conforming_strings") {
        if (is_on(v)) return std::string("on");
        return std::unexpected(not_honoured("standard_conforming_strings = off is not supported"));
    }
    if (name == "bytea_output") {
        if (v == "hex") return v;
        return std::unexpected(not_honoured("bytea_output " + v + " is not supported: bytea is written in hex"));
    }
    if (name == "extra_float_digits") {
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        // The empty check is needed because strtol on "" stops at the end of the text, just as it
        // does after a full number. Trailing characters fail the end test, and a number too big
        // for long is clamped and fails the range test. So "4" and "2x" get 22023 here, while "0"
        // passes and is refused below with 0A000.
        if (v.empty() || end != v.c_str() + v.size() || n < -15 || n > 3) return std::unexpected(invalid_value(name, v));
        // Floats are always written in their shortest exact form, which is what 1 to 3 ask for.
        if (n < 1)
            return std::unexpected(not_honoured("extra_float_digits " + v +
                                                " is not supported: floats are written in their shortest exact form"));
        return v;
    }
    if (name == "search_path" || name == "schema") {
        std::string path;
        for (const auto& item : list_items(v)) {
            if (item != "public" && item != "$user" && item != "pg_catalog")
                return std::unexpected(not_honoured("search_path " + v + " is not supported: tables live in public"));
            // list_items took the quotes off, so $user gets them back: '"$user",public' is stored
            // as "$user", public with its double quotes and a single space after the comma.
            path += (path.empty() ? "" : ", ") + (item == "$user" ? std::string("\"$user\"") : item);
        }
        return path;
    }
    if (name == kClientMinMessages) {
        for (auto level : kMessageLevels)
            if (v == level) return v;
        // "info" is accepted but is not among kMessageLevels; derive leaves notices on for it.
        if (v == "info") return v;
        return std::unexpected(invalid_value(name, v));
    }
    if (name == "synchronous_commit") {
        // The accepted word is kept as given, so "1" stays "1" and is not turned into "on".
        if (is_on(v) || v == "local" || v == "remote_write" || v == "remote_apply") return v;
        return std::unexpected(not_honoured("synchronous_commit = " + v + " is not supported: every commit is durable"));
    }
    if (name == "idle_in_transaction_session_timeout")
        return std::unexpected(not_honoured(
            "idle_in_transaction_session_timeout is not supported: open transactions expire by the server's own limit"));
    if (name == "transaction_isolation" || name == "default_transaction_isolation" ||
        name == "transaction_read_only" || name == "default_transaction_read_only" ||
        name == "transaction_deferrable" || name == "default_transaction_deferrable")
        return v;  // the values the server does not honour were refused before
    return std::unexpected(PgError{"42704", "unrecognized configuration parameter \"" + std::string(name) + "\""});
}

// An empty string is a real default (application_name), distinct from nullopt, which means that no
// default is listed here. The values for the timeouts and client_min_messages must agree with what
// derive computes when nothing is stored.
std::optional<std::string> setting_default(std::string_view name) {
    if (name == kLockTimeout || name == kStatementTimeout) return std::string("0");
    if (name == "application_name") return std::string();
    if (name == "extra_float_digits") return std::string("1");
    if (name == kClientMinMessages) return std::string("notice");
    if (name == "bytea_output") return std::string("hex");
    if (name == "synchronous_commit") return std::string("on");
    return std::nullopt;
}

// The pointer leads into values_ itself: do not hold it across an erase of that name or a clear.
const std::string* SessionSettings::find(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

void SessionSettings::set(const std::string& name, std::string value) {
    values_[name] = std::move(value);
    // Must follow the store, since derive reads the value back through find. In erase, likewise,
    // it runs after the removal and so falls back to the default.
    derive(name);
}

void SessionSettings::erase(const std::string& name) {
    values_.erase(name);
    derive(name);
}

// Resets the caches by hand to what derive gives for absent values; a new cached setting needs its
// reset here too.
void SessionSettings::clear() {
    values_.clear();
    statement_timeout_ms_ = lock_timeout_ms_ = 0;
    wants_notices_ = true;
}

// Recomputes only the cache belonging to `name`; other names change nothing.
void SessionSettings::derive(const std::string& name) {
    const std::string* v = find(name);
    // A stored duration was read when it was set; one that would not read again counts as off,
    // as it always has.
    auto duration = [&](std::string_view setting) -> uint64_t {
        if (v == nullptr) return 0;
        auto ms = parse_duration_setting(setting, *v);
        return ms ? *ms : 0;
    };
    if (name == kStatementTimeout)
        statement_timeout_ms_ = duration(kStatementTimeout);
    else if (name == kLockTimeout)
        lock_timeout_ms_ = duration(kLockTimeout);
    else if (name == kClientMinMessages)
        wants_notices_ = v == nullptr || (*v != "warning" && *v != "error");
}

// A stored 0 means no limit and becomes nullopt, so a caller never sees a zero-length wait.
std::optional<std::chrono::milliseconds> session_lock_timeout(const PgSession& session) {
    const uint64_t ms = session.settings.lock_timeout_ms();
    if (ms == 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

bool session_wants_notices(const PgSession& session) { return session.settings.wants_notices(); }

}  // namespace tavri::pg
