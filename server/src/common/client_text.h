// Texts that leave the server for a client (error replies) name files relative to the data
// directory, never by the server's absolute path: "output path already exists: _backups/b1"
// rather than "/srv/tavri/data/_backups/b1". Start-up records the data directory once, before any
// listener runs; the reply builders of every front end pass their error texts through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavri::server {

// Records the data directory (as configured, relative or absolute); both its absolute and its
// resolved form (symbolic links followed) are recognised afterwards. Called once by start-up.
void set_data_root(const std::string& dir);

// `text` with every path under the data directory made relative to it (the directory itself
// reads "."); nothing when the text names no such path, so the caller keeps its own copy.
std::optional<std::string> without_data_root(std::string_view text);

}  // namespace tavri::server
