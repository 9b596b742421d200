// The browser guard's decisions: loopback Host names, own and configured origins, the CORS answer.
#include <gtest/gtest.h>

#include "http/src/browser_guard.h"

namespace tavri::http {
namespace {

using V = BrowserGuard::Verdict;

// A name counts as loopback only when the whole of it says so. The last label decides, so
// app.localhost passes while localhost.evil.example does not; a trailing dot, a port and letter
// case make no difference.
TEST(BrowserGuardTest, LoopbackHostNames) {
    for (const char* h : {"localhost", "LOCALHOST:8080", "localhost.", "app.localhost:3000", "127.0.0.1", "127.1.2.3:80",
                          "[::1]", "[::1]:8080", "[::ffff:127.0.0.1]:9"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"", "evil.example", "localhost.evil.example", "127.0.0.1.evil.example", "10.0.0.1:80",
                          "[::2]", "[::1", "localhost:80x", "0.0.0.0", "128.0.0.1"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(BrowserGuardTest, OpenModeDecisions) {
    // With true as the first argument the guard also checks the Host, and no extra origin is
    // configured, so the only origin served is the server's own.
    auto g = BrowserGuard::make(true, std::nullopt);
    ASSERT_TRUE(g);
    struct Case {
        const char* host;
        const char* origin;
        V want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {nullptr, nullptr, V::Serve},                                   // HTTP/1.0 tool
             {"127.0.0.1:8080", nullptr, V::Serve},                          // curl, drivers
             {"localhost:8080", "http://localhost:8080", V::Serve},          // the server's own page
             {"LocalHost:8080", "HTTP://localhost:8080", V::Serve},
             {"127.0.0.1", "http://127.0.0.1:80", V::Serve},                 // default port spelled out
             {"rebound.evil.example:8080", nullptr, V::ForeignHost},         // DNS rebinding
             {"rebound.evil.example:8080", "http://rebound.evil.example:8080", V::ForeignHost},
             {"127.0.0.1:8080", "http://evil.example", V::ForeignOrigin},    // cross-site simple POST
             {"127.0.0.1:8080", "http://127.0.0.1:9999", V::ForeignOrigin},  // another local port
             {"127.0.0.1:8080", "null", V::ForeignOrigin},                   // sandboxed frame, file page
             {"127.0.0.1:8080", "ftp://127.0.0.1:8080", V::ForeignOrigin},
             {nullptr, "http://127.0.0.1:8080", V::ForeignOrigin},
         }) {
        // An absent header is passed as a null pointer and not as an empty string, so check can
        // tell "not sent" from "sent empty". An Origin without a Host is foreign, as there is
        // nothing to compare it with.
        std::string host = c.host ? c.host : "", origin = c.origin ? c.origin : "";
        EXPECT_EQ(g->check(c.host ? &host : nullptr, c.origin ? &origin : nullptr), c.want)
            << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-");
    }
    std::string o = "http://localhost:8080";
    // Being served and being granted CORS are separate answers: the server's own origin passes
    // check, yet gets no allow header.
    EXPECT_FALSE(g->cors_allow_origin(&o)) << "no CORS answer unless configured";
}

TEST(BrowserGuardTest, ConfiguredOriginsAndTokenMode) {
    auto g = BrowserGuard::make(false, " https://App.Example.com/ , http://localhost:3000");
    ASSERT_TRUE(g);
    std::string host = "api.example.com", app = "https://app.example.com", local = "http://localhost:3000",
                other = "https://other.example", app443 = "https://app.example.com:443";
    EXPECT_EQ(g->check(&host, nullptr), V::Serve) << "a token-checked listener serves any Host";
    EXPECT_EQ(g->check(&host, &app), V::Serve);
    EXPECT_EQ(g->check(&host, &local), V::Serve);
    EXPECT_EQ(g->check(&host, &other), V::ForeignOrigin);
    EXPECT_EQ(g->cors_allow_origin(&app), app);
    // Port 443 is the default for https, so this spelling matches the configured entry. The answer
    // repeats the origin as it was sent, which is what a browser compares it with.
    EXPECT_EQ(g->cors_allow_origin(&app443), app443);
    EXPECT_FALSE(g->cors_allow_origin(&other));

    auto any = BrowserGuard::make(true, "*");
    ASSERT_TRUE(any);
    std::string loop = "127.0.0.1:1", nul = "null";
    EXPECT_EQ(any->check(&loop, &other), V::Serve);
    EXPECT_EQ(any->cors_allow_origin(&other), "*");
    // The wildcard does not reach the opaque origin "null".
    EXPECT_FALSE(any->cors_allow_origin(&nul));
    EXPECT_EQ(any->check(&host, &app), V::ForeignHost) << "a configured origin does not lift the Host check";

    // The entries fail for want of a scheme, for having a path, for want of a host and for a space
    // in the host. The error names the setting, so whoever starts the server can find it.
    for (const char* bad : {"app.example.com", "https://app.example.com/path", "https://", "http://a b"}) {
        auto r = BrowserGuard::make(true, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().find("TAVRI_HTTP_CORS_ORIGIN"), std::string::npos);
    }
    // An empty setting is accepted, unlike a malformed one.
    EXPECT_TRUE(BrowserGuard::make(true, ""));
}

}  // namespace
}  // namespace tavri::http
