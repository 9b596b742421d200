// Document and Object: storage, copying, number access and equality.
#include "base/document.h"

#include <algorithm>

#include "base/number_text.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace base {

// ---- Object ----

Object::Object(std::initializer_list<Member> members) {
    members_.reserve(members.size());
    // A key listed twice keeps its first position and takes the last value.
    for (const auto& m : members) insert_or_assign(m.first, m.second);
}

const Document* Object::find(std::string_view key) const {
    const size_t n = key.size();
    // The empty key is handled apart because the loop below reads the first byte of both keys.
    if (n == 0) {
        for (const auto& m : members_)
            if (m.first.empty()) return &m.second;
        return nullptr;
    }
    // Length and first byte reject almost every other key before a memcmp call.
    const char* k = key.data();
    for (const auto& m : members_) {
        const std::string& s = m.first;
        if (s.size() == n && s[0] == k[0] && std::memcmp(s.data(), k, n) == 0) return &m.second;
    }
    return nullptr;
}

Document* Object::find(std::string_view key) {
    return const_cast<Document*>(static_cast<const Object*>(this)->find(key));
}

// The reference points into members_, as find's pointers do, so a later append that reallocates or
// an erase can leave it dangling.
Document& Object::operator[](std::string_view key) {
    if (Document* d = find(key)) return *d;
    members_.emplace_back(std::string(key), Document());
    return members_.back().second;
}

void Object::insert_or_assign(std::string key, Document value) {
    if (Document* d = find(key)) {
        *d = std::move(value);
        return;
    }
    members_.emplace_back(std::move(key), std::move(value));
}

void Object::push_back_unchecked(std::string key, Document value) {
    members_.emplace_back(std::move(key), std::move(value));
}

namespace {
// Objects this small are checked pairwise: cheaper than sorting.
constexpr size_t kPairwiseKeys = 8;

// Member positions ordered by key, equal keys in member order.
std::vector<uint32_t> key_order(const std::vector<Object::Member>& members) {
    std::vector<uint32_t> idx(members.size());
    for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Sorts positions, so the members stay where they are. Stability matters to
    // resolve_repeated_keys: within a run of equal keys the last position is the newest member.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
    return idx;
}
}  // namespace

bool Object::has_repeated_keys() const {
    if (members_.size() <= kPairwiseKeys) {
        for (size_t i = 1; i < members_.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (members_[i].first == members_[j].first) return true;
        return false;
    }
    // After sorting, equal keys are neighbours, so one pass over adjacent pairs finds a repeat.
    auto idx = key_order(members_);
    for (size_t i = 1; i < idx.size(); ++i)
        if (members_[idx[i]].first == members_[idx[i - 1]].first) return true;
    return false;
}

void Object::resolve_repeated_keys() {
    if (!has_repeated_keys()) return;
    // For keys a, b, a, a with values 1, 2, 3, 4 the order is 0, 2, 3, 1. The run at i = 1 extends
    // to j = 2, so value 4 moves into member 0 and members 2 and 3 are dropped, leaving a: 4, b:
    // 2. Keys are not moved until the compaction below, so the comparisons stay valid.
    auto idx = key_order(members_);
    std::vector<bool> drop(members_.size(), false);
    for (size_t i = 1; i < idx.size(); ++i) {
        if (members_[idx[i]].first != members_[idx[i - 1]].first) continue;
        // The group runs from i - 1 to j: its newest value moves to the first position.
        size_t j = i;
        while (j + 1 < idx.size() && members_[idx[j + 1]].first == members_[idx[i]].first) ++j;
        members_[idx[i - 1]].second = std::move(members_[idx[j]].second);
        for (size_t k = i; k <= j; ++k) drop[idx[k]] = true;
        i = j;
    }
    size_t w = 0;
    for (size_t r = 0; r < members_.size(); ++r) {
        if (drop[r]) continue;
        // Until the first dropped member w equals r, and moving a string onto itself would leave
        // its value unspecified.
        if (w != r) members_[w] = std::move(members_[r]);
        ++w;
    }
    members_.resize(w);
}

bool Object::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == key) {
            members_.erase(it);
            return true;
        }
    }
    return false;
}

// Order counts: a: 1, b: 2 is not equal to b: 2, a: 1.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// ---- Document ----

// Documents are held by value in every container: keep them small.
static_assert(sizeof(Document) <= 40);

// This must hold nothing on entry, since placement new would overwrite a live string or container
// without destroying it.
void Document::copy_from(const Document& other) {
    switch (other.type_) {
        case Type::Null:
            break;
        case Type::Bool:
            bool_ = other.bool_;
            break;
        case Type::Number:
        case Type::String:
            new (&text_) std::string(other.text_);
            break;
        case Type::Array:
            new (&array_) Array(other.array_);
            break;
        case Type::Object:
            new (&object_) Object(other.object_);
            break;
    }
    // Set last, so that if copying the string or container throws, this is still null and has
    // nothing to destroy.
    type_ = other.type_;
}

void Document::move_from(Document& other) noexcept {
    switch (other.type_) {
        case Type::Null:
            break;
        case Type::Bool:
            bool_ = other.bool_;
            break;
        case Type::Number:
        case Type::String:
            new (&text_) std::string(std::move(other.text_));
            break;
        case Type::Array:
            new (&array_) Array(std::move(other.array_));
            break;
        case Type::Object:
            new (&object_) Object(std::move(other.object_));
            break;
    }
    type_ = other.type_;
    // A moved-from string or container still needs its destructor; running it here also leaves
    // other null.
    other.destroy();
}

