// Keyspace notifications as Redis sends them: the event classes of notify-keyspace-events (their
// parsing and the text CONFIG GET gives), and the event name and class each write command sends
// for each key it wrote. Used by the executor's bookkeeping, the expiry paths and CONFIG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/tavmem/resp.h"

namespace tavri::tavmem::notify {

// Bits of notify-keyspace-events.
inline constexpr uint32_t kGeneric = 1, kString = 2, kList = 4, kSet = 8, kHash = 16, kZset = 32, kExpired = 64,
                          kEvicted = 128, kStream = 256, kModule = 512, kKeyspace = 1024, kKeyevent = 2048;
inline constexpr uint32_t kAllClasses =
    kGeneric | kString | kList | kSet | kHash | kZset | kExpired | kEvicted | kStream | kModule;

// The flags of a notify-keyspace-events text, or the error CONFIG SET answers.
std::optional<uint32_t> parse_flags(std::string_view text, std::string& error);
// The text CONFIG GET answers for flags ("AKE", "lK", ...).
std::string flags_text(uint32_t flags);
// Whether flags send anything at all (a channel kind and a class).
inline bool sends(uint32_t flags) { return (flags & (kKeyspace | kKeyevent)) && (flags & kAllClasses); }

struct Event {
    std::string name;
    uint32_t cls = 0;
};
// The events a successful write command (upper-case `name`, arguments with the name at 0) sends
// for its `nth` written key, in order; `gone` tells that the key no longer exists after it (a
// "del" follows, or replaces an expire), `reply` is the command's reply (nothing is sent for a
// write that changed nothing).
std::vector<Event> events_of(std::string_view name, std::span<const resp::RespValue> argv, size_t nth, bool gone,
                             const resp::RespValue& reply);

}  // namespace tavri::tavmem::notify
