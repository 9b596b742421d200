/*
 * Hands each published change to the matching subscribers without waiting for them to make room.
 * publish stamps a token, stores a copy in the ring and offers the event to the subscriber's
 * channel, or to its overflow queue when the channel is full; the receiver moves the overflow back
 * into the channel once that is empty. watch replays from the ring before it registers the
 * subscriber. Both sides share channel and overflow through shared_ptr, so either may go away
 * first. Where both mutexes are held, the overflow's is taken before the channel's.
 */
#include "doc/engine/change_stream.h"

#include <cstdlib>
#include <string_view>

namespace tavri {

namespace change_stream_detail {

// Bounded channel of one subscriber. `sender_alive` goes false when the hub drops the
// subscriber; `receiver_alive` when the consumer drops its receiver.
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ChangeEvent> queue;
    size_t capacity = ChangeStreamHub::kChannelCapacity;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace change_stream_detail

using change_stream_detail::ChannelState;

namespace {

// Full leaves the event with the caller, who must queue it elsewhere; Closed means that the
// receiver is gone and the subscriber can be removed.
enum class Offer { Taken, Full, Closed };

// Never waits for room. A receiver that is gone is reported before a full queue, so a dead
// subscriber is not mistaken for a slow one.
Offer try_send(ChannelState& ch, const ChangeEvent& ev) {
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.receiver_alive) return Offer::Closed;
        if (ch.queue.size() >= ch.capacity) return Offer::Full;
        ch.queue.push_back(ev);
    }
    // Notified after the lock is released, so the woken receiver does not run straight into a held
    // mutex.
    ch.cv.notify_one();
    return Offer::Taken;
}

// Queued events stay in the channel and can still be received; only the flag changes, which ends a
// wait in recv_for on an empty channel.
void close_sender(ChannelState& ch) {
    {
        std::lock_guard lock(ch.mutex);
        ch.sender_alive = false;
    }
    ch.cv.notify_all();
}

}  // namespace

const char* change_operation_name(ChangeOperation op) {
    switch (op) {
        case ChangeOperation::Insert: return "insert";
        case ChangeOperation::Update: return "update";
        case ChangeOperation::Delete: return "delete";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "insert";
}

base::Document ChangeEvent::to_json() const {
    base::Object o;
    o.push_back_unchecked("token", base::Document(token));
    o.push_back_unchecked("operation", base::Document(change_operation_name(operation)));
    o.push_back_unchecked("collection", base::Document(collection));
    o.push_back_unchecked("doc_id", base::Document(doc_id));
    // An unset document or tx_id leaves its key out; it is not written as null.
    if (document) o.push_back_unchecked("document", *document);
    if (tx_id) o.push_back_unchecked("tx_id", base::Document(*tx_id));
    return base::Document(std::move(o));
}

std::string WatchError::message() const { return "resume token too old"; }

// ---- receiver ----------------------------------------------------------------------------

ChangeReceiver::ChangeReceiver(std::shared_ptr<ChannelState> state, std::shared_ptr<ChangeOverflow> overflow)
    : state_(std::move(state)), overflow_(std::move(overflow)) {}

// The channel held so far is closed first, so that its publisher learns that nobody reads it any
// more. Without the self-check, a move onto itself would close the live channel.
ChangeReceiver& ChangeReceiver::operator=(ChangeReceiver&& o) noexcept {
    if (this != &o) {
        close();
        state_ = std::move(o.state_);
        overflow_ = std::move(o.overflow_);
    }
    return *this;
}

// Runs on the consumer's side before it takes an event, so nobody needs a notification. With 300
// events waiting and a capacity of 256, 256 move and 44 stay until the channel is empty again. The
// overflow's mutex is held throughout: publish needs it before it offers anything, so no newer
// event can enter the channel ahead of these.
void ChangeReceiver::refill() {
    if (!overflow_) return;
    // The publisher's order: the overflow's mutex, then the channel's.
    std::lock_guard ov(overflow_->mutex);
    auto& q = overflow_->events;
    if (q.empty()) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) return;
        while (!q.empty() && state_->queue.size() < state_->capacity) {
            state_->queue.push_back(std::move(q.front()));
            q.pop_front();
        }
    }
}

ChangeReceiver::~ChangeReceiver() { close(); }

