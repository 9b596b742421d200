// Fuzzes the S3 request side: the first byte picks a reader (Range header, aws-chunked body,
// URL decoding, XML element extraction with entity resolution, the HTTP date, or a whole HTTP
// request read head-first, signature-checked and dispatched against an in-memory store). No
// input may crash, and each reader keeps its promise (a range inside the object, a decoded body
// no longer than its input, valid UTF-8 out of the decoder).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "http/src/query.h"
#include "http/src/request.h"
#include "server/src/s3/auth.h"
#include "server/src/s3/helpers.h"
#include "server/src/s3/operations.h"
#include "doc/blob/blob_store.h"
#include "doc/engine/engine.h"

namespace {

tavri::s3::S3State& state() {
    static tavri::s3::S3State* s = [] {
        auto* st = new tavri::s3::S3State();
        st->engine = *tavri::Engine::open_in_memory();
        (void)st->engine->blob_store()->create_bucket("b");
        return st;
    }();
    return *s;
}

void whole_request(std::string_view in) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // Small inputs fit the socket buffer, so one write then a half close feeds the reader.
    if (in.size() > 60000) in = in.substr(0, 60000);
    (void)!::write(fds[0], in.data(), in.size());
    ::shutdown(fds[0], SHUT_WR);
    tavri::http::ConnectionReader reader(fds[1]);
    const tavri::s3::S3Credentials creds = {{"AK", "secret"}};
    for (int i = 0; i < 4; ++i) {
        bool refused = false;
        auto req = tavri::http::read_request_checked(reader, fds[1], [&](const tavri::http::Request& head) {
            auto q = tavri::http::parse_query(head.query);
            refused = tavri::s3::auth::authenticate_head(head, q, creds, 1369353600) ==
                      tavri::s3::auth::HeadAuth::Refused;
            return tavri::http::HeadVerdict{true, 1 << 20};
        });
        if (!req) break;
        (void)tavri::s3::auth::payload_matches(*req);
        (void)refused;
        std::vector<std::string> segments;
        std::string decoded = tavri::http::url_decode(req->path);
        size_t start = 0;
        while (start <= decoded.size()) {
            size_t end = decoded.find('/', start);
            if (end == std::string::npos) end = decoded.size();
            if (end > start) segments.push_back(decoded.substr(start, end - start));
            start = end + 1;
        }
        (void)tavri::s3::dispatch(*req, segments, tavri::http::parse_query(req->query), state());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0] % 6;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (pick) {
        case 0: {
            uint64_t object = in.empty() ? 0 : static_cast<uint8_t>(in[0]) * 37u;
            auto r = tavri::s3_object::parse_range(in.substr(in.empty() ? 0 : 1), object);
            if (r && (r->first > r->second || r->second >= object)) std::abort();
            break;
        }
        case 1:
            if (tavri::s3_object::decode_aws_chunked(in).size() > in.size()) std::abort();
            break;
        case 2:
            if (!base::is_valid_utf8(tavri::http::url_decode(in))) std::abort();
            break;
        case 3:
            for (const auto& e : tavri::s3_helpers::extract_elements(in, "Key"))
                (void)tavri::s3_helpers::xml_escape(tavri::s3_helpers::xml_unescape(e));
            break;
        case 4: (void)tavri::s3_helpers::http_date(in); break;
        default: whole_request(in); break;
    }
    return 0;
}
