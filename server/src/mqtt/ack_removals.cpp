#include "server/src/mqtt/ack_removals.h"

#include <condition_variable>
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
                if (!by_seq.empty()) (void)mqtt_session::sessions().unpersist_messages(client, by_seq);
            }
            if (!by_id.empty()) (void)mqtt_session::sessions().unpersist_messages(std::string(), by_id);
            batch.clear();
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
