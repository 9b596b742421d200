// Expressions: one Pratt loop over a fixed precedence table, plus the keyword forms
// (CAST, EXTRACT, SUBSTRING, TRIM, CASE, INTERVAL ...), function calls and data types.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax::detail {

namespace {

// Precedences; a higher number binds tighter.
constexpr int kOr = 5, kXor = 6, kAnd = 10, kNot = 15, kIs = 17, kLike = 19, kCmp = 20, kPipe = 21, kCaret = 22,
              kAmp = 23, kShift = 24, kPlus = 30, kMul = 40, kAtTz = 41, kCollate = 42, kCast = 50, kSubscript = 55;

// One binary operator written in punctuation: its spelling, the operator stored in the tree and
// how tightly it binds.
struct OpEntry {
  // The exact token text; op_id compares it whole, so "<" and "<=" are separate rows.
  std::string_view text;
  BinaryOperator op;
  int prec;
};
// A row's position is its identity: op_id returns index + 1, which makes "=" 1 and "<=>" 8 and
// leaves 0 to mean "not a binary operator". A new operator needs a row here and a branch in
// punct_info, and its id has to fit in one byte.
constexpr OpEntry kBinaryPuncts[] = {
    {"=", BinaryOperator::Eq, kCmp},          {"<", BinaryOperator::Lt, kCmp},
    {">", BinaryOperator::Gt, kCmp},          {"<=", BinaryOperator::LtEq, kCmp},
    {">=", BinaryOperator::GtEq, kCmp},       {"<>", BinaryOperator::NotEq, kCmp},
    {"!=", BinaryOperator::NotEq, kCmp},      {"<=>", BinaryOperator::Spaceship, kCmp},
    {"~", BinaryOperator::RegexMatch, kCmp},  {"~*", BinaryOperator::RegexIMatch, kCmp},
    {"!~", BinaryOperator::RegexNotMatch, kCmp}, {"!~*", BinaryOperator::RegexNotIMatch, kCmp},
    {"@>", BinaryOperator::AtArrow, kCmp},    {"<@", BinaryOperator::ArrowAt, kCmp},
    {"|", BinaryOperator::BitwiseOr, kPipe},  {"^", BinaryOperator::BitwiseXor, kCaret},
    {"&", BinaryOperator::BitwiseAnd, kAmp},  {"<<", BinaryOperator::ShiftLeft, kShift},
    {">>", BinaryOperator::ShiftRight, kShift}, {"+", BinaryOperator::Plus, kPlus},
    {"-", BinaryOperator::Minus, kPlus},      {"*", BinaryOperator::Multiply, kMul},
    {"/", BinaryOperator::Divide, kMul},      {"%", BinaryOperator::Modulo, kMul},
    {"||", BinaryOperator::StringConcat, kMul}, {"->", BinaryOperator::Arrow, kCast},
    {"->>", BinaryOperator::LongArrow, kCast}, {"#>", BinaryOperator::HashArrow, kCast},
    {"#>>", BinaryOperator::HashLongArrow, kCast},
};

// The operator entry of a punctuation token, looked up once by the parser (punct_info).
const OpEntry* binary_punct(const Tok& t) {
  // An op of 0 has to be turned away before the subtraction below, which would otherwise index the
  // table at -1. Tokens such as "(" or "::" end here with null.
  if (t.kind != TokenKind::Punct || t.op == 0) return nullptr;
  return &kBinaryPuncts[t.op - 1];
}

// Words that get the kDateField bit. parse_date_time_field stores these in upper case and treats
// any other word as a custom field with its spelling kept, and parse_interval reads a unit only
// when the next word carries the bit. Both MILLENIUM and MILLENNIUM are accepted, each under its
// own spelling.
constexpr std::string_view kDateTimeFields[] = {
    "YEAR",        "YEARS",        "MONTH",       "MONTHS",       "WEEK",          "WEEKS",
    "DAY",         "DAYS",         "DAYOFWEEK",   "DOW",          "DAYOFYEAR",     "DOY",
    "HOUR",        "HOURS",        "MINUTE",      "MINUTES",      "SECOND",        "SECONDS",
    "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS", "NANOSECOND",    "NANOSECONDS",
    "EPOCH",       "QUARTER",      "CENTURY",     "DECADE",       "ISODOW",        "ISOWEEK",
    "ISOYEAR",     "JULIAN",       "MILLENIUM",   "MILLENNIUM",   "DATE",          "DATETIME",
    "TIME",        "TIMEZONE",     "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "TIMEZONE_ABBR", "TIMEZONE_REGION",
};

// Folds ASCII letters only, by subtracting 32, so 'd' (100) becomes 'D' (68). Bytes outside a-z,
// including those of multi-byte characters, pass through unchanged and the locale plays no part.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}


// Ties an upper-case type keyword to its TypeName. Two-word names such as DOUBLE PRECISION have no
// row; parse_data_type builds them from the first word.
struct TypeWord {
  std::string_view word;
  TypeName name;
};
// The word table stores a row's index + 1 in the high byte of a word's info, and readers get back
// here with kTypeWords[(info >> 8) - 1]. That limits the table to 255 rows, and each word may
// appear once only: the indexes of a repeated word would be OR-ed together and point at some other
// row.
constexpr TypeWord kTypeWords[] = {
    {"TINYINT", TypeName::TinyInt},       {"SMALLINT", TypeName::SmallInt},     {"MEDIUMINT", TypeName::MediumInt},
    {"INT", TypeName::Int},               {"INTEGER", TypeName::Integer},       {"BIGINT", TypeName::BigInt},
    {"INT2", TypeName::Int2},             {"INT4", TypeName::Int4},             {"INT8", TypeName::Int8},
    {"INT16", TypeName::Int16},           {"INT32", TypeName::Int32},           {"INT64", TypeName::Int64},
    {"INT128", TypeName::Int128},         {"INT256", TypeName::Int256},         {"UINT8", TypeName::UInt8},
    {"UINT16", TypeName::UInt16},         {"UINT32", TypeName::UInt32},         {"UINT64", TypeName::UInt64},
    {"FLOAT", TypeName::Float},           {"REAL", TypeName::Real},             {"DOUBLE", TypeName::Double},
    {"FLOAT4", TypeName::Float4},         {"FLOAT8", TypeName::Float8},         {"FLOAT32", TypeName::Float32},
    {"FLOAT64", TypeName::Float64},       {"CHAR", TypeName::Char},             {"VARCHAR", TypeName::Varchar},
    {"NVARCHAR", TypeName::Nvarchar},     {"CHARACTER", TypeName::Character},   {"TEXT", TypeName::Text},
    {"STRING", TypeName::String},         {"TINYTEXT", TypeName::TinyText},     {"MEDIUMTEXT", TypeName::MediumText},
    {"LONGTEXT", TypeName::LongText},     {"CLOB", TypeName::Clob},             {"BOOL", TypeName::Bool},
    {"BOOLEAN", TypeName::Boolean},       {"TIMESTAMP", TypeName::Timestamp},   {"DATETIME", TypeName::Datetime},
    {"DATE", TypeName::Date},             {"TIME", TypeName::Time},             {"TIMESTAMP_NTZ", TypeName::TimestampNtz},
    {"INTERVAL", TypeName::Interval},     {"BINARY", TypeName::Binary},         {"VARBINARY", TypeName::Varbinary},
    {"BLOB", TypeName::Blob},             {"TINYBLOB", TypeName::TinyBlob},     {"MEDIUMBLOB", TypeName::MediumBlob},
    {"LONGBLOB", TypeName::LongBlob},     {"BYTEA", TypeName::Bytea},           {"BYTES", TypeName::Bytes},
    {"DECIMAL", TypeName::Decimal},       {"NUMERIC", TypeName::Numeric},       {"DEC", TypeName::Dec},
    {"BIGNUMERIC", TypeName::BigNumeric}, {"BIGDECIMAL", TypeName::BigDecimal}, {"UUID", TypeName::Uuid},
    {"JSON", TypeName::Json},             {"JSONB", TypeName::Jsonb},           {"BIT", TypeName::Bit},
    {"ARRAY", TypeName::Array},           {"STRUCT", TypeName::Struct},
};


// True for the token kinds that hold quoted text. It decides whether a type name starts a typed
// string, whether a leading underscore word is a charset introducer, and whether the right side of
// an arrow is a JSON key. Numbers and placeholders do not count.
bool is_string_token(const Tok& t) {
  switch (t.kind) {
    case TokenKind::SingleQuotedString:
    case TokenKind::EscapedString:
    case TokenKind::NationalString:
    case TokenKind::HexString:
    case TokenKind::ByteString:
    case TokenKind::UnicodeString:
    case TokenKind::RawString:
    case TokenKind::DollarQuotedString: return true;
    default: return false;
  }
}

// The types after which parse_data_type accepts UNSIGNED. Sized names such as INT4 or UINT8 are
// left out, so a following UNSIGNED is not consumed as part of them.
bool is_integer_type(TypeName n) {
  switch (n) {
    case TypeName::TinyInt:
    case TypeName::SmallInt:
    case TypeName::MediumInt:
    case TypeName::Int:
    case TypeName::Integer:
    case TypeName::BigInt: return true;
    default: return false;
  }
}

// Niladic words that are function calls without parentheses.
constexpr std::string_view kNiladic[] = {"CURRENT_TIMESTAMP", "CURRENT_DATE", "CURRENT_TIME", "LOCALTIME",
                                         "LOCALTIMESTAMP", "CURRENT_USER", "SESSION_USER"};

// Words that end an expression or a FROM item rather than naming an alias.
constexpr std::string_view kReservedForAlias[] = {
    "ALL",       "AND",      "ANTI",     "APPLY",     "AS",        "BY",         "CLUSTER",   "CONNECT",
    "CROSS",     "DISTRIBUTE", "ELSE",   "END",       "EXCEPT",    "EXPLAIN",    "FETCH",     "FOR",
    "FORMAT",    "FROM",     "FULL",     "GLOBAL",    "GROUP",     "HAVING",     "INNER",     "INTERSECT",
    "INTO",      "JOIN",     "LATERAL",  "LEFT",      "LIMIT",     "MINUS",      "NATURAL",   "OFFSET",
    "ON",        "OR",       "ORDER",    "OUTER",     "PARTITION", "PIVOT",      "PREWHERE",  "QUALIFY",
    "RETURNING", "RIGHT",    "SELECT",   "SEMI",      "SET",       "SETTINGS",   "SORT",      "START",
    "STRAIGHT_JOIN", "TABLESAMPLE", "THEN", "TOP",    "UNION",     "UNPIVOT",    "USING",     "VALUES",
    "VIEW",      "WHEN",     "WHERE",    "WINDOW",    "WITH",      "ASOF",       "DO",        "LIKE",
    "ILIKE",     "UPDATE",    "MATCH_CONDITION", "NOT",       "IS",        "IN",        "BETWEEN",   "ESCAPE",    "COLLATE",
};


// A quick filter for next_precedence, which returns 0 at once for a word without this bit. A new
// word operator therefore has to be listed here as well as given a branch there, and consumed in
// parse_infix.
constexpr std::string_view kInfixWords[] = {"OR",    "XOR",   "AND",    "IS",      "IN", "BETWEEN", "LIKE",
                                            "ILIKE", "RLIKE", "REGEXP", "SIMILAR", "NOT", "AT",      "COLLATE",
                                            "MEMBER"};
// Being listed gives a word a non-zero info, which is what lets parse_prefix enter its keyword
// branch at all; an unlisted word goes straight to the identifier path. The bit also gates the
// call to parse_keyword_function.
constexpr std::string_view kPrefixWords[] = {"TRUE",     "FALSE",   "NULL",  "NOT",       "CASE",     "INTERVAL",
                                             "EXISTS",   "CAST",    "TRY_CAST", "SAFE_CAST", "EXTRACT", "POSITION",
                                             "SUBSTRING", "TRIM",   "FLOOR", "CEIL",      "CEILING",
                                             "CONVERT",  "OVERLAY", "MATCH", "STRUCT",    "MAP",      "PRIOR"};

// Words that can start a join.
constexpr std::string_view kJoinWords[] = {"CROSS", "OUTER", "STRAIGHT_JOIN", "ASOF", "SEMI",  "ANTI",
                                           "NATURAL", "JOIN", "INNER",       "LEFT", "RIGHT", "FULL"};

// Upper-case mapping for every byte value, built at compile time so that hashing folds case with
// one array read per letter. Bytes outside a-z map to themselves.
constexpr auto kUpper = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return t;
}();

