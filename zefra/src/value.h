// The values of the procedure VM: the tagged `VmValue`, its reference-counted heap objects, the
// insertion-ordered `Dict`, and the value-level operations every other module relies on (type
// names, display and quoted text, equality, truthiness, dict keys, range length, index and slice
// messages, float text). Also the per-run heap: it counts the bytes that values and printed text
// hold against the run's cap, and frees what a run leaves behind, reference cycles included.
// Values belong to one thread; counts are plain and nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zefra/src/bytecode.h"
#include "zefra/src/decimal.h"

// Copying and dropping values happens on every instruction; the interpreter's loop is too large
// for the compiler to inline them by itself.
#define ZEFRA_INLINE __attribute__((always_inline)) inline

namespace zefra {

using zefra_decimal::VmDecimal;

enum class Tag : uint8_t {
    Null = 0, Boolean, Integer, Float, String, Decimal, List, Dict, Range, Function, Builtin,
    CompiledFunction, Struct, Contract, Instance, Cell, Iterator, Rethrow, Native, Unset,
};

inline constexpr uint32_t kHeapTags = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 9) |
                                      (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 15) | (1u << 16) |
                                      (1u << 17) | (1u << 18);

class Heap;

// Base of every heap object. Freed when the last reference goes; frees that happen while another
// object is being freed are queued, so dropping a deeply nested list never recurses deeply.
struct Object {
    uint32_t refs = 0;
    size_t charged = 0;  // bytes counted against the run that made it
    virtual ~Object();
};

// Frees an object whose last reference went (rare next to copies: kept out of line).
__attribute__((noinline)) void release_object(Object* o);

// Objects that can hold other values, and so can take part in a cycle: they are linked into the
// heap of the run that made them, which clears the ones left unreachable when the run ends.
struct TrackLink {
    TrackLink* prev = nullptr;
    TrackLink* next = nullptr;
};
struct Tracked : Object, TrackLink {
    Heap* heap = nullptr;
    Tracked();
    ~Tracked() override;
    virtual void clear_contents(std::vector<class VmValue>& sink) = 0;
    virtual void children(std::vector<const class VmValue*>& out) const = 0;
};

class VmValue {
public:
    Tag tag = Tag::Null;
    union {
        bool b;
        int64_t i;
        double f;
        uint32_t builtin;
        Object* obj;
    } u{};

    VmValue() { u.i = 0; }
    static VmValue null() { return VmValue(); }
    static VmValue unset() { VmValue v; v.tag = Tag::Unset; return v; }
    static VmValue boolean(bool b) { VmValue v; v.tag = Tag::Boolean; v.u.b = b; return v; }
    static VmValue integer(int64_t i) { VmValue v; v.tag = Tag::Integer; v.u.i = i; return v; }
    static VmValue floating(double f) { VmValue v; v.tag = Tag::Float; v.u.f = f; return v; }
    static VmValue builtin_fn(uint32_t b) { VmValue v; v.tag = Tag::Builtin; v.u.builtin = b; return v; }
    // Takes a new reference to o.
    static VmValue object(Tag t, Object* o) { VmValue v; v.tag = t; v.u.obj = o; ++o->refs; return v; }

    static bool heap_tag(Tag t) { return (kHeapTags >> static_cast<unsigned>(t)) & 1u; }
    bool is_heap() const { return heap_tag(tag); }

    ZEFRA_INLINE VmValue(const VmValue& o) : tag(o.tag), u(o.u) { if (is_heap()) ++u.obj->refs; }
    ZEFRA_INLINE VmValue(VmValue&& o) noexcept : tag(o.tag), u(o.u) { o.tag = Tag::Null; }
    ZEFRA_INLINE VmValue& operator=(const VmValue& o) {
        if (o.is_heap()) ++o.u.obj->refs;
        drop();
        tag = o.tag;
        u = o.u;
        return *this;
    }
    ZEFRA_INLINE VmValue& operator=(VmValue&& o) noexcept {
        if (this != &o) {
            drop();
            tag = o.tag;
            u = o.u;
            o.tag = Tag::Null;
        }
        return *this;
    }
    ZEFRA_INLINE ~VmValue() { drop(); }

    ZEFRA_INLINE void drop() {
        if (is_heap()) {
            Object* o = u.obj;
            tag = Tag::Null;
            if (--o->refs == 0) release_object(o);
        }
        tag = Tag::Null;
    }

    template <class T>
    T* as() const { return static_cast<T*>(u.obj); }
};

// ---- heap objects ----

struct StringObj : Object {
    std::string s;
};
struct DecimalObj : Object {
    VmDecimal d;
};
struct RangeObj : Object {
    int64_t start = 0, end = 0, step = 1;
};