void ChangeReceiver::close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // From now on try_send answers Closed, which makes publish remove the subscriber.
    state_->receiver_alive = false;
    state_->queue.clear();
    state_.reset();
}

std::optional<ChangeEvent> ChangeReceiver::try_recv() {
    if (!state_) return std::nullopt;
    refill();
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    ChangeEvent ev = std::move(state_->queue.front());
    state_->queue.pop_front();
    return ev;
}

std::optional<ChangeEvent> ChangeReceiver::recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    // The overflow is filled only while the channel is full, so once it is moved into an empty
    // channel every later event reaches the channel itself and wakes this wait.
    refill();
    std::unique_lock lock(state_->mutex);
    // The predicate is checked again after every wake-up, so a spurious one does not end the wait
    // early. If the sender is gone but events remain, they are still handed out one per call.
    state_->cv.wait_for(lock, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    if (state_->queue.empty()) return std::nullopt;
    ChangeEvent ev = std::move(state_->queue.front());
    state_->queue.pop_front();
    return ev;
}

bool ChangeReceiver::disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && state_->queue.empty();
}

// Counts the channel only; events waiting in the overflow are not included.
size_t ChangeReceiver::queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

// ---- hub ---------------------------------------------------------------------------------

struct ChangeStreamHub::Subscriber {
    uint64_t id = 0;
    // Unset means events of every collection.
    std::optional<std::string> collection;
    std::shared_ptr<ChannelState> channel;
    std::shared_ptr<ChangeOverflow> overflow;
    // Counts the events this subscriber lost to replacement or to a full overflow; shared with the
    // consumer's ChangeSubscription.
    std::shared_ptr<std::atomic<uint64_t>> superseded;

    // Removing a subscriber from the list is enough to close its channel, whether that happens in
    // publish, in unwatch or with the hub itself.
    ~Subscriber() {
        if (channel) close_sender(*channel);
    }
};

size_t change_replay_capacity_from_env() {
    const char* v = std::getenv("TAVRI_CHANGE_REPLAY_EVENTS");
    if (!v) return 4096;
    std::string_view s(v);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 4096;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 4096;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. The largest uint64, 18446744073709551615, still
        // passes at its last digit 5, while the same number ending in 6 gives 4096.
        if (n > (UINT64_MAX - d) / 10) return 4096;
        n = n * 10 + d;
    }
    if (n == 0) return 4096;
    return static_cast<size_t>(n);
}

ChangeStreamHub::ChangeStreamHub() : replay_capacity_(change_replay_capacity_from_env()) {}

ChangeStreamHub::~ChangeStreamHub() = default;