// Open-addressing table of upper-case words, built once. A lookup hashes three letters and the
// length of the word in place and compares whole words only on a slot of the same length.
class WordTable {
 public:
  // Merges all word lists into one value per word. The list bits have to stay in the low byte,
  // since the high byte carries the type index. DATE, for example, ends up with kDateField and its
  // type index together.
  constexpr WordTable() {
    for (auto w : kReservedForAlias) add(w, kReserved);
    for (auto w : kNiladic) add(w, kNiladicWord);
    for (auto w : kDateTimeFields) add(w, kDateField);
    for (auto w : kInfixWords) add(w, kInfixWord);
    for (auto w : kPrefixWords) add(w, kPrefixWord);
    for (auto w : kJoinWords) add(w, kJoinWord);
    // Index + 1 keeps 0 free for "not a type". With TINYINT as row 0 the stored value is 1 << 8,
    // or 256.
    for (std::size_t i = 0; i < std::size(kTypeWords); ++i)
      add(kTypeWords[i].word, static_cast<std::uint16_t>((i + 1) << 8));
  }
  // Linear probing from the hashed slot, with the step wrapping at the end of the table. An empty
  // slot proves the word absent, so the loop ends only because the table is never full. The word
  // must not be empty, as hash reads its first letter; word_info checks that.
  constexpr std::uint16_t find(std::string_view w) const {
    for (std::size_t h = hash(w);; h = (h + 1) & kMask) {
      const Slot& s = slots_[h];
      if (s.len == 0) return 0;
      if (s.len == w.size() && keyword_equals(w, std::string_view(s.key, s.len))) return s.value;
    }
  }

 private:
  // A power of two, so that "& kMask" can stand in for a modulo. The lists fill well under half of
  // the slots, which keeps probe runs short and guarantees the empty slot that find relies on.
  static constexpr std::size_t kSize = 1024, kMask = kSize - 1;
  // The key points into the string literals of the lists above, which live as long as the program,
  // so nothing is copied or owned. A len of 0 marks a free slot.
  struct Slot {
    const char* key = nullptr;
    std::uint16_t len = 0;
    std::uint16_t value = 0;
  };
  // Mixes the first, middle and last letters, case folded, with the length. For "in" or "IN" that
  // is 73*271 + 78*37 + 78*7 + 2*131 = 23477, which masks to slot 949 for both spellings. Reading
  // w[0] and w[n - 1] requires a non-empty word.
  static constexpr std::size_t hash(std::string_view w) {
    auto at = [&](std::size_t i) { return static_cast<std::size_t>(kUpper[static_cast<unsigned char>(w[i])]); };
    std::size_t n = w.size();
    return (at(0) * 271 + at(n / 2) * 37 + at(n - 1) * 7 + n * 131) & kMask;
  }
  // Inserts a word or extends its existing entry. It compares exactly, not by case, so the lists
  // must be written in upper case throughout for a word shared by two lists to land in one slot.
  constexpr void add(std::string_view w, std::uint16_t v) {
    for (std::size_t h = hash(w);; h = (h + 1) & kMask) {
      Slot& s = slots_[h];
      if (s.len == 0) {
        s.key = w.data();
        s.len = static_cast<std::uint16_t>(w.size());
        s.value = v;
        return;
      }
      if (std::string_view(s.key, s.len) == w) {
        // A word in several lists collects all their bits. LIKE, for instance, is both reserved as
        // an alias and an infix word, and overwriting would lose the first role.
        s.value |= v;
        return;
      }
    }
  }
  Slot slots_[kSize]{};
};

// Being constexpr, the table needs no start-up code and is ready before any other static object is
// initialised.
constexpr WordTable kWordTable;  // built by the compiler

// Resolved entirely at compile time, so the linear search costs nothing while parsing. Text that
// is not in kBinaryPuncts gives 0 rather than an error, which means a misspelled argument in
// punct_info would quietly stop being an operator.
consteval std::uint8_t op_id(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kBinaryPuncts); ++i)
    if (kBinaryPuncts[i].text == text) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

}  // namespace