struct ListObj : Tracked {
    std::vector<VmValue> items;
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

// What a value becomes as a dict key: the kind and its content.
struct DictKey {
    uint8_t kind = 0;  // the value's tag
    uint64_t bits = 0;
    std::string text;
    bool operator==(const DictKey& o) const { return kind == o.kind && bits == o.bits && text == o.text; }
};

struct DictKeyHash {
    uint64_t seed = 0;
    size_t operator()(const DictKey& k) const;
};

class Dict {
public:
    Dict();
    struct Entry {
        VmValue key;  // Unset for a hole
        VmValue value;
    };
    // The live entry of that key, if any.
    const Entry* find(const DictKey& key) const;
    Entry* find(const DictKey& key);
    void insert(DictKey key, VmValue key_value, VmValue value);
    bool remove(const DictKey& key);
    size_t size() const { return index_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries_mut() { return entries_; }
    size_t removed() const { return removed_; }
    void clear();

private:
    std::vector<Entry> entries_;
    std::unordered_map<DictKey, uint32_t, DictKeyHash> index_;
    size_t removed_ = 0;
};

struct DictObj : Tracked {
    Dict d;
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

// A function prototype as the VM runs it: the file's prototype and its code followed by padding
// bytes, so that a fetch past the end meets a refusal instead of reading outside the code.
struct CompiledFunctionObj : Object {
    zefra_bytecode::FunctionProto proto;
    std::string code;  // proto.code + kCodePadding bytes of 0xFF
    size_t code_size = 0;
};
inline constexpr size_t kCodePadding = 8;

struct ClosureObj : Tracked {
    CompiledFunctionObj* fn = nullptr;  // kept alive by fn_value
    VmValue fn_value;
    std::vector<VmValue> free;
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

struct NameTable {
    std::vector<std::pair<std::string, VmValue>> entries;
    const VmValue* find(std::string_view name) const;
    void set(std::string name, VmValue v);
};

struct StructObj : Tracked {
    std::string name;
    NameTable methods, statics, properties, setters, static_fields;
    VmValue parent;  // a STRUCT or Null
    bool is_record = false;
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

struct ContractObj : Object {
    std::string name;
    std::vector<std::string> methods;
};

struct InstanceObj : Tracked {
    VmValue st;  // the STRUCT
    std::vector<std::pair<std::string, VmValue>> fields;
    bool frozen = false;
    bool initialized = false;
    StructObj* def() const { return st.as<StructObj>(); }
    VmValue* field(std::string_view name);
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

struct CellObj : Tracked {
    VmValue v;
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

struct IteratorObj : Tracked {
    std::vector<VmValue> items;
    size_t pos = 0;
    bool is_range = false;
    int64_t start = 0, step = 1;
    uint64_t count = 0;
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

struct RethrowObj : Tracked {
    std::string message;
    VmValue value;
    void clear_contents(std::vector<VmValue>& sink) override;
    void children(std::vector<const VmValue*>& out) const override;
};

class Vm;

// An object supplied by the host (the procedure's database object).
struct NativeObj : Object {
    virtual std::string type_name() const = 0;
    virtual std::expected<VmValue, std::string> call_method(Vm& vm, std::string_view name, std::vector<VmValue>& args) = 0;
    virtual std::string display() const = 0;
};

// ---- constructors ----
VmValue make_string(std::string s);
VmValue make_decimal(VmDecimal d);
VmValue make_list(std::vector<VmValue> items = {});
VmValue make_dict();
VmValue make_range(int64_t start, int64_t end, int64_t step);
VmValue make_cell(VmValue v);

inline const std::string& str_of(const VmValue& v) { return v.as<StringObj>()->s; }
inline const VmDecimal& dec_of(const VmValue& v) { return v.as<DecimalObj>()->d; }
inline std::vector<VmValue>& list_of(const VmValue& v) { return v.as<ListObj>()->items; }
inline Dict& dict_of(const VmValue& v) { return v.as<DictObj>()->d; }

// ---- the run's heap ----

// Counts the bytes of the run's values and printed text against the cap, and links every
// container object made while it is current. Installed for a run by `HeapScope`.
class Heap {
public:
    explicit Heap(size_t limit);
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // Counts n more bytes; false (and the sticky `exceeded` flag) once the cap is passed.
    bool charge(size_t n);
    void credit(size_t n);
    bool exceeded() const { return exceeded_; }
    size_t used() const { return used_; }
    size_t limit() const { return limit_; }
    // Room left before the cap.
    size_t room() const { return used_ >= limit_ ? 0 : limit_ - used_; }

    void link(Tracked* t);
    void unlink(Tracked* t);
    // Clears every linked object not reachable from `keep`, then forgets the survivors.
    void sweep(const std::vector<const VmValue*>& keep);

    static Heap* current();

    // Emptied (and the reason set) when the cap is passed, so that every interpreter of the run
    // stops at its next instruction.
    uint64_t* stop_counter = nullptr;
    const char** stop_reason = nullptr;

private:
    friend class HeapScope;
    size_t limit_;
    size_t used_ = 0;
    bool exceeded_ = false;
    TrackLink head_;
};

class HeapScope {
public:
    explicit HeapScope(Heap* h);
    ~HeapScope();

private:
    Heap* prev_;
};

// Counts bytes against the current heap, if any; false when the cap is passed.
bool charge(size_t n);
inline constexpr size_t kValueBytes = sizeof(VmValue);
// Makes room for one more element of a list that grows in place (push). A full buffer is
// replaced by one twice its size while the old one is still held, so the whole new buffer is
// counted then (the old one was counted when it was made): what the list holds never exceeds
// what the run was charged. False, with the list unchanged, when the cap is passed.
bool charge_push(std::vector<VmValue>& items);

}  // namespace zefra

namespace zefra_value {

using zefra::DictKey;
using zefra::VmValue;

std::string type_name(const VmValue& v);
std::string display(const VmValue& v);
void append_display(const VmValue& v, std::string& out);
std::string quote(std::string_view s);
bool equals(const VmValue& a, const VmValue& b);
bool is_truthy(const VmValue& v);
std::optional<DictKey> dict_key(const VmValue& v);
uint64_t range_length(int64_t start, int64_t end, int64_t step);
std::string index_error(std::string_view what, const VmValue& index);
std::expected<std::optional<int64_t>, std::string> slice_bound(const VmValue& v, std::string_view which);
std::string format_float(double x);
// "key not found: " + the quoted form of a STRING key or the display of another.
std::string key_text(const VmValue& key);

}  // namespace zefra_value
