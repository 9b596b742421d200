// Small constructors of the engine's Io errors (OS error codes, fixed texts).
#pragma once

#include <cstring>
#include <string>

#include "base/file.h"
#include "doc/common/engine_error.h"

namespace tavri::engine_io {

// The OS text of an error code followed by " (os error N)".
inline std::string os_error_text(int code) { return base::IoError::from_errno(code).text(); }

// Io from an OS error code; `context` (when not empty) replaces the OS text.
inline EngineError io_error_code(int code, const std::string& context) {
    if (context.empty()) return EngineError::io(base::IoError::from_errno(code));
    return EngineError::io(base::IoError::other(context));
}
// Io with a message of our own (kind "other" / "invalid data").
inline EngineError io_error_other(std::string message) { return EngineError::io(base::IoError::other(std::move(message))); }
inline EngineError io_error_invalid_data(std::string message) {
    return EngineError::io(base::IoError::other(std::move(message)));
}

}  // namespace tavri::engine_io
