// Pipelined joins for a chain of three or more sources: the rows of one join stream through the
// joins after it instead of being built whole. JoinChainSink takes the rows of one join (the
// upstream join) and keeps them while they stay small; the runner then goes on join by join, each
// read road open to it. Once they pass kChainStreamIds row ids (or a quarter of what the
// statement's bound leaves) it reads the sources of every later join whole (a stored table with
// its own WHERE conjuncts, as the scan roads do), groups each by its join keys (a hash join's
// build side; without key pairs the ON condition decides every pair), and from then on probes
// every batch of upstream rows through them in join order, a piece at a time so each join's
// output stays near kSinkBatchTuples rows; the rows of the last join go to the statement's own
// sink (a LIMIT's, which may end the chain) or are all kept. The rows come out in the order the
// joins run one after another give: each left tuple's matches in row order, its NULL-extended
// form for a LEFT join. The later joins are INNER or LEFT and not LATERAL (chain_streamable).
// Called by the SELECT runner.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "sql/src/exec/join/join.h"

namespace sql::executor {

inline constexpr size_t kChainStreamIds = size_t{1} << 20;
// The most left tuples a join looks its keys up for (join_read.h).
inline constexpr size_t kLookupJoinTuples = 8192;

// The source of a later join, read whole, with ON's key pairs against the columns before it.
struct JoinBuild {
    MaterializedSource rows;
    InputColumns cols;  // the source's columns as the join adds them
    EquiKeys keys;
};
using ReadJoinBuild = std::function<SqlResult<JoinBuild>(const parser::Join& j, const InputColumns& left_cols)>;

// Whether every clause of `later` can take streamed rows: INNER or LEFT, not LATERAL.
bool chain_streamable(std::span<const parser::Join> later);

class JoinChainSink : public JoinedRowSink {
  public:
    // `set` is the row set the upstream join runs over: streaming moves its sources into the
    // chain's own set (the views the upstream join reads stay valid: the values do not move).
    // `later` (chain_streamable, at least one) and `last` (may be null: every row is kept)
    // outlive the sink; with `nested_loop` every later join is a nested loop under its whole ON.
    // `stream_after` replaces the row ids kept before streaming.
    JoinChainSink(JoinedRowSet& set, std::span<const parser::Join> later, ReadJoinBuild read,
                  std::span<const Value> params, JoinedRowSink* last, bool nested_loop,
                  std::optional<size_t> stream_after = std::nullopt)
        : owner_(set), later_(later), read_(std::move(read)), params_(params), last_(last), nested_loop_(nested_loop),
          threshold_(stream_after.value_or(0)) {}

    SqlResult<bool> take(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> rows) override;
    // Without streaming: the upstream join's rows. Streamed: the last join's (of the set adopt gives).
    std::vector<uint32_t> kept() override;

    // Whether the rows streamed through the later joins.
    bool streamed() const { return streaming_; }
    // Once streamed and the upstream join has taken kept(): the row set gets every source back
    // and `cols` becomes the last join's scope; the rows stay the ones join_rows put there.
    void adopt(InputColumns& cols);

  private:
    // One later join, built.
    struct Level {
        size_t width = 0;  // sources before it
        InputColumns left_cols;
        InputColumns cols;  // through its source
        bool left_outer = false;
        std::optional<KeyPartitions> partitions;  // with key pairs
        std::vector<PlanExpr> left_keys;
        std::optional<PlanExpr> residual;  // bound over `cols`
        std::optional<PlanExpr> on;        // nested loop: the whole ON bound over `cols`
        JoinedRowSet outer;                // the sources before it, as the probe reads them
        size_t batch = 64;                 // left tuples per piece
        size_t probed = 0, joined = 0;     // tuples probed and row ids they gave
    };

    SqlResult<void> start(const InputColumns& cols);
    // Joins `tuples` (level `at`'s width each) through the levels from `at` on; false once the last
    // sink needs no more.
    SqlResult<bool> push(size_t at, std::span<const uint32_t> tuples);
    SqlResult<std::vector<uint32_t>> join_piece(Level& level, std::span<const uint32_t> piece);

    JoinedRowSet& owner_;
    std::span<const parser::Join> later_;
    ReadJoinBuild read_;
    std::span<const Value> params_;
    JoinedRowSink* last_;
    bool nested_loop_;
    bool streaming_ = false;
    bool done_ = false;
    size_t threshold_ = 0;  // row ids kept before streaming; 0 until the first take
    std::vector<uint32_t> rows_;  // kept upstream rows, then (with no last sink) the last join's
    MemoryTally held_;            // what `rows_` holds
    JoinedRowSet chain_;          // every source once streaming
    InputColumns chain_cols_;
    std::vector<Level> levels_;
};

}  // namespace sql::executor
