// Fuzzes the signature check: the input is split into a query string, an Authorization header
// and an x-amz-date value; malformed pieces are refused, never a crash, and no forged request is
// accepted without the secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/src/query.h"
#include "server/src/s3/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t a = in.find('\n'), b = a == std::string::npos ? a : in.find('\n', a + 1);
    tavri::http::Request r;
    r.method = "GET";
    r.path = "/b/k";
    r.query = in.substr(0, a);
    if (a != std::string::npos) r.headers["authorization"] = in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (b != std::string::npos) r.headers["x-amz-date"] = in.substr(b + 1);
    const tavri::s3::S3Credentials creds = {{"AK", "secret"}, {"", "empty"}};
    (void)tavri::s3::auth::canonical_query(r.query, true);
    (void)tavri::s3::auth::amz_time(r.query);
    if (tavri::s3::auth::authenticate(r, tavri::http::parse_query(r.query), creds, 1369353600)) std::abort();
    return 0;
}
