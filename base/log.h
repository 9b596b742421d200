// Logging: one line per message to standard error, tagged by the caller ("[wal] ", "[tavri] ").
// Each line goes out in a single write(2), so lines from concurrent threads never interleave.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Writes tag + message + '\n' as one line.
void log(std::string_view tag, std::string_view message);

// fmt-style: base::logf("[wal] ", "replayed {} entries", n).
template <typename... Args>
void logf(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
    log(tag, fmt::format(format, std::forward<Args>(args)...));
}

// The process-wide verbose switch (off by default).
void set_verbose(bool on);
bool verbose();

// Writes "[verbose] " + message only when verbose is on.
void log_verbose(std::string_view message);

template <typename... Args>
void log_verbosef(fmt::format_string<Args...> format, Args&&... args) {
    if (verbose()) log_verbose(fmt::format(format, std::forward<Args>(args)...));
}

// Test hook: redirects log lines to `sink` instead of stderr (nullptr restores stderr).
void set_log_sink(void (*sink)(std::string_view line));

}  // namespace base
