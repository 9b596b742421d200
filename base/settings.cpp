// TAVRI_ environment settings.
#include "base/settings.h"

#include <cstdlib>
#include <limits>

#include "base/ascii.h"

namespace base {

// The name is copied because getenv needs a terminating NUL, which a string_view doesn't promise.
// A variable set to nothing yields an empty string, not nullopt, so callers can tell it from an
// unset one.
std::optional<std::string> env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    // Just one '+' is dropped: "++5" fails at the second sign, and a lone "+" fails the empty
    // check below.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        T d = static_cast<T>(c - '0');
        // Checked before multiplying, so v never wraps. For uint16_t with v = 6553, digit 5 passes
        // (65530 / 10 = 6553) and gives 65535, while digit 6 is refused (65529 / 10 = 6552).
        if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
        v = static_cast<T>(v * 10 + d);
    }
    return v;
}

std::string type_error(std::string_view name, std::string_view type, std::string_view unit) {
    std::string m(name);
    m += " must be a valid ";
    m += type;
    if (!unit.empty()) {
        m += " (";
        m += unit;
        m += ")";
    }
    return m;
}

// The default covers the unset case alone; a variable set to an empty text fails to parse and
// returns the error.
template <typename T>
std::expected<T, std::string> env_core(std::string_view name, T def, std::string_view type,
                                       std::string_view unit) {
    auto v = env(name);
    if (!v) return def;
    auto n = parse_unsigned<T>(*v);
    if (!n) return std::unexpected(type_error(name, type, unit));
    return *n;
}

// Same lookup as env_core, but a malformed or empty value silently becomes def, so the caller
// can't tell it from an unset one.
template <typename T>
T env_or(std::string_view name, T def) {
    auto v = env(name);
    if (!v) return def;
    return parse_unsigned<T>(*v).value_or(def);
}

}  // namespace

std::optional<uint16_t> parse_u16(std::string_view t) { return parse_unsigned<uint16_t>(t); }
std::optional<uint32_t> parse_u32(std::string_view t) { return parse_unsigned<uint32_t>(t); }
std::optional<uint64_t> parse_u64(std::string_view t) { return parse_unsigned<uint64_t>(t); }
std::optional<size_t> parse_usize(std::string_view t) { return parse_unsigned<size_t>(t); }

bool parse_bool_strict(std::string_view t) { return t == "1" || t == "true"; }
bool parse_bool_loose(std::string_view t) {
    return t == "1" || iequals_ascii(t, "on") || iequals_ascii(t, "yes") || iequals_ascii(t, "true");
}
bool parse_bool_on(std::string_view t) { return t == "1" || t == "true" || t == "on"; }

std::expected<uint16_t, std::string> env_u16(std::string_view name, uint16_t def, std::string_view unit) {
    return env_core<uint16_t>(name, def, "u16", unit);
}
std::expected<uint32_t, std::string> env_u32(std::string_view name, uint32_t def, std::string_view unit) {
    return env_core<uint32_t>(name, def, "u32", unit);
}
std::expected<uint64_t, std::string> env_u64(std::string_view name, uint64_t def, std::string_view unit) {
    return env_core<uint64_t>(name, def, "u64", unit);
}
std::expected<size_t, std::string> env_usize(std::string_view name, size_t def, std::string_view unit) {
    return env_core<size_t>(name, def, "usize", unit);
}

// "auto" is matched exactly, before the number parse. "0" gives the same result as "auto", so port
// 0 alone doesn't mean off; callers must look at enabled.
std::expected<PortSetting, std::string> env_port(std::string_view name) {
    auto v = env(name);
    if (!v) return PortSetting{};
    if (*v == "auto") return PortSetting{true, 0};
    auto n = parse_u16(*v);
    if (!n) return std::unexpected(type_error(name, "u16", {}));
    return PortSetting{true, *n};
}

uint16_t env_u16_or(std::string_view name, uint16_t def) { return env_or<uint16_t>(name, def); }
uint32_t env_u32_or(std::string_view name, uint32_t def) { return env_or<uint32_t>(name, def); }
uint64_t env_u64_or(std::string_view name, uint64_t def) { return env_or<uint64_t>(name, def); }
size_t env_usize_or(std::string_view name, size_t def) { return env_or<size_t>(name, def); }

// A set but unrecognised value reads as false, just like an unset one; no error is reported here
// or in the two variants below.
bool env_bool_strict(std::string_view name) {
    auto v = env(name);
    return v && parse_bool_strict(*v);
}
bool env_bool_loose(std::string_view name) {
    auto v = env(name);
    return v && parse_bool_loose(*v);
}
bool env_bool_on(std::string_view name) {
    auto v = env(name);
    return v && parse_bool_on(*v);
}

// A variable set to an empty text returns that empty text, not def.
std::string env_string_or(std::string_view name, std::string_view def) {
    auto v = env(name);
    return v ? *v : std::string(def);
}

namespace engine_config {

uint64_t tx_max_idle_secs() {
    uint64_t secs = 300;
    if (auto v = env("TAVRI_TX_MAX_IDLE_SECS")) {
        std::string_view t = *v;
        // Trimming comes first because parse_u64 refuses blanks. Inner blanks remain, so " 60 "
        // gives 60 but "6 0" falls back to 300.
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!t.empty() && ws(t.front())) t.remove_prefix(1);
        while (!t.empty() && ws(t.back())) t.remove_suffix(1);
        secs = parse_u64(t).value_or(300);
    }
    // Dividing the limit avoids a wrapped product, which could turn a huge timeout into a tiny
    // one. The default of 300 gives 300000, and 0 stays 0.
    if (secs > UINT64_MAX / 1000) return UINT64_MAX;
    return secs * 1000;
}

}  // namespace engine_config

}  // namespace base
