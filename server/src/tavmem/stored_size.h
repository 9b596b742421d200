// What a value's members take in the one document durable mode stores for its key: the value
// types (PackedList, MemberSet, FieldMap, SortedSet) keep the sum of these for their members as
// members come and go, so that a write's executor knows a key's stored size without walking it
// (see kMaxMirroredBytes in command.h). The figures follow the stored layout: an array item is a
// 4-byte entry word and its data, an object member two entry words, its name and its data; a
// value whose bytes are not UTF-8 is kept as {"b64": ...}. They are upper bounds, never below
// what the member takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.h"

namespace tavri::tavmem {

// True when every byte is below 0x80 (read a word at a time: most values are ASCII).
inline bool all_ascii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
    return (acc & 0x8080808080808080ull) == 0;
}

// A member value's data: its bytes as a string, or the {"b64": ...} object (a header, two entry
// words, the name and the base64 text) when they are not UTF-8.
inline size_t stored_text_bytes(std::string_view v) {
    if (all_ascii(v) || base::is_valid_utf8(v)) return v.size();
    return 4 + 8 + 3 + 4 * ((v.size() + 2) / 3);
}
// A list element or a set member: an array item.
inline size_t stored_item_bytes(std::string_view v) { return 4 + stored_text_bytes(v); }
// A hash field: a member of the document or of its side object, two entry words and the name.
inline size_t stored_field_bytes(std::string_view field, std::string_view value) {
    return 8 + field.size() + stored_text_bytes(value);
}
// A sorted-set member: an array item holding {"member": ..., "score": ...} (a number of at most
// 9 bytes), or for an infinite score {"member", "score": null, "score_text": "inf" or "-inf"},
// the larger: the item's word, the object's header, three members' words, their names and 4.
inline constexpr size_t kStoredScoreEntryBytes = 4 + 4 + 3 * 8 + (6 + 5 + 10) + 4;
inline size_t stored_scored_bytes(std::string_view member) { return kStoredScoreEntryBytes + stored_text_bytes(member); }

}  // namespace tavri::tavmem
