// The request reader over a socket pair: what reaches the request, what closes the connection,
// pipelining, the interim answer and the body caps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "http/src/request.h"

namespace tavri::http {
namespace {

// One connection in miniature: the test writes as the client on a, and the reader under test takes
// b. A stream socket keeps no message boundaries, so how a request was split into writes is not
// visible to the reader.
struct Pair {
    int a = -1, b = -1;
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0); }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    // The socket blocks, so a text larger than its buffer waits here until the other end reads.
    // Tests with large bodies therefore call this from a thread of its own.
    void send(std::string_view s) { ASSERT_EQ(::write(a, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Closes only the sending direction. The reader then meets end of input instead of waiting for
    // more, while b can still be written to.
    void end() { ::shutdown(a, SHUT_WR); }
};

// Sends everything before reading starts, so it suits only requests that fit in the socket buffer.
// Ending the input turns a truncated request into a failure instead of a hang.
std::optional<Request> read_one(std::string_view bytes) {
    Pair p;
    p.send(bytes);
    p.end();
    ConnectionReader r(p.b);
    return read_request(r, p.b);
}

TEST(RequestReader, RequestLineHeadersAndTarget) {
    // Covers several rules in one request: the method is put in upper case, header names are
    // looked up in lower case, the space after the colon is optional, trailing spaces are dropped,
    // and the last of two equal headers wins.
    auto r = read_one("get /a?b=1&c HTTP/1.1\r\nContent-Type:text/plain  \r\nX-A: 1\r\nX-A: 2\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/a");
    EXPECT_EQ(r->query, "b=1&c");
    EXPECT_EQ(r->headers.at("content-type"), "text/plain");
    EXPECT_EQ(r->headers.at("x-a"), "2");
    // Only the first question mark separates path from query; later ones belong to the query.
    auto q = read_one("GET /a?x?y HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->path, "/a");
    EXPECT_EQ(q->query, "x?y");
    // The path keeps its percent escapes, so code that needs the plain name has to decode it.
    auto enc = read_one("GET /a%20b HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->path, "/a%20b");
}

TEST(RequestReader, UnreadableRequestsGiveNothing) {
    // Each of these must give no request at all. A Content-Length next to a chunked coding is
    // refused although the chunks are well formed, because the two can disagree on where the body
    // ends and the next request begins. 5368709121 is 5 * 1024^3 + 1.
    const char* cases[] = {
        "",                                                                        // end of input
        "GET\r\n\r\n",                                                             // no target
        "GET /x\r\n\r\n",                                                          // no version
        "GET /x HTTP/1.1\nHost: a\n\n",                                            // bare line feeds
        "GET /x HTTP/1.1\r\nNoColon\r\n\r\n",                                      // header without ':'
        "POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",  // bad size
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",          // body cut off
        "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort",                    // body cut off
        "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n",                         // bad length
        "POST /x HTTP/1.1\r\nContent-Length: 5368709121\r\n\r\n",                  // over 5 GiB
    };
    for (const char* c : cases) EXPECT_FALSE(read_one(c)) << c;
}

TEST(RequestReader, Bodies) {
    // Chunk sizes are hexadecimal, and what follows the semicolon is an extension that does not
    // reach the body: 5 + 6 bytes give the 11 of "hello world".
    auto chunked = read_one("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, "hello world");
    auto sized = read_one("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->body, "hello");
    auto none = read_one("GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->body.empty());
}

TEST(RequestReader, PipelinedRequestsAndLargeBodyAcrossReads) {
    Pair p;
    std::string big(300000, 'x');
    std::thread writer([&] {
        // All three requests go out in one write, so the bytes read beyond the end of one request
        // have to be kept for the next. That is why the four calls below share one
        // ConnectionReader.
        p.send("GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) +
               "\r\n\r\n" + big + "GET /three HTTP/1.1\r\n\r\n");
        p.end();
    });
    ConnectionReader r(p.b);
    auto a = read_request(r, p.b);
    auto b = read_request(r, p.b);
    auto c = read_request(r, p.b);
    auto d = read_request(r, p.b);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    writer.join();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->path, "/one");
    EXPECT_EQ(b->path, "/two");
    EXPECT_EQ(b->body, big);
    EXPECT_EQ(c->path, "/three");
    EXPECT_FALSE(d);
}

// The client holds its body back until it has read the interim answer. A reader that waited for
// the body first would leave both sides waiting for each other.
TEST(RequestReader, ContinueIsSentBeforeTheBodyIsRead) {
    Pair p;
    p.send("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    std::thread client([&] {
        char buf[64];
        ssize_t n = ::read(p.a, buf, sizeof buf);
        // A failed read gives -1, which is taken as an empty text so that the comparison fails
        // instead of building a string with a huge length.
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "HTTP/1.1 100 Continue\r\n\r\n");
        p.send("ok");
    });
    ConnectionReader r(p.b);
    auto req = read_request(r, p.b);
    client.join();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, "ok");
}

TEST(RequestReader, BodyCapChosenFromThePath) {
    // The cap is asked for with the path already known, so one route can be held to 4 bytes while
    // others keep the general limit.
    BodyCap cap = [](std::string_view, std::string_view path) -> uint64_t { return path == "/small" ? 4 : kMaxBodyBytes; };
    auto run = [&](std::string_view bytes) {
        Pair p;
        p.send(bytes);
        p.end();
        ConnectionReader r(p.b);
        return read_request(r, p.b, cap);
    };
    EXPECT_FALSE(run("POST /small HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
    // No length is announced here, so the cap has to be held against the running total: the first
    // chunk's 3 bytes fit in 4, and the second would make 6.
    EXPECT_FALSE(run("POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
    auto ok = run("POST /big HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "hello");
}

TEST(RequestReader, AnnouncedLengthIsNotReservedUpFront) {
    // A client announcing 5 GiB and sending a few bytes must not make the server hold 5 GiB.
    Pair p;
    // This is exactly 5 GiB, one byte less than the length refused as too large above, so what
    // fails here is the missing body and not the announced number.
    p.send("POST /x HTTP/1.1\r\nContent-Length: 5368709120\r\n\r\nabc");
    p.end();
    ConnectionReader r(p.b);
    EXPECT_FALSE(read_request(r, p.b));  // ends without the body, and without a 5 GiB allocation under ASan
}

// Gathers what the reader hands a sink.
struct Collector final : BodySink {
    std::string bytes;
    size_t writes = 0;
    void write(std::string_view piece) override {
        // Copies the piece during the call, so nothing here depends on how long the reader keeps
        // the memory behind the view.
        bytes.append(piece);
        ++writes;
    }
};

TEST(RequestReader, SinkTakesTheBodyInsteadOfTheRequest) {
    std::string big(300000, 'x');
    // A repeating alphabet instead of one letter, so that a piece lost, repeated or out of order
    // shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        // For the failing cases, body is what the sink has received by the time the request is
        // refused. With a cap of 5, the chunk "abc" is delivered before "def" brings the total to
        // 6, whereas an announced 6 is refused before anything is delivered. A sink must therefore
        // expect a partial body.
        std::string bytes, body;
        uint64_t cap;
        bool ok;
    } cases[] = {
        {"sized", "PUT /o HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big,
         kMaxBodyBytes, true},
        {"chunked", "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "hello world", kMaxBodyBytes, true},
        {"empty", "PUT /o HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", kMaxBodyBytes, true},
        // The cap holds for a sunk body as for a kept one, announced or only sent.
        {"announced over cap", "PUT /o HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello!", "", 5, false},
        {"chunked over cap", "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
         "abc", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::thread writer([&] {
            p.send(c.bytes);
            p.end();
        });
        Collector sink;
        ConnectionReader r(p.b);
        // The callback sees the request's head and decides what happens to its body. The verdict
        // carries a bare pointer to the sink, so the sink is declared first and outlives the
        // assembler.
        RequestAssembler assembler([&](const Request&) {
            HeadVerdict v;
            v.cap = c.cap;
            v.reserve_announced = true;
            v.sink = &sink;
            return v;
        });
        RequestAssembler::Step step;
        // advance works on the bytes the reader already holds, and fill fetches more only when it
        // asks for them. If the input ends first, step stays at NeedMore, which the check below
        // counts as not done.
        while ((step = assembler.advance(r, p.b)) == RequestAssembler::Step::NeedMore)
            if (!r.fill()) break;
        writer.join();
        ASSERT_EQ(step == RequestAssembler::Step::Done, c.ok);
        EXPECT_EQ(sink.bytes, c.body);
        if (!c.ok) {
            // Tells a refusal for size from input that merely ended early or could not be parsed.
            EXPECT_TRUE(assembler.over_cap());
            continue;
        }
        // Reached only after Done. The body went to the sink, so the request's own copy must stay
        // empty.
        Request req = assembler.take();
        EXPECT_TRUE(req.body.empty());
        EXPECT_EQ(req.method, "PUT");
    }
}

}  // namespace
}  // namespace tavri::http
