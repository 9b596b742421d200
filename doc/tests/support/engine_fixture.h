// Shared helpers of the engine tests: a fresh temporary directory, small JSON builders and
// engines opened on a directory or in memory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/document.h"
#include "base/json.h"
#include "doc/engine/engine.h"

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

inline base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    return d ? std::move(*d) : base::Document();
}

// An engine over `dir`, or null after a failed expectation.
inline std::shared_ptr<Engine> open_engine(const std::filesystem::path& dir) {
    auto e = Engine::open(dir);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : nullptr;
}

// An in-memory engine, or null after a failed expectation.
inline std::shared_ptr<Engine> memory_engine() {
    auto e = Engine::open_in_memory();
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : nullptr;
}

}  // namespace tavri::testing
