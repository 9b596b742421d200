// Settings from TAVRI_ environment variables. Numbers are unsigned decimals with an optional
// leading '+'; an unset variable takes its default. Core settings report a malformed value as an
// error naming the variable and its type; engine tunables fall back to their default instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The variable's value; nothing when unset.
std::optional<std::string> env(std::string_view name);

// Parsers of a value text (no environment access). Nothing when the text is not valid:
// digits only after an optional '+', no sign '-', no spaces, within the type's range.
std::optional<uint16_t> parse_u16(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<size_t> parse_usize(std::string_view text);

// The three boolean families.
// Strict: exactly "1" or "true".
bool parse_bool_strict(std::string_view text);
// Loose: "1", "on", "yes" or "true" in any case.
bool parse_bool_loose(std::string_view text);
// On: exactly "1", "true" or "on".
bool parse_bool_on(std::string_view text);

// A listener port setting: unset is off (nothing), "auto" is 0 (the OS picks), else a u16.
struct PortSetting {
    bool enabled = false;
    uint16_t port = 0;  // 0 with enabled = bind a port chosen by the OS
};

// Core settings: an error "{NAME} must be a valid {type}" (type u16, u32, u64, usize) when malformed;
// `unit` adds " ({unit})" to the message, e.g. "TAVRI_IDLE_TIMEOUT must be a valid u64 (seconds)".
std::expected<uint16_t, std::string> env_u16(std::string_view name, uint16_t def, std::string_view unit = {});
std::expected<uint32_t, std::string> env_u32(std::string_view name, uint32_t def, std::string_view unit = {});
std::expected<uint64_t, std::string> env_u64(std::string_view name, uint64_t def, std::string_view unit = {});
std::expected<size_t, std::string> env_usize(std::string_view name, size_t def, std::string_view unit = {});
// A listener port: error "{NAME} must be a valid u16" when neither "auto" nor a u16.
std::expected<PortSetting, std::string> env_port(std::string_view name);

// Engine tunables: the default on unset or malformed values.
uint16_t env_u16_or(std::string_view name, uint16_t def);
uint32_t env_u32_or(std::string_view name, uint32_t def);
uint64_t env_u64_or(std::string_view name, uint64_t def);
size_t env_usize_or(std::string_view name, size_t def);

// Boolean switches: false when unset.
bool env_bool_strict(std::string_view name);
bool env_bool_loose(std::string_view name);
bool env_bool_on(std::string_view name);

// The string value, or `def` when unset.
std::string env_string_or(std::string_view name, std::string_view def);

// Settings shared by the document and SQL engines, read at every call.
namespace engine_config {
// TAVRI_TX_MAX_IDLE_SECS (trimmed of white space, optional '+', digits; unset, malformed or
// overflowing gives 300) in milliseconds, the largest u64 when the product overflows.
uint64_t tx_max_idle_secs();
}  // namespace engine_config

}  // namespace base
