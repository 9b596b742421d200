#include "server/src/tavmem/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/thread.h"
#include "base/utf8.h"
#include "server/src/auth/login_throttle.h"
#include "server/src/auth/password_hash.h"
#include "server/src/common/gelf.h"
#include "server/src/common/output_limit.h"
#include "server/src/tavmem/command.h"
#include "server/src/tavmem/mirror.h"
#include "server/src/tavmem/session.h"
#include "server/src/tavmem/notify.h"
#include "server/src/common/peer_address.h"
#include "server/src/auth/user_store.h"

namespace tavri::tavmem {

using resp::RespValue;

namespace {

void log_line(const std::string& s) {
    std::string l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

// A read that ended the connection: the refusal of an HTTP request is logged, as Redis logs it.
void note_read_failure(const resp::IoError& e, std::string_view peer) {
    if (e.kind == resp::IoError::Kind::CrossProtocol) log_line("[tavmem] peer=" + std::string(peer) + " " + e.message);
}

std::string request_log_line(std::span<const RespValue> items, std::string_view prefix) {
    std::string s(prefix);
    bool first = true;
    for (const auto& v : items) {
        auto t = v.as_text();
        if (!t) continue;
        if (!first) s += ' ';
        s += *t;
        first = false;
    }
    return s;
}

std::string lossy(std::string_view b) {
    std::string out;
    size_t i = 0;
    while (i < b.size()) {
        // Longest valid prefix of up to 4 bytes at i, else one replacement character.
        size_t len = 0;
        for (size_t n = 1; n <= 4 && i + n <= b.size(); ++n)
            if (base::is_valid_utf8(b.substr(i, n))) {
                len = n;
                break;
            }
        if (len) {
            out.append(b.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool is_tx_name(std::string_view n) {
    return n == "EXEC" || n == "DISCARD" || n == "MULTI" || n == "WATCH" || n == "UNWATCH";
}

// Most requests one pipelined batch takes; the rest of what is received makes the next batch.
constexpr size_t kMaxBatch = 1024;
// Request slots a connection keeps between batches.
constexpr size_t kKeptSlots = 64;

// In mirroring mode, before replies go out: waits until this thread's mirror writes are on the
// device. `writes_before[i]` is mirror_writes() before the command of replies[i] ran; when the
// flush or a write failed, each reply of a command that wrote becomes an error (its change is
// applied in memory, but an acknowledgement would promise what the disk does not hold).
void make_durable(std::span<RespValue> replies, std::span<const uint64_t> writes_before) {
    auto failure = mirror_commit();
    if (!failure) return;
    uint64_t after = mirror_writes();
    for (size_t i = 0; i < replies.size(); ++i) {
        uint64_t next = i + 1 < writes_before.size() ? writes_before[i + 1] : after;
        if (next != writes_before[i]) replies[i] = RespValue::err("the write could not be made durable: " + *failure);
    }
}

// Set on the loop threads: there a command's durability is not waited for at once; the loop
// hands a connection's writes to the store's threads, which make everything queued by then durable
// with one flush (group commit), and sends its replies once that is done, serving other
// connections meanwhile.
thread_local bool t_defer_durable = false;

bool client_gone(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::string reply_log_line(const RespValue& v) {
    using K = RespValue::Kind;
    switch (v.kind) {
        case K::Simple:
            return "[tavmem] >> +" + v.str;
        case K::Error:
            return "[tavmem] >> -" + v.str;
        case K::Integer:
            return "[tavmem] >> :" + std::to_string(v.integer);
        case K::Bulk: {
            std::string t = lossy(v.str);
            if (t.size() <= 100) return "[tavmem] >> $" + t;
            size_t cut = 100;
            while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
            return "[tavmem] >> $" + t.substr(0, cut) + "...(" + std::to_string(v.str.size()) + " bytes)";
        }
        case K::Nil:
            return "[tavmem] >> (nil)";
        case K::Array:
            return "[tavmem] >> *" + std::to_string(v.array.size()) + " items";
        case K::NilArray:
            return "[tavmem] >> (nil array)";
    }
    return "";
}

// ---- pipelined batches -------------------------------------------------------------------------

namespace {

// A run member in the plain form the fast path handles; anything else goes command by command.
bool plain_member(std::string_view name, const RespValue& m) {
    const auto& a = m.array;
    auto text_at = [&](size_t i) { return i < a.size() && a[i].as_text().has_value(); };
    auto bytes_at = [&](size_t i) {
        return i < a.size() && (a[i].kind == RespValue::Kind::Bulk || a[i].kind == RespValue::Kind::Simple);
    };
    if (name == "PING") return a.size() == 1;
    if (name == "GET" || name == "INCR" || name == "LPOP" || name == "RPOP") return a.size() == 2 && text_at(1);
    if (name == "SET") return a.size() == 3 && text_at(1) && bytes_at(2);
    if (name == "LPUSH" || name == "RPUSH" || name == "SADD") {
        if (a.size() < 3 || !text_at(1)) return false;
        for (size_t i = 2; i < a.size(); ++i)
            if (!bytes_at(i)) return false;
        return true;
    }
    if (name == "ZADD") {
        // Score and member pairs only: no option words, every score a number (not NaN).
        if (a.size() < 4 || a.size() % 2 != 0 || !text_at(1)) return false;
        for (size_t i = 2; i + 1 < a.size(); i += 2) {
            auto score = arg_float(a[i]);
            if (!score || std::isnan(*score) || !bytes_at(i + 1)) return false;
        }
        return true;
    }
    if (name == "HSET") {
        if (a.size() < 4 || a.size() % 2 != 0 || !text_at(1)) return false;
        for (size_t i = 2; i + 1 < a.size(); i += 2)
            if (!text_at(i) || !bytes_at(i + 1)) return false;
        return true;
    }
    return false;
}

std::string_view member_key(const RespValue& m) { return *m.array[1].as_text(); }

// Runs `one(member)` for every member, members of one stripe after another under one hold of
// that stripe's lock (exclusive, or shared for reads): a pipelined run on one hot key takes its
// lock once, not once per member. A run sees no other writer between its members of a stripe,
// which is one of the orders the members could have had one by one. `by_stripe_runs` hands each
// hold's run of members [first, end) to `run` at once.
template <typename M, typename Run>
void by_stripe_runs(Striped<M>& s, std::span<RespValue> batch, bool shared, Run&& run) {
    for (size_t i = 0; i < batch.size();) {
        size_t stripe = Striped<M>::index_of(member_key(batch[i]));
        size_t end = i + 1;
        while (end < batch.size() && Striped<M>::index_of(member_key(batch[end])) == stripe) ++end;
        auto& g = s.parts[stripe];
        if (shared) {
            std::shared_lock lock(g.mutex);
            run(g.map, i, end);
        } else {
            std::unique_lock lock(g.mutex);
            run(g.map, i, end);
        }
        i = end;
    }
}
template <typename M, typename One>
void by_stripe(Striped<M>& s, std::span<RespValue> batch, bool shared, One&& one) {
    by_stripe_runs(s, batch, shared, [&](auto& map, size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) one(map, batch[i]);
    });
}

std::vector<RespValue> run_fast(Keyspace& ks, std::string_view name, std::span<RespValue> batch) {
    std::vector<RespValue> out;
    out.reserve(batch.size());
    if (name == "PING") {
        out.assign(batch.size(), RespValue::simple("PONG"));
        return out;
    }
    auto bump_unless_error = [&] {
        for (size_t i = 0; i < batch.size(); ++i)
            if (!out[i].is_error()) ks.bump_version(member_key(batch[i]));
    };
    if (name == "GET") {
        by_stripe(ks.strings, batch, true, [&](const auto& map, const RespValue& m) {
            auto it = map.find(member_key(m));
            out.push_back(it == map.end() ? RespValue::nil() : RespValue::bulk(it->second));
        });
        return out;
    }
    if (name == "SET") {
        by_stripe(ks.strings, batch, false, [&](auto& map, RespValue& m) {
            // One look-up finds the key or makes its entry; a value held is overwritten in place
            // when the new bytes fit its room.
            std::string_view value = m.array[2].str;
            auto [it, fresh] = map.try_emplace(InlineKey(member_key(m)), value);
            if (!fresh) it->second.assign(value);
            out.push_back(RespValue::ok());
        });
        bump_unless_error();
        return out;
    }
    if (name == "INCR") {
        by_stripe(ks.strings, batch, false, [&](auto& map, const RespValue& m) {
            auto [it, fresh] = map.try_emplace(InlineKey(member_key(m)), "0");
            auto v = parse_i64(it->second);
            int64_t next;
            if (!v || __builtin_add_overflow(*v, 1, &next)) {
                if (fresh) map.erase(it);
                out.push_back(RespValue::err(v ? "increment or decrement would overflow" : kNotInteger));
                return;
            }
            it->second = std::to_string(next);
            out.push_back(RespValue::integer_value(next));
        });
        bump_unless_error();
        return out;
    }
    if (name == "HSET" || name == "SADD") {
        // The fields' or members' hashes are taken before any lock, and under it the value of a
        // key is looked up once for a run of members on that key: a hot key's lock is then held
        // for the table probes alone, each with the next one's place already being fetched.
        const bool hash = name == "HSET";
        const size_t step = hash ? 2 : 1;
        std::vector<size_t> hashes;
        for (const auto& m : batch)
            for (size_t i = 2; i < m.array.size(); i += step) hashes.push_back(Members::hash_of(m.array[i].str));
        size_t next = 0;
        auto each = [&](auto& map, size_t first, size_t end, auto&& add) {
            using Value = std::remove_reference_t<decltype(map.begin()->second)>;
            Value* value = nullptr;
            std::string_view key;
            for (size_t b = first; b < end; ++b) {
                RespValue& m = batch[b];
                if (!value || member_key(m) != key) {
                    key = member_key(m);
                    auto it = map.find(key);
                    if (it == map.end()) it = map.try_emplace(InlineKey(key)).first;
                    value = &it->second;
                }
                int64_t added = 0;
                for (size_t i = 2; i < m.array.size(); i += step, ++next) {
                    if (next + 1 < hashes.size()) value->prefetch(hashes[next + 1]);
                    added += add(*value, m, i, hashes[next]) ? 1 : 0;
                }
                out.push_back(RespValue::integer_value(added));
            }
        };
        if (hash) {
            by_stripe_runs(ks.hashes, batch, false, [&](auto& map, size_t first, size_t end) {
                each(map, first, end, [](Hash& h, RespValue& m, size_t i, size_t hv) {
                    return h.assign_hashed(std::move(m.array[i].str), std::move(m.array[i + 1].str), hv).second;
                });
            });
        } else {
            by_stripe_runs(ks.sets, batch, false, [&](auto& map, size_t first, size_t end) {
                each(map, first, end, [](Members& set, RespValue& m, size_t i, size_t hv) {
                    return set.insert_hashed(std::move(m.array[i].str), hv).second;
                });
            });
        }
        bump_unless_error();
        return out;
    }
    if (name == "LPOP" || name == "RPOP") {
        bool tail = name == "RPOP";
        by_stripe(ks.lists, batch, false, [&](auto&, const RespValue& m) {
            auto v = pop_locked(ks, member_key(m), tail);
            out.push_back(v ? RespValue::bulk(*v) : RespValue::nil());
        });
        bump_unless_error();
        return out;
    }
    if (name == "ZADD") {
        // Scores read before any lock: plain_member has checked every one.
        std::vector<double> scores;
        for (const auto& m : batch)
            for (size_t i = 2; i + 1 < m.array.size(); i += 2) scores.push_back(*arg_float(m.array[i]));
        size_t next = 0;
        by_stripe(ks.zsets, batch, false, [&](auto& map, RespValue& m) {
            auto zit = map.find(member_key(m));
            if (zit == map.end()) zit = map.try_emplace(InlineKey(member_key(m))).first;
            int64_t added = 0;
            for (size_t i = 2; i + 1 < m.array.size(); i += 2)
                if (zit->second.insert(m.array[i + 1].str, scores[next++])) ++added;
            out.push_back(RespValue::integer_value(added));
        });
        bump_unless_error();
        if (ks.push_signal.waiters.load() != 0)
            for (const auto& m : batch) ks.push_signal.raise('z', member_key(m));
        return out;
    }
    // LPUSH / RPUSH
    bool front = name == "LPUSH";
    // The chunks the batch may open are taken and touched before the key's lock, so a growing
    // list's page faults fall outside it.
    size_t pushed = 0;
    for (const auto& m : batch)
        for (size_t i = 2; i < m.array.size(); ++i) pushed += packed_size(m.array[i].str.size());
    warm_list_chunks(pushed);
    by_stripe(ks.lists, batch, false, [&](auto& map, RespValue& m) {
        auto lit = map.find(member_key(m));
        if (lit == map.end()) lit = map.try_emplace(InlineKey(member_key(m))).first;
        List& l = lit->second;
        if (front)
            for (size_t i = m.array.size(); i-- > 2;) l.push_front(m.array[i].str);
        else
            for (size_t i = 2; i < m.array.size(); ++i) l.push_back(m.array[i].str);
        out.push_back(RespValue::integer_value(static_cast<int64_t>(l.size())));
    });
    bump_unless_error();
    if (ks.push_signal.waiters.load() != 0)
        for (const auto& m : batch) ks.push_signal.raise('l', member_key(m));
    return out;
}

}  // namespace

std::vector<RespValue> execute_batch(Keyspace& ks, std::span<RespValue> batch) {
    std::string name;
    bool same = true;
    for (const auto& m : batch) {
        if (!m.is_array() || m.array.empty() || !m.array[0].as_text()) {
            same = false;
            continue;
        }
        std::string n = upper(*m.array[0].as_text());
        count_command_class(n);
        if (name.empty()) name = n;
        else if (n != name) same = false;
    }
    CommandGate gate(ks, false);
    bool fast = same && !name.empty() && !ks.notify.load() && !ks.mirror;
    if (fast) {
        static constexpr std::string_view kRuns[] = {"GET",   "SET",  "INCR", "HSET", "LPUSH", "RPUSH",
                                                     "LPOP",  "RPOP", "SADD", "ZADD", "PING"};
        fast = std::find(std::begin(kRuns), std::end(kRuns), name) != std::end(kRuns);
    }
    if (fast) {
        // The fast runs skip the per-command expiry check, so they are taken only while no key
        // has a deadline; with one, every member runs as a single command would.
        fast = !ks.any_deadline();
    }
    if (fast)
        for (const auto& m : batch)
            if (!plain_member(name, m)) {
                fast = false;
                break;
            }
    if (fast) return run_fast(ks, name, batch);
    std::vector<RespValue> out;
    out.reserve(batch.size());
    for (const auto& m : batch) {
        if (!m.is_array()) out.push_back(RespValue::err("expected array"));
        else out.push_back(execute_command(ks, m.array));
    }
    return out;
}

// ---- subscriber mode ---------------------------------------------------------------------------

namespace {

struct Subscription {
    std::string name;
    bool pattern;
    Receiver receiver;
};

// What a subscriber that does not read may hold is the output limit every broker road shares
// (Redis's pub/sub output limits): past it the connection is closed, as Redis closes it, rather
// than fed without end.
using server::OutputLimit;

// The messages published to one subscriber connection and not yet taken by its thread, counted
// in bytes by the publishers (the hub's offer) and taken off by the thread. A publisher that
// finds the connection over its limit shuts the socket down, which also ends a write the thread
// is blocked in, and drops what it publishes from then on.
class SubscriberBacklog {
public:
    explicit SubscriberBacklog(int fd) : fd_(fd) {}

    // The hub keeps the offer (and so this) until it next finds the subscription gone.
    static Offer offer(std::shared_ptr<SubscriberBacklog> self) {
        return [self = std::move(self)](std::string_view channel, std::string_view payload, bool) {
            return self->offered(channel, payload);
        };
    }
    Taken offered(std::string_view channel, std::string_view payload) {
        if (over_.load(std::memory_order_relaxed)) return Taken::Kept;  // dropped: the connection is ending
        uint64_t now_bytes = bytes_.fetch_add(size_of(channel, payload)) + size_of(channel, payload);
        if (now_bytes > OutputLimit::kSoftBytes) {
            std::lock_guard lock(mutex_);
            if (!limit_.within(now_bytes, OutputLimit::Clock::now())) {
                bytes_.fetch_sub(size_of(channel, payload));
                over_.store(true);
                if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
                return Taken::Kept;
            }
        }
        return Taken::No;  // into the subscription's channel
    }
    // The thread took a message off a channel.
    void taken(std::string_view channel, std::string_view payload) {
        uint64_t left = bytes_.fetch_sub(size_of(channel, payload)) - size_of(channel, payload);
        if (left <= OutputLimit::kSoftBytes) {
            std::lock_guard lock(mutex_);
            (void)limit_.within(left, OutputLimit::Clock::now());  // back within: the soft time starts again
        }
    }
    bool over() const { return over_.load(); }
    // Before the socket is closed: no publisher may touch it after this.
    void detach() {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }

private:
    static uint64_t size_of(std::string_view channel, std::string_view payload) {
        return channel.size() + payload.size() + 48;  // with the reply's framing
    }
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> over_{false};
    std::mutex mutex_;  // guards what follows
    int fd_;
    OutputLimit limit_;
};

// Serves a connection in subscriber mode until it has no subscription left (true: it goes on as
// an ordinary connection, as in Redis) or it ends (false).
bool run_subscriber_mode(int fd, resp::Reader& reader, resp::Writer& writer, Keyspace& ks, bool log,
                         const RespValue& opening, std::string_view peer) {
    // Declared before the subscriptions: they drop (and so no publisher offers to it any more)
    // before it goes, and it lets go of the socket before the caller closes it.
    auto backlog = std::make_shared<SubscriberBacklog>(fd);
    struct Detach {
        SubscriberBacklog& b;
        ~Detach() { b.detach(); }
    } detach{*backlog};
    std::vector<Subscription> subs;
    auto count = [&] { return RespValue::integer_value(static_cast<int64_t>(subs.size())); };
    auto sub_reply = [&](std::string_view kind, std::string_view name) {
        (void)writer.write_value(RespValue::array_of({RespValue::bulk(kind), RespValue::bulk(name), count()}));
    };
    auto subscribe = [&](const RespValue& req, bool pattern) {
        for (size_t i = 1; i < req.array.size(); ++i) {
            auto name = req.array[i].as_text();
            if (!name) continue;
            // A second SUBSCRIBE of the same channel is answered but adds no second delivery.
            if (std::any_of(subs.begin(), subs.end(),
                            [&](const Subscription& s) { return s.pattern == pattern && s.name == *name; })) {
                sub_reply(pattern ? "psubscribe" : "subscribe", *name);
                continue;
            }
            if (pattern) {
                auto r = ks.hub.psubscribe(*name, SubscriberBacklog::offer(backlog));
                if (!r) continue;
                subs.push_back({std::string(*name), true, std::move(*r)});
                sub_reply("psubscribe", *name);
            } else {
                subs.push_back(
                    {std::string(*name), false, ks.hub.subscribe(*name, {}, SubscriberBacklog::offer(backlog))});
                sub_reply("subscribe", *name);
            }
        }
    };
    // UNSUBSCRIBE / PUNSUBSCRIBE: the names given, or without names every one of the kind; each
    // answered with the count left, and one answer with no name when there was none.
    auto unsubscribe = [&](const RespValue& req, bool pattern) {
        std::string_view kind = pattern ? "punsubscribe" : "unsubscribe";
        std::vector<std::string> names;
        if (req.array.size() == 1) {
            for (const auto& s : subs)
                if (s.pattern == pattern) names.push_back(s.name);
            if (names.empty()) {
                (void)writer.write_value(RespValue::array_of({RespValue::bulk(kind), RespValue::nil(), count()}));
                return;
            }
        } else {
            for (size_t i = 1; i < req.array.size(); ++i)
                if (auto n = req.array[i].as_text()) names.emplace_back(*n);
        }
        for (const auto& n : names) {
            // The receiver is dropped first, so no publication after this answer counts it.
            std::erase_if(subs, [&](const Subscription& s) { return s.pattern == pattern && s.name == n; });
            if (pattern) ks.hub.punsubscribe(n);
            else ks.hub.unsubscribe(n);
            sub_reply(kind, n);
        }
    };
    if (log) log_line(request_log_line(std::span(opening.array).subspan(1), "[tavmem] << SUBSCRIBE "));
    subscribe(opening, upper(*opening.array[0].as_text()) == "PSUBSCRIBE");
    if (!writer.flush()) return false;
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
        bool wrote = false;
        for (auto& s : subs) {
            while (auto m = s.receiver.try_recv()) {
                backlog->taken(m->channel, m->payload);
                RespValue msg = s.pattern ? RespValue::array_of({RespValue::bulk("pmessage"), RespValue::bulk(s.name),
                                                                 RespValue::bulk(m->channel), RespValue::bulk(m->payload)})
                                          : RespValue::array_of({RespValue::bulk("message"), RespValue::bulk(m->channel),
                                                                 RespValue::bulk(m->payload)});
                if (!writer.write_value(msg)) return false;
                wrote = true;
            }
        }
        if (wrote && !writer.flush()) return false;
        if (backlog->over()) {
            std::fprintf(stderr, "[tavmem] subscriber %.*s closed: it held more than its output limit\n",
                         static_cast<int>(peer.size()), peer.data());
            return false;
        }
        auto v = reader.read_value();
        if (!v) {
            if (v.error().kind == resp::IoError::Kind::TimedOut) continue;
            note_read_failure(v.error(), peer);
            return false;
        }
        if (!v->is_array() || v->array.empty() || !v->array[0].as_text()) continue;
        std::string name = upper(*v->array[0].as_text());
        const auto& args = v->array;
        if (name == "SUBSCRIBE" || name == "PSUBSCRIBE") {
            subscribe(*v, name == "PSUBSCRIBE");
        } else if (name == "UNSUBSCRIBE" || name == "PUNSUBSCRIBE") {
            unsubscribe(*v, name == "PUNSUBSCRIBE");
        } else if (name == "PING") {
            // As Redis answers a subscriber: the argument comes back, which is how a client's
            // health check tells its own PING's answer from a message.
            std::string_view echo = args.size() > 1 ? bytes(args[1]).value_or("") : std::string_view();
            (void)writer.write_value(RespValue::array_of({RespValue::bulk("pong"), RespValue::bulk(echo)}));
        } else if (name == "QUIT") {
            // Clients (node redis among them) wait for QUIT's reply before they close.
            (void)writer.write_value(RespValue::ok());
            (void)writer.flush();
            return false;
        } else {
            std::string lower(*v->array[0].as_text());
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            (void)writer.write_value(RespValue::err("Can't execute '" + lower +
                                                    "': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT are "
                                                    "allowed in this context"));
        }
        if (!writer.flush()) return false;
        if (subs.empty()) {
            timeval none{0, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
            return true;
        }
    }
}

// AUTH <user> <password> against the user store; on success the user's role on the default
// database, the only one TavMem serves (a per-database override counts here as on the native
// port). A failure is answered after the longer of the connection's own hold-off and that of its
// host and account, so a guesser gains nothing by reconnecting; the connection waits for it parked
// on its loop, never on a thread.
struct LoginCheck {
    std::optional<server::Role> role;
    std::string user;
    uint64_t account_id = 0;  // the identity of the account logged in to
    std::chrono::milliseconds hold{0};  // how long the answer waits
};

LoginCheck check_login(const server::ServerContext& ctx, const RespValue& req, uint32_t& failures,
                       const std::string& peer) {
    using server::auth::LoginThrottle;
    LoginCheck out;
    std::string user;
    std::optional<std::string_view> pass;
    if (req.array.size() == 3) {
        auto u = req.array[1].as_text();
        pass = req.array[2].as_text();
        if (u) user = std::string(*u);
    }
    // An attempt while the host and account are held off is refused unexamined, and at once.
    if (!LoginThrottle::shared().take_turn(peer, user, std::chrono::milliseconds(0)).admitted) return {};
    if (pass && req.array[1].as_text()) out.role = ctx.users->check_password(user, *pass, &out.account_id);
    if (out.role) {
        failures = 0;
        server::auth::clear_failed_logins_from(peer, user);
        std::lock_guard lock(ctx.users->mutex);
        out.role = ctx.users->store->session_role(user, out.account_id, "tavri");
        if (!out.role) return {};
        out.user = std::move(user);
        return out;
    }
    if (failures < UINT32_MAX) ++failures;
    out.hold = std::max(LoginThrottle::shared().failed(peer, user), LoginThrottle::hold_after(failures));
    return out;
}

RespValue login_reply(bool ok) {
    return ok ? RespValue::ok() : RespValue::error("WRONGPASS invalid username-password pair or user is disabled.");
}

}  // namespace

// ---- the connection loops ----------------------------------------------------------------------
//
// A few loop threads (one per CPU the process may run on) each read many connections from an
// epoll set: a request costs no sleep and wake-up of a thread of its own. A connection's whole
// requests are run in order as they arrive and its replies go out in order, with one send per
// batch; while the socket takes no more, the connection is not read (its replies are its only
// backlog). What would hold the loop thread up runs on a thread of its own: a blocking pop that
// must wait, and AUTH (the password hash is slow by design) each take one for the one request
// and then hand the connection back; subscriber mode keeps its thread until the connection ends.
// A failed login's answer waits out its hold-off with the connection parked on its loop (neither
// read nor answered until then), so no thread sleeps for a guesser.

namespace {

// Connections whose replies wait for the socket are read no further once this much is pending.
constexpr size_t kMaxPendingReplies = 1u << 20;

void set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// One client connection: its socket, buffers, transaction state, login and CLIENT info. Owned by
// one loop thread, or by the thread that runs its waiting request while it waits.
struct Connection {
    Connection(int socket, Keyspace& ks) : fd(socket), reader(socket), writer(socket), session(ks) {
        connected_clients().fetch_add(1);
    }
    ~Connection() {
        ::close(fd);
        connected_clients().fetch_sub(1);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    std::string peer;
    resp::Reader reader;
    resp::Writer writer;
    Session session;
    std::optional<server::Role> login;
    std::string login_user;
    uint64_t login_id = 0;  // the identity of the account logged in to
    uint32_t failed_logins = 0;
    ClientInfo client;
    bool sending = false;  // replies wait for the socket; reading is paused
    bool watched = false;  // in its loop's epoll set
    bool held = false;     // its replies wait for the flush of its writes
    std::vector<RespValue> batch;  // slots; the first batch_len hold the batch being run
    size_t batch_len = 0;
    std::vector<RespValue> replies;  // a mirrored batch's replies, held until its flush
    std::vector<uint64_t> writes;
};

struct LoopShared {
    std::shared_ptr<Keyspace> ks;
    std::shared_ptr<const server::ServerContext> ctx;
    ListenerOptions opts;
    bool auth_on = false;
};

// Binds a connection's role and CLIENT info to the running thread for as long as it runs
// that connection's requests.
class ClientBinding {
public:
    explicit ClientBinding(Connection& c) {
        set_current_role(c.login.value_or(server::Role::Admin));
        bind_client(&c.client);
    }
    ~ClientBinding() { bind_client(nullptr); }
    ClientBinding(const ClientBinding&) = delete;
    ClientBinding& operator=(const ClientBinding&) = delete;
};

// The logged-in account looked up again before each batch runs: a changed role binds at once and
// a dropped account logs the connection out (false), so a session never outlives its account,
// nor passes to one made later under its name.
bool login_current(Connection& c, const LoopShared& sh) {
    if (!sh.auth_on || !c.login) return true;
    std::optional<server::Role> role;
    {
        std::lock_guard lock(sh.ctx->users->mutex);
        role = sh.ctx->users->store->session_role(c.login_user, c.login_id, "tavri");
    }
    c.login = role;
    if (!role) {
        c.login_user.clear();
        c.login_id = 0;
        return false;
    }
    set_current_role(*role);
    return true;
}

// A request that ends a batch and runs after the replies before it.
enum class Special : uint8_t { None, Auth, Subscribe, Blocking };

Special special_of(const RespValue& v, bool auth_on) {
    if (!v.is_array() || v.array.empty()) return Special::None;
    auto t = v.array[0].as_text();
    // Every such name has 4 to 10 letters; the others are told apart without a copy.
    if (!t || t->size() < 4 || t->size() > 10) return Special::None;
    if (iequals(*t, "SUBSCRIBE") || iequals(*t, "PSUBSCRIBE")) return Special::Subscribe;
    if (auth_on && iequals(*t, "AUTH")) return Special::Auth;
    if (((*t)[0] == 'B' || (*t)[0] == 'b') && is_blocking_command(upper(*t))) return Special::Blocking;
    return Special::None;
}

// Runs one request in the connection's session and appends its reply (made durable first in
// mirroring mode).
RespValue run_request(Connection& c, Keyspace& ks, bool log, std::span<const RespValue> argv) {
    if (log) log_line(request_log_line(argv, "[tavmem] << "));
    uint64_t before = mirror_writes();
    RespValue reply = execute_in_session(c.session, argv);
    if (ks.mirror && !t_defer_durable) make_durable(std::span(&reply, 1), std::span(&before, 1));
    if (log) log_line(reply_log_line(reply));
    return reply;
}

void run_one(Connection& c, Keyspace& ks, bool log, const RespValue& v) {
    (void)c.writer.write_value(v.is_array() ? run_request(c, ks, log, v.array) : RespValue::err("expected array"));
}

// A blocking pop's one attempt without waiting (its time-out made negative); true when that
// answered it (a pop, or an error), so that only a pop that must wait takes a thread.
bool answered_at_once(Connection& c, Keyspace& ks, bool log, const RespValue& v) {
    if (v.array.size() < 3) return false;
    std::vector<RespValue> once = v.array;
    once.back() = RespValue::bulk("-1");
    RespValue reply = run_request(c, ks, false, once);
    if (reply.kind == RespValue::Kind::Nil || reply.kind == RespValue::Kind::NilArray) return false;
    if (log) {
        log_line(request_log_line(v.array, "[tavmem] << "));
        log_line(reply_log_line(reply));
    }
    (void)c.writer.write_value(reply);
    return true;
}

// Runs a batch of whole requests in order and appends their replies.
void run_batch(Connection& c, Keyspace& ks, bool log) {
    std::span<RespValue> batch(c.batch.data(), c.batch_len);
    if (batch.size() == 1) {
        run_one(c, ks, log, batch[0]);
        return;
    }
    bool session_path = c.session.in_multi() || c.session.watching() || ks.mirror;
    if (!session_path)
        for (const auto& m : batch)
            if (m.is_array() && !m.array.empty() && m.array[0].as_text() && is_tx_name(upper(*m.array[0].as_text())))
                session_path = true;
    if (session_path && ks.mirror) {
        // Every reply waits for the one flush that makes the whole batch's writes durable.
        c.replies.clear();
        c.writes.clear();
        for (const auto& m : batch) {
            c.writes.push_back(mirror_writes());
            c.replies.push_back(m.is_array() ? execute_in_session(c.session, m.array)
                                             : RespValue::err("expected array"));
        }
        if (!t_defer_durable) make_durable(c.replies, c.writes);
        for (const auto& r : c.replies) (void)c.writer.write_value(r);
    } else if (session_path) {
        for (const auto& m : batch)
            (void)c.writer.write_value(m.is_array() ? execute_in_session(c.session, m.array)
                                                    : RespValue::err("expected array"));
    } else {
        for (auto& r : execute_batch(ks, batch)) (void)c.writer.write_value(r);
    }
}

// What running a connection's buffered requests led to.
struct Outcome {
    enum class Kind : uint8_t { Idle, Close, Handoff } kind = Kind::Idle;
    Special special = Special::None;
    RespValue request{};  // the request a handoff runs
    bool more = false;  // stopped with whole requests left, for the size of the pending replies
};

// Runs the whole requests buffered on a connection, until none is left, the pending replies
// pass kMaxPendingReplies, or a request must run on a thread of its own.
Outcome run_buffered(Connection& c, const LoopShared& sh) {
    Keyspace& ks = *sh.ks;
    bool log = sh.opts.log_commands;
    while (c.writer.pending().size() < kMaxPendingReplies) {
        (void)login_current(c, sh);
        if (sh.auth_on && !c.login) {
            // Until a successful AUTH, each request is answered alone.
            auto read = c.reader.read_buffered();
            if (!read) {
                note_read_failure(read.error(), c.peer);
                return {Outcome::Kind::Close};
            }
            if (!*read) return {};
            RespValue& v = **read;
            std::string name = v.is_array() && !v.array.empty() && v.array[0].as_text() ? upper(*v.array[0].as_text())
                                                                                         : std::string();
            if (name == "AUTH") return {Outcome::Kind::Handoff, Special::Auth, std::move(v)};
            (void)c.writer.write_value(name == "QUIT" ? RespValue::ok()
                                                      : RespValue::error("NOAUTH Authentication required."));
            continue;
        }
        // A batch: the whole requests received so far, at most kMaxBatch of them, so that a
        // client streaming a large load (redis-cli --pipe) is answered as it goes. Requests are
        // parsed into the connection's slots, whose vectors and strings keep their room from
        // batch to batch: a request of the shape of the last costs no allocation.
        size_t n = 0;
        std::optional<RespValue> special;
        Special kind = Special::None;
        bool broken = false;
        while (n < kMaxBatch) {
            if (n == c.batch.size()) c.batch.emplace_back();
            auto read = c.reader.read_buffered_into(c.batch[n]);
            if (!read) {
                // The requests before a malformed one are answered; then the connection closes,
                // since replies after it could no longer be matched to requests.
                note_read_failure(read.error(), c.peer);
                broken = true;
                break;
            }
            if (!*read) break;  // the rest has not arrived yet
            kind = special_of(c.batch[n], sh.auth_on);
            if (kind != Special::None) {
                special = std::move(c.batch[n]);
                break;
            }
            ++n;
        }
        c.batch_len = n;
        if (n > 0) run_batch(c, ks, log);
        // A long pipeline's slots are not all kept: an idle connection holds a few.
        if (c.batch.size() > kKeptSlots) c.batch.resize(kKeptSlots);
        if (broken) return {Outcome::Kind::Close};
        if (!special) {
            if (n == 0) return {};
            continue;
        }
        // Inside MULTI a blocking pop is only queued.
        if (kind == Special::Blocking && c.session.in_multi()) {
            run_one(c, ks, log, *special);
            continue;
        }
        if (kind == Special::Blocking && answered_at_once(c, ks, log, *special)) continue;
        return {Outcome::Kind::Handoff, kind, std::move(*special)};
    }
    Outcome out;
    out.more = true;
    return out;
}

class ClientLoop;

// Runs a handed-off request on a thread of its own (blocking socket), then gives the connection
// back to its loop; subscriber mode keeps the thread until the connection ends.
void run_handoff(std::unique_ptr<Connection> conn, Special kind, RespValue request, ClientLoop* loop,
                 const LoopShared& sh);

class ClientLoop {
public:
    ClientLoop(std::shared_ptr<const LoopShared> shared, int index) : sh_(std::move(shared)), index_(index) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "tavmem loop");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    }

    // From any thread: the loop takes the connection and runs what it has buffered; with
    // `until`, it is parked (neither read nor answered) until then.
    void adopt(std::unique_ptr<Connection> c, std::optional<std::chrono::steady_clock::time_point> until = {}) {
        {
            std::lock_guard lock(mutex_);
            if (until) parked_.push_back({*until, std::move(c)});
            else incoming_.push_back(std::move(c));
        }
        signal();
    }

    [[noreturn]] void run() {
        base::set_thread_name("tavmem-loop-" + std::to_string(index_));
        set_client_gone_check(nullptr);
        t_defer_durable = sh_->ks->mirror != nullptr;
        // The thread that finishes a flush this loop waits for wakes it.
        mirror_on_durable(*sh_->ks, [this](uint64_t done) {
            uint64_t want = waiting_for_.load();
            if (want != 0 && want <= done) signal();
        });
        std::vector<epoll_event> events(256);
        for (;;) {
            int n = wait_events(events);
            if (n < 0) continue;  // EINTR
            for (int i = 0; i < n; ++i) {
                int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == wake_) {
                    take_incoming();
                    continue;
                }
                auto it = conns_.find(fd);
                if (it == conns_.end()) continue;
                if (it->second->held) {
                    // Read once its replies are out; until then it leaves the set, so that its
                    // readiness does not keep waking the loop.
                    unwatch(*it->second);
                    continue;
                }
                guarded_serve(it->second, events[static_cast<size_t>(i)].events);
            }
            release_parked();
            finish_round();
        }
    }

private:
    struct Held {
        MirrorTicket ticket;
        int fd;
    };

    void signal() {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // Looks again for a short while before it sleeps: under steady load the next request comes
    // within microseconds, and a loop that slept for it would pay the wake-up on every one. While
    // every connection it owns waits for its writes' flush, nothing can come for it before the
    // store's wake-up, which follows a device flush: it sleeps at once, leaving the core to the
    // store's threads, which then apply and flush what it handed them.
    int wait_events(std::vector<epoll_event>& events) {
        int size = static_cast<int>(events.size());
        if (waiting_.size() < conns_.size() || conns_.empty()) {
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
            do {
                int n = ::epoll_wait(epoll_, events.data(), size, 0);
                if (n != 0) return n;
            } while (std::chrono::steady_clock::now() < until);
        }
        return ::epoll_wait(epoll_, events.data(), size, park_timeout_ms());
    }

    // Milliseconds until the first parked connection is due (rounded up), or -1 for none.
    int park_timeout_ms() {
        std::lock_guard lock(mutex_);
        if (parked_.empty()) return -1;
        auto first = std::min_element(parked_.begin(), parked_.end(),
                                      [](const Parked& a, const Parked& b) { return a.until < b.until; })->until;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }

    // Parked connections whose time has come join the loop; their held answers go out.
    void release_parked() {
        auto now = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<Connection>> due;
        {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < parked_.size();) {
                if (parked_[i].until <= now) {
                    due.push_back(std::move(parked_[i].conn));
                    parked_[i] = std::move(parked_.back());
                    parked_.pop_back();
                } else {
                    ++i;
                }
            }
        }
        for (auto& c : due) attach(std::move(c));
    }

    void take_incoming() {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        std::vector<std::unique_ptr<Connection>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(incoming_);
        }
        for (auto& c : taken) attach(std::move(c));
    }

    void attach(std::unique_ptr<Connection> c) {
        int fd = c->fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // the connection closes
        c->watched = true;
        c->sending = false;
        auto& slot = conns_[fd];
        slot = std::move(c);
        // A connection back from a handoff may hold requests received behind the one it ran, or
        // (back from parking) the answer it was held with.
        if (slot->reader.has_buffered() || slot->writer.has_pending()) guarded_serve(slot, 0);
    }

    // Sends the replies of the connections whose writes are now durable (in the order they were
    // held). When the flush fails, its connections close unanswered: an answer would promise what
    // the device does not hold. A connection with more requests buffered is served again then,
    // and its writes ride a later flush.
    void finish_round() {
        for (;;) {
            while (!waiting_.empty() && mirror_ticket_done(waiting_.front().ticket)) {
                Held h = std::move(waiting_.front());
                waiting_.pop_front();
                release(h);
            }
            // What the flush listener compares; read again after it is published, so that a
            // flush finished in between is not missed.
            uint64_t want = waiting_.empty() ? 0 : waiting_.front().ticket.last;
            if (want == 0) {
                // Nothing waited for (most rounds when nothing is written): no store to publish.
                if (waiting_for_.load(std::memory_order_relaxed) != 0) waiting_for_.store(0);
                return;
            }
            waiting_for_.store(want);
            std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the store's fence
            if (!mirror_ticket_done(waiting_.front().ticket)) return;
        }
    }

    // A connection whose replies wait for its writes' flush is neither read nor answered, so that
    // its next request runs after them (and reads what they wrote). Its writes go to the store's
    // threads at once: they apply them beside the loop's next connections, grouped with whatever
    // else is queued by the time a group starts, and flush them with one flush.
    void hold(Connection& c) {
        c.held = true;
        waiting_.push_back(Held{mirror_take_ticket(), c.fd});
        mirror_request(waiting_.back().ticket);
    }

    void release(Held& h) {
        int fd = h.fd;
        bool failed = mirror_redeem(h.ticket).has_value();
        auto it = conns_.find(fd);
        if (it == conns_.end()) return;
        if (failed) return close_connection(fd);
        Connection& c = *it->second;
        c.held = false;
        auto sent = c.writer.flush_some();
        if (!sent) return close_connection(fd);
        if (!*sent) return watch(c, true);
        if (c.reader.has_buffered()) return guarded_serve(it->second, 0);
        if (c.reader.at_eof()) return close_connection(fd);
        watch(c, false);
    }

    // A connection whose handler failed is closed; the loop and its other connections go on.
    void guarded_serve(std::unique_ptr<Connection>& slot, uint32_t events) {
        int fd = slot->fd;
        bool done = false;
        base::run_guarded("[tavmem] connection handler", [&] {
            serve(slot, events);
            done = true;
        });
        if (!done) close_connection(fd);
    }

    void close_connection(int fd) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        conns_.erase(fd);
    }

    void watch(Connection& c, bool for_output) {
        if (c.watched && c.sending == for_output) return;
        c.sending = for_output;
        epoll_event ev{};
        ev.events = for_output ? EPOLLOUT : EPOLLIN;
        ev.data.fd = c.fd;
        ::epoll_ctl(epoll_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
        c.watched = true;
    }

    void unwatch(Connection& c) {
        if (!c.watched) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        c.watched = false;
        c.sending = false;
    }

    // One readiness event (or 0: run what is buffered) of a connection this loop owns.
    void serve(std::unique_ptr<Connection>& slot, uint32_t events) {
        Connection& c = *slot;
        int fd = c.fd;
        if (c.sending) {
            // Reading waits until the socket has taken the replies already made.
            auto sent = c.writer.flush_some();
            if (!sent) return close_connection(fd);
            if (!*sent) return;
            watch(c, false);
        } else if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            auto got = c.reader.receive();
            if (!got && got.error().kind != resp::IoError::Kind::TimedOut) return close_connection(fd);
        }
        for (;;) {
            Outcome out;
            uint64_t writes = mirror_writes();
            {
                ClientBinding bound(c);
                out = run_buffered(c, *sh_);
            }
            if (t_defer_durable && mirror_writes() != writes) {
                // Its replies wait for the flush of its writes.
                if (out.kind == Outcome::Kind::Idle) return hold(c);
                // Closing or handing off (rare): its writes are made durable before anything is
                // sent, waiting here.
                if (mirror_commit()) return close_connection(fd);
            }
            auto sent = c.writer.flush_some();
            if (!sent || out.kind == Outcome::Kind::Close) return close_connection(fd);
            if (out.kind == Outcome::Kind::Handoff) {
                unwatch(c);
                std::unique_ptr<Connection> conn = std::move(slot);
                conns_.erase(fd);
                run_handoff(std::move(conn), out.special, std::move(out.request), this, *sh_);
                return;
            }
            if (!*sent) return watch(c, true);
            if (!out.more) break;  // else all replies went out: go on with what is buffered
        }
        if (c.reader.at_eof()) return close_connection(fd);
        watch(c, false);  // back from waiting for a flush, it is read again
    }

    std::shared_ptr<const LoopShared> sh_;
    int index_;
    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> incoming_;
    struct Parked {
        std::chrono::steady_clock::time_point until;
        std::unique_ptr<Connection> conn;
    };
    std::vector<Parked> parked_;  // under mutex_
    std::unordered_map<int, std::unique_ptr<Connection>> conns_;
    // Connections whose replies wait for their writes' flush, in the order they were held (and
    // their tickets taken), which is the order the tickets are done in.
    std::deque<Held> waiting_;
    // The last change of the first ticket waited for (0: none), read by the flush listener.
    std::atomic<uint64_t> waiting_for_{0};
};

void run_handoff(std::unique_ptr<Connection> conn, Special kind, RespValue request, ClientLoop* loop,
                 const LoopShared& sh) {
    const char* name = kind == Special::Subscribe ? "tavmem-sub" : "tavmem-wait";
    auto shared = sh;  // the thread keeps its own handles to the keyspace and context
    auto body = [conn = std::move(conn), kind, request = std::move(request), loop, shared]() mutable {
        Connection& c = *conn;
        Keyspace& ks = *shared.ks;
        bool log = shared.opts.log_commands;
        set_blocking(c.fd, true);
        c.writer.set_deferred(false);
        if (!c.writer.flush()) return;
        if (kind == Special::Subscribe) {
            // Back to its loop once it has left subscriber mode.
            if (!run_subscriber_mode(c.fd, c.reader, c.writer, ks, log, request, c.peer)) return;
        } else {
            ClientBinding bound(c);
            int fd = c.fd;
            set_client_gone_check([fd] { return client_gone(fd); });
            if (kind == Special::Auth) {
                // Switching user on a logged-in connection goes through the same check.
                auto login = check_login(*shared.ctx, request, c.failed_logins, c.peer);
                if (login.role) {
                    c.login = login.role;
                    c.login_user = std::move(login.user);
                    c.login_id = login.account_id;
                }
                if (login.hold.count() > 0) {
                    // The refusal waits, parked on the loop, for its hold-off to pass.
                    set_client_gone_check(nullptr);
                    set_blocking(c.fd, false);
                    c.writer.set_deferred(true);
                    (void)c.writer.write_value(login_reply(false));
                    loop->adopt(std::move(conn), std::chrono::steady_clock::now() + login.hold);
                    return;
                }
                (void)c.writer.write_value(login_reply(login.role.has_value()));
            } else {
                run_one(c, ks, log, request);
            }
            set_client_gone_check(nullptr);
        }
        if (!c.writer.flush()) return;
        set_blocking(c.fd, false);
        c.writer.set_deferred(true);
        loop->adopt(std::move(conn));
    };
    try {
        std::thread([name, body = std::move(body)]() mutable {
            base::set_thread_name(name);
            base::run_guarded("[tavmem] connection handler", body);
        }).detach();
    } catch (const std::system_error&) {
        log_line("[tavmem] failed to spawn thread");  // the connection closes with the lambda
    }
}

// Loop threads: one per CPU this process may run on.
size_t loop_count() {
    return std::clamp<size_t>(base::usable_cpus(), 1, 16);
}

}  // namespace

void accept_loop(int listen_fd, std::shared_ptr<Keyspace> ks, std::shared_ptr<const server::ServerContext> ctx,
                 ListenerOptions opts) {
    auto shared = std::make_shared<LoopShared>();
    shared->ks = ks;
    shared->ctx = ctx;
    shared->opts = opts;
    shared->auth_on = ctx && ctx->auth_enabled && ctx->users;
    std::vector<ClientLoop*> loops;
    for (size_t i = 0; i < loop_count(); ++i) {
        auto* loop = new ClientLoop(shared, static_cast<int>(i));  // lives as long as the process
        std::thread([loop] { loop->run(); }).detach();
        loops.push_back(loop);
    }
    size_t next = 0;
    for (;;) {
        int fd = server::accept_client(listen_fd, "[tavmem]", opts.loopback_only,
                                       "authentication is off, so only loopback clients are served (set "
                                       "TAVRI_AUTH=1 to serve other hosts)",
                                       [&](const std::string& msg) {
                                           log_line(msg);
                                           if (msg.find(" accept error: ") != std::string::npos && ctx && ctx->gelf)
                                               ctx->gelf->send(3, msg);
                                       });
        set_blocking(fd, false);
        auto c = std::make_unique<Connection>(fd, *ks);
        c->peer = server::peer_text(fd, nullptr);
        c->writer.set_deferred(true);
        bind_client(&c->client);
        start_client();
        bind_client(nullptr);
        if (opts.log_commands) log_line("[tavmem] connected peer=" + c->peer);
        loops[next++ % loops.size()]->adopt(std::move(c));
    }
}

void expiry_pass(Keyspace& ks) {
    auto now = deadline_now();
    std::vector<std::string> expired;
    {
        std::shared_lock l(ks.deadlines.mutex);
        for (const auto& [k, d] : ks.deadlines.map)
            if (reached(d, now)) expired.push_back(k);
    }
    std::vector<std::string> removed;
    for (const auto& k : expired) {
        // Checked again: a client may have given the key a later deadline since the scan.
        auto d = ks.expiry_of(k);
        if (!d || !reached(*d, deadline_now())) continue;
        ks.delete_key(k);
        removed.push_back(k);
    }
    std::vector<std::string> all;
    {
        std::shared_lock l(ks.deadlines.mutex);
        for (const auto& [k, d] : ks.deadlines.map) all.push_back(k);
    }
    for (const auto& k : all)
        if (!ks.held(k)) ks.clear_expiry(k);
    for (const auto& k : removed) {
        ks.bump_version(k);
        if (ks.notify.load()) publish_event(ks, notify::kExpired, "expired", k);
        if (ks.mirror) mirror_expired_key(ks, k);
    }
    if (ks.mirror) (void)mirror_commit();  // failures are counted and logged by the mirror
    // Counted stripe by stripe: a metric, read while writers go on.
    auto& counts = keys_by_type();
    counts[0].store(ks.strings.size());
    counts[1].store(ks.hashes.size());
    counts[2].store(ks.lists.size());
    counts[3].store(ks.sets.size());
    counts[4].store(ks.zsets.size());
}

void expiry_thread(std::shared_ptr<Keyspace> ks) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        expiry_pass(*ks);
    }
}

}  // namespace tavri::tavmem
