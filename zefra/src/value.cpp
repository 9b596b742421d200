// Values, their heap objects and the run's heap.
#include "zefra/src/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "base/number_text.h"
#include "zefra/src/builtin_names.h"
#include "zefra/src/text.h"

namespace zefra {

// ---- freeing ----

namespace {

// Initial-exec: the library is loaded with the program, and these are read on every free.
__attribute__((tls_model("initial-exec"))) thread_local bool t_freeing = false;
// Objects waiting to be deleted while another deletion runs. Created at the first nested release
// and kept for later ones.
__attribute__((tls_model("initial-exec"))) thread_local std::vector<Object*>* t_pending = nullptr;
// The heap that new tracked objects join and that charges go to; HeapScope sets it. Null means no
// accounting and no tracking.
__attribute__((tls_model("initial-exec"))) thread_local Heap* t_heap = nullptr;

}  // namespace

Object::~Object() = default;

// Deletes without recursion. Deleting a container drops its contents, which can release further
// objects; those calls find t_freeing set and just queue their object. The outermost call drains
// the queue, so a list nested a million deep does not use up the thread's stack.
void release_object(Object* o) {
    if (t_freeing) {
        if (!t_pending) t_pending = new std::vector<Object*>();
        t_pending->push_back(o);
        return;
    }
    t_freeing = true;
    delete o;
    while (t_pending && !t_pending->empty()) {
        Object* p = t_pending->back();
        t_pending->pop_back();
        delete p;
    }
    t_freeing = false;
}

// Joins the heap that is current at construction, so an object made outside a HeapScope stays out
// of sweeps.
Tracked::Tracked() {
    if (t_heap) t_heap->link(this);
}

// heap is null if the object was not linked or if its heap has died first, and then there is no
// list to leave.
Tracked::~Tracked() {
    if (heap) heap->unlink(this);
}

// ---- heap ----

Heap::Heap(size_t limit) : limit_(limit) { head_.prev = head_.next = &head_; }

// Clearing each object's heap pointer keeps its later destruction from touching this dead heap.
Heap::~Heap() {
    // Forget whatever is still linked; those objects live on through outside references.
    TrackLink* l = head_.next;
    while (l != &head_) {
        TrackLink* n = l->next;
        static_cast<Tracked*>(l)->heap = nullptr;
        l->prev = l->next = nullptr;
        l = n;
    }
}

// Adds n to the used amount or refuses it. A refusal also zeroes the counter and sets the reason
// behind the two outside pointers, where they are given, so it leaves a mark even if the caller
// ignores the result.
bool Heap::charge(size_t n) {
    // The first test keeps limit_ - n from wrapping, and the subtraction avoids overflow in used_
    // + n. With limit 100 and used 60, charging 50 fails because 60 > 50.
    if (n > limit_ || used_ > limit_ - n) {
        exceeded_ = true;
        // With the used amount at the cap, further charges above zero fail too until something is
        // credited.
        used_ = limit_;
        if (stop_counter) *stop_counter = 0;
        if (stop_reason) *stop_reason = "memory limit exceeded";
        return false;
    }
    used_ += n;
    return true;
}

// Stops at zero. A string credits the heap that is current when it dies, which may not have
// counted it.
void Heap::credit(size_t n) { used_ = n > used_ ? 0 : used_ - n; }

// Inserts right after head_. The list is circular with head_ as sentinel, so an empty list needs
// no special case here or in unlink.
void Heap::link(Tracked* t) {
    t->heap = this;
    t->prev = &head_;
    t->next = head_.next;
    head_.next->prev = t;
    head_.next = t;
}

void Heap::unlink(Tracked* t) {
    t->prev->next = t->next;
    t->next->prev = t->prev;
    t->prev = t->next = nullptr;
    t->heap = nullptr;
}

Heap* Heap::current() { return t_heap; }

// Frees tracked objects that the kept values do not reach, which is how reference cycles go away:
// their counts do not drop to zero by themselves. `keep` must name every root still in use, as
// unreached objects are emptied even if something else refers to them.
void Heap::sweep(const std::vector<const VmValue*>& keep) {
    // Mark what the kept values reach.
    std::vector<const VmValue*> work(keep.begin(), keep.end());
    std::unordered_map<const Object*, bool> reached;
    std::vector<const VmValue*> kids;
    while (!work.empty()) {
        const VmValue* v = work.back();
        work.pop_back();
        if (!v->is_heap()) continue;
        // An object seen before is skipped, which ends the walk on cycles and visits shared
        // objects once.
        if (!reached.emplace(v->u.obj, true).second) continue;
        // Objects that are not tracked, such as strings, have no children to follow. The child
        // pointers lead into live containers, which stay unchanged while marking.
        if (auto* t = dynamic_cast<const Tracked*>(v->u.obj)) {
            kids.clear();
            t->children(kids);
            work.insert(work.end(), kids.begin(), kids.end());
        }
    }
    // Hold every unreached object, then empty them; nothing is freed until all are empty.
    std::vector<VmValue> held;
    for (TrackLink* l = head_.next; l != &head_; l = l->next) {
        auto* t = static_cast<Tracked*>(l);
        if (!reached.contains(t)) held.push_back(VmValue::object(Tag::Null, t));
    }
    std::vector<VmValue> sink;
    // Contents move into the sink and are not destroyed yet, so no object disappears while others
    // are still being emptied.
    for (VmValue& h : held) h.as<Tracked>()->clear_contents(sink);
    for (VmValue& h : held) {
        // The holder was made with tag Null so that dropping it releases the object.
        Object* o = h.u.obj;
        h.tag = Tag::Null;
        if (--o->refs == 0) release_object(o);
    }
    // Drops the last references within cycles. For a list that contains itself, the hold above
    // goes first, and the reference moved out of the list goes here and frees it.
    sink.clear();
}

// Scopes nest: the constructor remembers the previous heap and the destructor puts it back, so
// they must end in reverse order of their start.
HeapScope::HeapScope(Heap* h) : prev_(t_heap) { t_heap = h; }
HeapScope::~HeapScope() { t_heap = prev_; }

// Without a current heap nothing is counted and the charge succeeds.
bool charge(size_t n) { return t_heap ? t_heap->charge(n) : true; }

// Call before pushing onto a value vector. If there is room it costs nothing; otherwise it charges
// the whole new buffer, 4 slots at first and then double the capacity, and reserves it, so the
// push itself does not reallocate. On refusal the vector is unchanged and the push must not
// happen.
bool charge_push(std::vector<VmValue>& items) {
    if (items.size() < items.capacity()) return true;
    const size_t cap = std::max<size_t>(4, items.capacity() * 2);
    if (!charge(cap * kValueBytes)) return false;
    items.reserve(cap);
    return true;
}

// ---- containers ----

void ListObj::clear_contents(std::vector<VmValue>& sink) {
    for (auto& v : items) sink.push_back(std::move(v));
    items.clear();
}
// Hands out pointers into the vector, valid until the list changes. The other children methods
// work alike.
void ListObj::children(std::vector<const VmValue*>& out) const {
    for (auto& v : items) out.push_back(&v);
}

// Goes over removed entries as well, whose key is unset and whose value is null.
void DictObj::clear_contents(std::vector<VmValue>& sink) {
    for (auto& e : d.entries_mut()) {
        sink.push_back(std::move(e.key));
        sink.push_back(std::move(e.value));
    }
    d.clear();
}
void DictObj::children(std::vector<const VmValue*>& out) const {
    for (auto& e : d.entries()) {
        out.push_back(&e.key);
        out.push_back(&e.value);
    }
}

void ClosureObj::clear_contents(std::vector<VmValue>& sink) {
    for (auto& v : free) sink.push_back(std::move(v));
    free.clear();
}
void ClosureObj::children(std::vector<const VmValue*>& out) const {
    for (auto& v : free) out.push_back(&v);
}

namespace {
void clear_table(NameTable& t, std::vector<VmValue>& sink) {
    for (auto& e : t.entries) sink.push_back(std::move(e.second));
    t.entries.clear();
}
void table_children(const NameTable& t, std::vector<const VmValue*>& out) {
    for (auto& e : t.entries) out.push_back(&e.second);
}
}  // namespace

// Whatever is emptied here must also be reported by children, or sweep would take objects
// reachable through the struct for garbage. A new table belongs in both.
void StructObj::clear_contents(std::vector<VmValue>& sink) {
    clear_table(methods, sink);
    clear_table(statics, sink);
    clear_table(properties, sink);
    clear_table(setters, sink);
    clear_table(static_fields, sink);
    sink.push_back(std::move(parent));
}
void StructObj::children(std::vector<const VmValue*>& out) const {
    table_children(methods, out);
    table_children(statics, out);
    table_children(properties, out);
    table_children(setters, out);
    table_children(static_fields, out);
    out.push_back(&parent);
}

// Searches in field order and gives null for an unknown name. The pointer leads into the instance
// and holds until its fields are changed.
VmValue* InstanceObj::field(std::string_view name) {
    for (auto& f : fields)
        if (f.first == name) return &f.second;
    return nullptr;
}
void InstanceObj::clear_contents(std::vector<VmValue>& sink) {
    for (auto& f : fields) sink.push_back(std::move(f.second));
    fields.clear();
    // The struct stays: messages and type names still need it.
}
void InstanceObj::children(std::vector<const VmValue*>& out) const {
    // The struct counts as a child although clear_contents keeps it, so a reachable instance keeps
    // its struct from being emptied.
    out.push_back(&st);
    for (auto& f : fields) out.push_back(&f.second);
}

void CellObj::clear_contents(std::vector<VmValue>& sink) { sink.push_back(std::move(v)); }
void CellObj::children(std::vector<const VmValue*>& out) const { out.push_back(&v); }

void IteratorObj::clear_contents(std::vector<VmValue>& sink) {
    for (auto& v : items) sink.push_back(std::move(v));
    items.clear();
    // The position must not point past the emptied items.
    pos = 0;
}
void IteratorObj::children(std::vector<const VmValue*>& out) const {
    for (auto& v : items) out.push_back(&v);
}

void RethrowObj::clear_contents(std::vector<VmValue>& sink) { sink.push_back(std::move(value)); }
void RethrowObj::children(std::vector<const VmValue*>& out) const { out.push_back(&value); }

const VmValue* NameTable::find(std::string_view name) const {
    for (auto& e : entries)
        if (e.first.size() == name.size() && e.first == name) return &e.second;
    return nullptr;
}

// A known name keeps its place and gets the new value; a new name goes to the end, so the table
// stays in order of first use.
void NameTable::set(std::string name, VmValue v) {
    for (auto& e : entries)
        if (e.first == name) {
            e.second = std::move(v);
            return;
        }
    entries.emplace_back(std::move(name), std::move(v));
}

// ---- constructors ----

namespace {

// A string that gives its charge back when it dies. Outside a HeapScope nothing is credited.
struct CountedString : StringObj {
    ~CountedString() override {
        if (t_heap) t_heap->credit(charged);
    }
};

}  // namespace

// Does not fail: the result of the charge is ignored and the string is made regardless, leaving
// the heap marked as exceeded. Callers that want an error charge beforehand, as make_checked does.
VmValue make_string(std::string s) {
    auto* o = new CountedString();
    // Stored so that the destructor credits the same amount, text plus object.
    o->charged = s.size() + sizeof(CountedString);
    charge(o->charged);
    o->s = std::move(s);
    return VmValue::object(Tag::String, o);
}

VmValue make_decimal(VmDecimal d) {
    auto* o = new DecimalObj();
    o->d = d;
    return VmValue::object(Tag::Decimal, o);
}

// Charges the elements present plus the object and, like make_string, makes the value even if the
// charge is refused.
VmValue make_list(std::vector<VmValue> items) {
    charge(items.size() * kValueBytes + sizeof(ListObj));
    auto* o = new ListObj();
    o->items = std::move(items);
    return VmValue::object(Tag::List, o);
}

VmValue make_dict() {
    charge(sizeof(DictObj));
    return VmValue::object(Tag::Dict, new DictObj());
}

VmValue make_range(int64_t start, int64_t end, int64_t step) {
    auto* o = new RangeObj();
    o->start = start;
    o->end = end;
    o->step = step;
    return VmValue::object(Tag::Range, o);
}

VmValue make_cell(VmValue v) {
    auto* o = new CellObj();
    o->v = std::move(v);
    return VmValue::object(Tag::Cell, o);
}

// ---- dict ----

namespace {

// Spreads the input bits over the whole word, so that neighbouring integer keys do not land in
// neighbouring buckets.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// One generator per thread, so no lock is needed; std::random_device gives its starting state.
uint64_t next_seed() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen();
}

}  // namespace

