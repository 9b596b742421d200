// The stored document layout: a compact big-endian binary form of a JSON value with object members
// sorted by key bytes, readable member by member without decoding the whole document.
// Record payloads and log entries hold it; decode also accepts payloads stored as JSON text.
// Shared by the store, which writes it, and by the readers that find fields in stored payloads
// in place (the filter's payload matcher, the pipeline's payload stages, the wire encoders).
// Pure functions, called from request threads and the data-parallel pool without locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri::doc_codec {

// Encodes any JSON value (callers pass objects); members sorted by key bytes, numbers classified
// by their literal. Fails only with Codec.
EngineResult<std::string> encode(const base::Document& doc);

// encode of the object `doc` with its "_id" and "_version" set to `id` and `version` (replacing
// any it has), byte for byte, without changing `doc` or reading numbers back from text: what a
// writer that does not keep the document stores. Fails with Codec when `doc` is not an object.
EngineResult<std::string> encode_with_id(const base::Document& doc, uint64_t id, uint64_t version);

// The stored form of an object whose id is not known yet: encode_with_id's bytes with the id
// written at its widest, and where it lies, so that the writer that gives the id only puts it in.
struct IdSlot {
    uint32_t word = 0;  // offset of the id's entry word
    uint32_t at = 0;    // offset of the id's number data (nine bytes)
};
struct Unnumbered {
    std::string bytes;
    IdSlot slot;
};
// encode_with_id's form of `doc` but for its id (see Unnumbered). Fails as encode_with_id does.
EngineResult<Unnumbered> encode_unnumbered(const base::Document& doc, uint64_t version);
// encode_unnumbered of an object whose members are all strings, without the object: `members`
// in any order, names distinct ("_id" and "_version" are left out, as encode_unnumbered replaces
// them). Never fails; a writer of many objects of one shape makes a StringsShape instead.
using StringMember = std::pair<std::string_view, std::string_view>;
Unnumbered encode_unnumbered_strings(std::span<const StringMember> members, uint64_t version);
// encode_unnumbered_strings for a writer of many objects with the same member names and version
// (the key mirror's string documents): the members' order and every byte that does not depend
// on the values are worked out once, when the shape is made. Immutable once made: encode may be
// called from any thread.
class StringsShape {
public:
    // `names` as encode_unnumbered_strings takes them: in any order, distinct, "_id" and
    // "_version" left out.
    StringsShape(std::span<const std::string_view> names, uint64_t version);
    // encode_unnumbered_strings of the members {names[i], values[i]}; `values` holds one value
    // per name, in the order of the names. One allocation.
    Unnumbered encode(std::span<const std::string_view> values) const;

private:
    // The object's word, every name's and value's entry word (a member's is written per
    // object), the names' bytes and the values of the system fields before the first member's:
    // the first bytes of every object of this shape.
    std::string head_;
    // Per member in stored order: its index among the names, where its value's word lies, and
    // the bytes that follow its value up to the next member's (system fields' values) in tails_.
    struct Step {
        uint32_t member, word, tail_at, tail_size;
    };
    std::vector<Step> steps_;
    std::string tails_;
    // The id's slot: its word, and where its data lies in head_ or (id_step_ < steps_.size())
    // in the tail of that step, counted from the tail's start.
    IdSlot id_{};
    size_t id_step_ = SIZE_MAX;
};
// The bytes encode_with_id(doc, id, version) gives for the document `form` was made of; cheap:
// no allocation, the members after the id move by at most eight bytes.
std::string number(Unnumbered&& form, uint64_t id);

// Decodes stored bytes (binary layout, or JSON text starting with '{' or '['). Fails with Codec.
EngineResult<base::Document> decode(std::string_view bytes);

// Appends the compact JSON text of `doc` to `out` (numbers as kept text, insertion order).
void write_json_text(const base::Document& doc, std::string& out);

// True when `doc` is already the value a stored copy decodes to: object members in ascending key
// order and every number in its read-back text. Allocation-free apart from float numbers.
bool is_stored_form(const base::Document& doc);
// Rewrites `doc` in place into that value (what decode(encode(doc)) gives): members sorted by
// key bytes, "-0" as 0, float literals in their read-back text ("1e0" -> "1.0"), a float that
// overflows binary64 as null. Caches hold this form so a hit answers as a read from disk.
void to_stored_form(base::Document& doc);

// The float text of a binary64 value as a stored document reads it back ("1.0", "1e+16", "-0.0").
std::string float_text(double v);

// Layout constants shared by readers of raw payloads (the filter's payload matcher).
inline constexpr uint32_t kTypeArray = 0x80000000u;
inline constexpr uint32_t kTypeObject = 0x40000000u;
inline constexpr uint32_t kTypeScalar = 0x20000000u;
inline constexpr uint32_t kContainerTypeMask = 0xE0000000u;
inline constexpr uint32_t kCountMask = 0x1FFFFFFFu;
enum class EntryType : uint8_t { Null = 0, String = 1, Number = 2, False = 3, True = 4, Container = 5, Extension = 6, Invalid = 7 };

}  // namespace tavri::doc_codec
