/*
 * Runs one HTTP request on a libcurl easy handle and turns the outcome into an HttpResponse or an
 * error text. An Exchange on the stack of http_exchange is the state shared with the three
 * callbacks, which libcurl calls while curl_easy_perform runs. A callback that wants to stop sets
 * a flag there and returns a value libcurl takes as failure. The flags are tested before the
 * CURLcode, because the code alone would not tell the reason.
 */
#include "server/src/fdw/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "doc/automation/alerting.h"

namespace tavri::server::fdw {

namespace {

// Belongs to one call. libcurl holds plain pointers to it, so it must stay in place until
// curl_easy_perform returns.
struct Exchange {
    std::string host;
    std::string head;
    std::string body;
    // Header and body bytes together, interim heads included; clearing head does not lower it.
    size_t total = 0;
    bool too_large = false;
    bool bare_lf = false;
    bool refused = false;
    bool head_done = false;
};

// Counts a chunk before it is stored, so the buffers cannot grow past the cap. A total of exactly
// 16777216 bytes still passes; one more sets too_large.
bool over_cap(Exchange& ex, size_t n) {
    ex.total += n;
    if (ex.total > kMaxResponseBytes) ex.too_large = true;
    return ex.too_large;
}

// libcurl hands over one complete header line per call. Returning anything but n makes it abort
// the transfer.
size_t on_header(char* data, size_t size, size_t nitems, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    size_t n = size * nitems;
    if (over_cap(ex, n)) return 0;
    std::string_view line(data, n);
    // Interim (1xx) heads are followed by the final one: keep only the last head.
    if (ex.head_done) {
        ex.head.clear();
        ex.head_done = false;
    }
    // A line ending in a lone LF stops the transfer; http_exchange reports it as a missing
    // separator.
    if (!line.ends_with("\r\n")) {
        ex.bare_lf = true;
        return 0;
    }
    ex.head.append(line);
    if (line == "\r\n") ex.head_done = true;
    return n;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    size_t n = size * nmemb;
    if (over_cap(ex, n)) return 0;
    // The data has no terminating zero and may contain zero bytes, so the length must be passed.
    ex.body.append(data, n);
    return n;
}

// The outbound rule on the address libcurl is about to connect to.
curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* addr) {
    auto& ex = *static_cast<Exchange*>(user);
    // The test sees the resolved address, not the name, and runs for each address libcurl tries to
    // open.
    if (!alerting::outbound_address_allowed(&addr->addr)) {
        // libcurl would report only a failed connection; this flag gives the real reason. One
        // refusal fails the exchange even if another address then connects.
        ex.refused = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<HttpResponse, std::string> http_exchange(const HttpRequest& req) {
    global_init();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("HTTP client: cannot create a transfer"));
    CURL* c = curl.get();
    Exchange ex;
    ex.host = req.host;
    std::string address = req.host + ":" + std::to_string(req.port);
    std::string url = std::string(req.tls ? "https://" : "http://") + address + req.path;
    // Starts empty so that the code after the transfer can tell whether libcurl wrote a detail.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "Accept: application/json");
    raw = curl_slist_append(raw, "Connection: close");
    if (req.body) raw = curl_slist_append(raw, "Content-Type: application/json");
    // A name without a value removes the header: libcurl then does not hold back a larger body
    // waiting for a 100 reply.
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, SlistFree> headers(raw);

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back to the caller as its 3xx status, so no second target is contacted.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Dot segments such as "/a/../b" are sent as written instead of being folded.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // A transfer that stalls (under one byte a second) for 10 seconds fails.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tavri-fdw/3b");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads no SSL_CERT_FILE of its own; honour the standard variable for the trust set.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);

    if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        // This replaces only the verb. With a body, as for PATCH, the POSTFIELDS below gives the
        // request its POST shape.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        // libcurl keeps the pointer and copies nothing, so req.body must outlive the transfer. The
        // explicit size lets the body hold zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }

    CURLcode rc = curl_easy_perform(c);
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (ex.refused) return std::unexpected("link target not allowed: " + req.host);
    if (ex.too_large)
        return std::unexpected("REST response exceeds " + std::to_string(kMaxResponseBytes) +
                               " bytes \xE2\x80\x94 aborting to avoid OOM");
    if (ex.bare_lf) return std::unexpected(std::string("response missing header/body separator (no \\r\\n\\r\\n)"));
    switch (rc) {
        case CURLE_OK: break;
        case CURLE_COULDNT_RESOLVE_HOST: return std::unexpected("resolve " + address + ": " + detail);
        case CURLE_COULDNT_CONNECT: return std::unexpected("connect " + address + ": " + detail);
        case CURLE_URL_MALFORMAT: return std::unexpected("REST request URL refused: " + detail);
        case CURLE_SEND_ERROR: return std::unexpected("write request line/headers: " + detail);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE: return std::unexpected("TLS (OpenSSL): " + detail);
        // Timeouts land here too, including one that struck while connecting.
        default: return std::unexpected("read response: " + detail);
    }
    if (!ex.head_done) return std::unexpected(std::string("response missing header/body separator (no \\r\\n\\r\\n)"));
    HttpResponse out;
    size_t eol = ex.head.find("\r\n");
    // head_done guarantees at least one CRLF, so eol is valid. The result is, for example,
    // "HTTP/1.1 404 Not Found"; judging the status is left to the caller.
    out.status_line = ex.head.substr(0, eol);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    out.code = static_cast<uint16_t>(code);
    out.body = std::move(ex.body);
    return out;
}

}  // namespace tavri::server::fdw
