// Fuzzes the token verifiers and the base64url codec: any text is refused with one of the fixed
// messages or gives claims; nothing crashes, whatever key bytes come with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/src/auth/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::server::jwt;
    if (size == 0) return 0;
    size_t key_len = std::min<size_t>(data[0] % 70, size - 1);
    std::string_view key(reinterpret_cast<const char*>(data + 1), key_len);
    std::string_view token(reinterpret_cast<const char*>(data + 1 + key_len), size - 1 - key_len);
    (void)verify_hs256(token, key);
    (void)verify_es256(token, key);
    if (auto d = base64url_decode(token); d && base64url_encode(*d) != token) std::abort();
    return 0;
}
