// The response writer's exact bytes and the query and date helpers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "http/src/query.h"
#include "http/src/response.h"

namespace tavri::http {
namespace {

// Returns everything write_response puts on the wire. A second thread drains the other end
// meanwhile, because a large answer would fill the socket buffer and block the writer for good.
std::string written(Response r, bool keep_alive) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    // Once this returns, closing the sending end gives the reader thread its end of input; without
    // that close the join below would never finish.
    write_response(std::move(r), sv[0], keep_alive);
    ::close(sv[0]);
    // The thread appends to out, so out may be read only after the join.
    reader.join();
    ::close(sv[1]);
    return out;
}

TEST(ResponseWriter, ExactSmallResponse) {
    auto r = Response::with_type("application/json", "{}");
    EXPECT_EQ(written(r, true),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nServer: Tavri-S3\r\nContent-Length: 2\r\n"
              "Content-Type: application/json\r\n\r\n{}");
    Response bare;
    // Extra headers are sent in the order given, and a repeated name is sent twice instead of
    // being merged.
    bare.headers = {{"X-A", "1"}, {"X-A", "2"}};
    EXPECT_EQ(written(bare, false),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Tavri-S3\r\nContent-Length: 0\r\nX-A: 1\r\nX-A: 2\r\n\r\n");
    Response head;
    // As in an answer to HEAD: the length is announced although no body follows.
    head.content_length = 5000;
    EXPECT_EQ(written(head, true), "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nServer: Tavri-S3\r\nContent-Length: 5000\r\n\r\n");
}

TEST(ResponseWriter, ChunkedPastOneMebibyte) {
    Response exact;
    // The threshold itself still goes out with a length; one byte more switches to chunks.
    exact.body.assign(kChunkedThreshold, 'a');
    EXPECT_NE(written(exact, true).find("Content-Length: 1048576\r\n"), std::string::npos);
    Response big;
    big.body.assign(kChunkedThreshold + 1, 'b');
    std::string out = written(big, true);
    ASSERT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    std::string expected_body;
    // 1048577 bytes make four full chunks of 262144, which is 40000 in hexadecimal, and a last one
    // of a single byte. The zero-size chunk then ends the body.
    for (int i = 0; i < 4; ++i) expected_body += "40000\r\n" + std::string(kChunkBytes, 'b') + "\r\n";
    expected_body += "1\r\nb\r\n0\r\n\r\n";
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), expected_body);
}

// Gives a text back in pieces of uneven sizes, as a producer of rows would.
class PiecesStream final : public BodyStream {
public:
    explicit PiecesStream(std::string text) : text_(std::move(text)) {}
    bool next(std::string& out) override {
        // The pieces asked for are 1, 7920, 15839 bytes and so on, at most 90000, so they do not
        // line up with the chunk size. The added 1 keeps every call moving forward, and the min
        // stops at the end of the text.
        size_t n = std::min(text_.size() - at_, 1 + (calls_++ * 7919) % 90000);
        out.append(text_, at_, n);
        at_ += n;
        return at_ < text_.size();
    }

private:
    std::string text_;
    size_t at_ = 0;
    size_t calls_ = 0;
};

// A body given as a held part and a stream goes on the wire exactly as the same body held whole:
// with its length up to the threshold, and in the same chunks past it.
TEST(ResponseWriter, StreamedBodyIsSentAsTheWholeBody) {
    // The sizes sit on both sides of each limit. 4 * kChunkBytes + 3 leaves a last chunk of 3
    // bytes, and the largest makes twenty full chunks and one of 11.
    const size_t sizes[] = {1, kChunkBytes, kChunkedThreshold, kChunkedThreshold + 1, 4 * kChunkBytes + 3,
                            5 * kChunkedThreshold + 11};
    for (size_t size : sizes) {
        // A held part as long as the whole text leaves an empty stream, whose first call appends
        // nothing and returns false; size 1 with held 1 tests that.
        for (size_t held : {size_t{0}, size_t{1}, size / 2}) {
            std::string text(size, '\0');
            for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
            Response whole = Response::with_type("application/json", text);
            whole.headers = {{"Content-Range", "0-9/*"}};
            Response streamed = whole;
            streamed.body = text.substr(0, held);
            streamed.stream = std::make_shared<PiecesStream>(text.substr(held));
            // Compared with == inside EXPECT_TRUE, so that a failure does not print megabytes of
            // body.
            EXPECT_TRUE(written(std::move(streamed), true) == written(std::move(whole), true))
                << "size " << size << ", held " << held;
        }
    }
}

