// Pipelined joins through the later joins of a chain.
#include "sql/src/exec/join/join_chain.h"

#include <algorithm>

#include "sql/src/exec/cancel.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/memory.h"

namespace sql::executor {

namespace {

// NULL counts as no match, as FALSE does.
bool on_is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

}  // namespace

// RIGHT and FULL joins are excluded because their unmatched right rows are known only after the
// last left row. The explicit empty test is needed since all_of is true for an empty list.
bool chain_streamable(std::span<const parser::Join> later) {
    return !later.empty() && std::all_of(later.begin(), later.end(), [](const parser::Join& j) {
        return !j.table.lateral && (j.kind == parser::JoinKind::Inner || j.kind == parser::JoinKind::Left);
    });
}

// Buffers rows until the threshold is reached, then builds the later joins once and pushes the
// buffer and every later batch through them. The result is false once no more rows are wanted, and
// done_ repeats that answer on further calls.
SqlResult<bool> JoinChainSink::take(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> rows) {
    if (done_) return false;
    if (!streaming_) {
        // Zero means not chosen yet; a nonzero stream_after skips this block and its caps. With
        // 400000 ids left the threshold is 100000, and a LIMIT over two upstream sources lowers it
        // to 8192 * 2 = 16384.
        if (threshold_ == 0) {
            threshold_ = std::max<size_t>(std::min(kChainStreamIds, statement_row_ids_left() / 4), 1);
            // Under LIMIT without ORDER BY the stream may end after its first rows; past the left
            // tuples a later join could look its keys up for, waiting gains nothing.
            if (last_ && last_->first_rows())
                threshold_ = std::min(threshold_, kLookupJoinTuples * set.sources.size());
        }
        rows_.insert(rows_.end(), rows.begin(), rows.end());
        if (auto m = held_.add(rows.size() * sizeof(uint32_t)); !m) return std::unexpected(m.error());
        if (rows_.empty() || rows_.size() < threshold_) return true;
        if (auto s = start(cols); !s) return std::unexpected(s.error());
        // The buffer is emptied before pushing because, without a last sink, push appends the
        // final join's output to the same rows_ and held_.
        std::vector<uint32_t> pending = std::move(rows_);
        rows_.clear();
        held_.clear();
        auto more = push(0, pending);
        if (!more) return more;
        done_ = !*more;
        return *more;
    }
    auto more = push(0, rows);
    if (!more) return more;
    done_ = !*more;
    return *more;
}

// Builds the levels in join order, since each read and each binding needs the columns of all
// sources before it.
SqlResult<void> JoinChainSink::start(const InputColumns& cols) {
    streaming_ = true;
    for (auto& src : owner_.sources) push_join_source(chain_, std::move(src));
    chain_cols_ = cols;
    for (const parser::Join& j : later_) {
        auto build = read_(j, chain_cols_);
        if (!build) return std::unexpected(build.error());
        Level level;
        // Taken before the level's own source is pushed, so width is both the number of ids in a
        // left tuple and the index of that source.
        level.width = chain_.sources.size();
        level.left_cols = chain_cols_;
        level.left_outer = j.kind == parser::JoinKind::Left;
        for (const auto& c : build->cols) chain_cols_.push_back(c);
        level.cols = chain_cols_;
        push_join_source(chain_, std::move(build->rows));
        // With key pairs only the residual is left to test after a key match; otherwise the whole
        // ON is evaluated for every pair.
        if (!build->keys.left.empty() && !nested_loop_) {
            auto partitions = group_rows_by_key(build->keys.right, build->cols, params_, chain_.sources.back());
            if (!partitions) return std::unexpected(partitions.error());
            level.partitions = std::move(*partitions);
            level.left_keys = build->keys.left;
            if (build->keys.residual) {
                auto r = bind_expr(*build->keys.residual, level.cols);
                if (!r) return std::unexpected(r.error());
                level.residual = std::move(*r);
            }
        } else {
            auto on = bind_expr(j.on, level.cols);
            if (!on) return std::unexpected(on.error());
            level.on = std::move(*on);
        }
        levels_.push_back(std::move(level));
    }
    // The probe reads the sources before each join through views of the chain's set: the values
    // stay where they are however the source list grew.
    for (Level& level : levels_) {
        // The source entries stay blank and only give the count; the data is reached through the
        // copied views.
        level.outer.sources.resize(level.width);
        level.outer.views.assign(chain_.views.begin(), chain_.views.begin() + static_cast<ptrdiff_t>(level.width));
        size_t columns = 0;
        // The map is laid out by column, so its prefix is measured in columns: sources of 3 and 2
        // columns before a join take its first 5 entries.
        for (size_t s = 0; s < level.width; ++s) columns += chain_.sources[s].width;
        level.outer.map.assign(chain_.map.begin(), chain_.map.begin() + static_cast<ptrdiff_t>(columns));
    }
    return {};
}

// Tuples are flat runs of row ids, one per source. At width 2 the piece 4 7 4 9 holds two left
// tuples, and every output tuple has three ids, the last being the row in this level's source.
SqlResult<std::vector<uint32_t>> JoinChainSink::join_piece(Level& level, std::span<const uint32_t> piece) {
    const size_t w = level.width;
    if (level.partitions) {
        ProbeJob job;
        job.outer = &level.outer;
        job.outer_cols = &level.left_cols;
        job.outer_keys = level.left_keys;
        job.partitions = &*level.partitions;
        job.combined = &chain_;
        job.combined_cols = &level.cols;
        job.residual = level.residual ? &*level.residual : nullptr;
        job.keep_unmatched = level.left_outer;
        job.params = params_;
        job.row_id_limit = statement_row_ids_left();
        auto probed = probe_join_rows_chunked(job, piece);
        if (!probed) return std::unexpected(probed.error());
        return std::move(probed->rows);
    }
    std::vector<uint32_t> out;
    const MaterializedSource& right = chain_.sources[w];
    const size_t limit = statement_row_ids_left();
    std::vector<uint32_t> tuple(w + 1);
    for (size_t t = 0; t + w <= piece.size(); t += w) {
        std::copy_n(piece.begin() + static_cast<ptrdiff_t>(t), w, tuple.begin());
        bool any = false;
        for (uint32_t r = 0; r < right.rows; ++r) {
            // Polled for every pair, because one left tuple may scan a very large right side
            // without giving any output.
            if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
            tuple[w] = r;
            JoinedRowContext ctx(level.cols, chain_.sources_view(), chain_.map, tuple, params_);
            auto v = eval(*level.on, ctx);
            if (!v) return std::unexpected(v.error());
            if (!on_is_true(*v)) continue;
            any = true;
            out.insert(out.end(), tuple.begin(), tuple.end());
            // Both sides count row ids, not tuples.
            if (out.size() > limit) return std::unexpected(statement_memory_error());
        }
        // kAbsentRow stands in for the right row id, so the left tuple still goes on to the later
        // joins.
        if (!any && level.left_outer) {
            tuple[w] = kAbsentRow;
            out.insert(out.end(), tuple.begin(), tuple.end());
        }
    }
    return out;
}

// Works depth first: a piece passes through all remaining joins before the next piece is probed.
// That preserves the row order and holds only one piece's output per level at a time.
SqlResult<bool> JoinChainSink::push(size_t at, std::span<const uint32_t> tuples) {
    if (at == levels_.size()) {
        if (last_) return last_->take(chain_, chain_cols_, tuples);
        rows_.insert(rows_.end(), tuples.begin(), tuples.end());
        if (auto m = held_.add(tuples.size() * sizeof(uint32_t)); !m) return std::unexpected(m.error());
        return true;
    }
    Level& level = levels_[at];
    const size_t w = level.width;
    const bool last_join = at + 1 == levels_.size();
    for (size_t from = 0; from < tuples.size();) {
        // The first piece is small (a LIMIT may need only its first rows); the next ones follow the
        // rows each tuple has joined so far, so one piece's output stays near kSinkBatchTuples rows.
        if (level.probed > 0) {
            // For width 1, 64 tuples that gave 6400 ids make per_tuple 100 and the next batch
            // kSinkBatchTuples * 2 / 100, within the clamp. The minimum of 1 avoids dividing by
            // zero when nothing has matched yet.
            const size_t per_tuple = std::max<size_t>(level.joined / level.probed, 1);
            level.batch = std::clamp<size_t>(kSinkBatchTuples * (w + 1) / per_tuple, 16, kSinkBatchTuples);
        }
        // Cutting at a multiple of w keeps each tuple whole.
        const size_t len = std::min(level.batch * w, tuples.size() - from);
        std::span<const uint32_t> piece = tuples.subspan(from, len);
        from += len;
        std::vector<uint32_t> pruned;
        if (last_join && last_) {
            // The last sink may drop left tuples before the final join; it works on a copy because
            // the input span is read-only.
            pruned.assign(piece.begin(), piece.end());
            last_->prune_left(chain_, pruned, w);
            piece = pruned;
        }
        auto joined = join_piece(level, piece);
        if (!joined) return std::unexpected(joined.error());
        // Counted after pruning, so the average covers only tuples that were really probed.
        level.probed += piece.size() / w;
        level.joined += joined->size();
        if (joined->empty()) continue;
        auto more = push(at + 1, *joined);
        // An error or a false from below also ends the loops of the levels above.
        if (!more || !*more) return more;
    }
    return true;
}

// Before streaming these are the buffered upstream rows, with the later joins still to be run by
// the caller.
std::vector<uint32_t> JoinChainSink::kept() {
    if (streaming_ && last_) return last_->kept();
    held_.clear();
    return std::move(rows_);
}

// Without streaming the owner never gave its sources away. Afterwards the chain's set is emptied,
// so no more rows can be pushed through it.
void JoinChainSink::adopt(InputColumns& cols) {
    if (!streaming_) return;
    owner_.sources = std::move(chain_.sources);
    owner_.map = std::move(chain_.map);
    owner_.views = std::move(chain_.views);
    cols = std::move(chain_cols_);
}

}  // namespace sql::executor
