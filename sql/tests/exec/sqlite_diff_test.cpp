// Differential test against SQLite: operators and functions that both engines define alike,
// over random NULL, big and mixed-kind values. Each case is one SQL expression text evaluated
// by both; the answers must be the same value (a BOOL here is SQLite's 0 or 1).
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>

#include "sql/src/exec/expr/eval.h"
#include "sql/src/plan/statement.h"

namespace sql::executor {
namespace {

// Draws random constant expressions as SQL text, has this engine and an in-memory SQLite evaluate
// each one, and compares the two answers as strings. Gen supplies random operands as Lit values,
// and draw joins their SQL spelling into an expression or gives up on a combination that the
// engines treat differently. ours and theirs must spell equal results identically, kind prefix
// included, because the test compares nothing but their text.
struct Lit {
    enum Kind { Null, Int, Double, Text, Bool } kind = Null;
    int64_t i = 0;
    double d = 0;
    std::string s;
    bool b = false;

    bool numeric() const { return kind == Int || kind == Double; }
    // Negative numbers come out in parentheses, as in (-5), so the minus stays with its number
    // whatever operator is put beside it.
    std::string sql() const {
        switch (kind) {
            case Null: return "NULL";
            case Int:
                // The parser reads a minus sign as an operator; the smallest INT has no literal.
                if (i == INT64_MIN) return "(-9223372036854775807 - 1)";
                // Negating i cannot overflow here, because INT64_MIN has already returned above.
                return i < 0 ? "(-" + std::to_string(-i) + ")" : std::to_string(i);
            case Double: {
                char buf[64];
                // 17 digits after the point make 18 significant ones, enough for the text to read
                // back as the same double. The sign is left to the next line.
                std::snprintf(buf, sizeof buf, "%.17e", std::fabs(d));  // exponent form: a DOUBLE in both
                return d < 0 ? std::string("(-") + buf + ")" : std::string(buf);
            }
            case Text: {
                std::string out = "'";
                // A quote inside the text is doubled: x'y becomes 'x''y'.
                for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
                return out + "'";
            }
            case Bool: return b ? "TRUE" : "FALSE";
        }
        return "NULL";
    }
};

class Gen {
  public:
    explicit Gen(uint32_t seed) : rng_(seed) {}
    // Uniform over 0 to n - 1, so n must be at least 1; for 0 the upper bound would wrap around.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    // One draw in three takes an edge value, the rest stay small. 9007199254740993 is 2^53 + 1,
    // the first positive integer a double cannot hold, and -4611686018427387904 times 2 lands
    // exactly on INT64_MIN.
    int64_t integer() {
        static const int64_t edges[] = {0, 1, -1, 2, 7, -7, 9007199254740992, 9007199254740993, INT64_MAX, INT64_MIN,
                                        INT64_MAX - 1, 1000000007, -4611686018427387904};
        if (pick(3) == 0) return edges[pick(std::size(edges))];
        return std::uniform_int_distribution<int64_t>(-1000, 1000)(rng_);
    }
    double real() {
        static const double edges[] = {0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 9007199254740992.0, 1e300, -1e300, 3.25e-5};
        if (pick(3) == 0) return edges[pick(std::size(edges))];
        return std::uniform_real_distribution<double>(-1000, 1000)(rng_);
    }
    // The non-ASCII word has three characters in five bytes, so a length counted in bytes would
    // show.
    std::string text() {
        static const char* words[] = {"", "a", "abc", "ABC", "aBc", "hello world", "x'y", "b", "ba", "\xC3\xA9t\xC3\xA9",
                                      "  pad  ", "abcabc"};
        return words[pick(std::size(words))];
    }
    // A fresh Lit is NULL, so returning it untouched yields NULL one time in eight; INT and DOUBLE
    // share the rest evenly.
    Lit number() {
        Lit l;
        if (pick(8) == 0) return l;
        if (pick(2) == 0) {
            l.kind = Lit::Int;
            l.i = integer();
        } else {
            l.kind = Lit::Double;
            l.d = real();
        }
        return l;
    }
    Lit int_or_null() {
        Lit l;
        if (pick(8) == 0) return l;
        l.kind = Lit::Int;
        l.i = integer();
        return l;
    }
    Lit text_or_null() {
        Lit l;
        if (pick(8) == 0) return l;
        l.kind = Lit::Text;
        l.s = text();
        return l;
    }
    Lit truth() {
        Lit l;
        if (pick(3) == 0) return l;
        l.kind = Lit::Bool;
        l.b = pick(2) == 0;
        return l;
    }

