// Upload digests hashed on the digest threads: the same MD5 and SHA-256 as hashing the whole body
// at once, whatever the body's length against the chunk size and however the body is split, with
// many uploads at once, and an upload dropped half-way not holding the threads up.
#include "server/src/s3/body_digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/src/s3/helpers.h"

namespace tavri::s3 {
namespace {

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// Feeds `body` in pieces of `piece` bytes and returns {md5 raw, sha256 hex}.
std::pair<std::string, std::string> digest_in_pieces(std::string_view body, size_t piece) {
    BodyDigest d(true);
    for (size_t at = 0; at < body.size(); at += piece) d.update(body.substr(at, piece));
    std::string sha = d.sha256_hex();
    return {d.md5_raw(), sha};
}

TEST(BodyDigest, MatchesTheWholeBodysDigestsAtEveryLengthAndSplit) {
    constexpr size_t kChunk = BodyDigest::kChunk;
    // Lengths around one chunk, and past the chunks a digest may queue before update() waits.
    const size_t lengths[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 9 * kChunk + 17};
    const size_t pieces[] = {1, 4093, 64 * 1024, kChunk, 3 * kChunk};
    for (size_t len : lengths) {
        const std::string body = random_bytes(len, static_cast<uint32_t>(len));
        const std::string md5 = s3_helpers::md5_raw(body), sha = s3_helpers::sha256_hex(body);
        for (size_t piece : pieces) {
            if (piece == 1 && len > 2 * kChunk) continue;  // byte by byte is slow and shows nothing more
            auto [got_md5, got_sha] = digest_in_pieces(body, piece);
            EXPECT_EQ(got_md5, md5) << "length " << len << ", pieces of " << piece;
            EXPECT_EQ(got_sha, sha) << "length " << len << ", pieces of " << piece;
        }
    }
}

TEST(BodyDigest, Sha256OnlyWhenAskedAndEachDigestOnce) {
    const std::string body = random_bytes(3 * BodyDigest::kChunk + 5, 7);
    BodyDigest d(false);
    d.update(body);
    EXPECT_EQ(d.sha256_hex(), "");
    EXPECT_EQ(d.md5_raw(), s3_helpers::md5_raw(body));
    EXPECT_EQ(d.md5_raw(), "");  // finished: not a digest of nothing
    d.update("late");            // ignored after the end
}

TEST(BodyDigest, ManyUploadsAtOnceKeepTheirOwnBytes) {
    // More uploads than digest threads, each with its own body: a chunk hashed into another
    // upload's context, or out of order, changes a digest.
    constexpr int kUploads = 24;
    std::vector<std::string> bodies, want(kUploads), got(kUploads);
    for (int i = 0; i < kUploads; ++i) {
        bodies.push_back(random_bytes(BodyDigest::kChunk * (1 + i % 6) + static_cast<size_t>(i) * 97, 100 + i));
        want[static_cast<size_t>(i)] = s3_helpers::md5_raw(bodies.back());
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back([&, i] {
            const size_t u = static_cast<size_t>(i);
            BodyDigest d(false);
            const size_t piece = 1000 + u * 3001;
            for (size_t at = 0; at < bodies[u].size(); at += piece) d.update(std::string_view(bodies[u]).substr(at, piece));
            got[u] = d.md5_raw();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kUploads; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)]) << i;
}

TEST(BodyDigest, AnUploadDroppedHalfWayLeavesTheThreadsFree) {
    const std::string body = random_bytes(8 * BodyDigest::kChunk, 3);
    for (int i = 0; i < 20; ++i) {
        BodyDigest dropped(true);
        dropped.update(body);  // chunks still queued when it goes
    }
    // A later upload is hashed in full, and in time (a thread stuck on a dropped one would hang here).
    auto [md5, sha] = digest_in_pieces(body, 64 * 1024);
    EXPECT_EQ(md5, s3_helpers::md5_raw(body));
    EXPECT_EQ(sha, s3_helpers::sha256_hex(body));
}

}  // namespace
}  // namespace tavri::s3