// Maps punctuation to its operator id by branching on the characters instead of searching the
// table. "<=>" goes through the '<' case, then '=', then '>', and yields 8, while "=>" yields 0
// because it is the named-argument arrow and not an operator. Brackets, commas and "::" also give
// 0.
std::uint8_t punct_info(std::string_view t) {
  if (t.empty() || t.size() > 3) return 0;
  // Zero stands for "no such character", which lets the cases below test for the end of the token
  // with !b and !c.
  char b = t.size() > 1 ? t[1] : 0, c = t.size() > 2 ? t[2] : 0;
  // A second byte that really is NUL would look like the end of the token, so it is turned away
  // first.
  if (b == 0 && t.size() > 1) return 0;
  switch (t[0]) {
    case '=': return b ? 0 : op_id("=");
    case '<':
      if (!b) return op_id("<");
      if (b == '=') return !c ? op_id("<=") : c == '>' ? op_id("<=>") : 0;
      if (c) return 0;
      return b == '>' ? op_id("<>") : b == '<' ? op_id("<<") : b == '@' ? op_id("<@") : 0;
    case '>':
      if (c) return 0;
      return !b ? op_id(">") : b == '=' ? op_id(">=") : b == '>' ? op_id(">>") : 0;
    case '!':
      if (b == '=') return c ? 0 : op_id("!=");
      if (b == '~') return !c ? op_id("!~") : c == '*' ? op_id("!~*") : 0;
      return 0;
    case '~':
      if (c) return 0;
      return !b ? op_id("~") : b == '*' ? op_id("~*") : 0;
    case '@': return b == '>' && !c ? op_id("@>") : 0;
    case '|':
      if (c) return 0;
      return !b ? op_id("|") : b == '|' ? op_id("||") : 0;
    case '-':
      if (!b) return op_id("-");
      if (b == '>') return !c ? op_id("->") : c == '>' ? op_id("->>") : 0;
      return 0;
    case '#':
      if (b == '>') return !c ? op_id("#>") : c == '>' ? op_id("#>>") : 0;
      return 0;
    case '^': return b ? 0 : op_id("^");
    case '&': return b ? 0 : op_id("&");
    case '+': return b ? 0 : op_id("+");
    case '*': return b ? 0 : op_id("*");
    case '/': return b ? 0 : op_id("/");
    case '%': return b ? 0 : op_id("%");
    default: return 0;
  }
}

// The length test comes first because hash cannot take an empty word, and because no listed word
// is longer than 24 characters, long identifiers skip the hashing. A longer keyword would need
// this limit raised.
std::uint16_t word_info(std::string_view word) {
  if (word.empty() || word.size() > 24) return 0;
  return kWordTable.find(word);
}

// Turns exactly one token into a Value and moves past it. On a token that is no literal it reports
// the error and leaves the position where it was. The text of the Value is taken from the token as
// it stands, except for booleans.
Value Parser::parse_value_token() {
  const Tok& t = peek();
  Value v;
  switch (t.kind) {
    case TokenKind::Number: v.kind = ValueKind::Number; break;
    case TokenKind::SingleQuotedString: v.kind = ValueKind::SingleQuotedString; break;
    case TokenKind::EscapedString: v.kind = ValueKind::EscapedString; break;
    case TokenKind::NationalString: v.kind = ValueKind::NationalString; break;
    case TokenKind::HexString: v.kind = ValueKind::HexString; break;
    case TokenKind::ByteString: v.kind = ValueKind::ByteString; break;
    case TokenKind::UnicodeString: v.kind = ValueKind::UnicodeString; break;
    // Dollar-quoted and raw strings carry a tag besides their text; the kind and text alone would
    // not tell how they were delimited.
    case TokenKind::DollarQuotedString: v.kind = ValueKind::DollarQuotedString; v.tag = t.tag; break;
    case TokenKind::RawString: v.kind = ValueKind::RawString; v.tag = t.tag; break;
    case TokenKind::Placeholder:
      v.kind = ValueKind::Placeholder;
      // Anonymous placeholders all have the text "?", so the ordinal recorded for this token
      // position is kept in the tag to tell them apart. A position beyond the recorded ordinals
      // leaves the tag unset.
      if (t.text == "?" && pos_ < anon_ordinal_.size()) v.tag = std::to_string(anon_ordinal_[pos_]);
      break;
    case TokenKind::Word:
      if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) {
        v.kind = ValueKind::Boolean;
        // Booleans are normalised to lower case, so TRUE and True give the same Value. This path
        // returns early because the shared ending would store the original spelling.
        v.text = t.is_keyword("TRUE") ? "true" : "false";
        ++pos_;
        return v;
      }
      if (t.is_keyword("NULL")) {
        v.kind = ValueKind::Null;
        ++pos_;
        return v;
      }
      [[fallthrough]];
    default: fail_expected("a literal value"); return v;
  }
  v.text = t.text;
  ++pos_;
  return v;
}

// Starts at level 0, below every operator, so the expression runs until a token that
// next_precedence rates 0, such as a comma, a closing bracket or AS.
Expr Parser::parse_expr() { return parse_subexpr(0); }

// Parses one operand and then absorbs each following operator that binds tighter than prec. For a
// + b * c the right side of + is parsed with prec 30, sees * at 40 and takes it, giving a + (b *
// c).
Expr Parser::parse_subexpr(int prec) {
  Depth d(*this);
  SQLP_CHECK({});
  Expr e = parse_prefix();
  // Binary operator chains stay loops; a postfix form (x::t, IS NULL, COLLATE, LIKE, IN ...)
  // wraps the tree one level deeper, so each takes a nesting level like a prefix operator.
  int extra = 0;
  while (!failed()) {
    int np = next_precedence();
    // Stopping on equality is what makes operators associate to the left. In a - b - c the right
    // side of the first minus is parsed with 30, meets the second minus at 30 and stops, so the
    // outer loop builds (a - b) - c.
    if (np <= prec) break;
    e = parse_infix(std::move(e), np);
    if (!e.as<BinaryOp>()) {
      ++extra;
      Depth level(*this);
      ++depth_;  // keep the level after `level` goes out of scope
    }
  }
  // Gives back the levels held for the postfix forms above; the level of d is released by its own
  // destructor. Without this the count would stay raised for the rest of the statement.
  depth_ -= extra;
  return e;
}

// Needs at least one expression: an empty list, or a comma with nothing after it, is reported by
// parse_expr.
std::vector<Expr> Parser::parse_expr_list() {
  std::vector<Expr> out;
  do {
    out.push_back(parse_expr());
  } while (!failed() && eat_p(","));
  return out;
}

// Says how tightly the next token binds as an infix operator, without consuming anything. Zero
// ends the loop in parse_subexpr, since prec is never below 0. Whatever gets a non-zero answer
// here must be handled by parse_infix, which relies on this check.
int Parser::next_precedence() const {
  const Tok& t = peek();
  if (t.kind == TokenKind::Word) {
    // A quoted word is a name even when it spells an operator, so "or" in quotes never joins two
    // expressions.
    if (t.quote || !(info(t) & kInfixWord)) return 0;
    if (t.is_keyword("OR")) return kOr;
    if (t.is_keyword("XOR")) return kXor;
    if (t.is_keyword("AND")) return kAnd;
    if (t.is_keyword("IS")) return kIs;
    if (t.is_keyword("IN") || t.is_keyword("BETWEEN")) return kCmp;
    if (t.is_keyword("LIKE") || t.is_keyword("ILIKE") || t.is_keyword("RLIKE") || t.is_keyword("REGEXP")) return kLike;
    // SIMILAR, AT and MEMBER count as operators only together with the words that complete them.
    // On their own they give 0, which leaves them free to be read as a name after the expression.
    if (t.is_keyword("SIMILAR") && kw("TO", 1)) return kLike;
    if (t.is_keyword("NOT")) {
      // After an operand NOT is part of NOT IN, NOT BETWEEN, NOT LIKE and the like, so the word
      // behind it sets the precedence. Any other follower means the expression has ended.
      const Tok& n = peek(1);
      if (n.is_keyword("IN") || n.is_keyword("BETWEEN")) return kCmp;
      if (n.is_keyword("LIKE") || n.is_keyword("ILIKE") || n.is_keyword("RLIKE") || n.is_keyword("REGEXP")) return kLike;
      if (n.is_keyword("SIMILAR") && kw("TO", 2)) return kLike;
      return 0;
    }
    if (t.is_keyword("AT") && kw("TIME", 1) && kw("ZONE", 2)) return kAtTz;
    if (t.is_keyword("COLLATE")) return kCollate;
    if (t.is_keyword("MEMBER") && kw("OF", 1)) return kCmp;
    return 0;
  }
  if (t.is_punct("::")) return kCast;
  if (t.is_punct("[")) return kSubscript;
  if (const OpEntry* e = binary_punct(t)) return e->prec;
  return 0;
}

