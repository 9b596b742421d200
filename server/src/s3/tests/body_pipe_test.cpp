// The body pipe's contract with its consumer: every byte once and in order, split however the
// caller pushes, and nothing consumed once a dropped pipe is gone (its consumer may point into
// an object destroyed right after it).
#include "server/src/s3/body_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace tavri::s3 {
namespace {

std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
    return out;
}

TEST(BodyPipe, ConsumesEveryByteOnceInOrder) {
    constexpr size_t kChunk = BodyPipe::kChunk;
    for (size_t len : {size_t{0}, kChunk - 1, kChunk, 40 * kChunk + 3}) {
        const std::string body = pattern(len);
        std::string got;
        BodyPipe pipe([&](std::string_view b) { got.append(b); });
        for (size_t at = 0; at < body.size(); at += 5000) pipe.push(std::string_view(body).substr(at, 5000));
        pipe.finish();
        pipe.push("late");  // ignored once finished
        pipe.finish();
        EXPECT_TRUE(got == body) << "length " << len;
    }
}

TEST(BodyPipe, ADroppedPipeIsNotConsumingOnceItIsGone) {
    const std::string body = pattern(12 * BodyPipe::kChunk);
    for (int i = 0; i < 30; ++i) {
        std::atomic<bool> inside{false};
        std::atomic<uint64_t> sum{0};
        {
            BodyPipe pipe([&](std::string_view b) {
                inside = true;
                uint64_t s = 0;
                for (int round = 0; round < 20; ++round)
                    for (char c : b) s += static_cast<unsigned char>(c);
                sum += s;
                inside = false;
            });
            pipe.push(body);
        }
        EXPECT_FALSE(inside.load()) << "a chunk was still being consumed after the pipe went";
    }
}

}  // namespace
}  // namespace tavri::s3
