// The S3 service's settings and its request loop over a socket pair: pre-flight, the signature
// checked on the head before any body byte is read, keep-alive and close.
#include "server/src/s3/server.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "server/src/s3/auth.h"
#include "server/src/s3/helpers.h"
#include "doc/blob/blob_store.h"
#include "doc/engine/engine.h"

namespace tavri::s3 {
namespace {

// Feeds load_settings from a map instead of the process environment, and drives serve_connection
// with raw request bytes over a socket pair. Outcomes are judged by the loaded settings, the
// response text and what the blob store then holds. For the Loop tests, SetUp builds the engine,
// the bucket and the sockets; a test then sets state.credentials if it wants authentication, and
// only after that calls start(), because the serving thread reads the same state object.
// signed_put builds requests whose signature is valid even when their body does not match the
// declared digest.
std::expected<S3Settings, std::string> load(std::map<std::string, std::string> env) {
    return load_settings([&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
}

bool has_line(const S3Settings& s, std::string_view text) {
    for (const auto& l : s.lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(S3Settings, CredentialsFromTheListAndThePair) {
    // Spaces around entries are trimmed and an entry splits at its first colon, so "ak2:s:k:2"
    // gives the secret "s:k:2". Entries with no colon, no key or a blank secret are dropped
    // without failing the load, which leaves two.
    auto s = load({{"TAVRI_S3_CREDENTIALS", " ak1:sk1 , ak2:s:k:2,nocolon,:nokey,noval: "}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->credentials, (S3Credentials{{"ak1", "sk1"}, {"ak2", "s:k:2"}}));
    EXPECT_TRUE(has_line(*s, "authentication enabled (2 credential(s))"));
    // The same access key comes from both sources here; the separate pair wins over the list.
    auto both = load({{"TAVRI_S3_CREDENTIALS", "ak:list"}, {"TAVRI_S3_ACCESS_KEY", "ak"}, {"TAVRI_S3_SECRET_KEY", "pair"}});
    EXPECT_EQ(both->credentials, (S3Credentials{{"ak", "pair"}}));
    auto none = load({});
    EXPECT_TRUE(none->credentials.empty());
    EXPECT_TRUE(has_line(*none, "authentication DISABLED"));
    // Half a pair would look protected while serving everyone.
    EXPECT_FALSE(load({{"TAVRI_S3_ACCESS_KEY", "ak"}}));
    // A valid list does not make up for the missing half of the pair.
    EXPECT_FALSE(load({{"TAVRI_S3_SECRET_KEY", "sk"}, {"TAVRI_S3_CREDENTIALS", "a:b"}}));
}

TEST(S3Settings, ServerKeyAndDefaultEncryption) {
    // 64 hex digits make the 32 bytes of a key. The spaces put around it below must not count.
    const std::string k64(64, 'a');
    auto ok = load({{"TAVRI_S3_ENCRYPTION_KEY", " " + k64 + " "}, {"TAVRI_S3_DEFAULT_ENCRYPTION", "true"}});
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->sse);
    EXPECT_TRUE(ok->sse->default_encryption);
    EXPECT_TRUE(has_line(*ok, "server-side encryption enabled (SSE-S3) [default for all objects]"));
    // The switch is case-sensitive: "TRUE" leaves default encryption off, while the key itself
    // still loads.
    auto upper = load({{"TAVRI_S3_ENCRYPTION_KEY", k64}, {"TAVRI_S3_DEFAULT_ENCRYPTION", "TRUE"}});
    EXPECT_FALSE(upper->sse->default_encryption);
    // 62 digits decode to 31 bytes. A bad key alone does not stop the load; it turns encryption
    // off and reports the length found.
    auto short_key = load({{"TAVRI_S3_ENCRYPTION_KEY", std::string(62, 'a')}});
    ASSERT_TRUE(short_key);
    EXPECT_FALSE(short_key->sse);
    EXPECT_TRUE(has_line(*short_key, "got 31 bytes"));
    EXPECT_TRUE(has_line(*short_key, "invalid TAVRI_S3_ENCRYPTION_KEY, encryption disabled"));
    // An odd number of digits is no whole number of bytes, so there is no length to report, only
    // the general line.
    auto odd = load({{"TAVRI_S3_ENCRYPTION_KEY", std::string(63, 'a')}});
    EXPECT_FALSE(has_line(*odd, "got "));
    EXPECT_TRUE(has_line(*odd, "invalid TAVRI_S3_ENCRYPTION_KEY"));
    // Default encryption without a usable key would store plain objects: start-up stops.
    EXPECT_FALSE(load({{"TAVRI_S3_DEFAULT_ENCRYPTION", "1"}}));
    EXPECT_FALSE(load({{"TAVRI_S3_DEFAULT_ENCRYPTION", "1"}, {"TAVRI_S3_ENCRYPTION_KEY", "zz"}}));
}

// A client end and a thread serving the other end.
class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e);
        // The thread serves this same engine, so tests can look straight into its blob store.
        state.engine = *e;
        ASSERT_TRUE(state.engine->blob_store()->create_bucket("b"));
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // A missing answer fails the test instead of hanging it.
        timeval tv{20, 0};
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void start() {
        // fds[0] is the client's end and fds[1] the server's. Shutting the latter down once
        // serving ends is what lets the client read end-of-file.
        server = std::thread([this] {
            serve_connection(fds[1], state);
            ::shutdown(fds[1], SHUT_RDWR);
        });
    }
    void TearDown() override {
        ::shutdown(fds[0], SHUT_WR);
        // The half-close above ends the server's input, so the join can return. Descriptors are
        // closed only after it, while no thread uses them. A test that never called start() has
        // nothing to join.
        if (server.joinable()) server.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send(std::string_view s) { ASSERT_EQ(::write(fds[0], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads one response (head and Content-Length body); empty when the connection closed.
    std::string response(bool head_only = false) {
        std::string got;
        char buf[4096];
        for (;;) {
            size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = got.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; stoul stops at the line end. Without the
                // header the body counts as empty.
                size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                // With the blank line at 100 and a length of 3, the response is complete at 107
                // bytes. head_only is for HEAD, whose length may announce a body that never comes.
                // Anything read past the end is returned too, so read one response before sending
                // the next request.
                if (head_only || got.size() >= end + 4 + len) return got;
            }
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    S3State state;
    int fds[2] = {-1, -1};
    std::thread server;
};

TEST_F(Loop, OpenServiceDispatchesAndKeepsTheConnection) {
    start();
    send("OPTIONS /anything HTTP/1.1\r\nHost: x\r\n\r\n");
    auto pre = response();
    EXPECT_TRUE(pre.starts_with("HTTP/1.1 204 No Content")) << pre;
    EXPECT_NE(pre.find("Access-Control-Allow-Origin"), std::string::npos);
    // The escaped slash must reach the store decoded, as the key "a/b"; the later GET with a plain
    // slash finds the same object.
    send("PUT /b/a%2Fb HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(response().starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(state.engine->blob_store()->get_object("b", "a/b")->first, "abc");
    send("HEAD /b/missing HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = response(true);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 404")) << head;
    // The upper-case value shows that the Connection header is matched without regard to case.
    send("GET /b/a/b HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n");
    auto last = response();
    EXPECT_TRUE(last.ends_with("abc")) << last;
    EXPECT_NE(last.find("Connection: close"), std::string::npos);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);  // closed after the answer
}

TEST_F(Loop, RefusedHeadNeverHasItsBodyRead) {
    // Must precede start(), so that the thread sees the credentials from its first request.
    state.credentials = std::make_shared<const S3Credentials>(S3Credentials{{"ak", "sk"}});
    start();
    // A refused request without a body leaves the connection usable.
    send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = response();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 403 Forbidden")) << first;
    EXPECT_NE(first.find("<Resource>/</Resource>"), std::string::npos);
    // A refused upload is answered before its body and the connection closes; no
    // "100 Continue" invites the body.
    send("PUT /b/k HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000000\r\n"
         "x-amz-content-sha256: UNSIGNED-PAYLOAD\r\nAuthorization: AWS4-HMAC-SHA256 Credential=ak/20260101/us-east-1/s3/"
         "aws4_request,SignedHeaders=host,Signature=00\r\nx-amz-date: 20260101T000000Z\r\n\r\n");
    // None of the declared 1000000000 bytes is ever sent, so a server that waited for them would
    // leave this read to run into its timeout.
    auto refused = response();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
    EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
    EXPECT_NE(refused.find("Connection: close"), std::string::npos);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);
    EXPECT_FALSE(state.engine->blob_store()->head_object("b", "k"));
}

// A PUT of `body` to /b/k signed for `declared` as its payload digest.
std::string signed_put(std::string_view body, const std::string& declared) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // Drops the dashes and colons by position, giving YYYYMMDDTHHMMSSZ. The header, the canonical
    // text and the string to sign must carry this same value, and the scope its first eight
    // characters.
    std::string date = [&] {
        std::string t = blob::utc_timestamp(now);  // YYYY-MM-DDTHH:MM:SSZ
        return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "T" + t.substr(11, 2) + t.substr(14, 2) +
               t.substr(17, 2) + "Z";
    }();
    const std::string scope = date.substr(0, 8) + "/us-east-1/s3/aws4_request";
    // Header names are in lower case and sorted, as in the SignedHeaders list below. The empty
    // line after the path is the empty query. `declared` stands both as a header and as the
    // payload digest; the real body has no part in the signature.
    const std::string canonical = "PUT\n/b/k\n\nhost:x\nx-amz-content-sha256:" + declared + "\nx-amz-date:" + date +
                                  "\n\nhost;x-amz-content-sha256;x-amz-date\n" + declared;
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + s3_helpers::sha256_hex(canonical);
    const std::string key = auth::signing_key("sk", date.substr(0, 8), scope);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
         to_sign.size(), mac, &len);
    return "PUT /b/k HTTP/1.1\r\nHost: x\r\nx-amz-date: " + date + "\r\nx-amz-content-sha256: " + declared +
           "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=ak/" + scope +
           ",SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature=" +
           auth::hex_encode(std::string_view(reinterpret_cast<char*>(mac), len)) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(Loop, SignedHeadsStillHaveTheirBodyDigestChecked) {
    state.credentials = std::make_shared<const S3Credentials>(S3Credentials{{"ak", "sk"}});
    start();
    send(signed_put("payload", s3_helpers::sha256_hex("payload")));
    auto ok = response();
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
    EXPECT_EQ(state.engine->blob_store()->get_object("b", "k")->first, "payload");
    // The head is signed, but the body is not the one it declares.
    send(signed_put("swapped", s3_helpers::sha256_hex("payload")));
    // Both bodies are 7 bytes long, so only the digest can tell them apart. The refusal must leave
    // the earlier object in place.
    auto swapped = response();
    EXPECT_TRUE(swapped.starts_with("HTTP/1.1 403")) << swapped;
    EXPECT_EQ(state.engine->blob_store()->get_object("b", "k")->first, "payload");
    // Also shows that the connection survived the refusal, since the refused body had been read in
    // full.
    send(signed_put("unsigned body", "UNSIGNED-PAYLOAD"));
    EXPECT_TRUE(response().starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace tavri::s3
