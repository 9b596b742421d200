#include "server/src/mqtt/ack_removals.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "base/thread.h"

namespace tavri::mqtt {

namespace {

using mqtt_session::StoredRef;

class AckRemover {
public:
    AckRemover() {
        base::spawn_named("mqtt-ack-remove", [this] { run(); }).detach();
    }

    void submit(const std::string& client, std::vector<StoredRef> refs) {
        {
            std::lock_guard l(mu_);
            auto& to = jobs_[client];
            if (to.empty())
                to = std::move(refs);
            else
                to.insert(to.end(), refs.begin(), refs.end());
        }
        cv_.notify_one();
    }

private:
    [[noreturn]] void run() {
        std::map<std::string, std::vector<StoredRef>> batch;
        for (;;) {
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return !jobs_.empty(); });
                batch.swap(jobs_);
            }
            // A failed removal leaves the records; their messages were delivered and are not
            // handed out again while the process runs. Records known by id need no client: they
            // all go in one write.
            std::vector<StoredRef> by_id;
            for (auto& [client, refs] : batch) {
                std::vector<StoredRef> by_seq;
                for (const auto& r : refs) (r.record ? by_id : by_seq).push_back(r);
                remove_in_parts(client, by_seq);
            }
            remove_in_parts(std::string(), by_id);
            batch.clear();
        }
    }

    // A removal holds the store's indexes for writing while it runs, and a refill of the same
    // store waits for it: removals are cut into parts short enough not to hold a drain's next
    // read back for long.
    static constexpr size_t kPart = 512;
    static void remove_in_parts(const std::string& client, const std::vector<StoredRef>& refs) {
        for (size_t at = 0; at < refs.size(); at += kPart) {
            const size_t end = std::min(refs.size(), at + kPart);
            const std::vector<StoredRef> part(refs.begin() + static_cast<std::ptrdiff_t>(at),
                                              refs.begin() + static_cast<std::ptrdiff_t>(end));
            (void)mqtt_session::sessions().unpersist_messages(client, part);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<StoredRef>> jobs_;  // guarded by mu_
};

}  // namespace

void remove_acknowledged(const std::string& client, std::vector<StoredRef> refs) {
    if (refs.empty()) return;
    static AckRemover* remover = new AckRemover();  // lives to the end of the process
    remover->submit(client, std::move(refs));
}

}  // namespace tavri::mqtt