// The kind goes in with the seed, so the integer 1 and true hash differently although their bits
// are equal.
size_t DictKeyHash::operator()(const DictKey& k) const {
    uint64_t h = mix(seed ^ k.kind);
    h = mix(h ^ k.bits);
    if (!k.text.empty()) h = mix(h ^ std::hash<std::string>{}(k.text));
    return static_cast<size_t>(h);
}

// Each dict draws its own seed, so bucket order differs between dicts. Display and equality go
// through the entry list and do not depend on it.
Dict::Dict() : index_(0, DictKeyHash{next_seed()}) {}

// Goes through the index to the slot in entries_. The pointer is lost when a later insert makes
// the entry list grow.
const Dict::Entry* Dict::find(const DictKey& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

Dict::Entry* Dict::find(const DictKey& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// Values live in entries_ in insertion order, and index_ maps a key to its slot. An existing key
// gets both its key value and its value replaced in place, so it keeps its position.
void Dict::insert(DictKey key, VmValue key_value, VmValue value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        Entry& e = entries_[it->second];
        e.key = std::move(key_value);
        e.value = std::move(value);
        return;
    }
    // The entry list grows like a pushed list; the index adds a node (key, slot, link, hash and
    // allocation header) and its share of the bucket array.
    if (entries_.size() == entries_.capacity()) {
        const size_t cap = std::max<size_t>(4, entries_.capacity() * 2);
        charge(cap * sizeof(Entry));
        entries_.reserve(cap);
    }
    charge(sizeof(DictKey) + key.text.size() + 64);
    // The slot number is taken before the push, when the list's size equals the index of the
    // coming entry. The charge above had to read the text's size before this move.
    index_.emplace(std::move(key), static_cast<uint32_t>(entries_.size()));
    entries_.push_back({std::move(key_value), std::move(value)});
}

bool Dict::remove(const DictKey& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    // Take the slot before erase, which invalidates the iterator.
    Entry& e = entries_[it->second];
    index_.erase(it);
    // The entry stays as a gap with an unset key: taking it out would shift later entries and
    // falsify their slots in index_. Walks over the entries must skip such keys. Inserting the
    // same key again appends a new entry at the end.
    e.key = VmValue::unset();
    e.value = VmValue();
    ++removed_;
    return true;
}

void Dict::clear() {
    entries_.clear();
    index_.clear();
    removed_ = 0;
}

}  // namespace zefra