// Consumes the operator at the current position together with its right side and wraps left in the
// new node. It must follow a non-zero next_precedence, whose result is passed as prec; the
// operator entry is used below without a null check for that reason.
Expr Parser::parse_infix(Expr left, int prec) {
  const Tok& t = peek();
  if (t.kind == TokenKind::Punct) {
    if (t.is_punct("::")) {
      ++pos_;
      Cast c;
      c.kind = CastKind::DoubleColon;
      c.expr = std::move(left);
      c.data_type = parse_data_type();
      return c;
    }
    if (t.is_punct("[")) return parse_postfix_subscript(std::move(left));
    const OpEntry* e = binary_punct(t);
    ++pos_;
    // The parenthesis test keeps a plain column called any or all usable as the right operand. The
    // comparison with NotEq depends on the declaration order of BinaryOperator: operators declared
    // after it take no quantifier, so a new enumerator placed earlier would be let in here.
    if (e->prec == kCmp && e->op <= BinaryOperator::NotEq && (kw("ANY") || kw("SOME") || kw("ALL")) && p("(", 1)) {
      AnyAllOp a;
      a.left = std::move(left);
      a.op = e->op;
      a.quantifier = kw("ANY") ? Quantifier::Any : kw("SOME") ? Quantifier::Some : Quantifier::All;
      // Skips the quantifier word and the parenthesis, both already checked by lookahead.
      pos_ += 2;
      Depth d(*this);
      SQLP_CHECK({});
      if (starts_query()) {
        Subquery q;
        q.query = parse_query();
        a.right = Expr(std::move(q));
      } else {
        a.right = parse_expr();
      }
      expect_p(")");
      return a;
    }
    BinaryOp b;
    b.left = std::move(left);
    b.op = e->op;
    // Passing the operator's own level makes the right side stop at an operator of the same level,
    // which is then left to the caller's loop.
    b.right = parse_subexpr(prec);
    return b;
  }
  if (eat_kw("OR") || eat_kw("AND") || eat_kw("XOR")) {
    // The word has just been eaten, so the token behind the position tells which of the three it
    // was.
    const Tok& w = toks_[pos_ - 1];
    BinaryOp b;
    b.left = std::move(left);
    b.op = w.is_keyword("OR") ? BinaryOperator::Or : w.is_keyword("AND") ? BinaryOperator::And : BinaryOperator::Xor;
    b.right = parse_subexpr(prec);
    return b;
  }
  if (eat_kw("IS")) {
    // NOT is read before the choice of test because it applies to both forms, IS NOT NULL and IS
    // NOT DISTINCT FROM.
    bool negated = eat_kw("NOT");
    if (eat_kw("DISTINCT")) {
      expect_kw("FROM");
      IsDistinctFrom d;
      d.left = std::move(left);
      d.negated = negated;
      // Parsed at level 17, the right side still takes comparisons and arithmetic but stops at
      // AND, so a IS DISTINCT FROM b AND c splits at the AND.
      d.right = parse_subexpr(kIs);
      return d;
    }
    IsExpr is;
    is.expr = std::move(left);
    is.negated = negated;
    if (eat_kw("NULL")) is.test = IsTest::Null;
    else if (eat_kw("TRUE")) is.test = IsTest::True;
    else if (eat_kw("FALSE")) is.test = IsTest::False;
    else if (eat_kw("UNKNOWN")) is.test = IsTest::Unknown;
    else if (eat_kw("NORMALIZED")) is.test = IsTest::Normalized;
    else fail_expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
    return is;
  }
  if (eat_kw("AT")) {
    // next_precedence has already seen TIME and ZONE behind AT, so these two calls only step over
    // them.
    eat_kw("TIME");
    eat_kw("ZONE");
    AtTimeZone a;
    a.timestamp = std::move(left);
    a.time_zone = parse_subexpr(kAtTz);
    return a;
  }
  if (eat_kw("COLLATE")) {
    Collate c;
    c.expr = std::move(left);
    // The collation is a possibly dotted name and not an expression, so it is read as an object
    // name.
    c.collation = parse_object_name();
    return c;
  }
  if (eat_kws({"MEMBER", "OF"})) {
    MemberOf m;
    m.value = std::move(left);
    expect_p("(");
    SQLP_CHECK({});
    m.array = parse_expr();
    expect_p(")");
    return m;
  }
  // next_precedence lets NOT through only in front of IN, BETWEEN, a LIKE-type word or SIMILAR TO,
  // so one of the branches below will match after it.
  bool negated = eat_kw("NOT");
  if (eat_kw("IN")) {
    // UNNEST counts as the special form only when a parenthesis follows directly.
    if (kw("UNNEST") && p("(", 1)) {
      pos_ += 2;
      InUnnest u;
      u.expr = std::move(left);
      u.negated = negated;
      u.array_expr = parse_expr();
      expect_p(")");
      return u;
    }
    expect_p("(");
    SQLP_CHECK({});
    // A query inside the parentheses gives InSubquery; anything else is a list of one or more
    // expressions, so IN () ends in an error from parse_expr.
    if (starts_query()) {
      InSubquery s;
      s.expr = std::move(left);
      s.negated = negated;
      s.subquery = parse_query();
      expect_p(")");
      return s;
    }
    InList l;
    l.expr = std::move(left);
    l.negated = negated;
    l.list = parse_expr_list();
    expect_p(")");
    return l;
  }
  if (eat_kw("BETWEEN")) {
    Between b;
    b.expr = std::move(left);
    b.negated = negated;
    // Level 20 keeps the AND between the bounds, which has level 10, out of the low bound. The
    // high bound uses the same level: in x BETWEEN 1 AND 2 + 3 AND y it becomes 2 + 3, and the
    // second AND is left to the outer loop.
    b.low = parse_subexpr(kCmp);
    expect_kw("AND");
    SQLP_CHECK({});
    b.high = parse_subexpr(kCmp);
    return b;
  }
  Like l;
  l.negated = negated;
  if (eat_kw("LIKE")) l.kind = LikeKind::Like;
  else if (eat_kw("ILIKE")) l.kind = LikeKind::ILike;
  else if (eat_kw("RLIKE")) l.kind = LikeKind::RLike;
  else if (eat_kw("REGEXP")) l.kind = LikeKind::Regexp;
  else if (eat_kws({"SIMILAR", "TO"})) l.kind = LikeKind::SimilarTo;
  else {
    fail_expected("an operator");
    return {};
  }
  l.expr = std::move(left);
  // The ANY list is read for LIKE and ILIKE. The patterns are kept as a Tuple even when there is
  // just one, so l.any always comes with a Tuple here.
  if (l.kind != LikeKind::SimilarTo && l.kind != LikeKind::RLike && l.kind != LikeKind::Regexp && kw("ANY") &&
      p("(", 1)) {
    pos_ += 2;
    Depth d(*this);
    SQLP_CHECK({});
    l.any = true;
    Tuple tup;
    tup.items = parse_expr_list();
    expect_p(")");
    l.pattern = Expr(std::move(tup));
  } else {
    // At level 19 the pattern can be a computed value: in a LIKE b || c the concatenation belongs
    // to the pattern.
    l.pattern = parse_subexpr(kLike);
  }
  // The escape is a single literal token, not an expression.
  if (!failed() && eat_kw("ESCAPE")) l.escape = parse_value_token();
  return l;
}

// Reads a unit such as DAY for EXTRACT, INTERVAL and FLOOR ... TO. Unknown words are accepted and
// flagged as custom instead of being rejected, leaving the judgement to whoever consumes the tree.
DateTimeField Parser::parse_date_time_field() {
  DateTimeField f;
  const Tok& t = peek();
  if (t.kind != TokenKind::Word) {
    fail_expected("a date/time field");
    return f;
  }
  if (info(t) & kDateField) {
    f.name = upper(t.text);
  } else {
    f.name = t.text;
    f.custom = true;
  }
  ++pos_;
  // Handles WEEK(MONDAY): the weekday is kept as an identifier, and its name is not checked here.
  // The comparison with "WEEK" works for any case because the name was upper-cased above.
  if (!f.custom && f.name == "WEEK" && p("(")) {
    ++pos_;
    f.weekday = Expr(Identifier{parse_ident()});
    expect_p(")");
  }
  return f;
}

