#include "server/src/s3/body_digest.h"

#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "server/src/s3/auth.h"

namespace tavri::s3 {

namespace {

// Chunks queued per digest (the one being hashed included) before update() waits.
constexpr size_t kMaxQueued = 16;

EVP_MD_CTX* start(const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The digest of `ctx`, which is freed and cleared: a second call gives nothing.
std::string finish_ctx(EVP_MD_CTX*& ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool done = ctx && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
    return done ? std::string(reinterpret_cast<char*>(out), len) : std::string();
}

}  // namespace

// One body's hash contexts and the chunks waiting for them. The contexts belong to the digest
// thread while `running` is set and to the caller's thread otherwise.
struct DigestStream {
    EVP_MD_CTX* md5 = nullptr;
    EVP_MD_CTX* sha256 = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queued;  // in body order; the front stays counted while it is hashed
    std::vector<std::string> spare;  // hashed chunks, refilled by the caller
    bool running = false;
    bool abandoned = false;

    DigestStream() { spare.reserve(kMaxQueued + 1); }
    ~DigestStream() {
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha256);
    }

    void hash(std::string_view bytes) {
        if (md5) EVP_DigestUpdate(md5, bytes.data(), bytes.size());
        if (sha256) EVP_DigestUpdate(sha256, bytes.data(), bytes.size());
    }

    // On a digest thread: hashes the queued chunks until none is left, then gives the contexts
    // back. Allocates nothing, so it cannot fail half-way.
    void drain() {
        std::unique_lock lock(mu);
        while (!queued.empty() && !abandoned) {
            std::string chunk = std::move(queued.front());
            lock.unlock();
            hash(chunk);
            chunk.clear();
            lock.lock();
            queued.pop_front();
            if (spare.size() < spare.capacity()) spare.push_back(std::move(chunk));
            cv.notify_all();
        }
        running = false;
        cv.notify_all();
    }
};

namespace {

// The digest threads: one per CPU the server may run on (at most 8), started at first use and
// kept for the life of the process.
class DigestThreads {
public:
    static DigestThreads& get() {
        static DigestThreads* threads = new DigestThreads();  // never destroyed: its threads outlive main
        return *threads;
    }
    void post(std::shared_ptr<DigestStream> stream) { work_.send(std::move(stream)); }

private:
    DigestThreads() {
        size_t n = 2;
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
        n = std::clamp<size_t>(n, 1, 8);
        for (size_t i = 0; i < n; ++i)
            base::spawn_named("s3-digest-" + std::to_string(i), [this] {
                while (auto stream = work_.recv()) (*stream)->drain();
            }).detach();
    }

    base::Channel<std::shared_ptr<DigestStream>> work_;
};

}  // namespace

BodyDigest::BodyDigest(bool sha256) : stream_(std::make_shared<DigestStream>()) {
    stream_->md5 = start(EVP_md5());
    if (sha256) stream_->sha256 = start(EVP_sha256());
    if (!stream_->md5 || (sha256 && !stream_->sha256)) {
        EVP_MD_CTX_free(stream_->md5);
        EVP_MD_CTX_free(stream_->sha256);
        stream_->md5 = stream_->sha256 = nullptr;
        ok_ = false;
    }
}

BodyDigest::~BodyDigest() {
    std::lock_guard lock(stream_->mu);
    stream_->abandoned = true;
}

bool BodyDigest::ok() const { return ok_; }

void BodyDigest::update(std::string_view bytes) {
    if (finished_ || !ok_) return;
    while (!bytes.empty()) {
        if (current_.capacity() < kChunk) current_.reserve(kChunk);
        const size_t take = std::min(bytes.size(), kChunk - current_.size());
        current_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (current_.size() == kChunk) hand_off();
    }
}

void BodyDigest::hand_off() {
    DigestStream& s = *stream_;
    bool post = false;
    std::unique_lock lock(s.mu);
    s.queued.push_back(std::move(current_));
    if (!s.running) post = s.running = true;
    if (post) {
        lock.unlock();
        DigestThreads::get().post(stream_);
        lock.lock();
    }
    s.cv.wait(lock, [&] { return s.queued.size() < kMaxQueued; });
    current_.clear();
    if (!s.spare.empty()) {
        current_ = std::move(s.spare.back());
        s.spare.pop_back();
    }
}

void BodyDigest::finish() {
    if (finished_) return;
    finished_ = true;
    DigestStream& s = *stream_;
    std::unique_lock lock(s.mu);
    if (s.running) {
        // The digest thread takes the tail after what it has queued.
        if (!current_.empty()) s.queued.push_back(std::move(current_));
        s.cv.wait(lock, [&] { return !s.running; });
    } else {
        lock.unlock();
        s.hash(current_);
    }
    current_ = std::string();
}

std::string BodyDigest::md5_raw() {
    finish();
    return finish_ctx(stream_->md5);
}

std::string BodyDigest::sha256_hex() {
    finish();
    if (!stream_->sha256) return {};
    return auth::hex_encode(finish_ctx(stream_->sha256));
}

}  // namespace tavri::s3
