// The SQL commands of a cluster node's clients: which run here, which go to the cluster, and how.
//
// Reads run on the receiving node. A write runs on the leader only, inside a private transaction
// whose row locks are held until the proposed records have been applied on this node; the records
// (row ids, AUTO_INCREMENT values, clock readings and random numbers included) travel as one
// SqlTxnCommit, so every node stores exactly the rows the leader decided. Schema statements that
// cannot run in a transaction travel as their text (Sql). An interactive transaction opened by a
// lone BEGIN runs its statements on the node that holds it and reaches the cluster at its lone
// COMMIT. Refused before anything is proposed or run: a read-only caller's write, a write on a
// node that is not the leader (or a fresh leader not yet holding every earlier entry), a write inside a document transaction, a text that would leave a
// transaction open or end the interactive one other than by a lone COMMIT or ROLLBACK.
// Called by the cluster-mode request path once the database and transaction binding are settled.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/raft/node.h"
#include "server/src/common/server_context.h"
#include "server/src/native/connection_state.h"

namespace raft::sql_write {

inline constexpr const char* kNotLeader = "raft error: server is not the leader";
inline constexpr const char* kOpenRefusal =
    "in cluster mode, start an interactive transaction with a lone BEGIN (or send a self-contained "
    "BEGIN..COMMIT batch)";
inline constexpr const char* kEndRefusal =
    "in cluster mode, end an interactive transaction with a lone COMMIT or ROLLBACK";
inline constexpr const char* kDocTxRefusal =
    "in cluster mode, SQL writes cannot run inside a document transaction: commit or roll it back first";
inline constexpr const char* kPreparedSchemaRefusal =
    "in cluster mode, run ALTER TABLE, CREATE UNIQUE INDEX, views and procedures with sql, not exec";

inline constexpr const char* kLeaderChanged =
    "raft error: the leader changed during the transaction; it was rolled back";
inline constexpr const char* kLeaderChangedOpen =
    "raft error: the leader changed during the transaction (the transaction is still open: roll it back)";

// What a cluster node needs of its Raft instance here.
struct Cluster {
    // The term in which this node leads, 0 when it does not; nonzero only once its engines hold
    // every entry committed before that term (ClusterNode::leader_term), since a write runs on
    // them. An interactive transaction commits only in the term it started in: its reads and row
    // locks held on this node alone, and another leader may have written meanwhile.
    std::function<uint64_t()> leader_term;
    // Proposes a request and waits until it is applied on this node (or refused). `term` is the
    // leader term the request was computed in (0: it is computed where it is applied, as a text
    // is); once the node no longer leads in it, the request is refused unproposed.
    std::function<WriteOutcome(TavriRequest, uint64_t term)> propose;
};

// Whether the request is one of the SQL commands handled here ("sql" or "exec", also under
// engine "sql").
bool is_sql_command(std::string_view cmd, const base::Document& request);

// The reply to an SQL command, or nothing to run it on this node through the dispatcher.
std::optional<std::string> handle(std::string_view cmd, const base::Document& request, const std::string& db_name,
                                  tavri::server::ConnectionState& state, const tavri::server::DocTxSlot& doc_tx,
                                  bool read_only, const Cluster& cluster);

}  // namespace raft::sql_write
