#include "doc/engine/engine_batch_compress.h"

#include "doc/storage/storage.h"

namespace tavri {

EngineResult<std::string> compress_payload(std::string_view payload) {
    // The store's payload pipeline with compression on and no key is exactly this rule, on this
    // thread's own zstd context.
    return storage::encode_payload(true, nullptr, payload);
}

EngineResult<std::vector<std::string>> batch_compress_chunk(std::span<const std::string> chunk) {
    std::vector<std::string> out;
    out.reserve(chunk.size());
    for (const auto& p : chunk) {
        auto c = compress_payload(p);
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

}  // namespace tavri
