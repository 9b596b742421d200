// Document expiry in a cluster: decided once, on the leader, and applied through the log.
//
// A node's own TTL pass would delete by its own clock, on its own thread, outside the log, and an
// update matching a document expired on one node but not yet on another would make the replicas
// differ. So a cluster member's passes delete nothing themselves (the engine's TTL loop defers to
// the process's ExpiryDecider); the leader's pass proposes ExpireDocuments entries naming what it
// found due with the versions it saw and its clock reading, and every node applies them alike.
// A node that becomes leader finds the same documents due on its own schedule and takes over.
// Installed by the start-up of a cluster member before the TTL threads start; the cluster start
// attaches the node once it exists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/raft/request.h"
#include "doc/engine/ttl.h"

namespace tavri {
class DatabaseManager;
}

namespace raft {

class ClusterNode;

// The most documents one expiry entry names.
inline constexpr size_t kExpiryBatch = 1024;

// The entries that expire `due` of `collection` in database `db` ("tavri" or "postgres": the
// default one) as judged at `now_ms`: batches of at most kExpiryBatch documents.
std::vector<TavriRequest> expiry_requests(std::string_view db, const std::string& collection, uint64_t now_ms,
                                          const std::vector<tavri::ttl::DueDocument>& due);

class ClusterExpiry final : public tavri::ttl::ExpiryDecider {
  public:
    // Until then the node decides nothing: a starting member deletes nothing by itself.
    void attach(const std::shared_ptr<ClusterNode>& node, std::shared_ptr<tavri::Engine> default_engine,
                std::shared_ptr<tavri::DatabaseManager> manager);

    bool deciding() override;
    // Proposes the entries one after the other, each awaited (at most 10 s); a refusal (this
    // node no longer leads) ends the pass, and the next leader's pass finds the rest.
    void expire(tavri::Engine& engine, const std::string& collection, uint64_t now_ms,
                std::vector<tavri::ttl::DueDocument> due) override;

  private:
    std::mutex mutex_;
    std::weak_ptr<ClusterNode> node_;
    std::weak_ptr<tavri::Engine> default_engine_;
    std::weak_ptr<tavri::DatabaseManager> manager_;
};

// The process's one instance (what a cluster member's start-up installs as the decider).
std::shared_ptr<ClusterExpiry> cluster_expiry();

}  // namespace raft
