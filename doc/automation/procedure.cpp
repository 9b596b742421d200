/*
 * Runs procedures written as JSON documents: a definition is parsed, the caller's parameters are
 * bound to its declared names, and its steps run in order inside one engine transaction. Each step
 * yields an outcome; Continue moves on, while the first error, abort or return ends the run, also
 * from inside nested branches. Errors and aborts drop the transaction; a return, or running out of
 * steps, commits it. Steps pass data through one shared environment of parameters and variables,
 * which "$" references read. A thread-local guard can veto a collection step before it reaches the
 * engine.
 */
#include "doc/automation/procedure.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "doc/automation/records.h"
#include "doc/engine/engine.h"

namespace tavri::procedure {

namespace {

using base::Document;

EngineError err(std::string m) { return EngineError::procedure_error(std::move(m)); }

// The slot is per thread, so a guard installed on one thread does not affect procedures running on
// another. An empty guard means no restriction.
StepGuard& step_guard() {
    thread_local StepGuard guard;
    return guard;
}

std::expected<void, EngineError> guard_step(std::string_view kind, std::string_view collection,
                                            const Document* pipeline) {
    const StepGuard& g = step_guard();
    if (!g) return {};
    return g(kind, collection, pipeline);
}

bool is_reference(const Document& v) { return v.is_string() && !v.as_string().empty() && v.as_string()[0] == '$'; }

// Collects the parts of `resolved` that came from references in `written` (caller data, not the
// author's literals), each with the member key it sits under.
void from_references(const Document& written, const Document& resolved, std::string_view key,
                     std::vector<std::pair<std::string_view, const Document*>>& out) {
    // The entries point into both `written` and `resolved`, so both must outlive `out`. An
    // arithmetic object that collapsed to a number no longer matches its written shape and is
    // skipped; it can add no operators or names.
    if (is_reference(written)) {
        out.emplace_back(key, &resolved);
    } else if (written.is_array() && resolved.is_array() && written.size() == resolved.size()) {
        for (size_t i = 0; i < written.size(); ++i)
            from_references(written.as_array()[i], resolved.as_array()[i], key, out);
    } else if (written.is_object() && resolved.is_object()) {
        for (const auto& [k, v] : written.as_object())
            if (const Document* r = resolved.get(k)) from_references(v, *r, k, out);
    }
}

bool names_collection(std::string_view key) {
    return key == "from" || key == "coll" || key == "into" || key == "$out" || key == "$unionWith" || key == "$merge";
}

// True when a string under a collection-naming key of `v` (or `v` itself under `key`) names a
// system collection.
bool names_system_collection(const Document& v, std::string_view key) {
    if (v.is_string()) return names_collection(key) && !v.as_string().empty() && v.as_string()[0] == '_';
    // Array elements inherit the key of the array, while object members are judged under their own
    // key. So a whole stage supplied by the caller, such as {"$lookup": {"from": "_alerts"}}, is
    // caught even when `key` starts out empty.
    if (v.is_array()) {
        for (const auto& e : v.as_array())
            if (names_system_collection(e, key)) return true;
    } else if (v.is_object()) {
        for (const auto& [k, e] : v.as_object())
            if (names_system_collection(e, k)) return true;
    }
    return false;
}

bool is_system(std::string_view collection) { return !collection.empty() && collection[0] == '_'; }

// A filter on a system collection takes caller data only as scalars: an object or array from a
// parameter could carry operators the author never wrote.
std::expected<void, EngineError> check_filter(std::string_view collection, const Document* written,
                                              const Document& resolved) {
    // Without a written query the filter is the empty object, which holds no caller data. Literal
    // objects in the query pass: with {"n": {"$gt": "$param.x"}}, only the value of x has to be a
    // scalar.
    if (!written || !is_system(collection)) return {};
    std::vector<std::pair<std::string_view, const Document*>> refs;
    from_references(*written, resolved, "", refs);
    for (const auto& [k, v] : refs)
        if (v->is_object() || v->is_array())
            return std::unexpected(err("a filter on system collection '" + std::string(collection) +
                                       "' takes only scalar values from references"));
    return {};
}

// Gives nothing for NaN and the infinities as well as for non-numbers, so callers need no separate
// test before comparing.
std::optional<double> finite_number(const Document& v) {
    if (!v.is_number()) return std::nullopt;
    auto d = v.as_f64();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// Whole results become integers, so 6 / 2 is stored as 3, while 7 / 2 stays 3.5. An overflow to
// infinity becomes null.
Document number_result(double r) {
    if (!std::isfinite(r)) return Document();
    // The upper bound is strict because 2^63 is a double but does not fit in int64_t; casting it
    // would be undefined behaviour.
    if (std::trunc(r) == r && r >= -9223372036854775808.0 && r < 9223372036854775808.0)
        return Document::integer(static_cast<int64_t>(r));
    return Document::floating(r);
}

// {"$add": [a, b]} and its siblings, over a resolved object; nothing when it is not one.
std::optional<Document> arithmetic(const Document& obj) {
    if (obj.size() != 1) return std::nullopt;
    const auto& [key, arg] = obj.as_object().members()[0];
    if (key != "$add" && key != "$subtract" && key != "$multiply" && key != "$divide" && key != "$mod")
        return std::nullopt;
    if (!arg.is_array() || arg.size() != 2) return std::nullopt;
    const auto& a0 = arg.as_array()[0];
    const auto& a1 = arg.as_array()[1];
    // Operands that are not numbers are no error: the object is handed on unchanged, so ordinary
    // data that happens to have this shape survives.
    if (!a0.is_number() || !a1.is_number()) return std::nullopt;
    double a = *a0.as_f64();
    double b = *a1.as_f64();
    if (key == "$add") return number_result(a + b);
    if (key == "$subtract") return number_result(a - b);
    if (key == "$multiply") return number_result(a * b);
    // Covers both $divide and $mod. With a zero divisor eval_operand keeps the object as it
    // stands, for example {"$divide": [1, 0]}.
    if (b == 0) return std::nullopt;
    if (key == "$divide") return number_result(a / b);
    return number_result(std::fmod(a, b));
}

// Splits at the first dot: "user.address.city" finds the entry "user" and leaves "address.city" to
// resolve_path. An unknown name gives null, not an error, so a misspelt reference goes unreported.
Document lookup(const std::map<std::string, Document, std::less<>>& map, std::string_view rest) {
    size_t dot = rest.find('.');
    std::string_view name = rest.substr(0, dot);
    auto it = map.find(name);
    if (it == map.end()) return Document();
    if (dot == std::string_view::npos) return it->second;
    return resolve_path(it->second, rest.substr(dot + 1));
}

// A step without "query" gets the empty filter, which sets no condition. This applies to update
// and delete too.
Document filter_of(const Document& step, const ProcedureEnv& env) {
    const Document* q = step.get("query");
    return q ? eval_operand(*q, env) : Document::object();
}

// Builds a one-member marker such as {"inserted": true}. It says that the engine accepted the
// step, not how many documents it touched.
Document accepted(const char* key) {
    Document d = Document::object();
    d.set(key, Document(true));
    return d;
}

// The name in "as" is used literally and is not resolved as a reference. Results share the map
// used by "set" steps, so a repeated name overwrites the earlier value; without a string "as" the
// result is dropped.
void store_as(const Document& step, ProcedureEnv& env, Document result) {
    const Document* as = step.get("as");
    if (as && as->is_string()) env.vars.insert_or_assign(as->as_string(), std::move(result));
}

StepOutcome collection_step(const std::string& kind, const Document& step, ProcedureEnv& env, Engine& engine,
                            uint64_t tx) {
    // Resolving the whole step allows the collection name to be a reference. The other operands
    // are later taken from `step`, not from `whole`: a second pass over resolved data would treat
    // caller strings that begin with "$" as references.
    Document whole = eval_operand(step, env);
    const Document* coll_v = whole.get("collection");
    if (!coll_v || !coll_v->is_string()) return err("step missing 'collection'");
    const std::string& coll = coll_v->as_string();
    // A collection name taken from caller data never reaches the system collections.
    if (const Document* w = step.get("collection"); w && is_reference(*w) && is_system(coll))
        return err("a referenced collection may not be a system collection: " + coll);

    // The guard sees the resolved collection name and runs before the engine is called. Aggregate
    // waits until its pipeline is resolved, because its guard call also receives the pipeline.
    if (kind != "aggregate")
        if (auto g = guard_step(kind, coll, nullptr); !g) return g.error();

    if (kind == "find" || kind == "find_one" || kind == "count") {
        Document filter = filter_of(step, env);
        if (auto c = check_filter(coll, step.get("query"), filter); !c) return c.error();
        // All three kinds fetch every match: find_one then keeps the first and count takes the
        // size, so neither is cheaper than find here.
        auto docs = engine.tx_find(tx, coll, filter);
        if (!docs) return docs.error();
        if (kind == "find") {
            Document arr = Document::array();
            for (auto& d : *docs) arr.push_back(std::move(d));
            store_as(step, env, std::move(arr));
        } else if (kind == "find_one") {
            // No match stores null, which an "if" step then treats as false.
            store_as(step, env, docs->empty() ? Document() : std::move(docs->front()));
        } else {
            store_as(step, env, Document::unsigned_integer(docs->size()));
        }
        return Continue{};
    }
    if (kind == "insert") {
        const Document* d = step.get("document");
        if (!d) return err("insert step missing 'document'");
        // The outcome is checked only for an error; the variable receives the marker, not the new
        // id.
        auto id = engine.tx_insert(tx, coll, eval_operand(*d, env));
        if (!id) return id.error();
        store_as(step, env, accepted("inserted"));
        return Continue{};
    }
    if (kind == "update") {
        const Document* u = step.get("update");
        if (!u) return err("update step missing 'update'");
        Document filter = filter_of(step, env);
        if (auto c = check_filter(coll, step.get("query"), filter); !c) return c.error();
        auto r = engine.tx_update(tx, coll, filter, eval_operand(*u, env));
        if (!r) return r.error();
        store_as(step, env, accepted("modified"));
        return Continue{};
    }
    if (kind == "delete") {
        Document filter = filter_of(step, env);
        if (auto c = check_filter(coll, step.get("query"), filter); !c) return c.error();
        auto r = engine.tx_delete(tx, coll, filter);
        if (!r) return r.error();
        store_as(step, env, accepted("deleted"));
        return Continue{};
    }
    // aggregate
    const Document* p = step.get("pipeline");
    if (!p) return err("aggregate step missing 'pipeline'");
    Document pipeline = eval_operand(*p, env);
    std::vector<std::pair<std::string_view, const Document*>> refs;
    from_references(*p, pipeline, "", refs);
    // Only parts that came from references are tested, so a name the author wrote literally may
    // still be a system collection. With {"from": "$param.c"} and c = "_alerts" the step fails.
    for (const auto& [k, v] : refs)
        if (names_system_collection(*v, k))
            return err("a pipeline from references may not name a system collection");
    if (auto c = check_filter(coll, p, pipeline); !c) return c.error();
    if (auto g = guard_step(kind, coll, &pipeline); !g) return g.error();
    // Unlike the other collection steps, this call is not given the transaction id.
    auto out = engine.aggregate(coll, pipeline);
    if (!out) return out.error();
    Document arr = Document::array();
    for (auto& d : *out) arr.push_back(std::move(d));
    store_as(step, env, std::move(arr));
    return Continue{};
}

// A missing or non-array branch does nothing, so "else" is optional. Any outcome other than
// Continue is handed up, which lets a "return" inside a branch end the whole procedure. The branch
// has no scope of its own: variables it sets remain afterwards.
StepOutcome run_branch(const Document* branch, ProcedureEnv& env, Engine& engine, uint64_t tx) {
    if (!branch || !branch->is_array()) return Continue{};
    for (const auto& s : branch->as_array()) {
        StepOutcome o = run_step(s, env, engine, tx);
        if (!std::holds_alternative<Continue>(o)) return o;
    }
    return Continue{};
}

// Taking the transaction out of the engine and dropping it is the rollback. The result is ignored
// because the caller is already returning an error.
void rollback(Engine& engine, uint64_t tx) { (void)engine.take_transaction(tx); }

}  // namespace

// The old guard is moved out before the new one goes in. Scopes must therefore end on the thread
// that opened them and in reverse order, or the wrong guard is put back. An empty guard lifts the
// restriction for the scope.
ScopedStepGuard::ScopedStepGuard(StepGuard guard) : previous_(std::move(step_guard())) {
    step_guard() = std::move(guard);
}

ScopedStepGuard::~ScopedStepGuard() { step_guard() = std::move(previous_); }

// A per-thread counter starting at 0, returned by reference so that callers can raise and lower
// it. run_procedure does not change it.
uint32_t& procedure_depth() {
    thread_local uint32_t depth = 0;
    return depth;
}

// Checks only the outer shape. Step kinds and their fields are checked when a step runs, so a bad
// step in a branch not taken goes unnoticed. Steps are copied, so the result does not depend on
// `doc` staying alive.
std::expected<JsonProcedure, EngineError> parse_definition(const Document& doc) {
    const Document* name = doc.get("name");
    if (!doc.is_object() || !name || !name->is_string()) return std::unexpected(err("missing 'name'"));
    JsonProcedure p;
    p.name = name->as_string();
    if (const Document* params = doc.get("params")) {
        if (!params->is_array()) return std::unexpected(err("'params' must be an array"));
        for (const auto& e : params->as_array()) {
            if (!e.is_string()) return std::unexpected(err("params must be strings"));
            p.params.push_back(e.as_string());
        }
    }
    const Document* steps = doc.get("steps");
    if (!steps) return std::unexpected(err("missing 'steps'"));
    if (!steps->is_array()) return std::unexpected(err("'steps' must be an array"));
    if (steps->as_array().empty()) return std::unexpected(err("'steps' must not be empty"));
    p.steps = steps->as_array();
    return p;
}

std::expected<Document, EngineError> run_procedure(Engine& engine, const Document& definition, const Document& params) {
    auto proc = parse_definition(definition);
    if (!proc) return std::unexpected(proc.error());
    ProcedureEnv env;
    // An array binds by position and an object by name. Every declared name gets an entry, null
    // when the caller gave none; surplus values are ignored. For params ["a", "b"] and [1], a is 1
    // and b is null.
    if (params.is_array()) {
        const auto& a = params.as_array();
        for (size_t i = 0; i < proc->params.size(); ++i)
            env.params.insert_or_assign(proc->params[i], i < a.size() ? a[i] : Document());
    } else if (params.is_object()) {
        for (const auto& n : proc->params) {
            const Document* v = params.get(n);
            env.params.insert_or_assign(n, v ? *v : Document());
        }
    } else if (!proc->params.empty()) {
        return std::unexpected(err("params must be an object or array"));
    }

    // Everything that can fail before this point returns without a transaction open. From here on,
    // each exit has to commit or roll back.
    uint64_t tx = engine.begin_transaction();
    for (const auto& step : proc->steps) {
        StepOutcome o = run_step(step, env, engine, tx);
        if (std::holds_alternative<Continue>(o)) continue;
        if (auto* e = std::get_if<EngineError>(&o)) {
            rollback(engine, tx);
            return std::unexpected(std::move(*e));
        }
        if (auto* a = std::get_if<Abort>(&o)) {
            rollback(engine, tx);
            return std::unexpected(err(std::move(a->message)));
        }
        // Only Return is left here. Its value was computed while the step ran, but it reaches the
        // caller only if the commit succeeds.
        auto c = engine.commit_transaction(tx);
        if (!c) {
            // A failed commit is followed by a rollback so that the transaction is not left
            // registered with the engine.
            rollback(engine, tx);
            return std::unexpected(c.error());
        }
        return std::move(std::get<Return>(o).value);
    }
    auto c = engine.commit_transaction(tx);
    if (!c) {
        rollback(engine, tx);
        return std::unexpected(c.error());
    }
    return accepted("ok");
}

// Dispatches on the literal "step" text; a reference is not resolved there. Failures come back as
// outcomes, and run_procedure alone decides on commit or rollback, so nothing here may end the
// transaction.
StepOutcome run_step(const Document& step, ProcedureEnv& env, Engine& engine, uint64_t tx) {
    const Document* kind_v = step.get("step");
    if (!kind_v || !kind_v->is_string()) return err("step missing 'step' field");
    const std::string& kind = kind_v->as_string();
    if (kind == "find" || kind == "find_one" || kind == "count" || kind == "insert" || kind == "update" ||
        kind == "delete" || kind == "aggregate")
        return collection_step(kind, step, env, engine, tx);
    if (kind == "set") {
        const Document* name = step.get("name");
        if (!name || !name->is_string()) return err("set step missing 'name'");
        const Document* value = step.get("value");
        if (!value) return err("set step missing 'value'");
        // The value is evaluated before the assignment, so a step may update its own variable:
        // with n = 4, setting n to {"$add": ["$n", 1]} stores 5.
        env.vars.insert_or_assign(name->as_string(), eval_operand(*value, env));
        return Continue{};
    }
    if (kind == "if") {
        const Document* cond = step.get("condition");
        if (!cond) return err("if step missing 'condition'");
        // The first pass can turn a reference into a stored condition document; the second
        // resolves the references inside that document.
        Document c = eval_operand(eval_operand(*cond, env), env);
        bool truth;
        // Comparison operators count only under "$expr". A bare {"$gt": [1, 2]} is just an object,
        // and truthiness takes every object as true.
        if (const Document* expr = c.is_object() ? c.get("$expr") : nullptr) {
            auto t = eval_condition(*expr);
            if (!t) return t.error();
            truth = *t;
        } else {
            truth = truthiness(c);
        }
        return run_branch(step.get(truth ? "then" : "else"), env, engine, tx);
    }
    if (kind == "call_procedure") {
        Document whole = eval_operand(step, env);
        const Document* name = whole.get("name");
        if (!name || !name->is_string()) return err("call_procedure missing 'name'");
        const Document* p = whole.get("params");
        // The callee gets only its parameters, neither `tx` nor this environment. run_procedure
        // opens and commits a transaction of its own, so a later abort here does not undo what
        // such a callee committed.
        auto r = automation::call_procedure(engine, name->as_string(), p ? *p : Document::object());
        if (!r) return r.error();
        store_as(step, env, std::move(*r));
        return Continue{};
    }
    if (kind == "abort") {
        const Document* m = step.get("message");
        if (!m) return Abort{"procedure aborted"};
        Document v = eval_operand(*m, env);
        // A message that is not a string is reported as its JSON text.
        return Abort{v.is_string() ? v.as_string() : base::to_json(v)};
    }
    if (kind == "return") {
        const Document* v = step.get("value");
        return Return{v ? eval_operand(*v, env) : accepted("ok")};
    }
    return err("unknown step type: " + kind);
}

// Returns a copy with references replaced by their values, working from the innermost operands
// outwards. Looked-up values are not resolved again, so a parameter holding "$x" stays that text.
// Member keys are kept as written.
Document eval_operand(const Document& value, const ProcedureEnv& env) {
    if (value.is_string()) {
        const std::string& s = value.as_string();
        if (s.empty() || s[0] != '$') return value;
        std::string_view rest(s);
        // Tested first, so "$param.x" always means a parameter; a variable called "param" can be
        // read only whole, as "$param".
        if (rest.starts_with("$param.")) return lookup(env.params, rest.substr(7));
        return lookup(env.vars, rest.substr(1));
    }
    if (value.is_array()) {
        Document out = Document::array();
        for (const auto& e : value.as_array()) out.push_back(eval_operand(e, env));
        return out;
    }
    if (value.is_object()) {
        Document out = Document::object();
        for (const auto& [k, v] : value.as_object()) out.as_object().push_back_unchecked(k, eval_operand(v, env));
        // Runs after the members are resolved, so nested arithmetic works: {"$multiply": [{"$add":
        // [1, 2]}, 4]} becomes 3 times 4, which is 12.
        if (auto r = arithmetic(out)) return std::move(*r);
        return out;
    }
    return value;
}

// Walks by pointer and copies only the final value. On {"items": [{"n": 5}, {"n": 7}]} the path
// "items.1.n" gives 7. A missing member, an index past the end or a step into a scalar gives null.
Document resolve_path(const Document& value, std::string_view path) {
    const Document* cur = &value;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (cur->is_array()) {
            std::string_view digits = seg;
            if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
            uint64_t idx = 0;
            if (digits.empty()) return Document();
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
            // The whole segment must be digits, so "1x" gives null instead of element 1. Negative
            // or overflowing indexes fail the parse as well.
            if (ec != std::errc() || p != digits.data() + digits.size()) return Document();
            if (idx >= cur->as_array().size()) return Document();
            cur = &cur->as_array()[idx];
        } else if (cur->is_object()) {
            cur = cur->get(seg);
            if (!cur) return Document();
        } else {
            return Document();
        }
        if (dot == std::string_view::npos) return *cur;
        start = dot + 1;
    }
}

// Expects references to be resolved already, since it has no environment. Operands of a comparison
// are plain values, not nested conditions.
std::expected<bool, EngineError> eval_condition(const Document& value) {
    if (!value.is_object()) return truthiness(value);
    if (value.size() != 1) return std::unexpected(err("$expr must have exactly one operator"));
    const auto& [key, arg] = value.as_object().members()[0];
    if (key == "$and" || key == "$or") {
        if (!arg.is_array()) return std::unexpected(err(key + " requires an array"));
        bool is_and = key == "$and";
        for (const auto& e : arg.as_array()) {
            auto t = eval_condition(e);
            if (!t) return t;
            // Stops at the first element that settles the result, so errors in later elements do
            // not surface. An empty list gives true for $and and false for $or.
            if (*t != is_and) return !is_and;
        }
        return is_and;
    }
    if (key == "$not") {
        auto t = eval_condition(arg);
        if (!t) return t;
        return !*t;
    }
    if (key == "$eq" || key == "$ne" || key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte") {
        if (!arg.is_array()) return std::unexpected(err(key + " requires an array of 2 elements"));
        if (arg.size() != 2) return std::unexpected(err(key + " requires exactly 2 arguments"));
        const Document& x = arg.as_array()[0];
        const Document& y = arg.as_array()[1];
        int cmp;
        auto fx = finite_number(x);
        auto fy = finite_number(y);
        // Numeric order applies only when both sides are finite numbers. Otherwise texts are
        // compared: 10 is greater than 9, but 10 against the string "9" is less, because "1" sorts
        // before "9".
        if (fx && fy) {
            cmp = *fx < *fy ? -1 : (*fx > *fy ? 1 : 0);
        } else {
            int c = comparison_text(x).compare(comparison_text(y));
            cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        if (key == "$eq") return cmp == 0;
        if (key == "$ne") return cmp != 0;
        if (key == "$gt") return cmp > 0;
        if (key == "$gte") return cmp >= 0;
        if (key == "$lt") return cmp < 0;
        return cmp <= 0;
    }
    return std::unexpected(err("unknown condition operator: " + key));
}

// False are null, false, zero, non-finite numbers, the empty string and the empty array. An empty
// object is true, and so are the strings "0" and "false".
bool truthiness(const Document& value) {
    if (value.is_null()) return false;
    if (value.is_bool()) return value.as_bool();
    if (value.is_number()) {
        auto d = finite_number(value);
        return d && *d != 0;
    }
    if (value.is_string()) return !value.as_string().empty();
    if (value.is_array()) return value.size() != 0;
    return true;
}

// Types are not kept apart: null equals the empty string, and the boolean true equals the string
// "true". Arrays and objects compare by their JSON text.
std::string comparison_text(const Document& value) {
    if (value.is_null()) return "";
    if (value.is_bool()) return value.as_bool() ? "true" : "false";
    if (value.is_number()) return std::string(value.number_text());
    if (value.is_string()) return value.as_string();
    return base::to_json(value);
}

// Must run before a procedure is called through the engine's service table, as it puts
// run_procedure there.
void install_procedure_runner() { engine_services().call_procedure = run_procedure; }

}  // namespace tavri::procedure
