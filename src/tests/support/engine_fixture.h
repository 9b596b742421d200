// Shared helpers of the engine tests: a fresh temporary directory and small JSON builders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/document.h"
#include "base/json.h"

namespace tavri::testing {

struct EngineTempDir {
    std::filesystem::path path;
    EngineTempDir() {
        char tmpl[] = "/tmp/tavri_engine_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~EngineTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline base::Document J(const std::string& text) {
    auto d = base::parse_json(text);
    return d ? std::move(*d) : base::Document();
}

}  // namespace tavri::testing
