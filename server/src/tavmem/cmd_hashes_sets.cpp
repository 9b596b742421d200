// Hash and set values: field and member commands and set algebra.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "server/src/tavmem/command.h"
#include "server/src/tavmem/mirror.h"

namespace tavri::tavmem {

namespace {

// Looks a key up without inserting it, giving null when it is absent. The same helper serves both
// levels, key to value in a stripe's map and field to value inside a hash. The pointer aims into
// the map, so use it only while the stripe's lock is held and before anything is inserted or
// erased.
template <typename M>
const typename M::mapped_type* find_in(const M& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// ---- hashes ------------------------------------------------------------------------------------

// HSET and HMSET (one handler, one reply: the number of fields added).
TAVMEM_HANDLER(cmd_hset) {
    // extra 1: HMSET, which answers OK where HSET counts the new fields.
    if (a.size() < 3 || a.size() % 2 == 0) return wrong_args(extra ? "hmset" : "hset");
    // The key is checked before any lock is taken or entry made, so a refused call leaves nothing
    // behind.
    auto key = text(a[0]);
    if (!key) return invalid_key();
    // Fields are text here (they are stored and mirrored as such): one that is not is refused
    // before anything is written, never passed over while the reply looks like success.
    for (size_t i = 1; i + 1 < a.size(); i += 2)
        if (!text(a[i])) return RespValue::err("invalid field");
    // In mirroring mode the fields written are logged under the key's mirror lock, taken first.
    MirrorKeyLock logged;
    if (ks.mirror) logged = mirror_key_lock(*key);
    auto& g_ = ks.hashes.of(*key);
    std::unique_lock lock(g_.mutex);
    // The subscript creates the hash if the key is new. It comes after every argument check,
    // because a refusal from here on would leave an empty hash under the key.
    Hash& h = g_.map[*key];
    int64_t added = 0;
    for (size_t i = 1; i + 1 < a.size(); i += 2) {
        auto field = text(a[i]);
        // A later pair overwrites an earlier one for the same field, and only the first counts as
        // new: on an empty key, f 1 f 2 stores 2 and answers 1. A value that yields no bytes is
        // stored as an empty string.
        auto [it, fresh] = h.insert_or_assign(std::string(*field), std::string(bytes(a[i + 1]).value_or("")));
        if (fresh) ++added;
    }
    // The stripe's lock is still held here, so no other writer can change the hash between the
    // table write and its logging.
    if (ks.mirror) {
        std::vector<std::pair<std::string, std::string>> fields;
        // The size is the key plus two per pair, and integer division drops the key: two pairs
        // make a size of 5 and reserve 2.
        fields.reserve(a.size() / 2);
        for (size_t i = 1; i + 1 < a.size(); i += 2)
            fields.emplace_back(std::string(*text(a[i])), std::string(bytes(a[i + 1]).value_or("")));
        mirror_hash_set(ks, *key, fields, h);
    }
    return extra ? RespValue::ok() : RespValue::integer_value(added);
}

// The check and the write are one critical section: two HSETNX of one field cannot both answer 1.
TAVMEM_HANDLER(cmd_hsetnx) {
    (void)extra;
    if (a.size() < 3) return wrong_args("hsetnx");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto field = text(a[1]);
    if (!field) return RespValue::err("invalid field");
    auto& g_ = ks.hashes.of(*key);
    std::unique_lock lock(g_.mutex);
    Hash& h = g_.map[*key];
    // Only the first field decides. If it exists, nothing is written, not even the other pairs; if
    // it is absent, the later pairs are set and may replace existing values. The hash made by the
    // subscript above is never left empty, since a new one cannot hold the field and so gets it
    // below.
    if (h.contains(*field)) return RespValue::integer_value(0);
    // Further field/value pairs behind the value are set too.
    for (size_t i = 1; i + 1 < a.size(); i += 2)
        if (auto f = text(a[i])) h.insert_or_assign(std::string(*f), std::string(bytes(a[i + 1]).value_or("")));
    return RespValue::integer_value(1);
}

TAVMEM_HANDLER(cmd_hget) {
    (void)extra;
    if (a.size() < 2) return wrong_args("hget");
    auto key = text(a[0]);
    auto field = text(a[1]);
    if (!key || !field) return RespValue::nil();
    auto& g_ = ks.hashes.of(*key);
    // Readers share the stripe. The lock has to last until the reply is built, because the
    // pointers found below aim into the stripe's map.
    std::shared_lock lock(g_.mutex);
    auto* h = find_in(g_.map, *key);
    if (!h) return RespValue::nil();
    auto* v = find_in(*h, *field);
    return v ? RespValue::bulk(*v) : RespValue::nil();
}

TAVMEM_HANDLER(cmd_hmget) {
    (void)extra;
    if (a.size() < 2) return wrong_args("hmget");
    auto key = text(a[0]);
    std::vector<RespValue> out;
    // A key that is not text still needs some stripe to lock, so the empty name picks one. Nothing
    // is looked up there, since the next lookup tests the key itself; the reply is then one nil
    // per field asked for.
    auto& g_ = ks.hashes.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* h = key ? find_in(g_.map, *key) : nullptr;
    for (size_t i = 1; i < a.size(); ++i) {
        auto f = text(a[i]);
        auto* v = h && f ? find_in(*h, *f) : nullptr;
        // One entry goes out per requested field, in request order and with repeats, so a client
        // can match replies to fields by position.
        out.push_back(v ? RespValue::bulk(*v) : RespValue::nil());
    }
    return RespValue::array_of(std::move(out));
}

// Shared body of the three listing commands; the two flags choose what each entry contributes.
// With both set, a field is directly followed by its value, so three fields give six elements. A
// missing key gives an empty array, not nil.
static RespValue hash_listing(Keyspace& ks, Args a, const char* name, bool fields, bool values) {
    if (a.empty()) return wrong_args(name);
    auto key = text(a[0]);
    std::vector<RespValue> out;
    auto& g_ = ks.hashes.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* h = key ? find_in(g_.map, *key) : nullptr;
    if (h) {
        out.reserve(h->size() * ((fields ? 1 : 0) + (values ? 1 : 0)));
        for (const auto& [f, v] : *h) {
            if (fields) out.push_back(RespValue::bulk(f));
            if (values) out.push_back(RespValue::bulk(v));
        }
    }
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_hgetall) {
    (void)extra;
    return hash_listing(ks, a, "hgetall", true, true);
}
TAVMEM_HANDLER(cmd_hkeys) {
    (void)extra;
    return hash_listing(ks, a, "hkeys", true, false);
}
TAVMEM_HANDLER(cmd_hvals) {
    (void)extra;
    return hash_listing(ks, a, "hvals", false, true);
}

TAVMEM_HANDLER(cmd_hexists) {
    (void)extra;
    if (a.size() < 2) return wrong_args("hexists");
    auto key = text(a[0]);
    auto field = text(a[1]);
    if (!key || !field) return RespValue::integer_value(0);
    auto& g_ = ks.hashes.of(*key);
    std::shared_lock lock(g_.mutex);
    auto* h = find_in(g_.map, *key);
    return RespValue::integer_value(h && h->contains(*field) ? 1 : 0);
}

TAVMEM_HANDLER(cmd_hlen) {
    (void)extra;
    if (a.empty()) return wrong_args("hlen");
    auto key = text(a[0]);
    auto& g_ = ks.hashes.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* h = key ? find_in(g_.map, *key) : nullptr;
    return RespValue::integer_value(h ? static_cast<int64_t>(h->size()) : 0);
}

TAVMEM_HANDLER(cmd_hincrby) {
    (void)extra;
    if (a.size() < 3) return wrong_args("hincrby");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    auto field = text(a[1]);
    if (!field) return RespValue::err("invalid field");
    auto delta = arg_i64(a[2]);
    if (!delta) return RespValue::err(kNotInteger);
    auto& g_ = ks.hashes.of(*key);
    std::unique_lock lock(g_.mutex);
    // An absent key or field counts as 0, so adding -7 to a missing field stores -7.
    int64_t cur = 0;
    // This looks up without creating, so that a value that is not an integer, or a sum that
    // overflows, returns an error with the table unchanged. The exclusive lock covers both the
    // read and the write below, so two increments cannot start from the same value.
    if (auto* h = find_in(g_.map, *key)) {
        if (auto it = h->find(*field); it != h->end()) {
            auto v = parse_i64(it->second);
            if (!v) return RespValue::err("hash value is not an integer");
            cur = *v;
        }
    }
    int64_t next;
    // The builtin reports a result outside the 64-bit range instead of wrapping:
    // 9223372036854775807 plus 1 is refused and the old value stays.
    if (__builtin_add_overflow(cur, *delta, &next)) return RespValue::err("increment or decrement would overflow");
    g_.map[*key].insert_or_assign(std::string(*field), std::to_string(next));
    return RespValue::integer_value(next);
}

TAVMEM_HANDLER(cmd_hdel) {
    (void)extra;
    if (a.size() < 2) return wrong_args("hdel");
    auto key = text(a[0]);
    if (!key) return RespValue::integer_value(0);
    auto& g_ = ks.hashes.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::integer_value(0);
    int64_t n = 0;
    for (size_t i = 1; i < a.size(); ++i)
        if (auto f = text(a[i])) n += static_cast<int64_t>(it->second.erase(std::string(*f)));
    // A hash that lost its last field takes its key with it. TYPE and the kind filter test only
    // whether a map contains the key, so an empty hash left here would still be reported as one.
    if (it->second.empty()) g_.map.erase(it);
    return RespValue::integer_value(n);
}

// Fields in sorted order from a clock-chosen start; WITHVALUES after a count pairs each with its value.
TAVMEM_HANDLER(cmd_hrandfield) {
    (void)extra;
    if (a.empty() || !text(a[0])) return wrong_args("hrandfield");
    auto key = *text(a[0]);
    std::optional<int64_t> count;
    if (a.size() > 1) {
        count = arg_i64(a[1]);
        if (!count) return RespValue::err(kNotInteger);
    }
    bool with_values = false;
    if (a.size() > 2) {
        if (!iequals(text_or_empty(a[2]), "WITHVALUES")) return syntax_error();
        with_values = true;
    }
    // A bad count is refused before the key is looked up, so the error is the same whether or not
    // the key exists.
    if (count)
        if (auto e = random_count_error(*count, with_values)) return std::move(*e);
    auto& g_ = ks.hashes.of(key);
    std::shared_lock lock(g_.mutex);
    auto* h = find_in(g_.map, key);
    // The reply's shape follows the request: with a count the answer is an array even when nothing
    // is found, without one it is a single value or nil.
    if (!h || h->empty()) return count ? RespValue::array_of({}) : RespValue::nil();
    // These views point at the field names inside the hash and copy nothing. They stay valid
    // because the shared lock keeps writers out until the function returns.
    std::vector<std::string_view> fields;
    fields.reserve(h->size());
    for (const auto& [f, v] : *h) fields.push_back(f);
    if (!count) return RespValue::bulk(fields[random_below(fields.size())]);
    auto picked = random_pick(std::move(fields), *count);
    std::vector<RespValue> out;
    out.reserve(with_values ? 2 * picked.size() : picked.size());
    for (std::string_view f : picked) {
        out.push_back(RespValue::bulk(f));
        // The lookup is dereferenced without a test because each picked name came from this same
        // hash under the lock still held.
        if (with_values) out.push_back(RespValue::bulk(*find_in(*h, f)));
    }
    return RespValue::array_of(std::move(out));
}

// ---- sets --------------------------------------------------------------------------------------

TAVMEM_HANDLER(cmd_sadd) {
    (void)extra;
    if (a.size() < 2) return wrong_args("sadd");
    auto key = text(a[0]);
    if (!key) return invalid_key();
    // Every member is checked before the first insert, so a refused call adds nothing and creates
    // no key. The unchecked dereference in the insert loop relies on this pass.
    for (size_t i = 1; i < a.size(); ++i)
        if (!bytes(a[i])) return RespValue::err("invalid value");
    auto& g_ = ks.sets.of(*key);
    std::unique_lock lock(g_.mutex);
    Members& s = g_.map[*key];
    int64_t n = 0;
    // Only members not yet present count: adding a, b, a to a set that holds b answers 1.
    for (size_t i = 1; i < a.size(); ++i) n += s.insert(std::string(*bytes(a[i]))).second ? 1 : 0;
    return RespValue::integer_value(n);
}

TAVMEM_HANDLER(cmd_srem) {
    (void)extra;
    if (a.size() < 2) return wrong_args("srem");
    auto key = text(a[0]);
    if (!key) return RespValue::integer_value(0);
    auto& g_ = ks.sets.of(*key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(*key);
    if (it == g_.map.end()) return RespValue::integer_value(0);
    int64_t n = 0;
    for (size_t i = 1; i < a.size(); ++i)
        if (auto m = bytes(a[i])) n += static_cast<int64_t>(it->second.erase(std::string(*m)));
    // The key goes with its last member, as with hashes, so that no empty set remains to be seen
    // as a value.
    if (it->second.empty()) g_.map.erase(it);
    return RespValue::integer_value(n);
}

TAVMEM_HANDLER(cmd_smembers) {
    (void)extra;
    if (a.empty()) return wrong_args("smembers");
    auto key = text(a[0]);
    std::vector<RespValue> out;
    auto& g_ = ks.sets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    if (auto* s = key ? find_in(g_.map, *key) : nullptr)
        for (const auto& m : *s) out.push_back(RespValue::bulk(m));
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_sismember) {
    (void)extra;
    if (a.size() < 2) return wrong_args("sismember");
    auto key = text(a[0]);
    // Members are read as bytes, where hash fields must be text.
    auto m = bytes(a[1]);
    auto& g_ = ks.sets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* s = key ? find_in(g_.map, *key) : nullptr;
    return RespValue::integer_value(s && m && s->contains(*m) ? 1 : 0);
}

TAVMEM_HANDLER(cmd_smismember) {
    (void)extra;
    if (a.size() < 2) return RespValue::err("wrong number of arguments");
    auto key = text(a[0]);
    auto& g_ = ks.sets.of(key.value_or(std::string_view()));
    // One lock spans all the answers, so they describe a single state of the set.
    std::shared_lock lock(g_.mutex);
    auto* s = key ? find_in(g_.map, *key) : nullptr;
    std::vector<RespValue> out;
    for (size_t i = 1; i < a.size(); ++i) {
        auto m = bytes(a[i]);
        out.push_back(RespValue::integer_value(s && m && s->contains(*m) ? 1 : 0));
    }
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_scard) {
    (void)extra;
    if (a.empty()) return wrong_args("scard");
    auto key = text(a[0]);
    auto& g_ = ks.sets.of(key.value_or(std::string_view()));
    std::shared_lock lock(g_.mutex);
    auto* s = key ? find_in(g_.map, *key) : nullptr;
    return RespValue::integer_value(s ? static_cast<int64_t>(s->size()) : 0);
}

TAVMEM_HANDLER(cmd_spop) {
    (void)extra;
    if (a.empty() || !text(a[0])) return RespValue::err("wrong number of arguments");
    auto key = *text(a[0]);
    std::optional<uint64_t> count;
    if (a.size() > 1) {
        auto c = arg_i64(a[1]);
        // Zero is accepted and leads to an empty array; negative or non-numeric counts are
        // refused.
        if (!c || *c < 0) return not_positive();
        count = static_cast<uint64_t>(*c);
    }
    auto& g_ = ks.sets.of(key);
    std::unique_lock lock(g_.mutex);
    auto it = g_.map.find(key);
    if (it == g_.map.end() || it->second.empty()) return count ? RespValue::array_of({}) : RespValue::nil();
    if (count && *count == 0) return RespValue::array_of({});
    std::vector<RespValue> out;
    uint64_t n = count.value_or(1);
    Members& set = it->second;
    // One pass from the front: erasing through the iterator moves no other member.
    for (auto m = set.begin(); n > 0 && m != set.end(); --n) {
        // The reply value is built before the erase, which destroys the member and returns the
        // iterator to the next one. Asking for 5 of 3 members stops at the end with 3.
        out.push_back(RespValue::bulk(*m));
        m = set.erase(m);
    }
    if (it->second.empty()) g_.map.erase(it);
    // An element is certain to exist here: the set was not empty and the loop ran with a count of
    // 1.
    if (!count) return std::move(out[0]);
    return RespValue::array_of(std::move(out));
}

TAVMEM_HANDLER(cmd_srandmember) {
    (void)extra;
    if (a.empty() || !text(a[0])) return RespValue::err("wrong number of arguments");
    auto key = *text(a[0]);
    std::optional<int64_t> count;
    if (a.size() > 1) {
        count = arg_i64(a[1]);
        if (!count) return RespValue::err(kNotInteger);
        if (auto e = random_count_error(*count, false)) return std::move(*e);
    }
    auto& g_ = ks.sets.of(key);
    std::shared_lock lock(g_.mutex);
    auto* s = find_in(g_.map, key);
    if (!s || s->empty()) return count ? RespValue::array_of({}) : RespValue::nil();
    // Pointers spare a copy of every member; they hold only while the shared lock does.
    std::vector<const std::string*> all;
    all.reserve(s->size());
    for (const auto& m : *s) all.push_back(&m);
    if (!count) return RespValue::bulk(*all[random_below(all.size())]);
    auto picked = random_pick(std::move(all), *count);
    std::vector<RespValue> out;
    out.reserve(picked.size());
    for (const auto* m : picked) out.push_back(RespValue::bulk(*m));
    return RespValue::array_of(std::move(out));
}

// extra: 0 inter, 1 union, 2 diff; +4 stores into the first argument.
TAVMEM_HANDLER(cmd_setop) {
    // For example, 6 is a storing difference: it is at least 4, and its low two bits give 2.
    bool store = extra >= 4;
    int op = extra & 3;
    if (a.size() < (store ? 2u : 1u)) return RespValue::err("wrong number of arguments");
    std::optional<std::string_view> dest;
    if (store) {
        dest = text(a[0]);
        if (!dest) return invalid_key();
    }
    // Declared outside the block so that it outlives the source locks. Those must be released
    // before the destination's exclusive lock is taken, since the destination may share a stripe
    // with a source and the thread would then wait on itself.
    Members result;
    {
        std::vector<std::string_view> keys;
        for (size_t i = store ? 1 : 0; i < a.size(); ++i)
            if (auto k = text(a[i])) keys.push_back(*k);
        // All source stripes are held together, so the sources are read as of one moment and the
        // lookups below need no lock of their own.
        auto locks = share_stripes(ks.sets, keys);
        bool first = true;
        for (size_t i = store ? 1 : 0; i < a.size(); ++i) {
            auto k = text(a[i]);
            const Members* s = k ? find_in(ks.sets.of(*k).map, *k) : nullptr;
            static const Members kEmpty;
            // A missing source takes part as an empty set and is not skipped: it empties an
            // intersection, and as the first source of a difference it makes the result empty.
            const Members& in = s ? *s : kEmpty;
            // The first source seeds the result, because intersecting or subtracting from an empty
            // start could only give nothing. Being a copy, the result can be changed while a
            // source is walked, even if the same key is named twice. For a difference the order
            // matters: {a,b,c} less {b} less {c} leaves {a}.
            if (first) {
                result = in;
                first = false;
                continue;
            }
            if (op == 0) {
                result.erase_if([&](const std::string& m) { return !in.contains(m); });
            } else if (op == 1) {
                result.insert(in.begin(), in.end());
            } else {
                for (const auto& m : in) result.erase(m);
            }
        }
    }
    if (!store) {
        // Sorting makes the reply independent of the table's layout.
        std::vector<std::string> sorted(result.begin(), result.end());
        std::sort(sorted.begin(), sorted.end());
        std::vector<RespValue> out;
        out.reserve(sorted.size());
        for (const auto& m : sorted) out.push_back(RespValue::bulk(m));
        return RespValue::array_of(std::move(out));
    }
    // The size is read now because the set may be moved from below.
    int64_t n = static_cast<int64_t>(result.size());
    auto& g_ = ks.sets.of(*dest);
    std::unique_lock lock(g_.mutex);
    // An empty result removes the destination, so an old value there does not survive and no empty
    // set is stored.
    if (result.empty())
        g_.map.erase(std::string(*dest));
    else
        g_.map.insert_or_assign(std::string(*dest), std::move(result));
    // The stored result is a new value: the destination's old deadline goes with the old one.
    ks.clear_expiry(*dest);
    return RespValue::integer_value(n);
}

}  // namespace tavri::tavmem