// Parses whatever can start an expression: a literal, a bracketed form, a unary operator, a
// keyword form, a name or a call. The word checks run from the most specific to the plain
// identifier, so a keyword that lacks its usual follow-up can still be read as a name.
Expr Parser::parse_prefix() {
  const Tok& t = peek();
  switch (t.kind) {
    case TokenKind::Number:
    case TokenKind::SingleQuotedString:
    case TokenKind::EscapedString:
    case TokenKind::NationalString:
    case TokenKind::HexString:
    case TokenKind::ByteString:
    case TokenKind::UnicodeString:
    case TokenKind::DollarQuotedString:
    case TokenKind::RawString:
    case TokenKind::Placeholder: return Literal{parse_value_token()};
    case TokenKind::Punct: {
      if (t.is_punct("(")) {
        ++pos_;
        // Three forms share the opening parenthesis. A query makes a Subquery, a comma after the
        // first expression makes a Tuple, and a lone expression makes a Nested node that preserves
        // the parentheses.
        if (starts_query()) {
          Subquery s;
          s.query = parse_query();
          expect_p(")");
          return s;
        }
        Expr inner = parse_expr();
        SQLP_CHECK({});
        if (p(",")) {
          Tuple tup;
          tup.items.push_back(std::move(inner));
          while (!failed() && eat_p(",")) tup.items.push_back(parse_expr());
          expect_p(")");
          return tup;
        }
        expect_p(")");
        Expr e = Nested{std::move(inner)};
        // (x).field, (x).a.b: each access wraps one level deeper.
        int levels = 0;
        while (!failed() && p(".") && peek(1).kind == TokenKind::Word) {
          ++pos_;
          {
            Depth level(*this);
            ++depth_;  // kept until the whole access chain is built
          }
          ++levels;
          SQLP_CHECK({});
          CompositeAccess c;
          c.expr = std::move(e);
          c.key = parse_ident();
          e = std::move(c);
        }
        // Returns the levels held for the access chain, one for each field.
        depth_ -= levels;
        return e;
      }
      if (t.is_punct("[")) return parse_bracket_array(false);
      if (t.is_punct("{")) return parse_map_literal(false);
      UnaryOperator op;
      if (t.is_punct("-")) op = UnaryOperator::Minus;
      else if (t.is_punct("+")) op = UnaryOperator::Plus;
      else if (t.is_punct("~")) op = UnaryOperator::BitwiseNot;
      else {
        fail_expected("an expression");
        return {};
      }
      ++pos_;
      UnaryOp u;
      u.op = op;
      // Level 40 lets the sign take only what binds tighter than multiplication: -a * b is (-a) *
      // b, while -a::int is -(a::int) because the cast has level 50.
      u.expr = parse_subexpr(kMul);
      return u;
    }
    case TokenKind::Word: break;
    default: fail_expected("an expression"); return {};
  }
  // _charset 'text'
  if (!t.quote && t.text.size() > 1 && t.text[0] == '_' && is_string_token(peek(1))) {
    // The introducer keeps its leading underscore. Without a string directly behind it, a word
    // such as _name is an ordinary identifier.
    IntroducedString s;
    s.introducer = t.text;
    ++pos_;
    s.value = parse_value_token();
    return s;
  }
  // Words in none of the lists have info 0 and jump over all keyword checks, which is the common
  // case for column names.
  if (!t.quote && info(t) != 0) {
    if (t.is_keyword("TRUE") || t.is_keyword("FALSE") || t.is_keyword("NULL")) return Literal{parse_value_token()};
    if (t.is_keyword("ARRAY") && p("[", 1)) {
      ++pos_;
      return parse_bracket_array(true);
    }
    if (t.is_keyword("MAP") && p("{", 1)) {
      ++pos_;
      return parse_map_literal(true);
    }
    // PRIOR is an operator only in front of a word that could be a name; otherwise it is read as
    // an identifier itself.
    if (t.is_keyword("PRIOR") && peek(1).kind == TokenKind::Word && !is_reserved_for_alias(peek(1))) {
      ++pos_;
      Prior pr;
      pr.expr = parse_subexpr(kMul);
      return pr;
    }
    if (t.is_keyword("NOT")) {
      ++pos_;
      // NOT EXISTS (...) becomes one negated Exists node instead of a NOT wrapped around an
      // Exists.
      if (kw("EXISTS") && p("(", 1)) {
        pos_ += 2;
        Exists e;
        e.negated = true;
        e.subquery = parse_query();
        expect_p(")");
        return e;
      }
      UnaryOp u;
      u.op = UnaryOperator::Not;
      // Level 15 places NOT between the comparisons and AND: NOT a = b is NOT (a = b), while NOT a
      // AND b is (NOT a) AND b.
      u.expr = parse_subexpr(kNot);
      return u;
    }
    if (t.is_keyword("CASE")) return parse_case();
    if (t.is_keyword("INTERVAL")) return parse_interval();
    if (t.is_keyword("EXISTS") && p("(", 1)) {
      pos_ += 2;
      Exists e;
      e.subquery = parse_query();
      expect_p(")");
      return e;
    }
    bool handled = false;
    if (info(t) & kPrefixWord) {
      // The empty Expr of a declined call cannot be told from a failed one, so handled carries the
      // answer. When it is false nothing has been consumed, and the word goes on to the checks
      // below.
      Expr k = parse_keyword_function(t, handled);
      if (handled) return k;
    }
    // Typed string: TYPE 'text'.
    if (const TypeWord* w = (info(t) >> 8) ? &kTypeWords[(info(t) >> 8) - 1] : nullptr; w && w->name != TypeName::Array) {
      // k2 is the number of words in the type name, so that the token behind it can be tested
      // before anything is consumed. It is 1 for TIME 'text', 2 for DOUBLE PRECISION 'text' and 4
      // for TIMESTAMP WITH TIME ZONE 'text'. Without a string there, the word is treated as a
      // name.
      std::size_t k2 = 1;
      if (w->name == TypeName::Double && kw("PRECISION", 1)) k2 = 2;
      if ((w->name == TypeName::Timestamp || w->name == TypeName::Time) && (kw("WITH", 1) || kw("WITHOUT", 1)) &&
          kw("TIME", 2) && kw("ZONE", 3))
        k2 = 4;
      if (is_string_token(peek(k2))) {
        TypedString ts;
        ts.data_type = parse_data_type();
        ts.value = parse_value_token();
        return ts;
      }
    }
    // With a parenthesis behind it the word takes the normal call path, where the argument list is
    // read as usual.
    if ((info(t) & kNiladicWord) && !p("(", 1)) {
      ++pos_;
      Function f;
      f.name.parts.push_back(Ident{std::string(t.text), 0});
      return FunctionCall{std::move(f)};
    }
    // A reserved word cannot be a bare column, but followed by a parenthesis it may be a function,
    // as in LEFT(x, 2).
    if (is_reserved_for_alias(t) && !p("(", 1)) {
      fail_expected("an expression");
      return {};
    }
  }
  // Identifier, compound identifier or function call.
  if (!p(".", 1) && !p("(", 1)) return Identifier{parse_ident()};
  std::vector<Ident> parts;
  parts.reserve(2);
  parts.push_back(parse_ident());
  // A word is required after each dot, so for t.* the loop stops before the dot and leaves it to
  // the caller.
  while (!failed() && p(".") && peek(1).kind == TokenKind::Word) {
    ++pos_;
    parts.push_back(parse_ident());
  }
  SQLP_CHECK({});
  // All three tokens are checked at once, because "(+" alone could also open a call whose first
  // argument has a unary plus.
  if (p("(") && p("+", 1) && p(")", 2)) {
    pos_ += 3;
    OuterJoinMarker m;
    if (parts.size() == 1) m.expr = Expr(Identifier{std::move(parts[0])});
    else m.expr = Expr(CompoundIdentifier{std::move(parts)});
    return m;
  }
  if (p("(")) return parse_function(ObjectName{std::move(parts)});
  if (parts.size() == 1) return Identifier{std::move(parts[0])};
  return CompoundIdentifier{std::move(parts)};
}

// Accepts a colon even when the tokenizer has glued it to the following name. In x[lo:hi] the text
// ":hi" arrives as a placeholder; it is rewritten in place as the word hi, and the colon counts as
// eaten. The position does not move then, because the word is still to be read.
bool Parser::eat_colon() {
  if (eat_p(":")) return true;
  if (pos_ < toks_.size() && toks_[pos_].kind == TokenKind::Placeholder && toks_[pos_].text.size() > 1 &&
      toks_[pos_].text[0] == ':') {
    Tok& t = toks_[pos_];
    t.kind = TokenKind::Word;
    t.text.remove_prefix(1);
    t.quote = 0;
    // The token now starts one character later, so error positions keep pointing at the name
    // itself.
    ++t.offset;
    ++t.column;
    // The cached info belonged to the text with the colon; keyword checks on the new word need a
    // fresh lookup.
    t.info = word_info(t.text);
    return true;
  }
  return false;
}

