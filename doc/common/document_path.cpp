/*
 * Cuts a dotted path into views of its own text and steps from the root value down, one segment
 * per level. Segments does the cutting for the readers and set_path alike, while remove_path
 * splits at the last dot and has lookup_path_mut find the parent. Where a walk enters arrays,
 * parse_index_segment decides whether a segment is a position. No state outlives a call, and the
 * pointers the lookups return lead into the caller's document.
 */
#include "doc/common/document_path.h"

#include <string>
#include <utility>


namespace tavri::document {
namespace {

// Walks the segments of a path without allocating.
class Segments {
public:
    // Keeps only a view, so the path's text must outlive this object and the segments it hands
    // out.
    explicit Segments(std::string_view path) : rest_(path) {}
    // The next segment; false after the last one.
    bool next(std::string_view& seg) {
        // The end is a flag and not an empty rest_, because "a." must still yield an empty segment
        // after "a".
        if (done_) return false;
        size_t dot = rest_.find('.');
        if (dot == std::string_view::npos) {
            seg = rest_;
            done_ = true;
        } else {
            seg = rest_.substr(0, dot);
            rest_ = rest_.substr(dot + 1);
        }
        return true;
    }
    // True as soon as the last segment has been handed out, before next() would return false;
    // set_path uses this to tell intermediate segments from the final one.
    bool at_end() const { return done_; }

private:
    std::string_view rest_;
    bool done_ = false;
};

// Lengthens `arr` with nulls so that `index` is a position in it, or returns the refusal text
// when that would add more than kMaxArrayGap positions in front of it.
std::expected<void, std::string> pad(base::Array& arr, uint64_t index, std::string_view path) {
    // This test comes first so that the unsigned subtraction below cannot wrap. An empty array
    // accepts index 1499999 and refuses 1500000.
    if (index < arr.size()) return {};
    if (index - arr.size() > kMaxArrayGap) {
        return std::unexpected("cannot write '" + std::string(path) + "': index " + std::to_string(index) +
                               " would pad the array past " + std::to_string(kMaxArrayGap + 1) + " elements");
    }
    arr.resize(static_cast<size_t>(index) + 1);
    return {};
}

// A template so that the const and the mutable lookup share one walk; Doc is deduced constness and
// nothing else.
template <typename Doc>
Doc* lookup_impl(Doc& doc, std::string_view path) {
    Doc* cur = &doc;
    Segments segs(path);
    std::string_view seg;
    while (segs.next(seg)) {
        if (cur->is_object()) {
            cur = cur->as_object().find(seg);
            if (!cur) return nullptr;
        } else if (cur->is_array()) {
            // Inside an array the segment must parse as a number, while in an object the same text
            // is an ordinary key: "3" finds the member "3" there.
            auto idx = parse_index_segment(seg);
            auto& arr = cur->as_array();
            if (!idx || *idx >= arr.size()) return nullptr;
            cur = &arr[static_cast<size_t>(*idx)];
        } else {
            return nullptr;
        }
    }
    return cur;
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    Segments segs(path);
    std::string_view seg;
    while (segs.next(seg)) out.push_back(seg);
    return out;
}

// Leading zeros are accepted, so "007" and "+7" both name position 7.
std::optional<uint64_t> parse_index_segment(std::string_view seg) {
    if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
    if (seg.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : seg) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot overflow. With v = 1844674407370955161,
        // the digit 5 passes and gives the largest uint64_t; the digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// An array can be the result when it is the last value reached: for {"a":[1]}, "a" returns the
// array and "a.0" returns nullptr.
const base::Document* get_path(const base::Document& doc, std::string_view path) {
    const base::Document* cur = &doc;
    Segments segs(path);
    std::string_view seg;
    while (segs.next(seg)) {
        if (!cur->is_object()) return nullptr;
        cur = cur->as_object().find(seg);
        if (!cur) return nullptr;
    }
    return cur;
}

const base::Document* lookup_path(const base::Document& doc, std::string_view path) {
    return lookup_impl<const base::Document>(doc, path);
}

base::Document* lookup_path_mut(base::Document& doc, std::string_view path) {
    return lookup_impl<base::Document>(doc, path);
}

base::Document get_path_cloned(const base::Document& doc, std::string_view path) {
    const base::Document* v = lookup_path(doc, path);
    return v ? *v : base::Document();
}

std::expected<void, std::string> set_path(base::Document& doc, std::string_view path, base::Document value) {
    base::Document* cur = &doc;
    Segments segs(path);
    std::string_view seg;
    // Always succeeds, since even an empty path has one segment, so `seg` is set before the loop.
    // For "a.b" the loop body runs for "a" only and leaves "b" for the final write.
    segs.next(seg);
    while (!segs.at_end()) {
        // `seg` is an intermediate segment.
        if (cur->is_object()) {
            auto& obj = cur->as_object();
            base::Document* child = obj.find(seg);
            if (!child) {
                // find has just failed, so appending without a duplicate check keeps the keys
                // distinct. The pointer is then taken from the new last member.
                obj.push_back_unchecked(std::string(seg), base::Document::object());
                child = &obj.members().back().second;
            } else if (!child->is_object() && !child->is_array()) {
                *child = base::Document::object();
            }
            cur = child;
        } else if (cur->is_array()) {
            auto idx = parse_index_segment(seg);
            if (!idx) return {};
            auto& arr = cur->as_array();
            if (*idx >= arr.size()) {
                auto padded = pad(arr, *idx, path);
                // A refusal can only happen before anything was changed: whatever this walk
                // creates is an object, so all later segments take the object branch and never
                // reach pad again.
                if (!padded) return std::unexpected(std::move(padded.error()));
                arr[static_cast<size_t>(*idx)] = base::Document::object();
            }
            cur = &arr[static_cast<size_t>(*idx)];
        } else {
            return {};
        }
        segs.next(seg);
    }
    // `seg` is the last segment.
    if (cur->is_object()) {
        cur->as_object().insert_or_assign(std::string(seg), std::move(value));
    } else if (cur->is_array()) {
        auto idx = parse_index_segment(seg);
        if (!idx) return {};
        auto& arr = cur->as_array();
        if (*idx >= arr.size()) {
            auto padded = pad(arr, *idx, path);
            if (!padded) return std::unexpected(std::move(padded.error()));
        }
        // Covers both cases: an existing element is overwritten, and a position that pad has just
        // added gets the value in place of its null.
        arr[static_cast<size_t>(*idx)] = std::move(value);
    }
    return {};
}

void remove_path(base::Document& doc, std::string_view path) {
    // Only the parent is looked up, because removal has to change the container that holds the
    // value. Without a dot the root itself is the parent.
    size_t dot = path.rfind('.');
    base::Document* parent = &doc;
    std::string_view last = path;
    if (dot != std::string_view::npos) {
        parent = lookup_path_mut(doc, path.substr(0, dot));
        if (!parent) return;
        last = path.substr(dot + 1);
    }
    if (parent->is_object()) {
        auto& members = parent->as_object().members();
        for (size_t i = 0; i < members.size(); ++i) {
            // Member order changes on removal: taking "a" out of {a, b, c} leaves {c, b}. The size
            // test below keeps the last member from being moved onto itself.
            if (members[i].first == last) {
                // The last member takes the removed one's place.
                if (i + 1 != members.size()) members[i] = std::move(members.back());
                members.pop_back();
                return;
            }
        }
    } else if (parent->is_array() && dot != std::string_view::npos) {
        auto idx = parse_index_segment(last);
        auto& arr = parent->as_array();
        if (idx && *idx < arr.size()) arr[static_cast<size_t>(*idx)] = base::Document();
    }
}

bool json_equal(const base::Document& a, const base::Document& b) {
    // The as_ accessors below rely on both sides having the same type.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case base::Document::Type::Null:
            return true;
        case base::Document::Type::Bool:
            return a.as_bool() == b.as_bool();
        case base::Document::Type::Number:
            // Compares the text and not the value, so 1 and 1.0 differ.
            return a.number_text() == b.number_text();
        case base::Document::Type::String:
            return a.as_string() == b.as_string();
        case base::Document::Type::Array: {
            const auto& x = a.as_array();
            const auto& y = b.as_array();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!json_equal(x[i], y[i])) return false;
            return true;
        }
        case base::Document::Type::Object: {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            // With equal sizes and distinct keys, finding each key of x in y is enough; y cannot
            // hold an extra one.
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                const base::Document* w = y.find(k);
                if (!w || !json_equal(v, *w)) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace tavri::document
