// Load generator for the S3-compatible API (or any HTTP server holding the same files, such as
// nginx): PUT and GET of fixed-size objects over kept-alive connections, plain or signed with
// Signature V4, printing throughput (MB/s, requests/s) and p50/p99 latency per run.
// Driven by bench/s3_compare.sh; without S3_BENCH_PORT it prints a note and exits.
//   S3_BENCH_PORT     target port on 127.0.0.1
//   S3_BENCH_PREFIX   path before the object names (default /bench)
//   S3_BENCH_OPS      comma list of put,get (default put,get)
//   S3_BENCH_SIZES    comma list of byte sizes (default 4096,1048576,67108864)
//   S3_BENCH_CONNS    comma list of connection counts (default 1,16,64)
//   S3_BENCH_SECONDS  length of each run (default 3)
//   S3_BENCH_KEY / S3_BENCH_SECRET  sign every request with this key pair
//   S3_BENCH_LABEL    first column of the RESULT lines
// GET reads the objects <prefix>/obj-<size>-<0..7>, written first unless S3_BENCH_SEED=0 (a
// server such as nginx that holds them already).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Unset gives def, while a set but empty variable gives an empty list, with which main does no
// runs. "1,16" gives 1 and 16, an empty item as in "1,,4" becomes 0, and a trailing comma adds
// nothing.
std::vector<uint64_t> list_env(const char* name, std::vector<uint64_t> def) {
    const char* s = std::getenv(name);
    if (!s) return def;
    std::vector<uint64_t> out;
    for (std::string_view v(s); !v.empty();) {
        size_t c = v.find(',');
        // The item is copied into a string because strtoull needs a terminating null, which a
        // string_view does not promise.
        out.push_back(std::strtoull(std::string(v.substr(0, c)).c_str(), nullptr, 10));
        v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
    }
    return out;
}

// Only an unset variable gives def; one that is set but empty stays empty.
std::string env_or(const char* name, const char* def) {
    const char* s = std::getenv(name);
    return s ? s : def;
}

// Two lower-case digits per byte, high half first, so 0x3f gives "3f". Signature V4 expects lower
// case.
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// Fetched algorithms and per-thread contexts: the generator's own signing must not be what a
// signed run measures.
std::string sha256_hex(std::string_view s) {
    // The fetched algorithm is shared by all threads and looked up once; the context below holds
    // the state of a running digest, so each thread needs its own.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char out[32];
    unsigned int len = 0;
    // Starts the reused context afresh, so nothing of the previous digest carries over.
    EVP_DigestInit_ex2(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), s.data(), s.size());
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return hex(out, len);
}

// Returns the 32 raw bytes, not hex, because the key derivation in Signer::head feeds each result
// in as the next key.
std::string hmac(std::string_view key, std::string_view msg) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    thread_local std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
        [] {
            EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
            // The digest is chosen once when a thread creates its context; the init call below
            // then sets only the key of each message.
            char digest[] = "SHA256";
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
            EVP_MAC_CTX_set_params(c, params);
            return c;
        }(),
        &EVP_MAC_CTX_free);
    unsigned char out[32];
    size_t len = 0;
    EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr);
    EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MAC_final(ctx.get(), out, &len, sizeof out);
    return std::string(reinterpret_cast<char*>(out), len);
}

// An empty access key means unsigned requests.
struct Signer {
    std::string access, secret;
    // The request head for method and path, signed for `payload_hash` at the current time.
    std::string head(const std::string& method, const std::string& path, const std::string& payload_hash,
                     uint64_t length) const {
        // The head is left without its closing blank line here, so that the signed branch can
        // still add headers; both returns append it.
        std::string h = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                        "\r\n";
        if (access.empty()) return h + "\r\n";
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        char date[32];
        std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
        // The first eight characters of the timestamp are the day, which both the scope and the
        // signing key depend on.
        const std::string day(date, 8), scope = day + "/us-east-1/s3/aws4_request";
        // The server rebuilds this text from the request it receives, so the header values must
        // equal those sent, with names in sorted order. The empty line after the path stands for
        // an empty query string. The path goes in as it is, so the prefix must not need URI
        // encoding.
        const std::string canonical = method + "\n" + path + "\n\nhost:127.0.0.1\nx-amz-content-sha256:" + payload_hash +
                                      "\nx-amz-date:" + date + "\n\nhost;x-amz-content-sha256;x-amz-date\n" + payload_hash;
        const std::string to_sign = std::string("AWS4-HMAC-SHA256\n") + date + "\n" + scope + "\n" + sha256_hex(canonical);
        // The derived key depends only on secret, day, region and service, so each thread keeps it
        // and saves four HMACs per request. The cache is checked by day alone, which relies on the
        // program using a single secret.
        thread_local std::string key_day, k;
        if (key_day != day) {
            k = hmac("AWS4" + secret, day);
            k = hmac(k, "us-east-1");
            k = hmac(k, "s3");
            k = hmac(k, "aws4_request");
            key_day = day;
        }
        std::string sig = hmac(k, to_sign);
        return h + "x-amz-date: " + date + "\r\nx-amz-content-sha256: " + payload_hash +
               "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=" + access + "/" + scope +
               ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
               hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) + "\r\n\r\n";
    }
};

