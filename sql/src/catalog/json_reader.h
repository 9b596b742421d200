// Pull readers of JSON for the SQL engine's records: one over text (the catalog files and the log
// payloads, read in one pass without a tree, with the line and column of every refusal and a
// nesting limit), one over an already parsed base::Document (replicated requests). Both offer the
// same operations, so every record reader is written once for both (catalog_json.cpp,
// wal_record.cpp); `kText` tells the few places where their refusals are worded differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"

namespace sql {

// A refusal: the message, with " at line {} column {}" added by text() when positioned.
struct JsonReadError {
    std::string message;
    size_t line = 0;
    size_t column = 0;
    bool positioned = false;
    std::string text() const {
        if (!positioned) return message;
        return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
};

template <typename T>
using JResult = std::expected<T, JsonReadError>;

enum class JKind : uint8_t { Null, Bool, Number, String, Array, Object };

// A number as written: its literal text.
struct JNumber {
    std::string text;
    bool integer = false;  // no fraction, no exponent
};

class JsonTextReader {
  public:
    static constexpr bool kText = true;
    // At most `max_depth` nested arrays and objects (127: the 128th is refused).
    explicit JsonTextReader(std::string_view text, size_t max_depth = 127) : s_(text), max_depth_(max_depth) {}

    JsonReadError error(std::string message) const;
    // Positions a refusal that came from elsewhere (a held value converted later).
    JsonReadError locate(JsonReadError e) const;

    // The kind of the next value (white space skipped); "EOF while parsing a value" at the end,
    // "expected value" on a character that starts no value.
    JResult<JKind> peek();
    JResult<std::string> string();
    JResult<JNumber> number();
    JResult<bool> boolean();
    JResult<void> null();
    JResult<void> begin_object();
    // The next key with its ':' consumed, or nothing when the object closes.
    JResult<std::optional<std::string>> next_key();
    JResult<void> begin_array();
    // True when another element follows (its separator consumed), false when the array closes.
    JResult<bool> next_element();
    // Closes an array whose remaining elements are refused: "trailing comma" when only a comma
    // and the bracket follow, "trailing characters" otherwise.
    JResult<void> refuse_surplus();
    JResult<void> skip();
    JResult<base::Document> document();
    // "invalid type: {found}, expected {expected}" for the next value.
    JsonReadError invalid_type(std::string_view expected);
    // Only white space may follow: "trailing characters" otherwise.
    JResult<void> finish();

    // Low-level access for readers with grammar of their own (the log record envelope).
    void skip_ws();
    bool at_end() const { return i_ >= s_.size(); }
    char peek_char() const { return s_[i_]; }
    void advance() { bump(); }
    JResult<void> enter();
    void leave() { --depth_; }

  private:
    void bump();
    JResult<std::string> raw_string();

    std::string_view s_;
    size_t i_ = 0;
    size_t line_ = 1;
    size_t col_ = 0;
    size_t depth_ = 0;
    size_t max_depth_;
    // Per open container: whether its first element or member has been read.
    std::vector<bool> first_;
};

class JsonValueReader {
  public:
    static constexpr bool kText = false;
    // Reads from `root`, which must outlive the reader.
    explicit JsonValueReader(const base::Document& root) : root_(&root) {}

    JsonReadError error(std::string message) const { return JsonReadError{std::move(message)}; }
    JsonReadError locate(JsonReadError e) const { return e; }
    JResult<JKind> peek();
    JResult<std::string> string();
    JResult<JNumber> number();
    JResult<bool> boolean();
    JResult<void> null();
    JResult<void> begin_object();
    JResult<std::optional<std::string>> next_key();
    JResult<void> begin_array();
    JResult<bool> next_element();
    JResult<void> refuse_surplus();
    JResult<void> skip();
    JResult<base::Document> document();
    JsonReadError invalid_type(std::string_view expected);
    // Elements of the innermost open array (for "invalid length" wording).
    size_t array_size() const;
    // Members or elements of the next value (0 for scalars).
    size_t next_size() const {
        const base::Document* d = current();
        return d ? d->size() : 0;
    }

  private:
    const base::Document* current() const;
    void consume();

    struct Frame {
        const base::Document* container;
        size_t index;
    };
    const base::Document* root_;
    bool root_done_ = false;
    std::vector<Frame> stack_;
};

// The kind-found text of "invalid type" for a parsed value.
std::string json_value_kind_text(const base::Document& d);

}  // namespace sql