// Closes one level of a nested type. In ARRAY<ARRAY<INT>> the two closers arrive as one ">>"
// token: the inner type strips the first character and the outer type then finds a plain ">". A
// ">=" is likewise reduced to "=".
bool Parser::eat_close_angle() {
  if (eat_p(">")) return true;
  if (pos_ < toks_.size() && (toks_[pos_].is_punct(">>") || toks_[pos_].is_punct(">="))) {
    Tok& t = toks_[pos_];
    t.text.remove_prefix(1);
    // The cached operator id has to follow the shortened text, or binary_punct would still see the
    // old operator.
    t.op = punct_info(t.text);
    ++t.offset;
    ++t.column;
    return true;
  }
  return false;
}

// x[i], x[lo:hi], x[:hi], x[lo:], x[:].
Expr Parser::parse_postfix_subscript(Expr left) {
  ++pos_;  // [
  Subscript s;
  s.expr = std::move(left);
  Depth d(*this);
  SQLP_CHECK({});
  // `[:name` is an index placeholder, as everywhere; after an index, `:name` is the slice colon and a name.
  if (!p(":")) s.index = parse_expr();
  SQLP_CHECK({});
  if (eat_colon()) {
    // The flag records that a colon was written, so x[lo:] stays distinct from x[lo] although
    // neither has an upper bound.
    s.slice = true;
    if (!p("]")) s.upper = parse_expr();
  } else if (!s.index) {
    fail_expected("a subscript");
  }
  expect_p("]");
  return s;
}

// ARRAY[...] or [...]; the `[` is next.
Expr Parser::parse_bracket_array(bool named) {
  ++pos_;  // [
  Depth d(*this);
  SQLP_CHECK({});
  Array a;
  a.named = named;
  // An empty pair of brackets is accepted and leaves the element list empty, while parse_expr_list
  // itself would reject it.
  if (!p("]")) a.elem = parse_expr_list();
  expect_p("]");
  return a;
}

// MAP {k: v, ...} or {k: v, ...}; the `{` is next.
Expr Parser::parse_map_literal(bool map_keyword) {
  ++pos_;  // {
  Depth d(*this);
  SQLP_CHECK({});
  Map m;
  m.map_keyword = map_keyword;
  // The braces may be empty; otherwise each entry needs a key, a colon and a value. eat_colon is
  // used so that {k:v} works without a space after the colon.
  if (!p("}")) {
    do {
      MapEntry e;
      e.key = parse_expr();
      SQLP_CHECK({});
      if (!eat_colon()) {
        fail_expected(":");
        return {};
      }
      e.value = parse_expr();
      m.entries.push_back(std::move(e));
    } while (!failed() && eat_p(","));
  }
  expect_p("}");
  return m;
}

// CAST, EXTRACT, POSITION, SUBSTRING, TRIM, FLOOR, CEIL written with their own syntax.
Expr Parser::parse_keyword_function(const Tok& t, bool& handled) {
  handled = false;
  // Every form here starts with a parenthesis. Without one the word is declined and may still be a
  // column name.
  if (!p("(", 1)) return {};
  // Commits to the special form: sets handled and steps over the word and its parenthesis. A
  // branch that may still decline has to do so before calling it. t remains valid afterwards, as
  // it refers to the token and not to the position.
  auto begin = [&] {
    handled = true;
    pos_ += 2;
  };
  if (t.is_keyword("CAST") || t.is_keyword("TRY_CAST") || t.is_keyword("SAFE_CAST")) {
    CastKind kind = t.is_keyword("CAST") ? CastKind::Cast : t.is_keyword("TRY_CAST") ? CastKind::TryCast : CastKind::SafeCast;
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    Cast c;
    c.kind = kind;
    // The value ends at AS by itself, because AS has no infix precedence.
    c.expr = parse_expr();
    expect_kw("AS");
    SQLP_CHECK({});
    c.data_type = parse_data_type();
    if (!failed() && eat_kw("FORMAT")) c.format = parse_value_token();
    expect_p(")");
    return c;
  }
  if (t.is_keyword("EXTRACT")) {
    begin();
    Extract e;
    e.field = parse_date_time_field();
    expect_kw("FROM");
    SQLP_CHECK({});
    e.expr = parse_expr();
    expect_p(")");
    return e;
  }
  if (t.is_keyword("POSITION")) {
    // POSITION(x IN y); the comma form is an ordinary call, built here without rewinding.
    Ident fname{std::string(t.text), 0};
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    // IN has level 20 too, and an equal level stops the loop, so in POSITION(a || b IN c) the
    // first operand is a || b and IN is left for the check below.
    Expr first = parse_subexpr(kCmp);  // stops before IN
    SQLP_CHECK({});
    if (eat_kw("IN")) {
      Position ps;
      ps.expr = std::move(first);
      ps.in = parse_expr();
      expect_p(")");
      return ps;
    }
    Function f;
    f.name.parts.push_back(std::move(fname));
    f.args.kind = FunctionArgsKind::List;
    FunctionArg a;
    a.arg.expr = std::move(first);
    f.args.args.push_back(std::move(a));
    while (!failed() && eat_p(",")) {
      FunctionArg more;
      more.arg.expr = parse_expr();
      f.args.args.push_back(std::move(more));
    }
    expect_p(")");
    SQLP_CHECK({});
    return parse_function_tail(std::move(f));
  }
  if (t.is_keyword("SUBSTRING")) {
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    Substring s;
    s.expr = parse_expr();
    SQLP_CHECK({});
    // The comma form and the FROM/FOR form fill the same fields, and the comma flag records which
    // one was written. In the word form both parts are optional, so SUBSTRING(x FOR 3) has a
    // length but no start.
    if (eat_p(",")) {
      s.comma = true;
      s.from = parse_expr();
      if (!failed() && eat_p(",")) s.for_ = parse_expr();
    } else {
      if (eat_kw("FROM")) s.from = parse_expr();
      if (!failed() && eat_kw("FOR")) s.for_ = parse_expr();
    }
    expect_p(")");
    return s;
  }
  if (t.is_keyword("TRIM")) {
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    Trim tr;
    if (eat_kw("BOTH")) tr.where = TrimWhere::Both;
    else if (eat_kw("LEADING")) tr.where = TrimWhere::Leading;
    else if (eat_kw("TRAILING")) tr.where = TrimWhere::Trailing;
    // TRIM(BOTH FROM x) names a side but no characters. Otherwise the first expression is either
    // the text to remove or the value itself, and only a following FROM decides which.
    if (tr.where != TrimWhere::None && eat_kw("FROM")) {
      tr.expr = parse_expr();
    } else {
      Expr first = parse_expr();
      SQLP_CHECK({});
      if (eat_kw("FROM")) {
        tr.what = std::move(first);
        tr.expr = parse_expr();
      } else {
        tr.expr = std::move(first);
        // The comma list of characters is read only when no side word was given, as in TRIM(x,
        // 'a').
        if (tr.where == TrimWhere::None && eat_p(",")) tr.characters = parse_expr_list();
      }
    }
    expect_p(")");
    return tr;
  }
  if (t.is_keyword("CONVERT")) {
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    Convert c;
    c.expr = parse_expr();
    SQLP_CHECK({});
    if (eat_kw("USING")) c.charset = parse_object_name();
    else if (eat_p(",")) c.data_type = parse_data_type();
    else fail_expected(", or USING");
    expect_p(")");
    return c;
  }
  if (t.is_keyword("OVERLAY")) {
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    Overlay o;
    o.expr = parse_expr();
    expect_kw("PLACING");
    SQLP_CHECK({});
    o.what = parse_expr();
    expect_kw("FROM");
    SQLP_CHECK({});
    o.from = parse_expr();
    if (!failed() && eat_kw("FOR")) o.for_ = parse_expr();
    expect_p(")");
    return o;
  }
  if (t.is_keyword("MATCH")) {
    // MATCH (cols) AGAINST (...); anything else is a call of a function named match.
    std::size_t k = 2;
    while (peek(k).kind == TokenKind::Word && (p(".", k + 1) || p(",", k + 1))) k += 2;
    // Lookahead for the whole column list. For MATCH (a, t.b) AGAINST, k goes 2, 4, 6, then the
    // closing parenthesis is found at 7 and AGAINST at 8. Nothing is consumed before this point,
    // so declining needs no rewind.
    if (!(peek(k).kind == TokenKind::Word && p(")", k + 1) && kw("AGAINST", k + 2))) return {};
    begin();
    MatchAgainst m;
    do {
      m.columns.push_back(parse_object_name());
    } while (!failed() && eat_p(","));
    expect_p(")");
    expect_kw("AGAINST");
    expect_p("(");
    SQLP_CHECK({});
    m.value = parse_value_token();
    // The longest phrase has to be tried first; otherwise IN NATURAL LANGUAGE MODE would match and
    // leave WITH QUERY EXPANSION behind to fail at the closing parenthesis.
    if (eat_kws({"IN", "NATURAL", "LANGUAGE", "MODE", "WITH", "QUERY", "EXPANSION"}))
      m.modifier = SearchModifier::NaturalLanguageWithQueryExpansion;
    else if (eat_kws({"IN", "NATURAL", "LANGUAGE", "MODE"})) m.modifier = SearchModifier::NaturalLanguage;
    else if (eat_kws({"IN", "BOOLEAN", "MODE"})) m.modifier = SearchModifier::Boolean;
    else if (eat_kws({"WITH", "QUERY", "EXPANSION"})) m.modifier = SearchModifier::WithQueryExpansion;
    expect_p(")");
    return m;
  }
  if (t.is_keyword("STRUCT")) {
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    Struct st;
    if (!p(")")) {
      do {
        StructField f;
        f.value = parse_expr();
        // Field names are optional, so STRUCT(1 AS a, 2) has one named and one unnamed field.
        if (!failed() && eat_kw("AS")) f.name = parse_ident();
        st.fields.push_back(std::move(f));
      } while (!failed() && eat_p(","));
    }
    expect_p(")");
    return st;
  }
  if (t.is_keyword("FLOOR") || t.is_keyword("CEIL") || t.is_keyword("CEILING")) {
    CeilFloor cf;
    cf.ceil = !t.is_keyword("FLOOR");
    // CEIL and CEILING share one node; this flag keeps the spelling that was written.
    cf.ceiling_word = t.is_keyword("CEILING");
    begin();
    Depth d(*this);
    SQLP_CHECK({});
    cf.expr = parse_expr();
    SQLP_CHECK({});
    // TO rounds to a date/time unit and a comma introduces a scale. The scale is a single literal
    // token, not an expression.
    if (eat_kw("TO")) cf.to_field = parse_date_time_field();
    else if (eat_p(",")) cf.scale = parse_value_token();
    expect_p(")");
    return cf;
  }
  return {};
}