namespace zefra_value {

using namespace zefra;

// The names appear in error messages. Instances answer with their struct's name and native objects
// with their own; the other kinds have fixed words.
std::string type_name(const VmValue& v) {
    switch (v.tag) {
        case Tag::Null: return "NULL";
        case Tag::Boolean: return "BOOLEAN";
        case Tag::Integer: return "INTEGER";
        case Tag::Float: return "FLOAT";
        case Tag::String: return "STRING";
        case Tag::Decimal: return "DECIMAL";
        case Tag::List: return "LIST";
        case Tag::Dict: return "DICT";
        case Tag::Range: return "RANGE";
        case Tag::Function: return "FUNCTION";
        case Tag::Builtin: return "BUILTIN";
        case Tag::CompiledFunction: return "COMPILED_FUNCTION";
        case Tag::Struct: return "STRUCT";
        case Tag::Contract: return "CONTRACT";
        case Tag::Instance: return v.as<InstanceObj>()->def()->name;
        case Tag::Cell: return "CELL";
        case Tag::Iterator: return "ITERATOR";
        case Tag::Rethrow: return "RETHROW";
        case Tag::Native: return v.as<NativeObj>()->type_name();
        case Tag::Unset: return "UNSET";
    }
    return "?";
}

// Writes the shortest digits that d holds in one of four layouts, chosen by the size of x and by
// m, the decimal exponent of the first digit. Whole numbers keep a ".0", so a float stays
// distinguishable from an integer.
std::string format_float(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    std::string out;
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    base::ShortestDigits d = base::shortest_digits(x);
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    const int m = d.exponent;
    double a = std::fabs(x);
    if (a >= 1e16 || a < 1e-4) {
        // Exponent form with at least two exponent digits: 1e16 gives "1e+16" and 1.5e-7 gives
        // "1.5e-07".
        out.push_back(d.digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d.digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(m < 0 ? '-' : '+');
        int e = m < 0 ? -m : m;
        if (e < 10) out.push_back('0');
        out += std::to_string(e);
    } else if (m >= n - 1) {
        // The digits end before the decimal point, so zeros fill the gap: 1200 has digits "12" and
        // m = 3, which adds 3 - 2 + 1 = 2 zeros, giving "1200.0".
        out += d.digits;
        out.append(static_cast<size_t>(m - n + 1), '0');
        out += ".0";
    } else if (m < 0) {
        // 0.00123 has digits "123" and m = -3, so two zeros follow "0.".
        out += "0.";
        out.append(static_cast<size_t>(-m - 1), '0');
        out += d.digits;
    } else {
        // The point falls inside the digits: 123.45 has m = 2, so three digits stand before it.
        out.append(d.digits, 0, static_cast<size_t>(m + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(m + 1), std::string::npos);
    }
    return out;
}

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = zefra_text::next_code_point(s, i);
        switch (c) {
            case 0x07: out += "\\a"; continue;
            case 0x08: out += "\\b"; continue;
            case 0x09: out += "\\t"; continue;
            case 0x0A: out += "\\n"; continue;
            case 0x0B: out += "\\v"; continue;
            case 0x0C: out += "\\f"; continue;
            case 0x0D: out += "\\r"; continue;
            case 0x22: out += "\\\""; continue;
            case 0x5C: out += "\\\\"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(hex[(c >> 4) & 0xF]);
            out.push_back(hex[c & 0xF]);
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0xFEFF) {
            out += "\\u";
            for (int k = 12; k >= 0; k -= 4) out.push_back(hex[(c >> k) & 0xF]);
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// Nesting deeper than this is shown as "..." and compared by identity: the walks stay far from
// the thread's stack limit whatever a procedure builds.
constexpr size_t kMaxDepth = 512;

// State shared by one display walk. `enclosing` is the path of containers now open, `limit` the
// text size at which the walk gives up, and `full` stays set once it was passed.
struct DisplayCtx {
    std::vector<const Object*> enclosing;
    size_t limit;
    bool full = false;
};

// Looks at open containers only, so a list that occurs twice side by side is written out both
// times, while one inside itself is cut short.
bool encloses(const DisplayCtx& c, const Object* o) {
    for (const Object* e : c.enclosing)
        if (e == o) return true;
    return false;
}

void disp(const VmValue& v, std::string& out, DisplayCtx& c, bool quoted);

// Strings are quoted inside containers but written plainly at the top level, so the list ["1", 1]
// shows which element is text.
void disp_elem(const VmValue& v, std::string& out, DisplayCtx& c) {
    if (v.tag == Tag::String)
        out += quote(str_of(v));
    else
        disp(v, out, c, true);
}

bool over(std::string& out, DisplayCtx& c) {
    if (out.size() > c.limit) {
        c.full = true;
        return true;
    }
    return false;
}

void disp(const VmValue& v, std::string& out, DisplayCtx& c, bool) {
    // Once the limit was passed nothing more is descended into; the open levels just add their
    // closing brackets and return.
    if (c.full) return;
    switch (v.tag) {
        case Tag::Null: out += "null"; return;
        case Tag::Boolean: out += v.u.b ? "true" : "false"; return;
        case Tag::Integer: out += std::to_string(v.u.i); return;
        case Tag::Float: out += format_float(v.u.f); return;
        case Tag::String: out += str_of(v); over(out, c); return;
        case Tag::Decimal: out += zefra_decimal::format(dec_of(v)); return;
        case Tag::List: {
            // A list that contains itself prints as [[...]]: the outer brackets, then the mark at
            // the second meeting.
            if (encloses(c, v.u.obj) || c.enclosing.size() >= kMaxDepth) {
                out += "[...]";
                return;
            }
            c.enclosing.push_back(v.u.obj);
            out.push_back('[');
            auto& items = list_of(v);
            for (size_t k = 0; k < items.size(); ++k) {
                if (k) out += ", ";
                disp_elem(items[k], out, c);
                if (over(out, c)) break;
            }
            out.push_back(']');
            c.enclosing.pop_back();
            return;
        }
        case Tag::Dict: {
            if (encloses(c, v.u.obj) || c.enclosing.size() >= kMaxDepth) {
                out += "{...}";
                return;
            }
            c.enclosing.push_back(v.u.obj);
            out.push_back('{');
            bool first = true;
            for (auto& e : dict_of(v).entries()) {
                // Removed entries are skipped, which is why a flag and not the position decides
                // about the comma.
                if (e.key.tag == Tag::Unset) continue;
                if (!first) out += ", ";
                first = false;
                disp_elem(e.key, out, c);
                out += ": ";
                disp_elem(e.value, out, c);
                if (over(out, c)) break;
            }
            out.push_back('}');
            c.enclosing.pop_back();
            return;
        }
        case Tag::Range: {
            auto* r = v.as<RangeObj>();
            uint64_t n = range_length(r->start, r->end, r->step);
            out.push_back('[');
            for (uint64_t k = 0; k < n; ++k) {
                if (k) out += ", ";
                // Unsigned arithmetic wraps where signed would overflow, and the cast back gives
                // the right element: start 10, step -3, k = 2 gives 4.
                out += std::to_string(static_cast<int64_t>(static_cast<uint64_t>(r->start) + k * static_cast<uint64_t>(r->step)));
                if (over(out, c)) break;
            }
            out.push_back(']');
            return;
        }
        case Tag::Function:
            out += "def " + v.as<ClosureObj>()->fn->proto.name + "(...) ... end";
            return;
        case Tag::Builtin: {
            out += "builtin function ";
            out += zefra_builtins::builtin_name_or_q(v.u.builtin);
            return;
        }
        case Tag::CompiledFunction:
            out += "def " + v.as<CompiledFunctionObj>()->proto.name + "(...) ... end";
            return;
        case Tag::Struct: out += "struct " + v.as<StructObj>()->name; return;
        case Tag::Contract: out += "contract " + v.as<ContractObj>()->name; return;
        case Tag::Instance: {
            auto* in = v.as<InstanceObj>();
            out += in->def()->name;
            if (encloses(c, in) || c.enclosing.size() >= kMaxDepth) {
                out += "{...}";
                return;
            }
            c.enclosing.push_back(in);
            out.push_back('{');
            for (size_t k = 0; k < in->fields.size(); ++k) {
                if (k) out += ", ";
                out += in->fields[k].first;
                out += ": ";
                disp_elem(in->fields[k].second, out, c);
                if (over(out, c)) break;
            }
            out.push_back('}');
            c.enclosing.pop_back();
            return;
        }
        case Tag::Cell: out += "<cell>"; return;
        case Tag::Iterator: out += "iterator"; return;
        case Tag::Rethrow: out += "rethrow token"; return;
        case Tag::Native: out += v.as<NativeObj>()->display(); return;
        case Tag::Unset: return;
    }
}

}  // namespace

void append_display(const VmValue& v, std::string& out) {
    Heap* h = Heap::current();
    // The heap's remaining room limits the text; without a heap the limit is 2^30 bytes.
    DisplayCtx c{{}, h ? h->room() : (size_t{1} << 30)};
    size_t before = out.size();
    disp(v, out, c, false);
    if (c.full) {
        // The text would pass the run's cap: keep what fits and mark the heap as exceeded.
        out.resize(before + std::min(out.size() - before, c.limit));
        charge(c.limit + 1);
    }
}

std::string display(const VmValue& v) {
    std::string out;
    append_display(v, out);
    return out;
}

std::string key_text(const VmValue& key) { return key.tag == Tag::String ? quote(str_of(key)) : display(key); }

namespace {

// Large integers lose precision above 2^53, so comparisons with a float are made on the rounded
// value.
double num_as_double(const VmValue& v) {
    switch (v.tag) {
        case Tag::Integer: return static_cast<double>(v.u.i);
        case Tag::Float: return v.u.f;
        case Tag::Decimal: return zefra_decimal::to_f64(dec_of(v));
        default: return 0;
    }
}

bool eq(const VmValue& a, const VmValue& b, size_t depth);

// Compares in decimal, without the detour through double, so large integers stay exact.
bool dec_eq_int(const VmDecimal& d, int64_t i) { return zefra_decimal::equal(d, VmDecimal{i, 0}); }

// Integers, floats and decimals compare by value across kinds. Containers compare by content with
// identity as a shortcut, so a list holding NaN equals itself although NaN does not.
bool eq(const VmValue& a, const VmValue& b, size_t depth) {
    switch (a.tag) {
        case Tag::Null: return b.tag == Tag::Null;
        case Tag::Boolean: return b.tag == Tag::Boolean && a.u.b == b.u.b;
        case Tag::Integer:
            if (b.tag == Tag::Integer) return a.u.i == b.u.i;
            if (b.tag == Tag::Decimal) return dec_eq_int(dec_of(b), a.u.i);
            if (b.tag == Tag::Float) return num_as_double(a) == b.u.f;
            return false;
        case Tag::Float:
            if (b.tag == Tag::Integer || b.tag == Tag::Float || b.tag == Tag::Decimal) return a.u.f == num_as_double(b);
            return false;
        case Tag::String: return b.tag == Tag::String && (a.u.obj == b.u.obj || str_of(a) == str_of(b));
        case Tag::Decimal:
            if (b.tag == Tag::Integer) return dec_eq_int(dec_of(a), b.u.i);
            if (b.tag == Tag::Decimal) return zefra_decimal::equal(dec_of(a), dec_of(b));
            if (b.tag == Tag::Float) return num_as_double(a) == b.u.f;
            return false;
        case Tag::List: {
            if (b.tag != Tag::List) return false;
            if (a.u.obj == b.u.obj) return true;
            // Bounds the recursion, so comparing two separate cyclic lists ends; at this depth
            // different objects count as unequal.
            if (depth >= kMaxDepth) return false;
            auto& x = list_of(a);
            auto& y = list_of(b);
            if (x.size() != y.size()) return false;
            for (size_t k = 0; k < x.size(); ++k)
                if (!eq(x[k], y[k], depth + 1)) return false;
            return true;
        }
        case Tag::Dict: {
            if (b.tag != Tag::Dict) return false;
            if (a.u.obj == b.u.obj) return true;
            if (depth >= kMaxDepth) return false;
            Dict& x = dict_of(a);
            Dict& y = dict_of(b);
            // With equal sizes it is enough to look up one side's keys in the other; insertion
            // order plays no part.
            if (x.size() != y.size()) return false;
            for (auto& e : x.entries()) {
                if (e.key.tag == Tag::Unset) continue;
                // Lookup follows dict_key, which keeps kinds apart: {1: x} and {1.0: x} differ
                // although 1 equals 1.0.
                auto k = dict_key(e.key);
                const Dict::Entry* f = k ? y.find(*k) : nullptr;
                if (!f || !eq(e.value, f->value, depth + 1)) return false;
            }
            return true;
        }
        case Tag::Instance: {
            if (b.tag != Tag::Instance) return false;
            if (a.u.obj == b.u.obj) return true;
            auto* x = a.as<InstanceObj>();
            auto* y = b.as<InstanceObj>();
            // Records are equal by fields if they share the same struct object; other instances
            // are equal only to themselves.
            if (!x->def()->is_record || x->st.u.obj != y->st.u.obj) return false;
            if (depth >= kMaxDepth || x->fields.size() != y->fields.size()) return false;
            for (auto& f : x->fields) {
                VmValue* g = y->field(f.first);
                if (!g || !eq(f.second, *g, depth + 1)) return false;
            }
            return true;
        }
        case Tag::Builtin: return b.tag == Tag::Builtin && a.u.builtin == b.u.builtin;
        case Tag::Unset: return false;
        // The remaining kinds compare by identity, so two ranges built separately are unequal even
        // with the same bounds.
        default: return a.tag == b.tag && a.u.obj == b.u.obj;
    }
}

}  // namespace

bool equals(const VmValue& a, const VmValue& b) { return eq(a, b, 0); }

// Zero of either sign, empty text and empty containers are false, while NaN is true. Kinds not
// listed, such as instances, are true.
bool is_truthy(const VmValue& v) {
    switch (v.tag) {
        case Tag::Null: return false;
        case Tag::Boolean: return v.u.b;
        case Tag::Integer: return v.u.i != 0;
        case Tag::Float: return v.u.f != 0.0;
        case Tag::String: return !str_of(v).empty();
        case Tag::List: return !list_of(v).empty();
        case Tag::Dict: return dict_of(v).size() != 0;
        default: return true;
    }
}

// Builds the lookup form of a value, with the tag as kind. Lists, dicts, instances and the other
// unlisted kinds give nullopt, which means they cannot be keys.
std::optional<DictKey> dict_key(const VmValue& v) {
    DictKey k;
    k.kind = static_cast<uint8_t>(v.tag);
    switch (v.tag) {
        case Tag::Null: return k;
        case Tag::Boolean: k.bits = v.u.b; return k;
        case Tag::Integer: k.bits = static_cast<uint64_t>(v.u.i); return k;
        // Floats are keyed by bit pattern, so 0.0 and -0.0 get different keys although they
        // compare equal.
        case Tag::Float: k.bits = std::bit_cast<uint64_t>(v.u.f); return k;
        case Tag::String: k.text = str_of(v); return k;
        case Tag::Decimal: {
            k.text = zefra_decimal::format(dec_of(v));
            // Trailing zeros go, so 1.50 and 1.5 share a key and 2.00 becomes "2". Without a point
            // nothing is cut, or 100 would turn into 1.
            if (k.text.find('.') != std::string::npos) {
                while (!k.text.empty() && k.text.back() == '0') k.text.pop_back();
                if (!k.text.empty() && k.text.back() == '.') k.text.pop_back();
            }
            return k;
        }
        default: return std::nullopt;
    }
}

// Counts the elements from start up to but not including end, rounding the division up: 0 to 10 by
// 3 gives (10 + 2) / 3 = 4. A zero step gives an empty range.
uint64_t range_length(int64_t start, int64_t end, int64_t step) {
    using u128 = unsigned __int128;
    if (step > 0) {
        if (start >= end) return 0;
        // The distance between two int64 values can need 64 unsigned bits, so it is computed in
        // 128.
        u128 span = static_cast<u128>(static_cast<__int128>(end) - start);
        return static_cast<uint64_t>((span + static_cast<u128>(step) - 1) / static_cast<u128>(step));
    }
    if (step < 0) {
        if (start <= end) return 0;
        u128 span = static_cast<u128>(static_cast<__int128>(start) - end);
        // Widened before negation, since the smallest int64 has no positive counterpart.
        u128 s = static_cast<u128>(-static_cast<__int128>(step));
        return static_cast<uint64_t>((span + s - 1) / s);
    }
    return 0;
}

// An integer index can only have failed by its range, so its value is shown; for other kinds the
// type is the problem.
std::string index_error(std::string_view what, const VmValue& index) {
    if (index.tag == Tag::Integer) return std::string(what) + " index out of range: " + std::to_string(index.u.i);
    return std::string(what) + " index must be an integer, got " + type_name(index);
}

// Three outcomes: null is a bound left out, given as an empty optional for the caller to fill in;
// an integer is passed on unclamped; other kinds are an error.
std::expected<std::optional<int64_t>, std::string> slice_bound(const VmValue& v, std::string_view which) {
    if (v.tag == Tag::Null) return std::optional<int64_t>{};
    if (v.tag == Tag::Integer) return std::optional<int64_t>{v.u.i};
    return std::unexpected("slice " + std::string(which) + " must be INT, got " + type_name(v));
}

}  // namespace zefra_value
