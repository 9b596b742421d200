/*
 * Turns notification settings into flag bits and back, and works out which events a finished write
 * sends for one of its keys. The settings side is a pair: parse_flags reads class letters into a
 * bit mask, flags_text writes a mask as letters in a fixed order. The event side is events_of,
 * called once per written key: it drops replies that mean nothing was written, picks a main event
 * by special case, table lookup or the lower-cased command name, then adds "expire" or "del".
 * Nothing here keeps state between calls except the constant lookup table.
 */
#include "server/src/tavmem/notify.h"

#include <cctype>
#include <unordered_map>

namespace tavri::tavmem::notify {

namespace {

// ASCII option words are matched in either case. The casts to unsigned char matter: toupper is
// undefined for negative values, which a plain char above 127 may be.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An index past the end, or an argument without text, gives an empty view, so callers can probe
// optional positions without checking the count first.
std::string_view word(std::span<const resp::RespValue> argv, size_t i) {
    if (i >= argv.size()) return {};
    return argv[i].as_text().value_or(std::string_view());
}

// The caller picks `from` so that the search starts after arguments that are not options.
bool has_word(std::span<const resp::RespValue> argv, size_t from, std::initializer_list<std::string_view> words) {
    for (size_t i = from; i < argv.size(); ++i)
        for (auto w : words)
            if (iequal(word(argv, i), w)) return true;
    return false;
}

// The table's value: the event name to send and its single class bit. The view is onto a string
// literal, so it stays valid for the whole run.
struct Named {
    std::string_view event;
    uint32_t cls;
};

// Keys are upper-case and looked up exactly, so events_of needs its `name` in upper case. Several
// commands share one event: SETEX and MSET both send "set", DECR sends "incrby".
const std::unordered_map<std::string_view, Named>& table() {
    static const std::unordered_map<std::string_view, Named> t = {
        {"SET", {"set", kString}}, {"SETNX", {"set", kString}}, {"SETEX", {"set", kString}},
        {"PSETEX", {"set", kString}}, {"GETSET", {"set", kString}}, {"MSET", {"set", kString}},
        {"MSETNX", {"set", kString}}, {"GETDEL", {"del", kGeneric}}, {"APPEND", {"append", kString}},
        {"INCR", {"incrby", kString}}, {"DECR", {"incrby", kString}}, {"INCRBY", {"incrby", kString}},
        {"DECRBY", {"incrby", kString}}, {"INCRBYFLOAT", {"incrbyfloat", kString}},
        {"SETRANGE", {"setrange", kString}}, {"SETBIT", {"setbit", kString}}, {"DEL", {"del", kGeneric}},
        {"UNLINK", {"del", kGeneric}}, {"COPY", {"copy_to", kGeneric}}, {"EXPIRE", {"expire", kGeneric}},
        {"PEXPIRE", {"expire", kGeneric}}, {"EXPIREAT", {"expire", kGeneric}}, {"PEXPIREAT", {"expire", kGeneric}},
        {"PERSIST", {"persist", kGeneric}}, {"HSET", {"hset", kHash}}, {"HMSET", {"hset", kHash}},
        {"HSETNX", {"hset", kHash}}, {"HINCRBY", {"hincrby", kHash}}, {"HINCRBYFLOAT", {"hincrbyfloat", kHash}},
        {"HDEL", {"hdel", kHash}}, {"LPUSH", {"lpush", kList}}, {"LPUSHX", {"lpush", kList}},
        {"RPUSH", {"rpush", kList}}, {"RPUSHX", {"rpush", kList}}, {"LPOP", {"lpop", kList}},
        {"RPOP", {"rpop", kList}}, {"BLPOP", {"lpop", kList}}, {"BRPOP", {"rpop", kList}},
        {"LINSERT", {"linsert", kList}}, {"LSET", {"lset", kList}}, {"LREM", {"lrem", kList}},
        {"LTRIM", {"ltrim", kList}}, {"SADD", {"sadd", kSet}}, {"SREM", {"srem", kSet}}, {"SPOP", {"spop", kSet}},
        {"SINTERSTORE", {"sinterstore", kSet}}, {"SUNIONSTORE", {"sunionstore", kSet}},
        {"SDIFFSTORE", {"sdiffstore", kSet}}, {"ZADD", {"zadd", kZset}}, {"ZINCRBY", {"zincr", kZset}},
        {"ZREM", {"zrem", kZset}}, {"ZREMRANGEBYRANK", {"zremrangebyrank", kZset}},
        {"ZREMRANGEBYSCORE", {"zremrangebyscore", kZset}}, {"ZREMRANGEBYLEX", {"zremrangebylex", kZset}},
        {"ZPOPMIN", {"zpopmin", kZset}}, {"ZPOPMAX", {"zpopmax", kZset}}, {"BZPOPMIN", {"zpopmin", kZset}},
        {"BZPOPMAX", {"zpopmax", kZset}}, {"ZUNIONSTORE", {"zunionstore", kZset}},
        {"ZINTERSTORE", {"zinterstore", kZset}}, {"ZDIFFSTORE", {"zdiffstore", kZset}},
        {"ZRANGESTORE", {"zrangestore", kZset}}, {"GEOADD", {"zadd", kZset}}, {"PFADD", {"pfadd", kString}},
        {"PFMERGE", {"pfadd", kString}},
    };
    return t;
}

// Commands whose integer reply 0 means that nothing changed, and so nothing is sent.
bool zero_is_no_change(std::string_view name) {
    // Only commands whose 0 really means "nothing done" belong here. INCR is left out because
    // taking -1 to 0 replies 0 and still writes the key; SINTERSTORE is left out because 0 there
    // means an empty result, which events_of handles through `gone`.
    static const std::string_view names[] = {"DEL", "UNLINK", "HDEL", "SREM", "ZREM", "SADD", "LREM", "EXPIRE",
                                             "PEXPIRE", "EXPIREAT", "PEXPIREAT", "PERSIST", "SETNX", "HSETNX",
                                             "MSETNX", "COPY", "LPUSHX", "RPUSHX", "SMOVE", "PFADD",
                                             "ZREMRANGEBYRANK", "ZREMRANGEBYSCORE", "ZREMRANGEBYLEX", "RENAMENX"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

// `error` is written only on failure, and one bad character refuses the whole text, so no partial
// mask gets out. Letters may repeat or come in any order because each just sets bits; an empty
// text gives 0.
std::optional<uint32_t> parse_flags(std::string_view text, std::string& error) {
    uint32_t f = 0;
    for (char c : text) {
        switch (c) {
            case 'A': f |= kAllClasses; break;
            case 'g': f |= kGeneric; break;
            case '$': f |= kString; break;
            case 'l': f |= kList; break;
            case 's': f |= kSet; break;
            case 'h': f |= kHash; break;
            case 'z': f |= kZset; break;
            case 'x': f |= kExpired; break;
            case 'e': f |= kEvicted; break;
            case 't': f |= kStream; break;
            case 'd': f |= kModule; break;
            case 'K': f |= kKeyspace; break;
            case 'E': f |= kKeyevent; break;
            case 'm':
            case 'n':
                // Key-miss and new-key events are not sent here: refused rather than taken in silence.
                error = std::string("the '") + c + "' event class is not supported";
                return std::nullopt;
            default:
                error = "CONFIG SET failed (possibly related to argument 'notify-keyspace-events') - Invalid event "
                        "class character. Use 'Ag$lshzxeKEtmdn'.";
                return std::nullopt;
        }
    }
    return f;
}

// The result parses back to the same mask for the known bits, though not always to the same text:
// "KA" comes back as "AK", and the ten class letters written out come back as "A".
std::string flags_text(uint32_t f) {
    std::string out;
    // All class bits must be set, not just some, or a partial mask would be shown as "A".
    if ((f & kAllClasses) == kAllClasses) {
        out = "A";
    } else {
        const std::pair<uint32_t, char> order[] = {{kGeneric, 'g'}, {kString, '$'}, {kList, 'l'},  {kSet, 's'},
                                                   {kHash, 'h'},    {kZset, 'z'},   {kExpired, 'x'}, {kEvicted, 'e'},
                                                   {kStream, 't'},  {kModule, 'd'}};
        for (auto [bit, c] : order)
            if (f & bit) out += c;
    }
    if (f & kKeyspace) out += 'K';
    if (f & kKeyevent) out += 'E';
    return out;
}

// Gives at most two events, in the order they are to be sent: the main one, then "expire" or
// "del". `nth` matters only for commands that write two keys with different events, such as a
// rename or a move; the others ignore it.
std::vector<Event> events_of(std::string_view name, std::span<const resp::RespValue> argv, size_t nth, bool gone,
                             const resp::RespValue& reply) {
    using K = resp::RespValue::Kind;
    std::vector<Event> out;
    // A nil reply means the command did not act, such as SET with NX on an existing key, or a pop
    // that found nothing.
    if (reply.kind == K::Nil || reply.kind == K::NilArray) return out;
    if (reply.kind == K::Integer && reply.integer == 0 && zero_is_no_change(name)) return out;
    Event e;
    auto left = [&](size_t i) { return iequal(word(argv, i), "LEFT"); };
    if (name == "RENAME" || name == "RENAMENX") {
        // Key 0 is the source and key 1 the destination; the two-key moves below follow the same
        // order.
        e = {nth == 0 ? "rename_from" : "rename_to", kGeneric};
    } else if (name == "RPOPLPUSH" || name == "BRPOPLPUSH") {
        e = {nth == 0 ? "rpop" : "lpush", kList};
    } else if (name == "LMOVE" || name == "BLMOVE") {
        // LMOVE's arguments are name, source, destination, source side, destination side, so side
        // 3 decides the pop and side 4 the push. BLMOVE puts its timeout after them, which leaves
        // these positions unchanged.
        e = {nth == 0 ? (left(3) ? "lpop" : "rpop") : (left(4) ? "lpush" : "rpush"), kList};
    } else if (name == "SMOVE") {
        e = {nth == 0 ? "srem" : "sadd", kSet};
    } else if (name == "LMPOP" || name == "BLMPOP") {
        e = {has_word(argv, 2, {"LEFT"}) ? "lpop" : "rpop", kList};
    } else if (name == "ZMPOP" || name == "BZMPOP") {
        e = {has_word(argv, 2, {"MIN"}) ? "zpopmin" : "zpopmax", kZset};
    } else if (name == "ZADD" && has_word(argv, 2, {"INCR"})) {
        e = {"zincr", kZset};
    } else if (name == "GETEX") {
        // GETEX writes only when it changes the expiry; without such an option it is a plain read
        // and sends nothing.
        if (has_word(argv, 2, {"PERSIST"})) e = {"persist", kGeneric};
        else if (has_word(argv, 2, {"EX", "PX", "EXAT", "PXAT"})) e = {"expire", kGeneric};
        else return out;
    } else if (auto it = table().find(name); it != table().end()) {
        e = {std::string(it->second.event), it->second.cls};
    } else {
        // A command with no entry sends its own name in lower case as a generic event, so a
        // command whose event has another name or class needs a row in table().
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        e = {lower, kGeneric};
    }
    if (e.name == "rename_from") gone = false;  // the source of a rename goes without a "del"
    // These two are taken from the event, not the command, so every command that maps to "expire"
    // or "del" is covered, GETEX and UNLINK included.
    bool expire_family = e.name == "expire";
    bool is_del = e.name == "del";
    // A store whose result is empty deletes its destination: Redis sends only "del".
    bool store = name.size() > 5 && name.substr(name.size() - 5) == "STORE";
    // The main event is held back when "del" replaces it. EXPIRE with a time already past leaves
    // the key gone and sends just "del", while an LPOP that takes the last element sends "lpop"
    // and then "del".
    if (!(gone && (expire_family || store)) && !is_del) out.push_back(e);
    // A string written together with an expiry sends two events: SET k v EX 10 gives "set", then
    // "expire". For SET the search starts at 3, past the key and the value, so a value that reads
    // "EX" is not taken for the option.
    if (!gone && !expire_family && (name == "SETEX" || name == "PSETEX" ||
                                    (name == "SET" && has_word(argv, 3, {"EX", "PX", "EXAT", "PXAT"}))))
        out.push_back({"expire", kGeneric});
    // One test covers both ways to "del", so a DEL whose key is gone sends it once, not twice.
    if (gone || is_del) out.push_back({"del", kGeneric});
    return out;
}

}  // namespace tavri::tavmem::notify
