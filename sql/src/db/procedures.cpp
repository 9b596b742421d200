// Loading compiled procedures, running stored procedures, and the value conversions between SQL
// values and procedure values.
#include "sql/src/db/procedures.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/eval.h"
#include "sql/src/db/proc_args.h"
#include "zefra/src/bytecode.h"
#include "zefra/src/decimal.h"
#include "zefra/src/validate.h"
#include "zefra/src/vm.h"

namespace sql_zefra {

using sql::SqlError;
using sql::SqlErrorKind;
using zefra::Tag;

namespace {

SqlError error(SqlErrorKind kind, std::string text) { return SqlError::make(kind, std::move(text)); }

thread_local uint32_t t_call_depth = 0;

// Holds one level of the thread's procedure call depth for the length of a call.
class DepthHold {
  public:
    bool enter() {
        if (t_call_depth >= kMaxCallDepth) return false;
        ++t_call_depth;
        held_ = true;
        return true;
    }
    ~DepthHold() {
        if (held_ && t_call_depth > 0) --t_call_depth;
    }

  private:
    bool held_ = false;
};

// The Base64 text without Unicode white space, so a body may be broken into lines.
std::string strip_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(s.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
        out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

// mantissa / 10^scale as a double, 10^scale saturating (1 for a scale of 0 or less).
double decimal_as_double(const zefra::VmDecimal& d) {
    const double p =
        d.scale <= 0 ? 1.0 : static_cast<double>(sql::pow10_saturating(static_cast<uint64_t>(d.scale)));
    return static_cast<double>(d.mantissa) / p;
}

// A VM decimal as an SQL value: DECIMAL when the SQL side reads its text, else DOUBLE.
Value decimal_to_sql(const zefra::VmDecimal& d) {
    if (auto parsed = sql::Decimal::parse(zefra_decimal::format(d))) return Value::decimal(*parsed);
    return Value::real(decimal_as_double(d));
}

bool allowed_in_body(const sql::parser::Statement& s) {
    using namespace sql::parser;
    return std::holds_alternative<Call>(s) || std::holds_alternative<Insert>(s) ||
           std::holds_alternative<Query>(s) || std::holds_alternative<Update>(s) ||
           std::holds_alternative<Delete>(s) || std::holds_alternative<Savepoint>(s) ||
           std::holds_alternative<RollbackTo>(s) || std::holds_alternative<Release>(s);
}

std::vector<uint8_t> untyped(size_t n) { return std::vector<uint8_t>(n, sql::kNoTypeCode); }

std::atomic<size_t> g_memory_cap_override{0};

SqlResult<StatementResult> run_zefra(CallContext& ctx, const std::string& name, const ProcedureDef& def,
                                     const std::vector<Value>& args) {
    auto module = zefra_bytecode::read_portable(def.bytecode);
    if (!module)
        return std::unexpected(
            error(SqlErrorKind::CorruptStorage, "procedure " + name + ": " + module.error()));
    std::vector<VmValue> vm_args;
    {
        // Made outside any run's heap: under db.call the caller's run is current, and its cap
        // must not pay for values that the new run frees.
        zefra::HeapScope no_heap(nullptr);
        vm_args.reserve(args.size() + 1);
        vm_args.push_back(make_db(ctx));
        for (const Value& a : args) vm_args.push_back(sql_to_vm(a));
    }
    // The runner validates the module again: the stored bytes may come from a catalog file, a
    // restore or a replicated record that nobody checked.
    zefra_vm::RunLimits limits;
    if (const size_t cap = g_memory_cap_override.load(std::memory_order_relaxed)) limits.memory = cap;
    auto run = zefra_vm::run_function(*module, std::move(vm_args), limits);
    if (!run)
        return std::unexpected(error(SqlErrorKind::Evaluation, "procedure " + name + ": " + run.error()));
    // Converted while the run's heap still holds the value.
    auto rows = convert_result(name, run->value);
    if (!rows) return std::unexpected(rows.error());
    auto lines = output_lines(run->output);
    if (lines.empty()) return rows;
    return StatementResult::with_notices(std::move(*rows), std::move(lines));
}

SqlResult<StatementResult> run_sql_body(CallContext& ctx, const std::string& name, const ProcedureDef& def,
                                        const std::vector<Value>& args) {
    auto parsed = sql::parser::parse_sql(def.body);
    if (!parsed) return std::unexpected(parsed.error());
    // Every statement is checked before the first runs: a stored body that slipped past the check
    // at CREATE (an old catalog, a restore) must not stop half-way through.
    for (const auto& st : *parsed)
        if (!allowed_in_body(st))
            return std::unexpected(error(SqlErrorKind::CorruptStorage,
                                         "procedure " + name + " body contains a disallowed statement"));
    StatementResult last = StatementResult::ddl();
    for (auto& st : *parsed) {
        auto r = ctx.execute_statement(std::move(st), args);
        if (!r) return std::unexpected(r.error());
        last = std::move(*r);
    }
    return last;
}

}  // namespace

void set_procedure_memory_cap(size_t bytes) { g_memory_cap_override.store(bytes, std::memory_order_relaxed); }

SqlResult<void> load_procedure(ProcedureDef& def) {
    auto bytes = sql::base64_decode(strip_white_space(def.body));
    if (!bytes) return std::unexpected(error(SqlErrorKind::Parse, "invalid base64 in ZEFRA procedure body"));
    auto module = zefra_bytecode::read_portable(*bytes);
    if (!module) return std::unexpected(error(SqlErrorKind::Parse, module.error()));
    // The top-level code, then every function constant in order: async ones refused first.
    if (auto ok = zefra_bytecode::validate_module(*module); !ok)
        return std::unexpected(error(SqlErrorKind::Unsupported, ok.error()));
    const zefra_bytecode::FunctionProto* run = nullptr;
    for (const auto& k : module->constants) {
        if (!k.is_function()) continue;
        const auto& f = std::get<zefra_bytecode::FunctionProto>(k.value);
        if (f.name == zefra_vm::kEntryName) {
            run = &f;
            break;
        }
    }
    if (!run)
        return std::unexpected(
            error(SqlErrorKind::Unsupported, "ZEFRA procedure must define a function 'run'"));
    const size_t declared = def.params.size();
    if (run->arity != declared + 1)
        return std::unexpected(
            error(SqlErrorKind::Unsupported, "'run' must take " + std::to_string(declared + 1) +
                                                 " parameter(s) (db + " + std::to_string(declared) +
                                                 " declared), got " + std::to_string(run->arity)));
    def.body = "<zefra bytecode, " + std::to_string(bytes->size()) + " bytes>";
    def.bytecode = std::move(*bytes);
    return {};
}

SqlResult<StatementResult> call_procedure(CallContext& ctx, const std::string& name,
                                          std::vector<Value> args) {
    DepthHold depth;
    if (!depth.enter())
        return std::unexpected(error(SqlErrorKind::Evaluation, "maximum procedure call depth (" +
                                                                   std::to_string(kMaxCallDepth) +
                                                                   ") exceeded (infinite recursion?)"));
    auto def = ctx.database().procedure_def(name);
    if (!def) return std::unexpected(error(SqlErrorKind::NoSuchProcedure, name));
    if (args.size() != def->params.size())
        return std::unexpected(error(SqlErrorKind::Evaluation,
                                     "procedure " + name + " takes " + std::to_string(def->params.size()) +
                                         " argument(s), got " + std::to_string(args.size())));
    for (size_t i = 0; i < args.size(); ++i) {
        auto v = sql::executor::coerce_procedure_arg(std::move(args[i]), def->params[i].second,
                                                     def->params[i].first);
        if (!v) return std::unexpected(v.error());
        args[i] = std::move(*v);
    }
    if (def->language == sql::ProcedureLanguage::Zefra) return run_zefra(ctx, name, *def, args);
    return run_sql_body(ctx, name, *def, args);
}

// ---- conversions ----

VmValue sql_to_vm(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Null:
            return VmValue::null();
        case K::Bytes:
            return zefra::make_string(sql::base64_encode(v.as_bytes()));
        case K::Int:
        case K::Timestamp:
            return VmValue::integer(v.as_int());
        case K::Double:
            return VmValue::floating(v.as_double());
        case K::Text:
            return zefra::make_string(v.as_text());
        case K::Bool:
            return VmValue::boolean(v.as_bool());
        case K::Decimal: {
            const sql::Decimal& d = v.as_decimal();
            if (auto parsed = zefra_decimal::parse(d.to_string())) return zefra::make_decimal(*parsed);
            const double p = d.scale == 0 ? 1.0 : static_cast<double>(sql::pow10_saturating(d.scale));
            return VmValue::floating(static_cast<double>(d.mantissa) / p);
        }
    }
    return VmValue::null();
}

SqlResult<Value> vm_to_sql(std::string_view procedure, const VmValue& v) {
    switch (v.tag) {
        case Tag::Null:
            return Value::null();
        case Tag::Boolean:
            return Value::boolean(v.u.b);
        case Tag::Integer:
            return Value::integer(v.u.i);
        case Tag::Float:
            return Value::real(v.u.f);
        case Tag::String:
            return Value::text(zefra::str_of(v));
        case Tag::Decimal:
            return decimal_to_sql(zefra::dec_of(v));
        case Tag::List:
        case Tag::Dict:
            return Value::text(zefra_value::display(v));
        default:
            return std::unexpected(error(SqlErrorKind::Evaluation,
                                         "procedure " + std::string(procedure) +
                                             ": unsupported result value: " + zefra_value::type_name(v)));
    }
}

SqlResult<StatementResult> convert_result(std::string_view procedure, const VmValue& v) {
    const std::string p(procedure);
    auto key_error = [&] {
        return error(SqlErrorKind::Evaluation,
                     "procedure " + p + ": procedure result dict keys must be strings");
    };
    switch (v.tag) {
        case Tag::Null:
            return StatementResult::make_rows({}, {}, {});
        case Tag::Boolean:
        case Tag::Integer:
        case Tag::Float:
        case Tag::String:
        case Tag::Decimal: {
            auto cell = vm_to_sql(p, v);
            if (!cell) return std::unexpected(cell.error());
            std::vector<sql::Row> rows(1);
            rows[0].push_back(std::move(*cell));
            return StatementResult::make_rows({"value"}, untyped(1), std::move(rows));
        }
        case Tag::Dict: {
            std::vector<std::string> columns;
            sql::Row row;
            for (const auto& e : zefra::dict_of(v).entries()) {
                if (e.key.tag == Tag::Unset) continue;
                if (e.key.tag != Tag::String) return std::unexpected(key_error());
                auto cell = vm_to_sql(p, e.value);
                if (!cell) return std::unexpected(cell.error());
                columns.push_back(zefra::str_of(e.key));
                row.push_back(std::move(*cell));
            }
            const size_t n = columns.size();
            std::vector<sql::Row> rows;
            rows.push_back(std::move(row));
            return StatementResult::make_rows(std::move(columns), untyped(n), std::move(rows));
        }
        case Tag::List: {
            const auto& items = zefra::list_of(v);
            bool all_dicts = !items.empty();
            for (const auto& it : items) all_dicts = all_dicts && it.tag == Tag::Dict;
            std::vector<sql::Row> rows;
            rows.reserve(items.size());
            if (!all_dicts) {
                for (const auto& it : items) {
                    auto cell = vm_to_sql(p, it);
                    if (!cell) return std::unexpected(cell.error());
                    sql::Row row;
                    row.push_back(std::move(*cell));
                    rows.push_back(std::move(row));
                }
                return StatementResult::make_rows({"value"}, untyped(1), std::move(rows));
            }
            // Columns: the union of the keys, in the order first met.
            std::vector<std::string> columns;
            std::unordered_map<std::string, size_t> position;
            for (const auto& it : items)
                for (const auto& e : zefra::dict_of(it).entries()) {
                    if (e.key.tag == Tag::Unset) continue;
                    if (e.key.tag != Tag::String) return std::unexpected(key_error());
                    if (position.emplace(zefra::str_of(e.key), columns.size()).second)
                        columns.push_back(zefra::str_of(e.key));
                }
            for (const auto& it : items) {
                sql::Row row(columns.size());
                for (const auto& e : zefra::dict_of(it).entries()) {
                    if (e.key.tag == Tag::Unset) continue;
                    auto cell = vm_to_sql(p, e.value);
                    if (!cell) return std::unexpected(cell.error());
                    row[position.at(zefra::str_of(e.key))] = std::move(*cell);
                }
                rows.push_back(std::move(row));
            }
            const size_t n = columns.size();
            return StatementResult::make_rows(std::move(columns), untyped(n), std::move(rows));
        }
        default:
            return std::unexpected(
                error(SqlErrorKind::Evaluation,
                      "procedure " + p + ": unsupported result type " + zefra_value::type_name(v)));
    }
}

std::vector<std::string> output_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::expected<Value, std::string> vm_to_param(const VmValue& v) {
    switch (v.tag) {
        case Tag::Null:
            return Value::null();
        case Tag::Boolean:
            return Value::boolean(v.u.b);
        case Tag::Integer:
            return Value::integer(v.u.i);
        case Tag::Float:
            return Value::real(v.u.f);
        case Tag::String:
            return Value::text(zefra::str_of(v));
        case Tag::Decimal:
            return decimal_to_sql(zefra::dec_of(v));
        default:
            return std::unexpected("unsupported parameter type: " + zefra_value::type_name(v));
    }
}

VmValue outcome_to_vm(const StatementResult& r) {
    switch (r.kind) {
        case StatementResult::Kind::Rows: {
            std::vector<VmValue> out;
            out.reserve(r.rows.size());
            for (const auto& row : r.rows) {
                // Past the run's memory cap the run stops at its next step: build no more.
                if (const zefra::Heap* h = zefra::Heap::current(); h && h->exceeded()) break;
                VmValue d = zefra::make_dict();
                for (size_t c = 0; c < r.columns.size() && c < row.size(); ++c) {
                    VmValue key = zefra::make_string(r.columns[c]);
                    auto k = zefra_value::dict_key(key);
                    zefra::dict_of(d).insert(std::move(*k), key, sql_to_vm(row[c]));
                }
                out.push_back(std::move(d));
            }
            return zefra::make_list(std::move(out));
        }
        case StatementResult::Kind::Affected:
            return VmValue::integer(static_cast<int64_t>(r.count));
        case StatementResult::Kind::WithNotices:
            return r.inner ? outcome_to_vm(*r.inner) : VmValue::null();
        case StatementResult::Kind::Ddl:
        case StatementResult::Kind::Transaction:
            return VmValue::null();
    }
    return VmValue::null();
}

}  // namespace sql_zefra

namespace sql::executor {

SqlResult<QueryOutcome> call_procedure(SqlDatabase& db, const std::string& name, std::vector<Value> args) {
    sql_zefra::AutocommitContext ctx(db);
    return sql_zefra::call_procedure(ctx, name, std::move(args));
}

SqlResult<QueryOutcome> run_call(SqlDatabase& db, const parser::Call& s, std::span<const Value> params) {
    std::vector<Value> args;
    args.reserve(s.args.size());
    for (const auto& e : s.args) {
        auto v = eval_expr(e, {}, {}, params);
        if (!v) return std::unexpected(v.error());
        args.push_back(std::move(*v));
    }
    return call_procedure(db, s.name, std::move(args));
}

}  // namespace sql::executor