  private:
    std::mt19937 rng_;
};

// For the first three operators the builtin reports whether the exact result fits, and r itself is
// not used. Division and remainder are refused for a zero divisor and for INT64_MIN by -1, whose
// quotient 2^63 is one too large.
bool int_overflows(const std::string& op, int64_t a, int64_t b) {
    int64_t r;
    if (op == "+") return __builtin_add_overflow(a, b, &r);
    if (op == "-") return __builtin_sub_overflow(a, b, &r);
    if (op == "*") return __builtin_mul_overflow(a, b, &r);
    if (op == "/" || op == "%") return b == 0 || (a == INT64_MIN && b == -1);
    return false;
}

// One expression both engines define alike, or nothing when the draw falls outside that set.
std::optional<std::string> draw(Gen& g) {
    static const char* cmp_ops[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (g.pick(12)) {
        case 0: {  // comparison of numbers across kinds, or of texts
            Lit a = g.pick(3) == 0 ? g.text_or_null() : g.number();
            // The right side follows the kind of the left, so a text is never compared with a
            // number; a NULL on the left is paired with a number or NULL.
            Lit b = a.kind == Lit::Text ? g.text_or_null() : g.number();
            // An INT beyond 2^53 against a DOUBLE: this engine compares through doubles, SQLite
            // exactly.
            auto wide = [](const Lit& x) { return x.kind == Lit::Int && (x.i > (1LL << 53) || x.i < -(1LL << 53)); };
            // For example 9007199254740993 against 9007199254740992.0 is equal through doubles but
            // greater when compared exactly. Two wide INTs are still compared.
            if ((wide(a) && b.kind == Lit::Double) || (wide(b) && a.kind == Lit::Double)) return std::nullopt;
            return a.sql() + " " + cmp_ops[g.pick(6)] + " " + b.sql();
        }
        case 1: {  // arithmetic; INT results must not leave the 64-bit range (SQLite turns them REAL)
            static const char* ops[] = {"+", "-", "*"};
            std::string op = ops[g.pick(3)];
            Lit a = g.number(), b = g.number();
            if (a.kind == Lit::Int && b.kind == Lit::Int && int_overflows(op, a.i, b.i)) return std::nullopt;
            return a.sql() + " " + op + " " + b.sql();
        }
        case 2: {  // INT division and remainder with a non-zero divisor
            std::string op = g.pick(2) ? "/" : "%";
            Lit a = g.int_or_null(), b = g.int_or_null();
            // With a NULL dividend, 1 stands in for it, so only a zero divisor drops the draw. A
            // NULL divisor needs no check.
            if (b.kind == Lit::Int && int_overflows(op, a.kind == Lit::Int ? a.i : 1, b.i)) return std::nullopt;
            return a.sql() + " " + op + " " + b.sql();
        }
        case 3: {  // three-valued logic
            static const char* ops[] = {"AND", "OR"};
            std::string e = g.truth().sql() + " " + ops[g.pick(2)] + " " + g.truth().sql();
            // Without the parentheses NOT would bind to the first operand alone.
            return g.pick(2) ? "NOT (" + e + ")" : e;
        }
        case 4: {
            Lit a = g.pick(2) ? g.number() : g.text_or_null();
            return a.sql() + (g.pick(2) ? " IS NULL" : " IS NOT NULL");
        }
        case 5: {  // IN lists with NULL members
            Lit x = g.number();
            std::string list;
            // One to four members, so the list is never empty.
            for (size_t i = 0, n = 1 + g.pick(4); i < n; ++i) list += (i ? ", " : "") + g.number().sql();
            return x.sql() + (g.pick(2) ? " IN (" : " NOT IN (") + list + ")";
        }
        case 6: {
            Lit a = g.pick(2) ? g.int_or_null() : g.text_or_null();
            Lit b = g.pick(2) ? g.int_or_null() : g.text_or_null();
            return a.sql() + " || " + b.sql();
        }
        case 7: {
            Lit a = g.number(), b = g.number(), c = g.number();
            return "coalesce(" + a.sql() + ", " + b.sql() + ", " + c.sql() + ")";
        }
        case 8: {
            // Both operands are INT or NULL, so the equality test inside nullif never mixes INT
            // with DOUBLE.
            Lit a = g.int_or_null(), b = g.int_or_null();
            return "nullif(" + a.sql() + ", " + b.sql() + ")";
        }
        case 9: {
            Lit a = g.number();
            if (a.kind == Lit::Int && a.i == INT64_MIN) return std::nullopt;  // SQLite: integer overflow
            return "abs(" + a.sql() + ")";
        }
        case 10: {
            Lit s = g.text_or_null();
            static const char* fns[] = {"length", "upper", "lower"};
            std::string f = fns[g.pick(3)];
            if (f != "length" && s.kind == Lit::Text)
                for (unsigned char c : s.s)
                    if (c >= 0x80) return std::nullopt;  // SQLite folds ASCII letters only
            return f + "(" + s.sql() + ")";
        }
        default: {
            Lit s = g.text_or_null(), t = g.text_or_null();
            if (g.pick(2)) {
                // An empty search text is skipped; a NULL one is still compared.
                if (t.kind == Lit::Text && t.s.empty()) return std::nullopt;
                return "replace(" + s.sql() + ", " + t.sql() + ", 'Z')";
            }
            Lit start;
            start.kind = Lit::Int;
            // The start runs from 1 to 5 and the length from 0 to 4, so empty results and starts
            // past the end of short words occur, but no zero or negative start.
            start.i = 1 + static_cast<int64_t>(g.pick(5));
            Lit len;
            len.kind = Lit::Int;
            len.i = static_cast<int64_t>(g.pick(5));
            return "substr(" + s.sql() + ", " + start.sql() + ", " + len.sql() + ")";
        }
    }
}

// Parses the text as a full SELECT but evaluates just its first projected expression, with no
// input columns, so the expression has to be constant.
std::string ours(const std::string& expr) {
    auto st = parser::parse_sql("SELECT " + expr);
    if (!st) return "error: " + st.error().message();
    const auto& q = std::get<parser::Query>((*st)[0]).query;
    const auto& e = std::get<parser::Box<parser::SelectStmt>>(q.body.node)->projection[0].expr;
    static const InputColumns kNone;
    auto v = eval_expr(e, kNone, {}, {});
    if (!v) return "error: " + v.error().message();
    switch (v->kind()) {
        case Value::Kind::Null: return "NULL";
        // SQLite reports truth values as integers, so TRUE must read INT 1 to match.
        case Value::Kind::Bool: return "INT " + std::to_string(v->as_bool() ? 1 : 0);
        case Value::Kind::Int: return "INT " + std::to_string(v->as_int());
        case Value::Kind::Double: {
            char buf[64];
            // 17 significant digits tell any two different finite doubles apart, so REAL answers
            // must agree exactly, without a tolerance.
            std::snprintf(buf, sizeof buf, "REAL %.17g", v->as_double());
            return buf;
        }
        case Value::Kind::Text: return "TEXT " + v->as_text();
        default: return "other " + v->debug();
    }
}

std::string theirs(sqlite3* db, const std::string& expr) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT " + expr;
    // A failed prepare leaves st null, so this return has no statement to finalize.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error: " + std::string(sqlite3_errmsg(db));
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
        switch (sqlite3_column_type(st, 0)) {
            case SQLITE_NULL: out = "NULL"; break;
            case SQLITE_INTEGER: out = "INT " + std::to_string(sqlite3_column_int64(st, 0)); break;
            case SQLITE_FLOAT: {
                char buf[64];
                std::snprintf(buf, sizeof buf, "REAL %.17g", sqlite3_column_double(st, 0));
                out = buf;
                break;
            }
            // The text belongs to the statement and is gone after finalize, so it is copied into
            // out first.
            case SQLITE_TEXT: out = "TEXT " + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))); break;
            default: out = "other";
        }
    } else {
        // The message is fetched before finalize, which may replace the connection's last error.
        out = "error: " + std::string(sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    return out;
}

TEST(SqliteDifferential, OperatorsAndFunctionsAgree) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The fixed seed makes a build draw the same expressions on every run, so a reported mismatch
    // can be repeated.
    Gen g(20261216);
    int compared = 0;
    for (int i = 0; i < 6000; ++i) {
        auto e = draw(g);
        if (!e) continue;
        ++compared;
        EXPECT_EQ(ours(*e), theirs(db, *e)) << *e;
    }
    // Skipped draws use up iterations too; this bound fails the test if draw starts to reject so
    // much that few expressions are really compared.
    EXPECT_GT(compared, 4000);
    sqlite3_close(db);
}

}  // namespace
}  // namespace sql::executor