Document& Document::operator=(const Document& other) {
    if (this != &other) {
        // Copy first: `other` may live inside this document.
        Document copy(other);
        // The copy, which may throw, is complete by now, so a failed assignment leaves the old
        // value intact.
        destroy();
        move_from(copy);
    }
    return *this;
}

Document& Document::operator=(Document&& other) noexcept {
    if (this == &other) return *this;
    // A scalar or string has no nested documents, so other cannot live inside it and the old value
    // can go at once.
    if (type_ != Type::Array && type_ != Type::Object) {
        destroy();
        move_from(other);
        return *this;
    }
    {
        // `other` may be a member of this document: take it out before destroying our value.
        Document tmp;
        tmp.move_from(other);
        destroy();
        move_from(tmp);
    }
    return *this;
}

void Document::destroy() noexcept {
    switch (type_) {
        case Type::Number:
        case Type::String:
            text_.~basic_string();
            break;
        case Type::Array:
            array_.~Array();
            break;
        case Type::Object:
            object_.~Object();
            break;
        default:
            break;
    }
    // Makes a second destroy harmless and leaves this ready for copy_from or move_from.
    type_ = Type::Null;
}

void Document::swap(Document& other) noexcept {
    if (this == &other) return;
    Document tmp;
    // Each move empties its source, which is then the empty target the next move_from needs.
    tmp.move_from(other);
    other.move_from(*this);
    move_from(tmp);
}

Document Document::integer(int64_t v) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return number_from_text(std::string(buf, r.ptr));
}

Document Document::unsigned_integer(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return number_from_text(std::string(buf, r.ptr));
}

Document Document::floating(double v) {
    // JSON has no literal for NaN or infinity, so the result is null and not a number: callers
    // that need one must check the type.
    if (!std::isfinite(v)) return Document();
    return number_from_text(float_text(v));
}

Document Document::number_from_text(std::string text) {
    Document d;
    // d is null here, so no union member is alive and text_ has to be constructed, not assigned.
    // The type follows once the string exists.
    new (&d.text_) std::string(std::move(text));
    d.type_ = Type::Number;
    return d;
}

bool Document::is_integer_literal() const {
    if (type_ != Type::Number) return false;
    // Judges the spelling, not the value: "1e3" and "2.0" are whole numbers but not integer
    // literals, so as_i64 and as_u64 give nothing for them.
    return text_.find_first_of(".eE") == std::string::npos;
}

std::optional<int64_t> Document::as_i64() const {
    if (!is_integer_literal()) return std::nullopt;
    int64_t v = 0;
    const char* b = text_.data();
    const char* e = b + text_.size();
    auto r = std::from_chars(b, e, v);
    // Both checks are needed: ec catches a value out of range, such as "9223372036854775808",
    // which as_u64 still accepts, and ptr catches text left over after the digits.
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

std::optional<uint64_t> Document::as_u64() const {
    if (!is_integer_literal()) return std::nullopt;
    const char* b = text_.data();
    const char* e = b + text_.size();
    // from_chars takes no minus sign for an unsigned type, so a negative zero has to be settled
    // before it.
    if (b != e && *b == '-') {
        // "-0" is zero; any other negative is out of range.
        for (const char* p = b + 1; p != e; ++p)
            if (*p != '0') return std::nullopt;
        return 0;
    }
    uint64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

std::optional<double> Document::as_f64() const {
    if (type_ != Type::Number) return std::nullopt;
    double v = 0;
    const char* b = text_.data();
    const char* e = b + text_.size();
    auto r = std::from_chars(b, e, v);
    // The literal is well formed but beyond binary64: "1e400" ends as infinity and "1e-400" as
    // zero or next to it.
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow alike; strtod tells them apart.
        return std::strtod(text_.c_str(), nullptr);
    }
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

const Document* Document::get(std::string_view key) const {
    return type_ == Type::Object ? object_.find(key) : nullptr;
}
Document* Document::get(std::string_view key) { return type_ == Type::Object ? object_.find(key) : nullptr; }

void Document::set(std::string key, Document value) {
    // value is taken by value, so it stays intact when this is replaced by an empty object.
    if (type_ == Type::Null) *this = Document(Object{});
    assert(type_ == Type::Object);
    object_.insert_or_assign(std::move(key), std::move(value));
}

void Document::push_back(Document value) {
    if (type_ == Type::Null) *this = Document(Array{});
    assert(type_ == Type::Array);
    array_.push_back(std::move(value));
}

size_t Document::size() const {
    if (type_ == Type::Array) return array_.size();
    if (type_ == Type::Object) return object_.size();
    return 0;
}

bool Document::operator==(const Document& other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case Type::Null:
            return true;
        case Type::Bool:
            return bool_ == other.bool_;
        case Type::Number:
        case Type::String:
            // Numbers compare as text, so 1, 1.0 and 1e0 are three different values here. Callers
            // that want numeric equality must compare as_i64, as_u64 or as_f64 results.
            return text_ == other.text_;
        case Type::Array:
            return array_ == other.array_;
        case Type::Object:
            return object_ == other.object_;
    }
    return false;
}

}  // namespace base
