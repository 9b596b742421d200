#include "server/src/pubsub/hub.h"

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cctype>

namespace tavri::tavmem {

namespace {

// Subscribers of one publication that the publisher's thread writes to itself. A direct write
// to a loopback or local socket runs the receiver's side in the writer's thread and wakes the
// receiver, so a publisher that wrote to every one of a large fan-out would do the whole
// fan-out's network work on one core; past this many, deliveries are kept by each subscriber
// for other threads to write (several per write when it is behind), in parallel.
constexpr size_t kDirectOffersPerPublication = 4;

// Offers to or sends to every live sender, dropping the gone ones in place (order kept); returns
// deliveries. `offers_left` counts down the direct writes this publication may still make.
uint64_t deliver(std::vector<HubSender>& senders, std::string_view channel, std::string_view payload,
                 size_t& offers_left) {
    uint64_t count = 0;
    std::erase_if(senders, [&](const HubSender& s) {
        if (s.offer && !s.channel->closed()) {
            Taken t = s.offer(channel, payload, offers_left > 0);
            if (t == Taken::Written && offers_left > 0) --offers_left;
            if (t != Taken::No) {
                ++count;
                return false;
            }
        }
        if (s.channel->send(HubMessage{std::string(channel), std::string(payload)})) {
            ++count;
            if (s.notify) s.notify();
            return false;
        }
        return true;
    });
    return count;
}

}  // namespace

uint64_t PubSubHub::publish(std::string_view channel, std::string_view payload) {
    uint64_t count = publish_local(channel, payload);
    if (const Bridge* b = bridge_.load(std::memory_order_acquire)) (*b)(channel, payload);
    return count;
}

void PubSubHub::set_bridge(Bridge bridge) {
    const Bridge* none = nullptr;
    auto* fresh = new Bridge(std::move(bridge));
    if (!bridge_.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) delete fresh;
}

uint64_t PubSubHub::publish_local(std::string_view channel, std::string_view payload) {
    uint64_t count = 0;
    size_t offers_left = kDirectOffersPerPublication;
    {
        std::lock_guard lock(channels_mutex_);
        auto it = channels_.find(std::string(channel));
        if (it != channels_.end()) {
            count += deliver(it->second, channel, payload, offers_left);
            if (it->second.empty()) channels_.erase(it);
        }
    }
    std::lock_guard lock(patterns_mutex_);
    for (auto& p : patterns_) {
        if (RE2::PartialMatch(re2::StringPiece(channel.data(), channel.size()), *p.regex))
            count += deliver(p.senders, channel, payload, offers_left);
    }
    std::erase_if(patterns_, [](const PatternSubscription& p) {
        return std::none_of(p.senders.begin(), p.senders.end(), [](const auto& s) { return !s.channel->closed(); });
    });
    return count;
}

Receiver PubSubHub::subscribe(std::string_view channel, Notify notify, Offer offer) {
    auto ch = std::make_shared<HubChannel>();
    {
        std::lock_guard lock(channels_mutex_);
        channels_[std::string(channel)].push_back(HubSender{ch, std::move(notify), std::move(offer)});
    }
    return Receiver(std::move(ch));
}

Receiver PubSubHub::psubscribe(std::string_view pattern, std::shared_ptr<const re2::RE2> regex, Notify notify,
                               Offer offer) {
    auto ch = std::make_shared<HubChannel>();
    HubSender sender{ch, std::move(notify), std::move(offer)};
    {
        std::lock_guard lock(patterns_mutex_);
        auto it = std::find_if(patterns_.begin(), patterns_.end(),
                               [&](const PatternSubscription& p) { return p.pattern == pattern; });
        if (it != patterns_.end())
            it->senders.push_back(std::move(sender));
        else
            patterns_.push_back(PatternSubscription{std::string(pattern), std::move(regex), {std::move(sender)}});
    }
    return Receiver(std::move(ch));
}

std::optional<Receiver> PubSubHub::psubscribe(std::string_view glob, Offer offer) {
    auto re = compile_glob(glob);
    if (!re) return std::nullopt;
    return psubscribe(glob, std::move(re), {}, std::move(offer));
}

void PubSubHub::unsubscribe(std::string_view channel) {
    std::lock_guard lock(channels_mutex_);
    auto it = channels_.find(std::string(channel));
    if (it != channels_.end() && it->second.empty()) channels_.erase(it);
}

void PubSubHub::punsubscribe(std::string_view pattern) {
    std::lock_guard lock(patterns_mutex_);
    std::erase_if(patterns_, [&](const PatternSubscription& p) { return p.pattern == pattern && p.senders.empty(); });
}

void PubSubHub::set_retained(std::string_view topic, std::string_view payload) {
    std::unique_lock lock(retained_mutex_);
    retained_.insert_or_assign(std::string(topic), std::string(payload));
}

void PubSubHub::clear_retained(std::string_view topic) {
    std::unique_lock lock(retained_mutex_);
    retained_.erase(std::string(topic));
}

std::vector<std::pair<std::string, std::string>> PubSubHub::retained_matching(const re2::RE2& regex) const {
    std::shared_lock lock(retained_mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [topic, payload] : retained_)
        if (RE2::PartialMatch(topic, regex)) out.emplace_back(topic, payload);
    return out;
}

size_t PubSubHub::channel_entries() const {
    std::lock_guard lock(channels_mutex_);
    return channels_.size();
}

size_t PubSubHub::pattern_entries() const {
    std::lock_guard lock(patterns_mutex_);
    return patterns_.size();
}

namespace {

// A byte as a Latin-1 expression matching exactly it: letters and digits as they are, every
// other byte as \xHH.
void append_byte(std::string& out, unsigned char c) {
    if (std::isalnum(c) || c == '_') {
        out += static_cast<char>(c);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

std::string glob_to_regex(std::string_view p) {
    // Redis's glob: * any run of bytes, ? one byte, [set] one byte of the set ([^set] one not in
    // it; a-c a range, either way round; \x the byte x; an unclosed set runs to the end of the
    // pattern), \x the byte x, any other byte itself.
    std::string out = "^";
    size_t i = 0;
    const size_t n = p.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '*') {
            while (i < n && p[i] == '*') ++i;
            out += "(?s:.*)";
            continue;
        }
        if (c == '?') {
            out += "(?s:.)";
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < n) {
            append_byte(out, static_cast<unsigned char>(p[i + 1]));
            i += 2;
            continue;
        }
        if (c != '[') {
            append_byte(out, c);
            ++i;
            continue;
        }
        ++i;
        bool negate = i < n && p[i] == '^';
        if (negate) ++i;
        std::bitset<256> set;
        while (i < n) {
            if (p[i] == '\\' && n - i >= 2) {
                ++i;
                set.set(static_cast<unsigned char>(p[i]));
            } else if (p[i] == ']') {
                break;
            } else if (n - i >= 3 && p[i + 1] == '-') {
                unsigned char lo = static_cast<unsigned char>(p[i]), hi = static_cast<unsigned char>(p[i + 2]);
                if (lo > hi) std::swap(lo, hi);
                for (unsigned b = lo; b <= hi; ++b) set.set(b);
                i += 2;
            } else {
                set.set(static_cast<unsigned char>(p[i]));
            }
            ++i;
        }
        ++i;  // past the closing ']' (or the end of an unclosed set)
        if (negate) set.flip();
        if (set.none()) {
            out += "[^\\x00-\\xff]";  // a set that holds nothing matches nothing
            continue;
        }
        out += '[';
        for (unsigned b = 0; b < 256; ++b) {
            if (!set.test(b)) continue;
            unsigned e = b;
            while (e + 1 < 256 && set.test(e + 1)) ++e;
            append_byte(out, static_cast<unsigned char>(b));
            if (e > b) {
                out += '-';
                append_byte(out, static_cast<unsigned char>(e));
            }
            b = e;
        }
        out += ']';
    }
    out += '$';
    return out;
}

std::shared_ptr<const re2::RE2> compile_glob(std::string_view pattern) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(RE2::Options::EncodingLatin1);  // byte by byte, as Redis matches
    opts.set_dot_nl(true);
    auto re = std::make_shared<const re2::RE2>(glob_to_regex(pattern), opts);
    if (!re->ok()) return nullptr;
    return re;
}

}  // namespace tavri::tavmem