// A stream that breaks, after `good` bytes, like a producer whose rows can no longer be read.
class BreakingStream final : public BodyStream {
public:
    explicit BreakingStream(size_t good) : left_(good) {}
    bool next(std::string& out) override {
        size_t n = std::min<size_t>(left_, 50000);
        out.append(n, 'r');
        left_ -= n;
        // Set in the same call that hands out the last good bytes, so the writer gets data, false
        // and broken together and has to check broken before it ends the body.
        broken_ = left_ == 0;
        return !broken_;
    }
    bool broken() const override { return broken_; }

private:
    size_t left_;
    bool broken_ = false;
};

// A broken stream never ends its body as if whole: before the head nothing is sent, past it
// the connection closes without the last chunk.
TEST(ResponseWriter, BrokenStreamClosesWithoutEndingTheBody) {
    Response early;
    // 1000 bytes are below the threshold, so the writer is still buffering to choose the framing
    // when the stream breaks, and no head has gone out yet.
    early.stream = std::make_shared<BreakingStream>(1000);
    EXPECT_EQ(written(std::move(early), true), "");
    Response late;
    // Three times the threshold forces the chunked head out before the break, so by then the
    // failure can only be shown by closing early.
    late.stream = std::make_shared<BreakingStream>(3 * kChunkedThreshold);
    std::string out = written(std::move(late), true);
    ASSERT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_FALSE(out.ends_with("0\r\n\r\n"));
    EXPECT_GT(out.size(), kChunkedThreshold);
}

TEST(ResponseWriter, FileBodyIsTheSliceWithItsLength) {
    char path[] = "/tmp/tavri_file_slice_XXXXXX";
    // mkstemp writes the chosen name into path, which is why it is an array. Unlinking at once
    // leaves no file behind even if the test fails, as the open descriptor keeps the data
    // reachable.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    std::string content(3 * kChunkedThreshold, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Past the chunked threshold a file body still goes with its length, never chunked.
    Response r = Response::with_type("application/octet-stream", "");
    // Skips 5 bytes at the front and leaves 4 at the end (3145728 - 9 = 3145719), so an ignored
    // offset or length would show. The slice now owns fd, and the test must not close it.
    r.file = std::make_shared<FileSlice>(fd, 5, content.size() - 9);
    std::string out = written(std::move(r), true);
    EXPECT_EQ(out.substr(0, out.find("\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nServer: Tavri-S3\r\nContent-Length: " +
                  std::to_string(content.size() - 9) + "\r\nContent-Type: application/octet-stream");
    EXPECT_TRUE(out.substr(out.find("\r\n\r\n") + 4) == content.substr(5, content.size() - 9));
}

TEST(ResponseWriter, PartialContent) {
    std::string out = written(write_partial_content("0123456789", "text/plain", "10-19", 100), true);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 206 Partial Content\r\n"));
    EXPECT_NE(out.find("Content-Range: bytes 10-19/100\r\n"), std::string::npos);
}

TEST(QueryHelpers, ParseDecodeAndPresigned) {
    // The last of two equal names wins, and a name without "=" gets an empty value.
    auto m = parse_query("a=1&b&a=2");
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m["a"], "2");
    EXPECT_EQ(m["b"], "");
    EXPECT_TRUE(parse_query("").empty());
    EXPECT_EQ(url_decode("a+b%20c%2"), "a b c ");  // a missing digit reads as 0
    EXPECT_EQ(url_decode("%zz"), "");
    // A lone 0xFF is not valid UTF-8 and comes out as U+FFFD, whose three bytes are expected here.
    EXPECT_EQ(url_decode("%ff"), "\xEF\xBF\xBD");
    // The signature is left out, since it cannot be part of the text it signs; the other pairs
    // keep their order.
    auto pairs = presigned_query_pairs("X-Amz-Date=1&X-Amz-Signature=abc&k");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"X-Amz-Date", "1"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"k", ""}));
}

TEST(QueryHelpers, DaysBeforeMonth) {
    EXPECT_EQ(days_before_month(3, 2024), 60u);
    // 1900 is divisible by 100 but not by 400, so February has 28 days: 31 + 28 = 59. The year
    // 2000 is a leap year and gives 60.
    EXPECT_EQ(days_before_month(3, 1900), 59u);
    EXPECT_EQ(days_before_month(3, 2000), 60u);
    // A month outside the calendar gives 0, the same answer as January, so the result cannot be
    // used to detect a bad month.
    EXPECT_EQ(days_before_month(13, 2024), 0u);
    EXPECT_EQ(days_before_month(1, 2024), 0u);
}

}  // namespace
}  // namespace tavri::http