void ChangeStreamHub::publish(ChangeEvent event) {
    event.token = next_token_.fetch_add(1);
    {
        std::unique_lock lock(ring_mutex_);
        // Evicting before the append keeps the ring at replay_capacity_ events at most.
        if (ring_.size() >= replay_capacity_) ring_.pop_front();
        ring_.push_back(event);
    }
    // The ids are only collected here: erasing needs the exclusive lock, and a shared lock cannot
    // be upgraded while it is held.
    std::vector<uint64_t> closed;
    {
        std::shared_lock lock(subscribers_mutex_);
        for (auto& sub : subscribers_) {
            if (sub->collection && *sub->collection != event.collection) continue;
            // Serialises concurrent publishers for this subscriber and keeps refill out between
            // the flush and the offer below.
            std::lock_guard ov(sub->overflow->mutex);
            auto& q = sub->overflow->events;
            Offer flushed = Offer::Taken;
            while (!q.empty()) {
                // The front is popped only after it was taken, so a full channel leaves it in its
                // place.
                flushed = try_send(*sub->channel, q.front());
                if (flushed != Offer::Taken) break;
                q.pop_front();
            }
            // While older events wait in the overflow the new one joins them there, even when the
            // consumer has just made room: it must not overtake them.
            const Offer offer = flushed == Offer::Closed ? Offer::Closed
                                : q.empty()              ? try_send(*sub->channel, event)
                                                         : Offer::Full;
            switch (offer) {
                case Offer::Taken: break;
                case Offer::Closed: closed.push_back(sub->id); break;
                case Offer::Full: {
                    // The first event to overflow, for example the 257th when nobody reads, has
                    // nothing to replace and is not counted as superseded.
                    if (q.empty()) {
                        q.push_back(event);
                        break;
                    }
                    // The document's older event leaves its place and the new one joins the
                    // back, so the queue stays in token order.
                    bool replaced = false;
                    // With token 5 for doc 1 and token 6 for doc 2 waiting, a new token 7 for doc
                    // 1 leaves 6, 7. The consumer misses 5, so superseded grows by one.
                    for (auto it = q.begin(); it != q.end(); ++it) {
                        if (it->doc_id == event.doc_id && it->collection == event.collection) {
                            q.erase(it);
                            q.push_back(event);
                            replaced = true;
                            break;
                        }
                    }
                    if (replaced) {
                        sub->superseded->fetch_add(1);
                    } else if (q.size() < kOverflowCapacity) {
                        q.push_back(event);
                    } else {
                        // No entry for this document and no room left: the oldest event is given
                        // up, and counted, to let the newest in.
                        q.pop_front();
                        q.push_back(event);
                        sub->superseded->fetch_add(1);
                    }
                    break;
                }
            }
        }
    }
    if (!closed.empty()) {
        std::unique_lock lock(subscribers_mutex_);
        // Counts what is really erased, not closed.size(): an unwatch may have removed the same
        // subscriber in between, and active_ must not drop twice for it.
        uint64_t removed = 0;
        std::erase_if(subscribers_, [&](const std::unique_ptr<Subscriber>& s) {
            for (uint64_t id : closed)
                if (s->id == id) {
                    ++removed;
                    return true;
                }
            return false;
        });
        active_.fetch_sub(removed);
    }
}

std::expected<ChangeSubscription, WatchError> ChangeStreamHub::watch(std::optional<std::string> collection,
                                                                     std::optional<uint64_t> resume_after) {
    uint64_t id = next_subscriber_id_.fetch_add(1);
    auto channel = std::make_shared<ChannelState>();
    auto superseded = std::make_shared<std::atomic<uint64_t>>(0);
    auto overflow = std::make_shared<ChangeOverflow>();
    if (resume_after) {
        std::shared_lock lock(ring_mutex_);
        // With a ring that starts at token 10, resuming after 9 is refused and resuming after 10
        // replays from 11. An empty ring accepts any token and replays nothing.
        if (!ring_.empty() && *resume_after < ring_.front().token) return std::unexpected(WatchError{});
        // What the channel cannot hold waits in the overflow, in order (the ring bounds it).
        for (const auto& ev : ring_) {
            if (ev.token <= *resume_after) continue;
            if (collection && *collection != ev.collection) continue;
            // Once one event had to go to the overflow, all later ones follow it, or they would
            // overtake it. Of 300 matching events, 256 land in the channel and 44 in the overflow.
            if (!overflow->events.empty() || try_send(*channel, ev) != Offer::Taken) overflow->events.push_back(ev);
        }
    }
    auto sub = std::make_unique<Subscriber>();
    sub->id = id;
    sub->collection = collection;
    sub->channel = channel;
    sub->overflow = overflow;
    sub->superseded = superseded;
    {
        std::unique_lock lock(subscribers_mutex_);
        subscribers_.push_back(std::move(sub));
    }
    active_.fetch_add(1);
    ChangeSubscription out;
    out.receiver = ChangeReceiver(channel, overflow);
    out.superseded = superseded;
    out.overflow = overflow;
    out.id = id;
    return out;
}

void ChangeStreamHub::unwatch(uint64_t subscriber_id) {
    std::unique_lock lock(subscribers_mutex_);
    uint64_t removed = 0;
    std::erase_if(subscribers_, [&](const std::unique_ptr<Subscriber>& s) {
        if (s->id != subscriber_id) return false;
        ++removed;
        return true;
    });
    // An unknown id erases nothing, so the count stays as it was.
    active_.fetch_sub(removed);
}

std::vector<uint64_t> ChangeStreamHub::ring_tokens() const {
    std::shared_lock lock(ring_mutex_);
    std::vector<uint64_t> out;
    out.reserve(ring_.size());
    for (const auto& ev : ring_) out.push_back(ev.token);
    return out;
}

}  // namespace tavri