// Connects to the loopback address and returns -1 on failure, with the descriptor already closed.
int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Head and body go out in separate sends. Without TCP_NODELAY the kernel could hold back a
    // small segment until the previous one is acknowledged, and that wait would show up in the
    // latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may accept only part of a large body, so the loop continues with the rest. After false,
// part of the request may already be on the wire, so the connection can't be used for another one.
bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one response with a Content-Length body into `buf` (reused); returns the status, 0 on failure.
int read_response(int fd, std::string& buf, std::string& carry) {
    // Starts with the bytes left over from the previous read on this connection. Each connection
    // therefore needs its own carry, passed to every call.
    buf.swap(carry);
    carry.clear();
    size_t head_end;
    char tmp[65536];
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return 0;
        buf.append(tmp, static_cast<size_t>(n));
    }
    // The status code follows the nine characters of "HTTP/1.1 ".
    int status = std::atoi(buf.c_str() + 9);
    size_t len = 0;
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos) cl = buf.find("content-length: ");
    // A match beyond the head belongs to the body and is ignored. Without a length header the body
    // counts as empty. 16 is the length of the header name with its colon and space.
    if (cl != std::string::npos && cl < head_end) len = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
    const size_t total = head_end + 4 + len;
    while (buf.size() < total) {
        // Asks for no more than what is missing, so this loop can't read into a following
        // response.
        size_t want = std::min(sizeof tmp, total - buf.size());
        ssize_t n = ::recv(fd, tmp, want, 0);
        if (n <= 0) return 0;
        buf.append(tmp, static_cast<size_t>(n));
    }
    // The header loop reads in large pieces and may have taken bytes past this response; they are
    // kept for the next call.
    if (buf.size() > total) carry.assign(buf, total);
    buf.resize(total);
    return status;
}

struct Result {
    double mb_s = 0, req_s = 0, p50_ms = 0, p99_ms = 0;
    uint64_t errors = 0;
};