Expr Parser::parse_case() {
  Depth d(*this);
  SQLP_CHECK({});
  expect_kw("CASE");
  Case c;
  // The operand is present only in the form CASE x WHEN ...; the three words are tested first so
  // that none of them is taken for an operand.
  if (!kw("WHEN") && !kw("ELSE") && !kw("END")) c.operand = parse_expr();
  while (!failed() && eat_kw("WHEN")) {
    CaseWhen w;
    w.condition = parse_expr();
    expect_kw("THEN");
    SQLP_CHECK({});
    w.result = parse_expr();
    c.conditions.push_back(std::move(w));
  }
  if (!failed() && eat_kw("ELSE")) c.else_result = parse_expr();
  expect_kw("END");
  return c;
}

Expr Parser::parse_interval() {
  expect_kw("INTERVAL");
  Interval iv;
  // No operator has a level above 55, so only the operand itself is read. In INTERVAL '1' DAY + x
  // the value is '1' and the plus is left to the caller; a computed value needs parentheses.
  iv.value = parse_subexpr(kSubscript);
  SQLP_CHECK({});
  if ((info(peek()) & kDateField)) {
    iv.leading_field = parse_date_time_field();
    // All three tokens of (n) are checked together, so a parenthesis that holds anything else is
    // left alone.
    if (!failed() && p("(") && peek(1).kind == TokenKind::Number && p(")", 2)) {
      // The token text is a string_view without a terminating NUL, which strtoull needs, hence the
      // temporary string.
      iv.leading_precision = std::strtoull(std::string(peek(1).text).c_str(), nullptr, 10);
      pos_ += 3;
    }
    // Range form: DAY(3) TO SECOND(6) stores 3 as the leading precision and 6 as the fractional
    // seconds precision.
    if (!failed() && eat_kw("TO")) {
      iv.last_field = parse_date_time_field();
      if (!failed() && p("(") && peek(1).kind == TokenKind::Number && p(")", 2)) {
        iv.fractional_seconds_precision = std::strtoull(std::string(peek(1).text).c_str(), nullptr, 10);
        pos_ += 3;
      }
    }
  }
  return iv;
}

// Reads the argument list and hands over to parse_function_tail, which the comma form of POSITION
// shares.
Expr Parser::parse_function(ObjectName name) {
  Function f;
  f.name = std::move(name);
  f.args = parse_function_args();
  SQLP_CHECK({});
  return parse_function_tail(std::move(f));
}

// WITHIN GROUP, FILTER, IGNORE/RESPECT NULLS and OVER after a call's argument list.
Expr Parser::parse_function_tail(Function f) {
  // The clauses are tried once each in a fixed order. Each is recognised with enough lookahead
  // that a word such as within or filter with no matching follower stays unread, available as an
  // alias.
  if (kw("WITHIN") && kw("GROUP", 1)) {
    pos_ += 2;
    expect_p("(");
    expect_kw("ORDER");
    expect_kw("BY");
    SQLP_CHECK({});
    f.within_group = parse_order_by_list();
    expect_p(")");
  }
  if (!failed() && kw("FILTER") && p("(", 1)) {
    pos_ += 2;
    expect_kw("WHERE");
    SQLP_CHECK({});
    f.filter = parse_expr();
    expect_p(")");
  }
  if (!failed() && eat_kws({"IGNORE", "NULLS"})) f.null_treatment = NullTreatment::Ignore;
  else if (!failed() && eat_kws({"RESPECT", "NULLS"})) f.null_treatment = NullTreatment::Respect;
  if (!failed() && eat_kw("OVER")) {
    WindowType w;
    // OVER takes either an inline window in parentheses or the name of a window defined elsewhere;
    // just one of the two fields is filled.
    if (eat_p("(")) {
      w.spec = parse_window_spec();
      expect_p(")");
    } else {
      w.named = parse_ident();
    }
    f.over = std::move(w);
  }
  return FunctionCall{std::move(f)};
}

// `x -> body` or `(x, y) -> body`. A literal right after the arrow keeps the JSON reading
// (doc -> 'key', doc -> 0), so only a body that starts otherwise makes a lambda.
bool Parser::at_lambda() const {
  // k is the distance to the token where the arrow should stand. For (x, y) -> x + y it becomes 5,
  // and the body is looked at in position 6. Only lookahead is used, so a negative answer leaves
  // the position untouched.
  std::size_t k = 0;
  if (peek().kind == TokenKind::Word) {
    k = 1;
  } else if (p("(")) {
    k = 1;
    while (true) {
      if (peek(k).kind != TokenKind::Word) return false;
      if (p(",", k + 1)) {
        k += 2;
        continue;
      }
      if (!p(")", k + 1)) return false;
      k += 2;
      break;
    }
  } else {
    return false;
  }
  if (!p("->", k)) return false;
  const Tok& body = peek(k + 1);
  return !(body.kind == TokenKind::Number || body.kind == TokenKind::Placeholder || is_string_token(body));
}

// Expects at_lambda to have accepted the tokens. The parens flag keeps (x) -> ... apart from x ->
// ..., which have the same parameters.
Expr Parser::parse_lambda() {
  Depth d(*this);
  Lambda l;
  SQLP_CHECK({});
  if (eat_p("(")) {
    l.parens = true;
    do {
      l.params.push_back(parse_ident());
    } while (eat_p(","));
    expect_p(")");
  } else {
    l.params.push_back(parse_ident());
  }
  expect_p("->");
  SQLP_CHECK({});
  l.body = parse_expr();
  return l;
}

// Reads everything between the parentheses of a call: a whole query, or an optional DISTINCT or
// ALL, the arguments, and a trailing ORDER BY and LIMIT, as in array_agg(x ORDER BY y LIMIT 5).
FunctionArguments Parser::parse_function_args() {
  Depth d(*this);
  FunctionArguments a;
  SQLP_CHECK(a);
  expect_p("(");
  SQLP_CHECK(a);
  a.kind = FunctionArgsKind::List;
  // Leaves early for f(), since the loop below demands at least one argument.
  if (eat_p(")")) return a;
  if (starts_query()) {
    a.kind = FunctionArgsKind::Subquery;
    a.subquery = parse_query();
    expect_p(")");
    return a;
  }
  if (eat_kw("DISTINCT")) a.duplicate = DuplicateTreatment::Distinct;
  else if (kw("ALL") && !p("(", 1) && !p(".", 1)) {
    ++pos_;
    // The word is skipped only when neither a parenthesis nor a dot follows; all(...) and all.x
    // are the start of an argument.
    a.duplicate = DuplicateTreatment::All;
  }
  do {
    FunctionArg arg;
    if (peek().kind == TokenKind::Word && p("=>", 1)) {
      arg.name = parse_ident();
      ++pos_;
    }
    if (eat_p("*")) {
      arg.arg.kind = ArgExprKind::Wildcard;
    } else if (at_lambda()) {
      arg.arg.expr = parse_lambda();
    } else if (peek().kind == TokenKind::Word && p(".", 1)) {
      // a.b.* or an expression starting with a dotted name
      std::size_t k = 0;
      while (peek(k).kind == TokenKind::Word && p(".", k + 1)) k += 2;
      // For a.b.* the scan ends with k at 4, on the star. Any other token there means a normal
      // dotted expression, parsed from its start since nothing was consumed.
      if (p("*", k)) {
        arg.arg.kind = ArgExprKind::QualifiedWildcard;
        while (!p("*")) {
          arg.arg.qualifier.parts.push_back(parse_ident());
          ++pos_;  // '.'
        }
        ++pos_;  // '*'
      } else {
        arg.arg.expr = parse_expr();
      }
    } else {
      arg.arg.expr = parse_expr();
    }
    a.args.push_back(std::move(arg));
  } while (!failed() && eat_p(","));
  SQLP_CHECK(a);
  if (kw("ORDER") && kw("BY", 1)) {
    pos_ += 2;
    a.order_by = parse_order_by_list();
  }
  if (!failed() && eat_kw("LIMIT")) a.limit = parse_expr();
  expect_p(")");
  return a;
}

