// Document: the JSON value of the whole system.
//
// Objects keep their members in insertion order and are looked up by exact, case-sensitive key.
// Numbers keep their decimal literal text exactly as read or produced (cheap access as i64/u64/f64
// where the text allows). Strings are UTF-8. Every engine, front end and file format holds JSON in
// this type; the reader and writers live in base/json.h.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Document;

// Insertion-ordered map of members. Keys are unique; every mutator keeps that true.
class Object {
  public:
    using Member = std::pair<std::string, Document>;
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object() = default;
    Object(std::initializer_list<Member> members);

    size_t size() const;
    bool empty() const;

    // nullptr when the key is absent.
    const Document* find(std::string_view key) const;
    Document* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // The member's value, appended as null at the end when absent.
    Document& operator[](std::string_view key);

    // Replaces the value in place when the key exists (position kept), else appends.
    void insert_or_assign(std::string key, Document value);
    // Appends without looking for the key: the caller guarantees it is new (readers, decoders),
    // or calls resolve_repeated_keys / has_repeated_keys once the object is complete.
    void push_back_unchecked(std::string key, Document value);
    // Repeated keys resolved as a run of insert_or_assign would: the last value wins at the first
    // key's position. O(n log n), so decoders of outside input build objects in linear-ish time.
    void resolve_repeated_keys();
    // Whether any key occurs twice; O(n log n).
    bool has_repeated_keys() const;
    // Removes the member, keeping the order of the others; false when absent.
    bool erase(std::string_view key);
    void reserve(size_t n);
    void clear();

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>& members() { return members_; }

    // Members in the same order with equal keys and equal values.
    bool operator==(const Object& other) const;

  private:
    std::vector<Member> members_;
};

using Array = std::vector<Document>;

class Document {
  public:
    enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

    Document() noexcept : type_(Type::Null) {}
    Document(std::nullptr_t) noexcept : type_(Type::Null) {}
    Document(bool b) noexcept : type_(Type::Bool), bool_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Document(T v) {
        if constexpr (std::is_signed_v<T>)
            *this = integer(static_cast<int64_t>(v));
        else
            *this = unsigned_integer(static_cast<uint64_t>(v));
    }
    Document(double v) { *this = floating(v); }
    Document(const char* s) : type_(Type::String), text_(s) {}
    Document(std::string s) noexcept : type_(Type::String), text_(std::move(s)) {}
    Document(std::string_view s) : type_(Type::String), text_(s) {}
    Document(Array a) noexcept : type_(Type::Array), array_(std::move(a)) {}
    Document(Object o) noexcept : type_(Type::Object), object_(std::move(o)) {}

    Document(const Document& other) : type_(Type::Null) { copy_from(other); }
    Document(Document&& other) noexcept : type_(Type::Null) { move_from(other); }
    Document& operator=(const Document& other);
    Document& operator=(Document&& other) noexcept;
    ~Document() { destroy(); }

    // Factories for numbers. floating() writes the shortest text that reads back as the same
    // binary64 value; a non-finite value gives null (JSON has no such number). Whole values keep a
    // fraction ("2.0") so that the number stays a float literal (see base/number_text.h).
    static Document integer(int64_t v);
    static Document unsigned_integer(uint64_t v);
    static Document floating(double v);
    // The caller guarantees `text` is a valid JSON number literal; it is kept verbatim.
    static Document number_from_text(std::string text);
    static Document string(std::string s) { return Document(std::move(s)); }
    static Document array() { return Document(Array{}); }
    static Document object() { return Document(Object{}); }

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_bool() const { return type_ == Type::Bool; }
    bool is_number() const { return type_ == Type::Number; }
    bool is_string() const { return type_ == Type::String; }
    bool is_array() const { return type_ == Type::Array; }
    bool is_object() const { return type_ == Type::Object; }

    // Accessors: the type must match (checked by assertion in debug builds).
    bool as_bool() const {
        assert(type_ == Type::Bool);
        return bool_;
    }
    const std::string& as_string() const {
        assert(type_ == Type::String);
        return text_;
    }
    std::string& as_string() {
        assert(type_ == Type::String);
        return text_;
    }
    const Array& as_array() const {
        assert(type_ == Type::Array);
        return array_;
    }
    Array& as_array() {
        assert(type_ == Type::Array);
        return array_;
    }
    const Object& as_object() const {
        assert(type_ == Type::Object);
        return object_;
    }
    Object& as_object() {
        assert(type_ == Type::Object);
        return object_;
    }

    // Numbers: the literal text as kept. Empty for non-numbers.
    std::string_view number_text() const {
        return type_ == Type::Number ? std::string_view(text_) : std::string_view();
    }
    // True when the literal has no fraction and no exponent.
    bool is_integer_literal() const;
    // The value when the literal is an integer literal within range; nothing otherwise.
    std::optional<int64_t> as_i64() const;
    std::optional<uint64_t> as_u64() const;
    // The nearest binary64 value of any number literal (overflow gives +-infinity); nothing for non-numbers.
    std::optional<double> as_f64() const;

    // Object member lookup; nullptr when this is not an object or the key is absent.
    const Document* get(std::string_view key) const;
    Document* get(std::string_view key);
    // Sets a member; this must be an object (a null is turned into an empty object first).
    void set(std::string key, Document value);
    // Array append; this must be an array (a null is turned into an empty array first).
    void push_back(Document value);

    // Number of elements or members; 0 for scalars.
    size_t size() const;

    // Structural equality: same type, equal number texts, equal strings, arrays element-wise,
    // objects member-wise in order.
    bool operator==(const Document& other) const;

    // Compact JSON text (see base/json.h); convenience for logs and tests.
    std::string to_json() const;

    // Swaps contents cheaply.
    void swap(Document& other) noexcept;

  private:
    void destroy() noexcept;
    // Constructs this (holding nothing) from other's value; other is left null by the move.
    void copy_from(const Document& other);
    void move_from(Document& other) noexcept;

    // One active member chosen by type_: text_ for strings and numbers (the literal), the
    // containers by value (no extra allocation per nested value), nothing for null.
    Type type_ = Type::Null;
    union {
        bool bool_;
        std::string text_;
        Array array_;
        Object object_;
    };
};

// Object's inline members need the complete Document (clang instantiates them eagerly).
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }
inline void Object::clear() { members_.clear(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

}  // namespace base
