/*
 * Keeps a byte budget for pipelines and estimates how much of it documents use. The limit comes
 * from an override if one is set, else from an environment setting read once; MemoryTally adds up
 * estimates and fails when the sum passes the limit.
 */
#include "doc/pipeline/pipeline_memory.h"

#include <atomic>
#include <string>

#include "base/settings.h"

namespace tavri::pipeline {

namespace {

constexpr uint64_t kDefaultMiB = 256;

uint64_t read_limit() {
    uint64_t mib = kDefaultMiB;
    if (auto v = base::env("TAVRI_PIPELINE_MEMORY_MB")) {
        // Unparsable text, zero, and values whose shift by 20 would overflow all leave the default
        // of 256 MiB, which is 268435456 bytes.
        if (auto n = base::parse_u64(*v); n && *n > 0 && *n <= (UINT64_MAX >> 20)) mib = *n;
    }
    return mib << 20;
}

// Zero means no override, so storing 0 restores the configured limit.
std::atomic<uint64_t> g_limit_override{0};

}  // namespace

uint64_t pipeline_memory_limit() {
    if (const uint64_t o = g_limit_override.load(std::memory_order_relaxed)) return o;
    // Initialised on the first call that finds no override; later changes to the environment have
    // no effect.
    static const uint64_t limit = read_limit();
    return limit;
}

void set_pipeline_memory_limit(uint64_t bytes) { g_limit_override.store(bytes, std::memory_order_relaxed); }

EngineError pipeline_memory_error() {
    return EngineError::invalid_pipeline("pipeline needs more than " + std::to_string(pipeline_memory_limit() >> 20) +
                                         " MiB of working memory (TAVRI_PIPELINE_MEMORY_MB)");
}

// A recursive estimate, not an exact allocation size. Null and boolean values count only their own
// object.
uint64_t document_bytes(const base::Document& d) {
    uint64_t n = sizeof(base::Document);
    switch (d.type()) {
    case base::Document::Type::String: n += d.as_string().capacity(); break;
    case base::Document::Type::Number: n += d.number_text().size(); break;
    case base::Document::Type::Array:
        for (const auto& e : d.as_array()) n += document_bytes(e);
        break;
    case base::Document::Type::Object:
        for (const auto& [k, v] : d.as_object()) n += k.capacity() + sizeof(std::string) + document_bytes(v);
        break;
    default: break;
    }
    return n;
}

uint64_t documents_bytes(const std::vector<base::Document>& docs) {
    uint64_t n = 0;
    for (const auto& d : docs) n += document_bytes(d);
    return n;
}

EngineResult<void> MemoryTally::add(uint64_t bytes) {
    // The bytes are added before the test, so a refused amount stays in the tally. Reaching the
    // limit exactly is allowed.
    used_ += bytes;
    if (used_ > pipeline_memory_limit()) return std::unexpected(pipeline_memory_error());
    return {};
}

EngineResult<void> check_stage_output(const std::vector<base::Document>& docs) {
    MemoryTally t;
    for (const auto& d : docs)
        if (auto r = t.add(document_bytes(d)); !r) return r;
    return {};
}

}  // namespace tavri::pipeline
