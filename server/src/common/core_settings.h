// Command line and core start-up settings of tavri-server.
//
// Owns the reading conventions every start-up step shares (switch rules, unsigned numbers), the
// version and usage texts, the core settings read in both modes and the process-wide document
// engine switch. Called by main.cpp once on the main thread before any other thread exists; the
// dispatcher reads doc_engine_enabled() later from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/common/version.h"

namespace tavri::server {

inline constexpr std::string_view kVersionLine = "tavri-server " TAVRI_VERSION;

// The usage text printed by -h/--help, every line ending with a line feed.
const std::string& usage_text();

enum class ArgAction { Run, Version, Help };

struct ParsedArgs {
    ArgAction action = ArgAction::Run;
    bool verbose = false;  // "--verbose" anywhere on the line
};

// Scans the arguments (program name excluded): the first -V/--version/-h/--help decides.
ParsedArgs parse_args(const std::vector<std::string>& args);

namespace startup {

// The value of an environment variable; nothing when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Exactly "1" or "true".
bool strict_flag(std::string_view value);
// "1", "on", "yes" or "true", ASCII letters in any case.
bool env_flag(std::string_view value);
// Exactly "1", "on", "yes" or "true".
bool exact_four_words(std::string_view value);

// strict_flag/env_flag of a variable; false when unset.
bool strict_env(const char* name);
bool flag_env(const char* name);

// An optional '+' then one or more ASCII digits, no larger than `max`. The error is the reason
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
std::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max = UINT64_MAX);

// A listener's user/password pair read from two variables: both set and neither empty gives the
// pair, neither set gives nothing (the listener then serves loopback peers only). One of the two
// alone, or an empty value, is a fatal start-up error: an empty secret checks nothing while
// looking configured.
struct Credentials {
    std::string user;
    std::string password;
};
std::optional<Credentials> credential_pair(const char* user_var, const char* password_var);

// Fatal start-up error: prints "{message}: {detail}" (the message alone when `detail` is empty)
// with the source location on stderr, exit 101.
[[noreturn]] void fatal(std::string_view message, std::string_view detail,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace startup

struct CoreSettings {
    std::string listen_addr = "127.0.0.1:4444";
    std::string data_dir = "./tavri_data";
    uint64_t pool_size = 4;
    uint64_t idle_timeout_secs = 0;
    bool verbose = false;
};

// Reads TAVRI_ADDR, TAVRI_DATA, TAVRI_POOL_SIZE, TAVRI_IDLE_TIMEOUT and TAVRI_VERBOSE in that order.
// A malformed number is an error whose first member is the fixed message and second the reason.
std::expected<CoreSettings, std::pair<std::string, std::string>> read_core_settings(bool verbose_arg);

enum class StartupMode { Normal, MqttOnly, InMemory };

// TAVRI_MODE compared exactly.
StartupMode read_startup_mode();

// Process-wide document-engine switch from TAVRI_DOC, computed once on first use.
bool doc_engine_enabled();

// The listeners that need the document engine and are configured with a real port, as
// "  VAR — reason" lines in table order.
std::vector<std::string> doc_incompatible_listeners();

}  // namespace tavri::server
