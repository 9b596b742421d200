#include "server/src/mqtt/ack_removals.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/thread.h"
#include "server/src/mqtt/mqtt_session.h"

namespace tavri::mqtt {

namespace {

class AckRemover {
public:
    AckRemover() {
        base::spawn_named("mqtt-ack-remove", [this] { run(); }).detach();
    }

    void submit(const std::string& client, std::vector<uint64_t> seqs) {
        {
            std::lock_guard l(mu_);
            auto& to = jobs_[client];
            if (to.empty())
                to = std::move(seqs);
            else
                to.insert(to.end(), seqs.begin(), seqs.end());
        }
        cv_.notify_one();
    }

private:
    [[noreturn]] void run() {
        std::map<std::string, std::vector<uint64_t>> batch;
        for (;;) {
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return !jobs_.empty(); });
                batch.swap(jobs_);
            }
            // A failed removal leaves the records; their messages were delivered and are not
            // handed out again while the process runs.
            for (auto& [client, seqs] : batch) (void)mqtt_session::sessions().unpersist_messages(client, seqs);
            batch.clear();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<uint64_t>> jobs_;  // guarded by mu_
};

}  // namespace

void remove_acknowledged(const std::string& client, std::vector<uint64_t> seqs) {
    if (seqs.empty()) return;
    static AckRemover* remover = new AckRemover();  // lives to the end of the process
    remover->submit(client, std::move(seqs));
}

}  // namespace tavri::mqtt
