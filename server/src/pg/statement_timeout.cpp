/*
 * Turns the text of a duration setting into whole milliseconds and back, and adds a session's
 * stored count to the steady clock to make a statement's deadline. Parsing and formatting share
 * one unit table, so a count in the accepted range parses back from the text it was formatted to.
 * Zero means off: it is written as a bare 0 and gives no deadline.
 */
#include "server/src/pg/statement_timeout.h"

#include <cmath>
#include <cstdlib>

#include "server/src/pg/session.h"

namespace tavri::pg {

namespace {

struct Unit {
    std::string_view name;
    double ms;
};

// Largest first: formatting takes the first unit that holds the value exactly.
constexpr Unit kUnits[] = {{"d", 86400000.0}, {"h", 3600000.0}, {"min", 60000.0}, {"s", 1000.0}, {"ms", 1.0},
                           {"us", 0.001}};

constexpr double kMaxMs = 2147483647.0;

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::expected<uint64_t, PgError> parse_statement_timeout(std::string_view value) {
    return parse_duration_setting(kStatementTimeout, value);
}

std::expected<uint64_t, PgError> parse_duration_setting(std::string_view name, std::string_view value) {
    auto invalid = [&] {
        return std::unexpected(
            PgError{"22023", "invalid value for parameter \"" + std::string(name) + "\": \"" + std::string(value) + "\""});
    };
    std::string_view v = value;
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    size_t i = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    size_t digits = 0;
    while (i < v.size() && ((v[i] >= '0' && v[i] <= '9') || v[i] == '.')) ++i, ++digits;
    if (digits == 0) return invalid();
    std::string number(v.substr(0, i));
    char* end = nullptr;
    double n = std::strtod(number.c_str(), &end);
    // strtod must consume the whole number: 1.2.3 stops at the second dot and a lone dot is not
    // consumed at all, so both are refused although the scan above counted them as digits.
    if (end != number.c_str() + number.size() || !std::isfinite(n)) return invalid();
    while (i < v.size() && blank(v[i])) ++i;
    std::string_view unit = v.substr(i);
    double scale = 1.0;
    if (!unit.empty()) {
        const Unit* found = nullptr;
        for (const auto& u : kUnits)
            if (u.name == unit) found = &u;
        if (!found) return invalid();
        scale = found->ms;
    }
    // Rounding comes before the range check, so 1.5s gives 1500, while 400us gives 0, which means
    // off.
    double ms = std::round(n * scale);
    if (ms < 0 || ms > kMaxMs)
        return std::unexpected(PgError{"22023", std::string(value) + " is outside the valid range for parameter \"" +
                                                    std::string(name) + "\" (0 .. 2147483647)"});
    return static_cast<uint64_t>(ms);
}

std::string format_statement_timeout(uint64_t ms) {
    if (ms == 0) return "0";
    for (const auto& u : kUnits) {
        // Stops before us, whose step would truncate to 0 and be divided by. 5400000 is no whole
        // number of days or hours, so it becomes 90min.
        if (u.ms < 1.0) break;
        auto step = static_cast<uint64_t>(u.ms);
        if (ms % step == 0) return std::to_string(ms / step) + std::string(u.name);
    }
    return std::to_string(ms) + "ms";
}

std::optional<std::chrono::steady_clock::time_point> statement_deadline(const PgSession& session) {
    const uint64_t ms = session.settings.statement_timeout_ms();
    if (ms == 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace tavri::pg
