/*
 * Groups documents by a key and folds running aggregates for each group. parse_group_spec turns a
 * specification into a key description and a list of accumulators, and a GroupTable built on those
 * two takes in documents, stored payloads or documents whose key is already known. A lookup hashes
 * the key parts, walks the groups sharing that hash and compares keys, so a hash collision costs
 * time but never merges groups. The different ways in can feed one table, so they have to hash,
 * compare and fold alike. finish then moves the keys and final accumulator values into the output
 * documents.
 */
#include "doc/pipeline/pipeline_group.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "doc/common/doc_codec.h"
#include "doc/pipeline/pipeline_payload.h"

namespace tavri::pipeline {

namespace {

EngineError invalid_group(std::string msg) { return EngineError::invalid_pipeline(std::move(msg)); }

// SipHash-1-3 with both keys zero, fed incrementally.
class SipHasher13 {
public:
    // Fills a partly used tail first, then takes whole words, then leaves the rest in the tail, so
    // the result depends on the bytes and not on how they were split between calls. With 3 bytes
    // pending and 16 coming in, 5 complete the tail, 8 go in as one word and 3 wait.
    void write(const void* data, size_t len) {
        const auto* p = static_cast<const uint8_t*>(data);
        total_ += len;
        while (len > 0 && ntail_ != 0) {
            push_byte(*p++);
            --len;
        }
        // Whole little-endian words straight from the input once the tail is empty.
        for (; len >= 8; p += 8, len -= 8) {
            uint64_t m;
            // The input may sit at any address, so the word is copied rather than read through a
            // cast pointer. The swap on big-endian hosts gives the same word that push_byte would
            // build, which places the first byte lowest.
            std::memcpy(&m, p, 8);
            if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
            compress(m);
        }
        while (len > 0) {
            push_byte(*p++);
            --len;
        }
    }
    void write_u64(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        write(b, 8);
    }
    void write_u8(uint8_t v) { write(&v, 1); }
    uint64_t finish() {
        // The tail holds at most 7 bytes here, so the top byte is free for the length modulo 256.
        // This step changes the state and does not reset it, so a hasher yields one result and is
        // then done.
        uint64_t b = (static_cast<uint64_t>(total_ & 0xff) << 56) | tail_;
        compress(b);
        v2_ ^= 0xff;
        for (int i = 0; i < 3; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void push_byte(uint8_t b) {
        tail_ |= static_cast<uint64_t>(b) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    // b must lie between 1 and 63, because a shift by 64 is undefined. The callers pass 13, 16,
    // 17, 21 and 32.
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void compress(uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
             v3_ = 0x7465646279746573ULL;
    uint64_t tail_ = 0;
    size_t ntail_ = 0;
    uint64_t total_ = 0;
};

// A cheap filter on length and the first seven characters, not a date check: "2024-05-17" passes
// and so does "2024-05 report", while "2024-5-17" fails with 9 characters. The size test has to
// come first, since it keeps the indexing within the string.
bool date_shaped(std::string_view s) {
    auto dig = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    return s.size() > 9 && dig(0) && dig(1) && dig(2) && dig(3) && s[4] == '-' && dig(5) && dig(6);
}

void hash_text(SipHasher13& h, std::string_view s) {
    h.write_u64(5);
    h.write(s.data(), s.size());
    // The closing byte cannot occur in valid UTF-8, so it marks where the text ends and the next
    // part begins.
    h.write_u8(0xff);
}

// Writes a type tag before the value, so that false (1, 0) and the integer 0 (2, 0) give different
// input. The hash only picks a bucket: values that hash alike are still told apart by json_equal,
// which is why a number with neither reading may add nothing.
void hash_key_part(SipHasher13& h, const base::Document& v) {
    switch (v.type()) {
        case base::Document::Type::Null: h.write_u64(0); return;
        case base::Document::Type::Bool:
            h.write_u64(1);
            h.write_u8(v.as_bool() ? 1 : 0);
            return;
        case base::Document::Type::Number: {
            if (auto i = v.as_i64()) {
                h.write_u64(2);
                h.write_u64(static_cast<uint64_t>(*i));
            } else if (auto d = numeric_reading(v)) {
                uint64_t bits;
                std::memcpy(&bits, &*d, 8);
                h.write_u64(3);
                h.write_u64(bits);
            }
            return;
        }
        case base::Document::Type::String: {
            const auto& s = v.as_string();
            if (date_shaped(s)) {
                // Two spellings of one instant get the same hash here but remain separate groups,
                // because json_equal compares the strings themselves. A string that merely looks
                // like a date falls through to the text hash.
                if (auto ms = deps::date_millis_of_string(s)) {
                    h.write_u64(4);
                    h.write_u64(static_cast<uint64_t>(*ms));
                    return;
                }
            }
            hash_text(h, s);
            return;
        }
        // Arrays and objects are hashed as their JSON text under the string tag, so the array [1]
        // and the string "[1]" share a bucket. The type test in json_equal keeps them apart.
        default: hash_text(h, v.to_json()); return;
    }
}

// Equality for $addToSet. Array elements must match position by position, object members are
// looked up by name, and scalars are left to json_equal.
bool json_equal_any_order(const base::Document& a, const base::Document& b) {
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        const auto &x = a.as_array(), &y = b.as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!json_equal_any_order(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.as_object(), &y = b.as_object();
        // With equal sizes and unique member names, finding each member of one object in the other
        // is enough, so no second pass in the opposite direction is needed.
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x) {
            const auto* w = y.find(k);
            if (!w || !json_equal_any_order(v, *w)) return false;
        }
        return true;
    }
    return json_equal(a, b);
}

// Sort for percentiles: insertion sort up to 20 values, a stable sort above.
void sort_values(std::vector<double>& v) {
    if (v.size() <= 20) {
        // The strict comparison never swaps equal values, so this branch is stable like the other
        // one and the switch at 20 values does not change the order.
        for (size_t i = 1; i < v.size(); ++i)
            for (size_t j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
    } else {
        std::stable_sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
    }
}

}  // namespace

// Decides whether two group keys are the same. Types must match, and numbers are compared by their
// text, so two numbers of equal value but different text form separate groups. Arrays compare by
// position and objects by name lookup.
bool json_equal(const base::Document& a, const base::Document& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case base::Document::Type::Null: return true;
        case base::Document::Type::Bool: return a.as_bool() == b.as_bool();
        case base::Document::Type::Number: return a.number_text() == b.number_text();
        case base::Document::Type::String: return a.as_string() == b.as_string();
        case base::Document::Type::Array: {
            const auto &x = a.as_array(), &y = b.as_array();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!json_equal(x[i], y[i])) return false;
            return true;
        }
        case base::Document::Type::Object: {
            const auto &x = a.as_object(), &y = b.as_object();
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                const auto* w = y.find(k);
                if (!w || !json_equal(v, *w)) return false;
            }
            return true;
        }
    }
    return false;
}

// Returns a value of its own in each case, so the result does not depend on the document staying
// alive. A path that leads nowhere gives null, which makes a missing field and an explicit null
// the same to callers.
base::Document operand_value(const PipelineExpr& operand, const base::Document& doc) {
    if (operand.kind == PipelineExpr::Kind::FieldPath) {
        const auto* v = deps::get_path(doc, operand.path);
        return v ? *v : base::Document();
    }
    if (operand.kind == PipelineExpr::Kind::Literal) return operand.literal;
    return eval_expression(operand, doc);
}

namespace {
uint64_t key_hash(const base::Document* const* parts, size_t n) {
    SipHasher13 h;
    // The number of parts goes in first, so keys with different part counts start from different
    // input.
    h.write_u64(n);
    for (size_t i = 0; i < n; ++i) hash_key_part(h, *parts[i]);
    return h.finish();
}
}  // namespace

// Has to feed the hasher exactly as key_hash does. A group may be created from a decoded document
// and later looked up from a payload, and differing hashes would split it in two.
uint64_t GroupTable::parts_hash(const KeyPart* parts, size_t n) {
    SipHasher13 h;
    h.write_u64(n);
    for (size_t i = 0; i < n; ++i) {
        if (parts[i].doc) hash_key_part(h, *parts[i].doc);
        else hash_text(h, parts[i].text);  // never date-shaped: hashed as its text
    }
    return h.finish();
}

uint64_t group_key_hash(const std::vector<const base::Document*>& parts) { return key_hash(parts.data(), parts.size()); }

// States are built in the order of the accumulators, and the table relies on that by pairing
// states[i] with accs_[i]. The probabilities are copied in so that accumulator_finish can work
// from the state alone.
std::vector<AccumulatorState> accumulator_init(const std::vector<Accumulator>& accs) {
    std::vector<AccumulatorState> out;
    out.reserve(accs.size());
    for (const auto& a : accs) {
        AccumulatorState s;
        s.kind = a.kind;
        if (a.kind == AccumulatorKind::Percentile) s.p = a.p;
        out.push_back(std::move(s));
    }
    return out;
}

// Reads the number in place instead of copying the value as operand_value would. No result means
// the operand is missing or has no numeric reading, and the numeric accumulators then skip the
// document.
std::optional<double> numeric_operand(const PipelineExpr& operand, const base::Document& doc) {
    if (operand.kind == PipelineExpr::Kind::FieldPath) {
        const auto* v = deps::get_path(doc, operand.path);
        return v ? numeric_reading(*v) : std::nullopt;
    }
    if (operand.kind == PipelineExpr::Kind::Literal) return numeric_reading(operand.literal);
    return numeric_reading(eval_expression(operand, doc));
}

// $min / $max: keeps the smaller (larger) non-null value in index order.
void fold_extreme(AccumulatorState& s, AccumulatorKind kind, base::Document v) {
    if (v.is_null()) return;
    auto k = deps::index_value_from_json(v);
    // The comparison key is kept beside the value so that the current extreme is not converted
    // again for each document. Both are replaced together, and on a tie the earlier value stays.
    bool replace = !s.key;
    if (!replace) {
        int c = deps::index_value_cmp(k, *s.key);
        replace = kind == AccumulatorKind::Min ? c < 0 : c > 0;
    }
    if (replace) {
        s.value = std::move(v);
        s.key = std::move(k);
    }
}

// Folds one document into one state. Min, Max, First and Last depend on the order of calls at
// least for ties or position, and so does the order of a $push list. fold_value holds the same
// rules for operands already read, so a change to one belongs in the other too.
void accumulator_update(AccumulatorState& s, const Accumulator& acc, const base::Document& doc) {
    if (s.kind != acc.kind) return;
    switch (acc.kind) {
        case AccumulatorKind::Sum:
            if (auto d = numeric_operand(acc.operand, doc)) s.sum = *d + s.sum;
            return;
        case AccumulatorKind::Avg:
            if (auto d = numeric_operand(acc.operand, doc)) {
                s.sum = *d + s.sum;
                // Only numeric operands are counted, so 4, "x" and 8 average to 12 / 2 = 6 rather
                // than 12 / 3.
                ++s.count;
            }
            return;
        case AccumulatorKind::Count: ++s.count; return;
        case AccumulatorKind::Min:
        case AccumulatorKind::Max: fold_extreme(s, acc.kind, operand_value(acc.operand, doc)); return;
        case AccumulatorKind::First:
            // The test is whether a value was stored, not whether it is null. If the first
            // document lacks the field, null is stored and later documents do not replace it.
            if (!s.value) s.value = operand_value(acc.operand, doc);
            return;
        case AccumulatorKind::Last: s.value = operand_value(acc.operand, doc); return;
        case AccumulatorKind::Push: s.list.push_back(operand_value(acc.operand, doc)); return;
        case AccumulatorKind::AddToSet: {
            base::Document v = operand_value(acc.operand, doc);
            // A linear scan over the values kept so far, so the cost per document grows with the
            // size of the set. The list stays in first-seen order.
            for (const auto& have : s.list)
                if (json_equal_any_order(have, v)) return;
            s.list.push_back(std::move(v));
            return;
        }
        case AccumulatorKind::Percentile:
            if (auto d = numeric_operand(acc.operand, doc)) s.values.push_back(*d);
            return;
    }
}

// Interpolates linearly between neighbours and gives one result per probability, in the order of
// p. The values must be sorted ascending and there must be at least one, since n - 1 wraps around
// for an empty list.
base::Document percentile_results(const std::vector<double>& v, const std::vector<double>& p) {
    base::Array out;
    out.reserve(p.size());
    size_t n = v.size();
    for (double q : p) {
        double r;
        if (n == 1) {
            r = v[0];
        } else {
            // For the values 10, 20, 40 and q = 0.75 the rank is 2 * 0.75 = 1.5, so i = 1, j = 2
            // and the result is 20 + 20 * 0.5 = 30.
            double rank = static_cast<double>(n - 1) * std::min(std::max(q, 0.0), 1.0);
            size_t i = static_cast<size_t>(std::floor(rank));
            // At q = 1 the index i is already the last one; the clamp keeps j inside the list and
            // the interpolated difference becomes zero.
            size_t j = std::min(i + 1, n - 1);
            r = v[i] + (v[j] - v[i]) * (rank - static_cast<double>(i));
        }
        out.push_back(number_from_f64(r));
    }
    return base::Document(std::move(out));
}

// Consumes the state, since values and lists are moved out. With no usable input a sum is 0, an
// average, minimum or maximum is null, and a set or list is empty.
base::Document accumulator_finish(AccumulatorState&& s) {
    switch (s.kind) {
        case AccumulatorKind::Sum: return number_from_f64(s.sum);
        case AccumulatorKind::Avg:
            return s.count == 0 ? base::Document() : number_from_f64(s.sum / static_cast<double>(s.count));
        case AccumulatorKind::Count: return base::Document::unsigned_integer(s.count);
        case AccumulatorKind::Min:
        case AccumulatorKind::Max:
        case AccumulatorKind::First:
        case AccumulatorKind::Last: return s.value ? std::move(*s.value) : base::Document();
        case AccumulatorKind::Push:
        case AccumulatorKind::AddToSet: return base::Document(std::move(s.list));
        case AccumulatorKind::Percentile: {
            // Handles the case percentile_results cannot take and still returns one element for
            // each requested probability.
            if (s.values.empty()) return base::Document(base::Array(s.p.size()));
            sort_values(s.values);
            return percentile_results(s.values, s.p);
        }
    }
    return {};
}

// Keeps references to the key description and the accumulators, so both must outlive the table and
// stay unchanged. It also settles once whether payloads can be read field by field or have to be
// decoded whole.
GroupTable::GroupTable(const GroupId& id, const std::vector<Accumulator>& accs, std::optional<uint64_t> expected_docs)
    : id_(id), accs_(accs) {
    auto plain = [](const PipelineExpr& e) {
        return e.kind == PipelineExpr::Kind::FieldPath || e.kind == PipelineExpr::Kind::Literal;
    };
    if (id.kind == GroupId::Kind::Expr && !plain(id.expr)) payload_decodes_ = true;
    for (const auto& [name, e] : id.fields)
        if (id.kind == GroupId::Kind::Fields && !plain(e)) payload_decodes_ = true;
    // The direct path of add_payload handles only literals and field paths and has no numeric
    // reading for percentiles, so either case sets the flag. Count never reads its operand and
    // therefore does not matter.
    for (const auto& a : accs)
        if (a.kind == AccumulatorKind::Percentile || (a.kind != AccumulatorKind::Count && !plain(a.operand)))
            payload_decodes_ = true;
    // Sized once and not again, because key parts point into these slots while a lookup is
    // running.
    owned_.resize(id.kind == GroupId::Kind::Fields ? id.fields.size() : 1);
    if (expected_docs) {
        // The cast drops the fraction: 50 expected documents give 7 + 1 = 8. This only reserves
        // space, and the table can grow past it.
        size_t room = static_cast<size_t>(std::sqrt(static_cast<double>(*expected_docs))) + 1;
        groups_.reserve(room);
        buckets_.reserve(room);
    }
}

namespace {
// A part without a document is string text, so it can only equal a stored string with the same
// bytes. This matches what json_equal says for two strings.
bool part_equal(const base::Document& stored, const GroupTable::KeyPart& part) {
    if (part.doc) return json_equal(stored, *part.doc);
    return stored.is_string() && stored.as_string() == part.text;
}
base::Document part_value(const GroupTable::KeyPart& part) {
    return part.doc ? *part.doc : base::Document(std::string(part.text));
}
}  // namespace

// For a key made of fields, n must equal the number of fields, as parts and field names are
// matched by index. The returned reference is good only until the next group is added, because
// groups_ may then move its elements.
GroupTable::Group& GroupTable::find_or_create(const KeyPart* parts, size_t n, uint64_t hash) {
    auto bucket = buckets_.find(hash);
    if (bucket != buckets_.end()) {
        for (size_t gi : bucket->second) {
            const auto& key = groups_[gi].key;
            bool same;
            if (id_.kind == GroupId::Kind::Fields) {
                // With no fields the loop does not run and the keys count as equal, so an _id of
                // {} gathers everything into one group.
                same = true;
                for (size_t i = 0; i < n && same; ++i) {
                    const auto* stored = key.get(id_.fields[i].first);
                    same = stored && part_equal(*stored, parts[i]);
                }
            } else {
                same = part_equal(key, parts[0]);
            }
            if (same) return groups_[gi];
        }
    } else {
        bucket = buckets_.emplace(hash, std::vector<size_t>{}).first;
    }
    base::Document key;
    if (id_.kind == GroupId::Kind::Fields) {
        base::Object o;
        for (size_t i = 0; i < n; ++i) o.insert_or_assign(id_.fields[i].first, part_value(parts[i]));
        key = base::Document(std::move(o));
    } else {
        key = part_value(parts[0]);
    }
    // The index is taken before the push, when the size equals the position the new group will
    // get. Buckets hold indices rather than pointers because groups_ reallocates as it grows.
    bucket->second.push_back(groups_.size());
    groups_.push_back(Group{std::move(key), accumulator_init(accs_)});
    return groups_.back();
}

// Wraps whole values as key parts, reusing parts_ as scratch space. The pointers need to last only
// for this call, since a new group copies its key.
GroupTable::Group& GroupTable::find_or_create(const base::Document* const* parts, size_t n) {
    parts_.clear();
    for (size_t i = 0; i < n; ++i) parts_.push_back(KeyPart{parts[i], {}});
    return find_or_create(parts_.data(), n, key_hash(parts, n));
}

// Works out the key, finds its group and then updates the states in accumulator order. A missing
// key field counts as null, so such documents share a group with those holding an explicit null.
void GroupTable::add(const base::Document& doc) {
    static const base::Document kNull;
    Group* g;
    if (id_.kind == GroupId::Kind::Null) {
        // The single group of a null _id is reached by position, without hashing or an entry in
        // buckets_. It appears only with the first document, so empty input produces no groups.
        if (groups_.empty()) groups_.push_back(Group{base::Document(), accumulator_init(accs_)});
        g = &groups_.front();
    } else if (id_.kind == GroupId::Kind::Expr) {
        // Field paths and literals are read in place; only computed keys are materialised.
        const base::Document* part;
        // Declared outside the branches because part may point to it until the lookup is finished.
        base::Document computed;
        if (id_.expr.kind == PipelineExpr::Kind::FieldPath) {
            part = deps::get_path(doc, id_.expr.path);
            if (!part) part = &kNull;
        } else if (id_.expr.kind == PipelineExpr::Kind::Literal) {
            part = &id_.expr.literal;
        } else {
            computed = eval_expression(id_.expr, doc);
            part = &computed;
        }
        g = &find_or_create(&part, 1);
    } else {
        std::vector<base::Document> parts;
        parts.reserve(id_.fields.size());
        for (const auto& [name, e] : id_.fields) parts.push_back(operand_value(e, doc));
        // Pointers are taken only after the values are complete, since a growing vector would move
        // them.
        std::vector<const base::Document*> ptrs;
        ptrs.reserve(parts.size());
        for (const auto& p : parts) ptrs.push_back(&p);
        g = &find_or_create(ptrs.data(), ptrs.size());
    }
    for (size_t i = 0; i < accs_.size(); ++i) accumulator_update(g->states[i], accs_[i], doc);
}

namespace {

// accumulator_update with the operand already read: `v` its value (null when missing), `num`
// its numeric reading.
void fold_value(AccumulatorState& s, const Accumulator& acc, base::Document v, std::optional<double> num) {
    if (s.kind != acc.kind) return;
    switch (acc.kind) {
        case AccumulatorKind::Sum:
            if (num) s.sum = *num + s.sum;
            return;
        case AccumulatorKind::Avg:
            if (num) {
                s.sum = *num + s.sum;
                ++s.count;
            }
            return;
        case AccumulatorKind::Count: ++s.count; return;
        case AccumulatorKind::Min:
        case AccumulatorKind::Max: fold_extreme(s, acc.kind, std::move(v)); return;
        case AccumulatorKind::First:
            if (!s.value) s.value = std::move(v);
            return;
        case AccumulatorKind::Last: s.value = std::move(v); return;
        case AccumulatorKind::Push: s.list.push_back(std::move(v)); return;
        case AccumulatorKind::AddToSet:
            for (const auto& have : s.list)
                if (json_equal_any_order(have, v)) return;
            s.list.push_back(std::move(v));
            return;
        case AccumulatorKind::Percentile:
            if (num) s.values.push_back(*num);
            return;
    }
}

}  // namespace

// Folds a stored payload. Payloads that are not binary, or whose stage needs computed values, are
// decoded and passed to add; the rest are read in place. One that is invalid or does not decode
// returns before any group or state is touched.
void GroupTable::add_payload(std::string_view payload) {
    if (!is_binary_payload(payload)) {
        auto d = doc_codec::decode(payload);
        if (d) add(*d);
        return;
    }
    if (!binary_payload_valid(payload)) return;
    if (payload_decodes_) {
        auto d = doc_codec::decode(payload);
        if (d) add(*d);
        return;
    }
    static const base::Document kNull, kTrue(true), kFalse(false);
    // Only literals and field paths arrive here, because the constructor's flag sends other
    // expressions to add. Without that, a computed expression would be read as if it were a path.
    auto value_of = [&](const PipelineExpr& e) -> base::Document {
        if (e.kind == PipelineExpr::Kind::Literal) return e.literal;
        auto r = raw_value_at_path(payload, e.path);
        return r ? raw_value_or_null(*r) : base::Document();
    };
    // One key part: literals, null and booleans by reference, plain strings as their bytes in
    // the payload, anything else (numbers, containers, date-shaped strings) decoded.
    auto read_part = [&](const PipelineExpr& e, size_t slot) -> KeyPart {
        if (e.kind == PipelineExpr::Kind::Literal) return KeyPart{&e.literal, {}};
        auto r = raw_value_at_path(payload, e.path);
        if (!r) return KeyPart{&kNull, {}};
        switch (raw_kind(*r)) {
            case 0: return KeyPart{&kNull, {}};
            case 1:
                // The text is a view into the payload and is hashed as text. A date-shaped string
                // may hash by its instant in hash_key_part, so it is decoded instead; otherwise
                // the same key could land in different buckets depending on how the document came
                // in.
                if (!date_shaped(r->data)) return KeyPart{nullptr, r->data};
                break;
            case 3: return KeyPart{&kFalse, {}};
            case 4: return KeyPart{&kTrue, {}};
            default: break;
        }
        // Each part has its own slot, so decoding a later part does not overwrite an earlier one
        // still in use. The slot is reused by the next payload.
        owned_[slot] = raw_value_or_null(*r);
        return KeyPart{&owned_[slot], {}};
    };
    Group* g;
    if (id_.kind == GroupId::Kind::Null) {
        if (groups_.empty()) groups_.push_back(Group{base::Document(), accumulator_init(accs_)});
        g = &groups_.front();
    } else {
        parts_.clear();
        if (id_.kind == GroupId::Kind::Expr) {
            parts_.push_back(read_part(id_.expr, 0));
        } else {
            for (size_t i = 0; i < id_.fields.size(); ++i) parts_.push_back(read_part(id_.fields[i].second, i));
        }
        g = &find_or_create(parts_.data(), parts_.size(), parts_hash(parts_.data(), parts_.size()));
    }
    for (size_t i = 0; i < accs_.size(); ++i) {
        const auto& a = accs_[i];
        auto& st = g->states[i];
        switch (a.kind) {
            case AccumulatorKind::Count: fold_value(st, a, {}, std::nullopt); break;
            case AccumulatorKind::Sum:
            case AccumulatorKind::Avg: {
                std::optional<double> num = a.operand.kind == PipelineExpr::Kind::Literal
                                                ? numeric_reading(a.operand.literal)
                                                : raw_number_at_path(payload, a.operand.path);
                // Sum and Avg look only at the number, so the value is left empty and the operand
                // is not decoded into a document.
                fold_value(st, a, {}, num);
                break;
            }
            case AccumulatorKind::First:
                // This bypasses fold_value so that the operand is read from the payload only while
                // nothing is stored yet.
                if (!st.value) st.value = value_of(a.operand);  // later records change nothing
                break;
            // Serves Min, Max, Last, Push and AddToSet, which use the value and ignore the number.
            // Percentile would lose its input here, but the constructor's flag keeps it from
            // arriving.
            default: fold_value(st, a, value_of(a.operand), std::nullopt); break;
        }
    }
}

// Splits an object key back into its parts by field name, so that it hashes and compares like a
// key computed by add. A name absent from the key becomes null, and other keys are looked up as a
// single part.
void GroupTable::add_with_key(base::Document key, const base::Document& doc) {
    std::vector<base::Document> parts;
    if (id_.kind == GroupId::Kind::Fields && key.is_object()) {
        for (const auto& [name, e] : id_.fields) {
            const auto* v = key.get(name);
            parts.push_back(v ? *v : base::Document());
        }
    } else {
        parts.push_back(std::move(key));
    }
    std::vector<const base::Document*> ptrs;
    for (const auto& p : parts) ptrs.push_back(&p);
    Group& g = find_or_create(ptrs.data(), ptrs.size());
    for (size_t i = 0; i < accs_.size(); ++i) accumulator_update(g.states[i], accs_[i], doc);
}

// Can be called only on an expiring table, because keys and states are moved out of it. The table
// is left empty.
std::vector<base::Document> GroupTable::finish() && {
    std::vector<base::Document> out;
    out.reserve(groups_.size());
    for (auto& g : groups_) {
        base::Object o;
        o.reserve(accs_.size() + 1);
        o.push_back_unchecked("_id", std::move(g.key));
        // A later accumulator with the same name replaces the earlier result. One named _id would
        // replace the group key, which parse_group_spec prevents by skipping that member.
        for (size_t i = 0; i < accs_.size(); ++i) o.insert_or_assign(accs_[i].name, accumulator_finish(std::move(g.states[i])));
        out.emplace_back(std::move(o));
    }
    groups_.clear();
    buckets_.clear();
    return out;
}

// Checks the input member, then the probabilities, then compiles the input, and the first failure
// decides the error. The probabilities keep their given order and may repeat.
std::expected<std::pair<std::vector<double>, PipelineExpr>, EngineError> parse_percentile_spec(const base::Document& spec) {
    const auto* input = spec.is_object() ? spec.get("input") : nullptr;
    if (!input) return std::unexpected(invalid_group("$percentile requires 'input'"));
    const auto* p = spec.get("p");
    if (!p || !p->is_array() || p->as_array().empty())
        return std::unexpected(invalid_group("$percentile 'p' must be a non-empty array of numbers"));
    std::vector<double> probs;
    for (const auto& x : p->as_array()) {
        auto d = numeric_reading(x);
        // An element must be a JSON number and also have a numeric reading. The range message
        // below relies on this, as it quotes the number's text.
        if (!x.is_number() || !d) return std::unexpected(invalid_group("$percentile 'p' must be a non-empty array of numbers"));
        if (*d < 0.0 || *d > 1.0)
            return std::unexpected(invalid_group("$percentile 'p' values must be in [0, 1], got " + std::string(x.number_text())));
        probs.push_back(*d);
    }
    auto e = compile_expression(*input);
    if (!e) return std::unexpected(e.error());
    return std::pair{std::move(probs), std::move(*e)};
}

// Expects an object with a single member whose name is the operator, such as {"$sum": "$qty"}. The
// size check also makes taking the first member valid.
std::expected<Accumulator, EngineError> parse_accumulator(std::string name, const base::Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid_group("accumulator must be an object"));
    if (spec.as_object().size() != 1) return std::unexpected(invalid_group("accumulator must have exactly one operator"));
    const auto& [op, operand] = spec.as_object().members().front();
    Accumulator a;
    a.name = std::move(name);
    static const std::pair<const char*, AccumulatorKind> kOps[] = {
        {"$sum", AccumulatorKind::Sum},     {"$avg", AccumulatorKind::Avg},        {"$min", AccumulatorKind::Min},
        {"$max", AccumulatorKind::Max},     {"$count", AccumulatorKind::Count},    {"$first", AccumulatorKind::First},
        {"$last", AccumulatorKind::Last},   {"$push", AccumulatorKind::Push},      {"$addToSet", AccumulatorKind::AddToSet},
        {"$percentile", AccumulatorKind::Percentile},
    };
    bool found = false;
    for (const auto& [n, k] : kOps)
        if (op == n) {
            a.kind = k;
            found = true;
        }
    if (!found) return std::unexpected(invalid_group("unknown accumulator: " + op));
    // Returns before the operand is compiled, so whatever is written after $count is accepted and
    // ignored.
    if (a.kind == AccumulatorKind::Count) return a;
    if (a.kind == AccumulatorKind::Percentile) {
        auto ps = parse_percentile_spec(operand);
        if (!ps) return std::unexpected(ps.error());
        a.p = std::move(ps->first);
        a.operand = std::move(ps->second);
        return a;
    }
    auto e = compile_expression(operand);
    if (!e) return std::unexpected(e.error());
    a.operand = std::move(*e);
    return a;
}

// Fails on the first error, whether in the key or in an accumulator, and returns nothing partial.
// Accumulators keep the member order of the specification, which becomes the order of the output
// fields.
std::expected<std::pair<GroupId, std::vector<Accumulator>>, EngineError> parse_group_spec(const base::Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid_group("$group must be an object"));
    const auto* idv = spec.get("_id");
    // A missing _id is refused, while an explicit null is valid and puts all documents into one
    // group.
    if (!idv) return std::unexpected(invalid_group("$group requires '_id' field"));
    GroupId id;
    if (idv->is_null()) {
        id.kind = GroupId::Kind::Null;
    } else if (idv->is_object() && std::none_of(idv->as_object().begin(), idv->as_object().end(),
                                                [](const auto& m) { return !m.first.empty() && m.first[0] == '$'; })) {
        id.kind = GroupId::Kind::Fields;
        for (const auto& [k, v] : idv->as_object()) {
            auto e = compile_expression(v);
            if (!e) return std::unexpected(e.error());
            id.fields.emplace_back(k, std::move(*e));
        }
    } else {
        id.kind = GroupId::Kind::Expr;
        auto e = compile_expression(*idv);
        if (!e) return std::unexpected(e.error());
        id.expr = std::move(*e);
    }
    std::vector<Accumulator> accs;
    for (const auto& [k, v] : spec.as_object()) {
        if (k == "_id") continue;
        auto a = parse_accumulator(k, v);
        if (!a) return std::unexpected(a.error());
        accs.push_back(std::move(*a));
    }
    return std::pair{std::move(id), std::move(accs)};
}

}  // namespace tavri::pipeline
