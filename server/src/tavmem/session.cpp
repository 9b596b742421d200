/*
 * Runs one connection's commands: transaction commands change the session's state, ordinary ones
 * run at once or, after MULTI, are checked and queued for EXEC. The keyspace's exec gate keeps the
 * two apart: ordinary commands hold it shared and EXEC holds it alone. A thread-local records what
 * the thread holds, so the guards here can nest without locking twice, and each must be destroyed
 * on the thread that made it, in reverse order. Every call to execute also adds its duration to a
 * histogram sharded by thread.
 */
#include "server/src/tavmem/session.h"

#include <mutex>
#include <shared_mutex>

#include "server/src/tavmem/mirror.h"

namespace tavri::tavmem {

namespace {

thread_local int t_gate = 0;  // what this thread holds of the exec gate: 0, 1 shared, 2 exclusive

// The latency histogram, one row per thread shard so that recording writes no shared line.
struct alignas(64) LatencyRow {
    // Seven 8-byte counters make 56 bytes, which the alignment pads to 64, so neighbouring rows
    // never share a 64-byte line.
    std::atomic<uint64_t> slots[6];
    std::atomic<uint64_t> sum;
};
LatencyRow g_latency[kThreadShards];

void record_latency(Clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    uint64_t u = us < 0 ? 0 : static_cast<uint64_t>(us);
    static constexpr uint64_t kBounds[] = {100, 500, 1000, 5000, 10000};
    // Slot 5 stands when no bound fits. Bounds are inclusive: 100 us goes to slot 0, 101 to slot 1
    // and 10001 to slot 5.
    size_t slot = 5;
    for (size_t i = 0; i < 5; ++i)
        if (u <= kBounds[i]) {
            slot = i;
            break;
        }
    auto& row = g_latency[thread_shard()];
    row.slots[slot].fetch_add(1, std::memory_order_relaxed);
    row.sum.fetch_add(u, std::memory_order_relaxed);
}


}  // namespace

CommandGate::CommandGate(Keyspace& ks, bool exclusive) : ks_(ks) {
    // A nested guard takes nothing, whichever mode it asks for, so an exclusive request under a
    // shared hold does not upgrade it; ExclusiveGate does that.
    if (t_gate != 0) return;
    if (exclusive) {
        ks_.exec_gate.lock();
        taken_ = 2;
    } else {
        ks_.exec_gate.lock_shared();
        taken_ = 1;
    }
    t_gate = taken_;
}

CommandGate::~CommandGate() {
    if (taken_ == 0) return;
    if (taken_ == 2)
        ks_.exec_gate.unlock();
    else
        ks_.exec_gate.unlock_shared();
    t_gate = 0;
}

ExclusiveGate::ExclusiveGate(Keyspace& ks) : ks_(ks), before_(t_gate) {
    if (before_ == 2) return;
    // The shared hold has to go first, or the exclusive lock would wait for this very thread.
    // Other commands can run in the gap, so anything read before it must be read again.
    if (before_ == 1) ks_.exec_gate.unlock_shared();
    ks_.exec_gate.lock();
    t_gate = 2;
}

ExclusiveGate::~ExclusiveGate() {
    if (before_ == 2) return;
    ks_.exec_gate.unlock();
    // Going back to shared leaves a second gap in which another thread may take the gate.
    if (before_ == 1) ks_.exec_gate.lock_shared();
    t_gate = before_;
}

GateWaitRelease::GateWaitRelease(Keyspace& ks) : ks_(ks) {
    // Only a shared hold is given up. Under an exclusive one the gate stays closed, so a wait
    // there would hold up every other command.
    if (t_gate == 1) {
        ks_.exec_gate.unlock_shared();
        released_ = true;
        t_gate = 0;
    }
}

GateWaitRelease::~GateWaitRelease() {
    if (released_) {
        ks_.exec_gate.lock_shared();
        t_gate = 1;
    }
}

std::array<uint64_t, 6> latency_slots() {
    std::array<uint64_t, 6> out{};
    for (const auto& row : g_latency)
        for (size_t i = 0; i < 6; ++i) out[i] += row.slots[i].load(std::memory_order_relaxed);
    return out;
}
uint64_t latency_sum_us() {
    uint64_t total = 0;
    // Rows are read one by one while others may be recording, so the total can be slightly out of
    // step with the slots.
    for (const auto& row : g_latency) total += row.sum.load(std::memory_order_relaxed);
    return total;
}

WatchStamp watch_stamp(Keyspace& ks, std::string_view key) {
    WatchStamp s;
    s.epoch = ks.epoch.load();
    s.version = ks.version_of(key);
    s.existed = ks.exists_live(key);
    return s;
}

void Session::reset() {
    in_multi_ = false;
    aborted_ = false;
    queued_.clear();
    // The keyspace counts watching sessions, not keys: one decrement matches the one WATCH made,
    // however many keys it stamped. A second reset finds the list empty and subtracts nothing.
    if (!watched_.empty()) {
        ks_.watchers.fetch_sub(1);
        watched_.clear();
    }
}

RespValue Session::execute(std::span<const RespValue> argv) {
    auto start = Clock::now();
    // Wrapped in a lambda so that every early return still reaches the latency recording below.
    RespValue reply = [&]() -> RespValue {
        if (argv.empty()) return RespValue::err("empty command");
        auto name_text = text(argv[0]);
        if (!name_text) return RespValue::err("invalid command");
        std::string name = upper(*name_text);
        const CommandInfo* c = find_command(name);
        count_command_class(c);
        // The transaction commands, told apart from every other by their row first.
        if (is_tx_command(c)) {
            if (name == "MULTI") {
                if (in_multi_) return RespValue::err("MULTI calls can not be nested");
                in_multi_ = true;
                aborted_ = false;
                queued_.clear();
                return RespValue::ok();
            }
            if (name == "WATCH") {
                if (in_multi_) return RespValue::err("WATCH inside MULTI is not allowed");
                if (argv.size() < 2) return wrong_args("watch");
                bool was_empty = watched_.empty();
                // Counted before the stamps are taken: writers skip version bumps while nobody watches.
                if (was_empty) ks_.watchers.fetch_add(1);
                for (size_t i = 1; i < argv.size(); ++i) {
                    auto k = text(argv[i]);
                    if (!k) continue;
                    // A key watched twice keeps both stamps, and the older one still counts at
                    // EXEC.
                    watched_.emplace_back(std::string(*k), watch_stamp(ks_, *k));
                }
                // No argument was readable as text, so the count is taken back; reset would not do
                // it with an empty list.
                if (was_empty && watched_.empty()) ks_.watchers.fetch_sub(1);
                return RespValue::ok();
            }
            if (name == "UNWATCH") {
                if (!watched_.empty()) {
                    ks_.watchers.fetch_sub(1);
                    watched_.clear();
                }
                return RespValue::ok();
            }
            if (name == "DISCARD") {
                if (!in_multi_) return RespValue::err("DISCARD without MULTI");
                reset();
                return RespValue::ok();
            }
            if (name == "EXEC") return exec();
        }
        if (!in_multi_) {
            CommandGate gate(ks_, false);
            return execute_found(ks_, argv, name, c);
        }
        if (!has_handler(name)) {
            // The mark lasts until EXEC or DISCARD: later valid commands still answer QUEUED, but
            // EXEC will refuse them all.
            aborted_ = true;
            return RespValue::err("unknown command '" + name + "'");
        }
        // The name is not counted: with a minimum of 2, a command of two elements has 1 argument
        // and is refused.
        if (static_cast<int>(argv.size()) - 1 < min_queue_args(name)) {
            aborted_ = true;
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return wrong_args(lower);
        }
        // The span does not own its values, so they are copied to last until EXEC.
        queued_.emplace_back(argv.begin(), argv.end());
        return RespValue::simple("QUEUED");
    }();
    record_latency(start);
    return reply;
}

RespValue Session::exec() {
    if (!in_multi_) return RespValue::err("EXEC without MULTI");
    if (aborted_) {
        reset();
        return RespValue::error("EXECABORT Transaction discarded because of previous errors.");
    }
    // The watch check and the queued commands run under the exclusive gate: no other command
    // (ordinary, scripted or another EXEC) can fall between them.
    CommandGate gate(ks_, true);
    std::lock_guard m(ks_.exec_mutex);
    for (const auto& [key, stamp] : watched_) {
        // A flush of the whole keyspace touches the keys it removed: a watched key that was
        // missing and still is has not been touched by it (as in Redis 7.0).
        WatchStamp now = watch_stamp(ks_, key);
        // For example, a stamp with epoch 4 and a reading with epoch 5 match if the key is missing
        // in both and the versions agree. A key that existed keeps the difference and fails the
        // check.
        if (!stamp.existed && !now.existed) now.epoch = stamp.epoch;
        if (now != stamp) {
            reset();
            return RespValue::nil_array();
        }
    }
    // Its mirror writes go to the collections as one transaction, when the last command is done.
    MirrorUnit unit(ks_);
    auto queue = std::move(queued_);
    queued_.clear();
    std::vector<RespValue> replies;
    replies.reserve(queue.size());
    for (auto& cmd : queue) {
        std::string name = upper(text_or_empty(cmd[0]));
        if (is_blocking_command(name) && cmd.size() >= 2) cmd.back() = RespValue::bulk("-1");  // one attempt, no wait
        // An error reply is just one element of the result: the commands after it still run and
        // nothing is rolled back.
        replies.push_back(execute_command(ks_, cmd));
    }
    // Watches are dropped only now, so this session still counts as a watcher while its own
    // commands run.
    reset();
    return RespValue::array_of(std::move(replies));
}

}  // namespace tavri::tavmem
