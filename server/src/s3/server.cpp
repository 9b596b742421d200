#include "server/src/s3/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/hex.h"
#include "base/thread.h"
#include "http/src/query.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/listen.h"
#include "server/src/common/peer_address.h"
#include "server/src/access/s3_access.h"
#include "server/src/s3/checksum.h"
#include "server/src/s3/chunked_body.h"
#include "server/src/s3/helpers.h"
#include "server/src/s3/object_spool.h"
#include "server/src/s3/operations.h"
#include "server/src/common/peer_limit.h"
#include "server/src/common/request_intake.h"
#include "server/src/common/worker_pool.h"

namespace tavri::s3 {

namespace {

std::string_view trim_blanks(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool connection_close(const http::Request& req) {
    const std::string* c = req.header("connection");
    if (!c || c->size() != 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>((*c)[i])) != "close"[i]) return false;
    return true;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Bodies of object writes may be large; every other S3 body is a small XML document.
constexpr uint64_t kXmlBodyCap = 64ull << 20;
// A signed request that does not declare its payload digest is checked after its body is read;
// such a body stays small.
constexpr uint64_t kUndeclaredBodyCap = 1ull << 20;

uint64_t body_cap(const http::Request& head) { return head.method == "PUT" ? http::kMaxBodyBytes : kXmlBodyCap; }

enum class Outcome { KeepOpen, Close };

// After answering a request whose body was not read: stop sending, then read and drop what the
// client still sends for a moment, so that closing does not reset the connection before the
// client has read the answer (a reset reads as a network fault, not as the error it is).
void linger_close(int fd, int read_fd) {
    ::shutdown(fd, SHUT_WR);
    constexpr auto kLinger = std::chrono::seconds(2);
    constexpr uint64_t kMaxDrained = 256ull << 20;
    const auto deadline = std::chrono::steady_clock::now() + kLinger;
    char sink[64 * 1024];
    uint64_t drained = 0;
    while (drained < kMaxDrained) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{read_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return;
        ssize_t n = ::recv(read_fd, sink, sizeof sink, 0);
        if (n <= 0) return;
        drained += static_cast<uint64_t>(n);
    }
}

// A streamed payload (aws-chunked framing): its x-amz-content-sha256 text, or null.
const std::string* streaming_payload(const http::Request& head) {
    const std::string* sha = head.header("x-amz-content-sha256");
    return sha && sha->starts_with("STREAMING-") ? sha : nullptr;
}

// The streamed payloads taken: chunks signed in the SigV4 chain (with or without a signed
// trailer), or unsigned chunks with a trailer. The SigV4a (ECDSA) forms are not offered.
struct StreamForm {
    std::string_view name;
    bool signed_chunks, signed_trailer;
};
constexpr StreamForm kStreamForms[] = {
    {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", true, false},
    {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", true, true},
    {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", false, false},
};

const StreamForm* stream_form(const std::string& sha) {
    for (const auto& f : kStreamForms)
        if (sha == f.name) return &f;
    return nullptr;
}

enum class Auth { Open, Accepted, Refused, AfterBody, Streaming, Browser };

// What the browser rules of a service without credentials make of a request's Host and Origin.
http::BrowserGuard::Verdict browser_verdict(const http::Request& head, const S3State& state) {
    if (!state.browser_guard) return http::BrowserGuard::Verdict::Serve;
    return state.browser_guard->check(head.header("host"), head.header("origin"));
}

std::string browser_refusal(http::BrowserGuard::Verdict v) {
    if (v == http::BrowserGuard::Verdict::ForeignHost)
        return "host not allowed: without S3 credentials only loopback host names (localhost, 127.0.0.1, [::1]) are "
               "served";
    return "origin not allowed: set TAVRI_S3_CORS_ORIGIN to serve pages of another origin";
}

// The CORS headers of an answer. With credentials every origin may call (a page cannot sign
// without a key); without them Access-Control-Allow-Origin goes only to a configured origin.
http::Response with_cors(http::Response resp, const http::Request* req, const S3State& state) {
    resp = http::add_cors_headers(std::move(resp));
    if (!state.browser_guard) return resp;
    auto at = std::find_if(resp.headers.begin(), resp.headers.end(),
                           [](const auto& h) { return h.first == "Access-Control-Allow-Origin"; });
    auto allowed = req ? state.browser_guard->cors_allow_origin(req->header("origin")) : std::nullopt;
    if (at == resp.headers.end()) return resp;
    if (!allowed) {
        resp.headers.erase(at);
        return resp;
    }
    at->second = *allowed;
    if (*allowed != "*") resp.headers.emplace_back("Vary", "Origin");
    return resp;
}

server::access::Caller caller_of(const S3State& state, std::string access_key) {
    return server::access::s3_caller(state.credentials != nullptr, state.server_authenticates, access_key);
}

// The decoder of an upload's aws-chunked body, handing the data to `spool` (or keeping it).
std::unique_ptr<ChunkedBody> chunked_for(const http::Request& head, const QueryMap& query,
                                         std::optional<auth::StreamSigning> signing, bool signed_trailer,
                                         ObjectSpool* spool) {
    if (object_body(head, path_segments(head.path), query) == ObjectBody::None ||
        !s3_object::is_aws_chunked(head.headers))
        return nullptr;
    std::optional<uint64_t> decoded;
    if (const std::string* v = head.header("x-amz-decoded-content-length")) decoded = s3_helpers::parse_u64_plus(*v);
    return std::make_unique<ChunkedBody>(std::move(signing), signed_trailer, spool, decoded);
}

std::string signing_access_key(const http::Request& request, const QueryMap& query);

// A spool for the body of an object upload that is stored as sent (PutObject without server-side
// encryption, UploadPart of such an upload, neither in aws-chunked framing), so its bytes go to
// the disk as they arrive; nothing for every other body, which is read into memory. The spool is
// opened through the bucket the operation is decided for (the upload's, for a part): a caller
// refused there gets no file, and the operation refuses it once the body is read.
std::unique_ptr<ObjectSpool> spool_for(const http::Request& head, const QueryMap& query, S3State& state, Auth auth) {
    if (auth != Auth::Open && auth != Auth::Accepted) return nullptr;
    auto segments = path_segments(head.path);
    const ObjectBody use = object_body(head, segments, query);
    if (use == ObjectBody::None) return nullptr;
    if (use == ObjectBody::Put) {
        auto mode = s3_encryption::parse_sse_headers(head.headers, state.sse_config());
        if (!mode || mode->kind != SseMode::Kind::None) return nullptr;
    } else if (!s3_multipart::spools_parts(state, query.at("uploadId"))) {
        return nullptr;
    }
    // A missing bucket, or a store that transforms its bytes, keeps the body in memory; the
    // operation answers as it would for any body.
    auto caller = caller_of(state, signing_access_key(head, query));
    auto decided = decide_operation(state, caller, use == ObjectBody::Part ? Op::UploadPart : Op::PutObject, head,
                                    segments[0], query);
    if (!decided || !decided->target) return nullptr;
    auto file = decided->target->open_upload();
    if (!file || !*file) return nullptr;
    auto spool = std::make_unique<ObjectSpool>(std::move(*file), auth == Auth::Accepted && auth::declares_payload_digest(head));
    // The object checksum the upload asks for is computed as the bytes reach the file.
    // A part that names none gets its upload's, if the upload asked for one.
    if (auto asked = requested_checksum(head, ""); asked && *asked)
        spool->add_checksum((*asked)->algorithm);
    else if (use == ObjectBody::Part)
        if (auto a = s3_multipart::upload_checksum(state, query.at("uploadId"))) spool->add_checksum(*a);
    return spool;
}

// What a request's head lets be read of its body, noting how the request is authenticated and
// setting `spool` to where an object's body goes (or clearing it).
// An aws-chunked body goes through `chunked`, which hands its data to `spool`.
http::HeadVerdict check_head(const http::Request& head, S3State& state, Auth& auth, std::unique_ptr<ObjectSpool>& spool,
                             std::unique_ptr<ChunkedBody>& chunked) {
    auth = Auth::Open;
    chunked.reset();
    spool.reset();
    // Without credentials only loopback peers are served, and only what their browser rules let
    // through (a pre-flight too); a signed head is trusted once checked.
    if (browser_verdict(head, state) != http::BrowserGuard::Verdict::Serve) {
        auth = Auth::Browser;
        return {false, 0};
    }
    if (head.method == "OPTIONS") return {true, kXmlBodyCap};
    auto query = http::parse_query(head.query);
    auto verdict = [&](uint64_t cap, bool reserve, std::optional<auth::StreamSigning> signing = std::nullopt,
                       bool signed_trailer = false) {
        // An aws-chunked body whose framed bytes carry a declared SHA-256 is checked whole against
        // it, so it is read into memory and decoded after; every other one is decoded as it comes.
        const bool framed = s3_object::is_aws_chunked(head.headers);
        const bool decode_as_read = framed && !auth::declares_payload_digest(head);
        if (!framed || decode_as_read) spool = spool_for(head, query, state, auth);
        http::HeadVerdict v{true, cap, reserve};
        v.sink = spool.get();
        if (decode_as_read) chunked = chunked_for(head, query, std::move(signing), signed_trailer, spool.get());
        if (chunked) v.sink = chunked.get();
        return v;
    };
    const std::string* streaming = streaming_payload(head);
    const StreamForm* form = streaming ? stream_form(*streaming) : nullptr;
    if (streaming && !form) {
        auth = Auth::Streaming;
        return {false, 0};
    }
    // An open service has no keys to check chunk signatures with: the chunks are only decoded.
    if (!state.credentials) return verdict(body_cap(head), true);
    if (form) {
        auto signing = auth::authenticate_streaming_head(head, *state.credentials, now_seconds());
        if (!signing) {
            auth = Auth::Refused;
            return {false, 0};
        }
        auth = Auth::Accepted;
        if (!form->signed_chunks) return verdict(body_cap(head), true);
        return verdict(body_cap(head), true, std::move(signing), form->signed_trailer);
    }
    switch (auth::authenticate_head(head, query, *state.credentials, now_seconds())) {
        case auth::HeadAuth::Refused: auth = Auth::Refused; return {false, 0};
        case auth::HeadAuth::NeedsBody: auth = Auth::AfterBody; return {true, kUndeclaredBodyCap};
        case auth::HeadAuth::Accepted: auth = Auth::Accepted; return verdict(body_cap(head), true);
    }
    return {false, 0};
}

// The access key that signed an accepted request: the Credential of its Authorization header or
// of its presigned query, up to the scope's first '/'.
std::string signing_access_key(const http::Request& request, const QueryMap& query) {
    std::string_view credential;
    if (auto it = query.find("X-Amz-Credential"); it != query.end()) {
        credential = it->second;
    } else if (const std::string* a = request.header("authorization")) {
        size_t at = a->find("Credential=");
        if (at != std::string::npos) credential = std::string_view(*a).substr(at + 11);
    }
    return std::string(credential.substr(0, credential.find('/')));
}

// Answers one whole request and writes the answer; `spool` holds its body when check_head
// spooled it.
Outcome answer_request(const http::Request& request, Auth auth, int fd, int read_fd, S3State& state,
                       std::unique_ptr<ObjectSpool> spool, std::unique_ptr<ChunkedBody> chunked) {
    const http::Request* req = &request;
    bool close = connection_close(*req) || req->body_skipped;
    http::Response resp;
    if (auto v = browser_verdict(*req, state); v != http::BrowserGuard::Verdict::Serve) {
        resp = s3_helpers::error_response(403, "AccessDenied", browser_refusal(v), req->path);
        close = true;  // nothing more of a browser's page is served on this connection
    } else if (req->method == "OPTIONS") {
        resp.status = 204;
        resp.reason = "No Content";
    } else {
        auto query = http::parse_query(req->query);
        bool allowed = auth == Auth::Open;
        if (auth == Auth::Accepted)
            allowed = spool ? auth::payload_matches(*req, spool->sha256_hex()) : auth::payload_matches(*req);
        if (auth == Auth::AfterBody) allowed = auth::authenticate(*req, query, *state.credentials, now_seconds());
        if (auth == Auth::Streaming) {
            resp = s3_helpers::error_response(
                501, "NotImplemented",
                "Streaming uploads of the form x-amz-content-sha256: " + *req->header("x-amz-content-sha256") +
                    " are not supported: sign with SigV4 (STREAMING-AWS4-HMAC-SHA256-PAYLOAD[-TRAILER], "
                    "STREAMING-UNSIGNED-PAYLOAD-TRAILER) or send the payload's SHA-256",
                req->path);
        } else if (!allowed) {
            resp = s3_helpers::error_response(403, "AccessDenied", "Access Denied", req->path);
        } else if (auto refused = chunked ? chunked->finish(req->path) : std::nullopt) {
            resp = std::move(*refused);
        } else {
            auto segments = path_segments(req->path);
            auto caller = caller_of(state, signing_access_key(*req, query));
            resp = dispatch(*req, segments, query, state, caller, spool.get(), chunked.get());
        }
    }
    if (req->method == "HEAD" && !resp.content_length) {
        // A HEAD answer announces its length but carries no body.
        resp.content_length = resp.file ? resp.file->length() : resp.body.size();
        resp.body.clear();
        resp.file.reset();
    }
    chunked.reset();
    spool.reset();  // a body no operation took goes before the answer is sent
    http::write_response(with_cors(std::move(resp), req, state), fd, !close);
    if (req->body_skipped) linger_close(fd, read_fd);
    return close ? Outcome::Close : Outcome::KeepOpen;
}

// One request of a connection read with blocking reads (the head checked first), answered.
Outcome serve_one(http::ConnectionReader& reader, int fd, S3State& state) {
    Auth auth = Auth::Open;
    std::unique_ptr<ObjectSpool> spool;
    std::unique_ptr<ChunkedBody> chunked;
    auto req = http::read_request_checked(
        reader, fd, [&](const http::Request& head) { return check_head(head, state, auth, spool, chunked); });
    if (!req) return Outcome::Close;
    return answer_request(*req, auth, fd, reader.fd(), state, std::move(spool), std::move(chunked));
}

// One keep-alive connection of the pool: requests are taken as the socket has their bytes, so a
// slow or idle client holds no worker; a worker answers only whole requests.
class S3Session final : public server::PooledSession {
public:
    S3Session(int fd, int read_fd, std::shared_ptr<S3State> state, server::RequestTimeouts timeouts,
              std::unique_ptr<server::PeerLimit::Slot> slot)
        : fd_(fd), read_fd_(read_fd), reader_(read_fd), state_(std::move(state)),
          intake_(reader_, fd, timeouts,
                  [this](const http::Request& head) { return check_head(head, *state_, auth_, spool_, chunked_); }),
          slot_(std::move(slot)) {}
    ~S3Session() override {
        ::close(read_fd_);
        ::close(fd_);
    }
    int fd() const override { return fd_; }

    bool ticks() const override { return intake_.in_progress(); }
    bool wants_tick() const override { return intake_.expired(); }
    Verdict tick() override {
        std::fprintf(stderr, "[s3] request timed out: %s not received in time\n", intake_.missing());
        http::write_response(with_cors(s3_helpers::error_response(
                                           400, "RequestTimeout",
                                           "Your socket connection to the server was not read from or written to "
                                           "within the timeout period.",
                                           ""),
                                       nullptr, *state_),
                             fd_, false);
        return Verdict::Close;
    }

    Verdict serve() override {
        try {
            for (;;) {
                switch (intake_.next()) {
                    case server::RequestIntake::Step::Request: {
                        http::Request req = intake_.take();
                        if (answer_request(req, auth_, fd_, read_fd_, *state_, std::move(spool_), std::move(chunked_)) ==
                            Outcome::Close)
                            return Verdict::Close;
                        break;
                    }
                    case server::RequestIntake::Step::Wait: return Verdict::Park;
                    case server::RequestIntake::Step::Malformed:
                        // As S3 answers a request it cannot parse (a Content-Length of -1, say).
                        http::write_response(with_cors(s3_helpers::error_response(
                                                           400, "BadRequest",
                                                           "An error occurred when parsing the HTTP request.", ""),
                                                       nullptr, *state_),
                                             fd_, false);
                        return Verdict::Close;
                    case server::RequestIntake::Step::TooLarge:
                    case server::RequestIntake::Step::Close: return Verdict::Close;
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[s3] connection handler panicked: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[s3] connection handler panicked: unknown panic\n");
        }
        return Verdict::Close;
    }

private:
    int fd_;
    int read_fd_;
    http::ConnectionReader reader_;
    std::shared_ptr<S3State> state_;
    Auth auth_ = Auth::Open;
    std::unique_ptr<ObjectSpool> spool_;  // the body of the request being read, when spooled
    std::unique_ptr<ChunkedBody> chunked_;  // its aws-chunked decoder, feeding spool_
    server::RequestIntake intake_;
    std::unique_ptr<server::PeerLimit::Slot> slot_;
};

void tune_socket(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kReadTimeoutSecs, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A client that stops reading must not hold a worker in a send for ever.
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::expected<S3Settings, std::string> load_settings(const EnvReader& env) {
    S3Settings out;
    if (auto list = env("TAVRI_S3_CREDENTIALS")) {
        std::string_view rest = *list;
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view piece = trim_blanks(rest.substr(0, comma));
            size_t colon = piece.find(':');
            if (colon != std::string_view::npos && colon > 0 && colon + 1 < piece.size())
                out.credentials[std::string(piece.substr(0, colon))] = std::string(piece.substr(colon + 1));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    auto access = env("TAVRI_S3_ACCESS_KEY"), secret = env("TAVRI_S3_SECRET_KEY");
    const bool have_access = access && !access->empty(), have_secret = secret && !secret->empty();
    // One half of the pair alone would leave the service open while it looks protected.
    if (have_access != have_secret)
        return std::unexpected(std::string("TAVRI_S3_ACCESS_KEY and TAVRI_S3_SECRET_KEY must be set together (") +
                               (have_access ? "TAVRI_S3_SECRET_KEY" : "TAVRI_S3_ACCESS_KEY") + " is not set)");
    if (have_access) out.credentials[*access] = *secret;
    if (!out.credentials.empty()) {
        out.lines.push_back("[s3] authentication enabled (" + std::to_string(out.credentials.size()) + " credential(s))");
    } else {
        out.lines.push_back("[s3] WARNING: authentication DISABLED \u2014 S3 API is open to anyone!");
        out.lines.push_back("[s3] Set TAVRI_S3_ACCESS_KEY/TAVRI_S3_SECRET_KEY or TAVRI_S3_CREDENTIALS to enable auth.");
        out.lines.push_back("[s3] protected mode: without credentials only loopback peers are served");
        auto cors = env("TAVRI_S3_CORS_ORIGIN");
        auto guard = http::BrowserGuard::make(true, cors ? std::optional<std::string_view>(*cors) : std::nullopt,
                                              "TAVRI_S3_CORS_ORIGIN");
        if (!guard) return std::unexpected(guard.error());
        out.browser_guard = std::make_shared<const http::BrowserGuard>(std::move(*guard));
        // With logins or REST tokens required elsewhere, an unsigned request is nobody's.
        auto auth = env("TAVRI_AUTH");
        auto secret = env("TAVRI_JWT_SECRET");
        out.server_authenticates = (auth && server::startup::strict_flag(*auth)) || (secret && !secret->empty());
        if (out.server_authenticates)
            out.lines.push_back(
                "[s3] WARNING: the server requires logins, so unsigned S3 requests are refused: set "
                "TAVRI_S3_ACCESS_KEY/TAVRI_S3_SECRET_KEY or TAVRI_S3_CREDENTIALS");
    }
    auto flag = env("TAVRI_S3_DEFAULT_ENCRYPTION");
    const bool default_on = flag && (*flag == "1" || *flag == "true");
    auto key_text = env("TAVRI_S3_ENCRYPTION_KEY");
    // Default encryption promises that nothing is stored in the clear: without a usable key the
    // service does not start rather than store plain objects.
    const std::string refuse = "TAVRI_S3_DEFAULT_ENCRYPTION is on but TAVRI_S3_ENCRYPTION_KEY is not a usable key";
    if (!key_text || key_text->empty()) {
        if (default_on) {
            out.lines.push_back("[s3] WARNING: TAVRI_S3_DEFAULT_ENCRYPTION=true but no TAVRI_S3_ENCRYPTION_KEY set");
            return std::unexpected(refuse);
        }
        return out;
    }
    std::string_view hex = trim_blanks(*key_text);
    auto bytes = base::hex_decode(hex);
    if (bytes && bytes->size() != 32)
        out.lines.push_back("[s3] encryption key must be 64 hex chars (32 bytes), got " + std::to_string(hex.size() / 2) +
                            " bytes");
    if (!bytes || bytes->size() != 32) {
        if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
        out.lines.push_back("[s3] WARNING: invalid TAVRI_S3_ENCRYPTION_KEY, encryption disabled");
        if (default_on) return std::unexpected(refuse);
        return out;
    }
    auto key = crypto::key_from_bytes(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) return std::unexpected(key.error().message());
    out.sse = std::make_shared<SseConfig>(SseConfig{std::move(*key), default_on});
    out.lines.push_back(std::string("[s3] server-side encryption enabled (SSE-S3)") +
                        (default_on ? " [default for all objects]" : ""));
    return out;
}

void serve_connection(int fd, S3State& state) {
    http::ConnectionReader reader(fd);
    while (serve_one(reader, fd, state) == Outcome::KeepOpen) {
    }
}

std::expected<std::shared_ptr<S3State>, std::string> start_server(int listen_fd, std::shared_ptr<Engine> engine,
                                                                  S3Settings settings) {
    for (const auto& l : settings.lines) std::fprintf(stderr, "%s\n", l.c_str());
    auto state = std::make_shared<S3State>();
    state->engine = engine;
    const bool loopback_only = settings.credentials.empty();
    if (!loopback_only) state->credentials = std::make_shared<const S3Credentials>(std::move(settings.credentials));
    state->sse = std::move(settings.sse);
    state->browser_guard = std::move(settings.browser_guard);
    state->server_authenticates = settings.server_authenticates;
    std::thread([engine] { s3_lifecycle::run_lifecycle_thread(engine); }).detach();
    std::thread([state] {
        base::set_thread_name("s3-upload-gc");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(3600));
            if (size_t n = sweep_uploads(*state, std::chrono::steady_clock::now()))
                std::fprintf(stderr, "[s3] cleaned up %zu abandoned multipart uploads\n", n);
        }
    }).detach();
    auto timeouts = server::http_request_timeouts();
    if (!timeouts) return std::unexpected(timeouts.error());
    auto per_peer = server::http_conns_per_peer();
    if (!per_peer) return std::unexpected(per_peer.error());
    auto limit = server::PeerLimit::make(*per_peer);
    auto pool = std::make_shared<server::WorkerPool>("s3-worker-", "[s3] ", kWorkers, kQueueDepth,
                                                     std::chrono::seconds(kReadTimeoutSecs));
    std::fprintf(stderr, "[s3] thread pool: up to %zu workers, started as requests come, queue depth %zu\n", kWorkers, kQueueDepth);
    std::thread([listen_fd, pool, state, loopback_only, limit, t = *timeouts] {
        for (;;) {
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "[s3] accept error: %s\n", std::strerror(errno));
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            bool loopback = false;
            std::string peer = server::peer_text(c, &loopback);
            if (loopback_only) {
                if (!loopback) {
                    std::fprintf(stderr, "[s3] refused %s: no S3 credentials, so only loopback peers are served\n",
                                 peer.c_str());
                    ::close(c);
                    continue;
                }
            }
            tune_socket(c);
            int rd = ::fcntl(c, F_DUPFD_CLOEXEC, 0);
            if (rd < 0) {
                std::fprintf(stderr, "[s3] connection handler panicked: failed to clone stream\n");
                ::close(c);
                continue;
            }
            auto slot = limit->acquire(std::string(server::peer_host(peer)));
            if (!slot) {
                std::fprintf(stderr, "[s3] refused %s: it already holds %zu connections\n", peer.c_str(), limit->per_peer());
                ::close(c);
                ::close(rd);
                continue;
            }
            if (!pool->offer(std::make_unique<S3Session>(c, rd, state, t, std::move(slot))))
                std::fprintf(stderr, "[s3] connection rejected: queue full\n");
        }
    }).detach();
    return state;
}

void start_listener(std::shared_ptr<Engine> engine, std::vector<std::pair<std::string, std::string>>& ready,
                    const std::function<void(const std::string&, int)>& line) {
    namespace su = server::startup;
    auto port_text = su::env_text("TAVRI_S3_PORT");
    if (!port_text) return;
    uint64_t port = 0;
    if (*port_text != "auto") {
        auto p = su::parse_unsigned(*port_text, 65535);
        if (!p) su::fatal("TAVRI_S3_PORT must be a valid u16 or 'auto'", p.error());
        if (*p == 0) return;
        port = *p;
    }
    if (!engine || !server::access::has_blob_store(*engine)) su::fatal("failed to start the S3-compatible API", "no default database");
    auto settings = load_settings([](const char* name) { return su::env_text(name); });
    if (!settings) su::fatal("invalid S3 settings", settings.error());
    auto bound = server::bind_address("0.0.0.0:" + std::to_string(port));
    if (!bound) su::fatal("failed to bind S3 HTTP listener", bound.error());
    const std::string bound_port = bound->local_addr.substr(bound->local_addr.rfind(':') + 1);
    auto started = start_server(bound->fd, std::move(engine), std::move(*settings));
    if (!started) su::fatal("failed to spawn thread", started.error());
    ready.emplace_back("s3", bound_port);
    line("S3-compatible API listening on 0.0.0.0:" + bound_port, 5);
}

}  // namespace tavri::s3