// Runs one combination of operation, size and connection count, with one thread and one connection
// each, and merges the latencies after all threads have ended.
Result run(uint16_t port, const std::string& prefix, bool put, uint64_t size, int conns, double seconds,
           const Signer& signer, bool seed) {
    std::string body(size, 'x');
    // Puts a letter at the start of each 4096-byte block, cycling through a to z, so that
    // neighbouring blocks differ.
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    // The body is the same for every PUT, so it is hashed once here and not inside the measured
    // loop.
    const std::string digest = signer.access.empty() ? std::string() : sha256_hex(body);
    const std::string empty_digest = sha256_hex("");
    if (!put && seed) {
        // Every object a GET run reads exists before the clock starts.
        int fd = connect_to(port);
        std::string buf, carry;
        // Each response is read before the next PUT is sent, as all eight share one connection.
        for (int k = 0; k < 8 && fd >= 0; ++k) {
            const std::string path = prefix + "/obj-" + std::to_string(size) + "-" + std::to_string(k);
            send_all(fd, signer.head("PUT", path, digest.empty() ? "UNSIGNED-PAYLOAD" : digest, size));
            send_all(fd, body);
            read_response(fd, buf, carry);
        }
        if (fd >= 0) ::close(fd);
    }
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> errors{0};
    // Each thread appends only to its own vector, so no lock is needed. The outer vector gets its
    // full size before the threads start and must not change while they run. Microseconds in 32
    // bits are enough for about 71 minutes per request.
    std::vector<std::vector<uint32_t>> lat(conns);
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; ++t) {
        // t is captured by value because the loop goes on changing it; the references stay valid
        // since all threads are joined before run returns.
        threads.emplace_back([&, t] {
            int fd = connect_to(port);
            if (fd < 0) {
                errors.fetch_add(1);
                return;
            }
            std::string buf, carry;
            uint64_t i = 0;
            while (!go.load()) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const std::string path = prefix + "/obj-" + std::to_string(size) + "-" +
                                         std::to_string(put ? (t * 1000000 + i) % 8 : (t + i) % 8);
                ++i;
                // The clock starts before the head is built, so signing the request is part of its
                // latency.
                auto t0 = Clock::now();
                bool ok;
                if (put) {
                    std::string head = signer.head("PUT", path, digest.empty() ? "UNSIGNED-PAYLOAD" : digest, size);
                    ok = send_all(fd, head) && send_all(fd, body);
                } else {
                    ok = send_all(fd, signer.head("GET", path, empty_digest, 0));
                }
                int status = ok ? read_response(fd, buf, carry) : 0;
                // Failed requests count as errors and leave no latency sample. Status 0 means the
                // connection broke, so the thread ends; after any other status the response was
                // read in full and the connection can carry the next request.
                if (status < 200 || status >= 300) {
                    errors.fetch_add(1);
                    if (status == 0) break;
                    continue;
                }
                lat[t].push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
            }
            ::close(fd);
        });
    }
    auto start = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& th : threads) th.join();
    // Taken after the join, because requests still under way at stop are finished and counted, so
    // their time must count too.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Result r;
    r.errors = errors.load();
    // Without a single success all figures stay 0 and only the errors are reported; the
    // percentiles below need at least one sample.
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.req_s = static_cast<double>(all.size()) / elapsed;
    // A megabyte is 1e6 bytes here: 1000 requests/s of 1048576 bytes are 1048.6 MB/s.
    r.mb_s = r.req_s * static_cast<double>(size) / 1e6;
    r.p50_ms = all[all.size() / 2] / 1000.0;
    // With 200 samples this is element 198 of the sorted list, with one sample element 0.
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    return r;
}

}  // namespace

int main() {
    const char* port_text = std::getenv("S3_BENCH_PORT");
    if (!port_text) {
        std::printf("s3_load_bench: set S3_BENCH_PORT (bench/s3_compare.sh runs it against the server, fio and nginx)\n");
        return 0;
    }
    rlimit nofile{};
    // Each connection needs a descriptor, so a low soft limit is raised to 4096, or to the hard
    // limit if that is smaller.
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 4096) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    const auto port = static_cast<uint16_t>(std::atoi(port_text));
    const std::string prefix = env_or("S3_BENCH_PREFIX", "/bench");
    const std::string ops = env_or("S3_BENCH_OPS", "put,get");
    const std::string label = env_or("S3_BENCH_LABEL", "s3");
    // Runs last at least half a second; text that is not a number reads as 0 and ends up there
    // too.
    const double seconds = std::max(0.5, std::atof(env_or("S3_BENCH_SECONDS", "3").c_str()));
    Signer signer{env_or("S3_BENCH_KEY", ""), env_or("S3_BENCH_SECRET", "")};
    auto sizes = list_env("S3_BENCH_SIZES", {4096, 1048576, 67108864});
    const bool seed = env_or("S3_BENCH_SEED", "1") == "1";
    auto conns = list_env("S3_BENCH_CONNS", {1, 16, 64});
    // PUT runs come before GET runs whatever the order in S3_BENCH_OPS, which is only searched for
    // the two names.
    for (const char* op : {"put", "get"}) {
        if (ops.find(op) == std::string::npos) continue;
        for (uint64_t size : sizes)
            for (uint64_t c : conns) {
                // With the defaults this makes 2 x 3 x 3 = 18 runs of 3 seconds each, plus the
                // writing of the GET objects.
                Result r = run(port, prefix, std::string_view(op) == "put", size, static_cast<int>(c), seconds, signer, seed);
                std::printf("RESULT %s %s %llu %llu %.1f MB/s %.0f req/s p50 %.2f ms p99 %.2f ms errors %llu\n",
                            label.c_str(), op, static_cast<unsigned long long>(size), static_cast<unsigned long long>(c),
                            r.mb_s, r.req_s, r.p50_ms, r.p99_ms, static_cast<unsigned long long>(r.errors));
                // Output to a pipe or file is buffered in blocks, so without the flush a script
                // would not see each result as its run ends.
                std::fflush(stdout);
            }
    }
    return 0;
}
