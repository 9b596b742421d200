// Document and Object: storage, copying, number access and equality.
#include "base/document.h"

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
    for (const auto& m : members) insert_or_assign(m.first, m.second);
}

const Document* Object::find(std::string_view key) const {
    const size_t n = key.size();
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

bool Object::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == key) {
            members_.erase(it);
            return true;
        }
    }
    return false;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// ---- Document ----

// Documents are held by value in every container: keep them small.
static_assert(sizeof(Document) <= 40);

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
    other.destroy();
}

Document& Document::operator=(const Document& other) {
    if (this != &other) {
        // Copy first: `other` may live inside this document.
        Document copy(other);
        destroy();
        move_from(copy);
    }
    return *this;
}

Document& Document::operator=(Document&& other) noexcept {
    if (this == &other) return *this;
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
    type_ = Type::Null;
}

void Document::swap(Document& other) noexcept {
    if (this == &other) return;
    Document tmp;
    tmp.move_from(other);
    other.move_from(*this);
    move_from(tmp);
}

Document Document::integer(int64_t v) {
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
    if (!std::isfinite(v)) return Document();
    return number_from_text(float_text(v));
}

Document Document::number_from_text(std::string text) {
    Document d;
    new (&d.text_) std::string(std::move(text));
    d.type_ = Type::Number;
    return d;
}

bool Document::is_integer_literal() const {
    if (type_ != Type::Number) return false;
    return text_.find_first_of(".eE") == std::string::npos;
}

std::optional<int64_t> Document::as_i64() const {
    if (!is_integer_literal()) return std::nullopt;
    int64_t v = 0;
    const char* b = text_.data();
    const char* e = b + text_.size();
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

std::optional<uint64_t> Document::as_u64() const {
    if (!is_integer_literal()) return std::nullopt;
    const char* b = text_.data();
    const char* e = b + text_.size();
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
            return text_ == other.text_;
        case Type::Array:
            return array_ == other.array_;
        case Type::Object:
            return object_ == other.object_;
    }
    return false;
}

}  // namespace base
