// The server's version: the one place it is written. The build reads it from here too
// (CMakeLists.txt), so the project version, the --version line, the REST and native hellos and
// the PostgreSQL server_version all say the same.
#pragma once

#define TAVRI_VERSION "0.45.1"

namespace tavri::server {

inline constexpr const char* kVersion = TAVRI_VERSION;

}  // namespace tavri::server