WindowSpec Parser::parse_window_spec() {
  Depth d(*this);
  WindowSpec w;
  SQLP_CHECK(w);
  // A leading word that starts none of the clauses is the name of an existing window that this one
  // builds on.
  if (peek().kind == TokenKind::Word && !kw("PARTITION") && !kw("ORDER") && !kw("ROWS") && !kw("RANGE") &&
      !kw("GROUPS"))
    w.window_name = parse_ident();
  if (!failed() && kw("PARTITION") && kw("BY", 1)) {
    pos_ += 2;
    w.partition_by = parse_expr_list();
  }
  if (!failed() && kw("ORDER") && kw("BY", 1)) {
    pos_ += 2;
    w.order_by = parse_order_by_list();
  }
  SQLP_CHECK(w);
  if (kw("ROWS") || kw("RANGE") || kw("GROUPS")) {
    WindowFrame fr;
    fr.units = kw("ROWS") ? FrameUnits::Rows : kw("RANGE") ? FrameUnits::Range : FrameUnits::Groups;
    ++pos_;
    // Reads one end of the frame. UNBOUNDED leaves the offset empty, while CURRENT ROW has no
    // direction word and so returns early.
    auto bound = [&]() {
      FrameBound b;
      if (eat_kws({"CURRENT", "ROW"})) {
        b.kind = FrameBoundKind::CurrentRow;
        return b;
      }
      // Level 20 keeps the offset from swallowing the AND that separates the two bounds of
      // BETWEEN.
      if (!eat_kw("UNBOUNDED")) b.offset = parse_subexpr(kCmp);
      if (eat_kw("PRECEDING")) b.kind = FrameBoundKind::Preceding;
      else if (eat_kw("FOLLOWING")) b.kind = FrameBoundKind::Following;
      else fail_expected("PRECEDING or FOLLOWING");
      return b;
    };
    if (eat_kw("BETWEEN")) {
      fr.start = bound();
      expect_kw("AND");
      SQLP_CHECK(w);
      fr.end = bound();
    } else {
      // The short form gives only a start, and fr.end stays unset to show that BETWEEN was not
      // written.
      fr.start = bound();
    }
    w.frame = std::move(fr);
  }
  return w;
}

OrderByExpr Parser::parse_order_by_expr() {
  OrderByExpr o;
  o.expr = parse_expr();
  SQLP_CHECK(o);
  // With neither word present o.asc keeps its default, so an unwritten direction can be told from
  // an explicit one only through that default.
  if (eat_kw("ASC")) o.asc = true;
  else if (eat_kw("DESC")) o.asc = false;
  if (kw("NULLS") && (kw("FIRST", 1) || kw("LAST", 1))) {
    // FIRST is looked up relative to NULLS, so this has to be read before the position moves on.
    o.nulls_first = kw("FIRST", 1);
    pos_ += 2;
  }
  return o;
}

std::vector<OrderByExpr> Parser::parse_order_by_list() {
  std::vector<OrderByExpr> out;
  do {
    out.push_back(parse_order_by_expr());
  } while (!failed() && eat_p(","));
  return out;
}

// Reads a type name with its arguments and suffixes. Known words map through kTypeWords, and any
// other word becomes a custom type with a possibly dotted name. ARRAY<...> and STRUCT<...> recurse
// for their parts, which is why a nesting level is taken.
DataType Parser::parse_data_type() {
  Depth d(*this);
  DataType dt;
  SQLP_CHECK(dt);
  const Tok& t = peek();
  if (t.kind != TokenKind::Word) {
    fail_expected("a data type");
    return dt;
  }
  const TypeWord* w = (info(t) >> 8) ? &kTypeWords[(info(t) >> 8) - 1] : nullptr;
  if (!w) {
    dt.name = TypeName::Custom;
    dt.custom = parse_object_name();
  } else {
    ++pos_;
    dt.name = w->name;
    // Multi-word names are completed step by step: DOUBLE PRECISION, CHARACTER VARYING and CHAR
    // LARGE OBJECT each replace the name set just above.
    if (dt.name == TypeName::Double && eat_kw("PRECISION")) dt.name = TypeName::DoublePrecision;
    if (dt.name == TypeName::Char || dt.name == TypeName::Character) {
      if (eat_kw("VARYING")) {
        dt.name = dt.name == TypeName::Char ? TypeName::CharVarying : TypeName::CharacterVarying;
      } else if (eat_kws({"LARGE", "OBJECT"})) {
        dt.name = dt.name == TypeName::Char ? TypeName::CharLargeObject : TypeName::CharacterLargeObject;
      }
    }
    if (dt.name == TypeName::Bit && eat_kw("VARYING")) dt.name = TypeName::BitVarying;
    if (dt.name == TypeName::Array && eat_p("<")) {
      dt.element = parse_data_type();
      if (!failed() && !eat_close_angle()) fail_expected(">");
      // An array with an element type is complete here; no arguments or time zone are looked for
      // after it.
      return dt;
    }
    if (dt.name == TypeName::Struct) {
      // The tokenizer delivers an empty field list as the single token "<>", so it has to be tried
      // before "<".
      if (eat_p("<>")) {
        dt.has_parens = true;  // STRUCT<>
      } else if (eat_p("<")) {
        if (!eat_close_angle()) {
          do {
            Ident n = parse_ident();
            SQLP_CHECK(dt);
            // Each field is a name followed by a type, and the type may itself be a STRUCT or an
            // ARRAY.
            dt.fields.emplace_back(std::move(n), parse_data_type());
          } while (!failed() && eat_p(","));
          if (!failed() && !eat_close_angle()) fail_expected(">");
        }
        dt.has_parens = true;  // written with <...>
      }
      return dt;
    }
  }
  SQLP_CHECK(dt);
  if (eat_p("(")) {
    dt.has_parens = true;
    if (!p(")")) {
      do {
        const Tok& a = peek();
        if (a.kind == TokenKind::Number || a.kind == TokenKind::SingleQuotedString) {
          dt.args.push_back(parse_value_token());
        } else if (a.kind == TokenKind::Word && !a.quote) {
          // MAX, or a unit word such as CHARACTERS
          Value v;
          v.kind = ValueKind::Number;
          // A bare word such as max is stored in upper case under the Number kind, so the text of
          // a Number value in dt.args is not always numeric.
          v.text = upper(a.text);
          ++pos_;
          dt.args.push_back(std::move(v));
        } else {
          fail_expected("a type argument");
        }
      } while (!failed() && eat_p(","));
    }
    expect_p(")");
    // Once the list is closed, has_parens means an empty pair of parentheses. With arguments
    // present it is cleared, since the arguments already imply them.
    dt.has_parens = dt.args.empty();
  }
  SQLP_CHECK(dt);
  if (is_integer_type(dt.name) && eat_kw("UNSIGNED")) dt.unsigned_ = true;
  // Checked after the arguments, because the precision comes first: TIMESTAMP(3) WITH TIME ZONE.
  if (dt.name == TypeName::Timestamp || dt.name == TypeName::Time) {
    if (eat_kws({"WITH", "TIME", "ZONE"})) dt.tz = TimeZoneInfo::WithTimeZone;
    else if (eat_kws({"WITHOUT", "TIME", "ZONE"})) dt.tz = TimeZoneInfo::WithoutTimeZone;
  }
  return dt;
}

}  // namespace sql::syntax::detail
