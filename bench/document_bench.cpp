// Document JSON throughput on a ~1 KB record and a ~1 MB array of records, next to simdjson's own
// DOM parse of the same bytes; plus copy, move and member lookup of a large document.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "base/document.h"
#include "base/json.h"

namespace {

// A user-profile-like record of about 1 KB: nested objects, arrays, strings with escapes and
// non-ASCII text, integers and floats.
std::string record(int i) {
    // The id appears three times in the record, and the score is i * 1.25 written by
    // std::to_string with six decimals, so record(42) holds "score":52.500000.
    std::string id = std::to_string(i);
    // The J delimiter is needed because the agent string contains a closing parenthesis followed
    // by a quote, which would end a plain raw literal. Inside raw literals, \n, \t and \" stay as
    // two characters, so the parser meets them as JSON escapes.
    return R"J({"_id":)J" + id + R"J(,"_version":3,"username":"user_)J" + id + R"J(","email":"user)J" + id +
           R"J(@example.com","active":true,"score":)J" + std::to_string(i * 1.25) +
           R"J(,"balance":-1234.5678,"created_at":"2024-03-01T12:34:56.789Z","tags":["alpha","beta","gamma","delta"],)J"
           R"J("address":{"street":"12 Rue de l'Église","city":"Zürich","zip":"8001","country":"CH",)J"
           R"J("geo":{"lat":47.3769,"lon":8.5417}},"preferences":{"theme":"dark","language":"de-CH",)J"
           R"J("notifications":{"email":true,"sms":false,"push":null}},"history":[)J"
           R"J({"event":"login","at":1709296496,"ip":"192.168.1.17","agent":"Mozilla/5.0 (X11; Linux x86_64)"},)J"
           R"J({"event":"purchase","at":1709296555,"amount":49.99,"items":[101,205,309]},)J"
           R"J({"event":"logout","at":1709297001,"note":"line one\nline \"two\"\ttabbed"}],)J"
           R"J("bio":"Enjoys hiking, photography and distributed systems. Writes about databases on weekends; )J"
           R"J(prefers tea over coffee — most days.","counters":{"views":18446744073709551615,"likes":0,"shares":-17},)J"
           R"J("ratios":[0.1,0.25,0.333333333333,1e-7,6.02e23],"empty_obj":{},"empty_arr":[]})J";
}

// Built on the first call and shared afterwards. The benchmarks fetch it before their timed loop,
// so generating the text is not measured.
const std::string& small_text() {
    static const std::string s = record(42);
    return s;
}

const std::string& large_text() {
    static const std::string s = [] {
        std::string out = "[";
        // The size is tested before each record is added, so the text ends at or just past 1048576
        // bytes, by less than one record plus the brackets, and records are never cut short.
        for (int i = 0; out.size() < (1u << 20); ++i) {
            // Every record but the first is preceded by a comma, which leaves no trailing comma
            // before the closing bracket.
            if (i) out.push_back(',');
            out += record(i);
        }
        out.push_back(']');
        return out;
    }();
    return s;
}

void parse_document(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // The result lives for one iteration, so the measured time includes destroying the
        // document as well as parsing it.
        auto d = base::parse_json(text);
        if (!d) state.SkipWithError(d.error().text().c_str());
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void write_document(benchmark::State& state, const std::string& text) {
    // Parsing happens once, ahead of the loop, so only serialization is timed.
    auto d = *base::parse_json(text);
    std::string out;
    for (auto _ : state) {
        // Reusing one string lets later iterations write into capacity that has already grown,
        // instead of measuring reallocation.
        out.clear();
        base::write_json(d, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is based on the bytes written, not on the source text, since the two can differ
    // in length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void simdjson_dom(benchmark::State& state, const std::string& text) {
    // The padded copy is made once outside the loop here, so this figure is for parsing alone. The
    // on-demand benchmark pays for that copy in each iteration.
    simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto r = parser.parse(padded);
        if (r.error()) state.SkipWithError(simdjson::error_message(r.error()));
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same Document built by walking simdjson's on-demand parser (raw number text via
// raw_json_token), to compare against our reader.
base::Document from_ondemand(simdjson::ondemand::value v);

std::string_view trim_token(std::string_view t) {
    // A raw token can run on through the whitespace before the next token, so "42 \n" becomes
    // "42". The result still points into the caller's buffer.
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
        t.remove_suffix(1);
    return t;
}

// Recurses once per nesting level. The on-demand parser moves forward through the text, so each
// child must be converted before the loop advances to the next one.
base::Document from_ondemand(simdjson::ondemand::value v) {
    switch (v.type().value()) {
        case simdjson::ondemand::json_type::object: {
            base::Object o;
            for (auto field : v.get_object()) {
                std::string key(field.unescaped_key().value());
                o.insert_or_assign(std::move(key), from_ondemand(field.value()));
            }
            return base::Document(std::move(o));
        }
        case simdjson::ondemand::json_type::array: {
            base::Array a;
            for (auto e : v.get_array()) a.push_back(from_ondemand(e.value()));
            return base::Document(std::move(a));
        }
        case simdjson::ondemand::json_type::number:
            // The number is handed over as text, so choosing a representation is left to
            // number_from_text; 18446744073709551615, for instance, would not fit a signed 64-bit
            // integer.
            return base::Document::number_from_text(std::string(trim_token(v.raw_json_token())));
        case simdjson::ondemand::json_type::string:
            return base::Document(std::string(v.get_string().value()));
        case simdjson::ondemand::json_type::boolean:
            return base::Document(v.get_bool().value());
        // JSON null ends up here and becomes a default-constructed Document.
        default:
            return base::Document();
    }
}

// The input is copied into a padded buffer inside the loop: parse_json takes any string_view,
// and simdjson needs readable padding after the text.
void simdjson_ondemand_document(benchmark::State& state, const std::string& text) {
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        simdjson::padded_string padded(text);
        // The on-demand document reads from both the parser and the padded buffer while it is
        // walked, so both must outlive it.
        auto doc = parser.iterate(padded);
        base::Document d;
        // The root is a document rather than a value, so its first level is unpacked here and
        // from_ondemand takes over below it. The 1 MB text takes the array branch, the 1 KB record
        // the object branch.
        if (doc.type().value() == simdjson::ondemand::json_type::array) {
            base::Array a;
            for (auto e : doc.get_array()) a.push_back(from_ondemand(e.value()));
            d = base::Document(std::move(a));
        } else {
            base::Object o;
            for (auto field : doc.get_object())
                o.insert_or_assign(std::string(field.unescaped_key().value()), from_ondemand(field.value()));
            d = base::Document(std::move(o));
        }
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OndemandToDocument_1KB(benchmark::State& s) { simdjson_ondemand_document(s, small_text()); }
void BM_OndemandToDocument_1MB(benchmark::State& s) { simdjson_ondemand_document(s, large_text()); }
BENCHMARK(BM_OndemandToDocument_1KB);
BENCHMARK(BM_OndemandToDocument_1MB);

void BM_Parse_1KB(benchmark::State& s) { parse_document(s, small_text()); }
void BM_Parse_1MB(benchmark::State& s) { parse_document(s, large_text()); }
void BM_Write_1KB(benchmark::State& s) { write_document(s, small_text()); }
void BM_Write_1MB(benchmark::State& s) { write_document(s, large_text()); }
void BM_SimdjsonDom_1KB(benchmark::State& s) { simdjson_dom(s, small_text()); }
void BM_SimdjsonDom_1MB(benchmark::State& s) { simdjson_dom(s, large_text()); }

BENCHMARK(BM_Parse_1KB);
BENCHMARK(BM_SimdjsonDom_1KB);
BENCHMARK(BM_Write_1KB);
BENCHMARK(BM_Parse_1MB);
BENCHMARK(BM_SimdjsonDom_1MB);
BENCHMARK(BM_Write_1MB);

void BM_Copy_1MB(benchmark::State& state) {
    auto d = *base::parse_json(large_text());
    for (auto _ : state) {
        // The copy is destroyed at the end of each iteration, so its teardown is part of the
        // reported time.
        base::Document c = d;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_Copy_1MB);

void BM_Move_1MB(benchmark::State& state) {
    auto a = *base::parse_json(large_text());
    base::Document b;
    for (auto _ : state) {
        // Moving there and back returns the content to a, so each iteration starts from the full
        // document. One iteration therefore covers two move assignments.
        b = std::move(a);
        a = std::move(b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_Move_1MB);

// Lookup of each member of a record by key, and of the last key of a 1000-member object.
void BM_Lookup_Record(benchmark::State& state) {
    auto d = *base::parse_json(small_text());
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.as_object()) keys.push_back(k);
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(d.get(k));
    }
    // Counts single lookups: the record has 17 top-level members, so one iteration adds 17 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_Lookup_Record);

void BM_Lookup_WideObject(benchmark::State& state) {
    base::Object o;
    // The counter makes the keys distinct, from field_0 to field_999, so no duplicate can arise
    // from appending them this way.
    for (int i = 0; i < 1000; ++i) o.push_back_unchecked("field_" + std::to_string(i), i);
    base::Document d(std::move(o));
    for (auto _ : state) benchmark::DoNotOptimize(d.get("field_999"));
}
BENCHMARK(BM_Lookup_WideObject);

}  // namespace

BENCHMARK_MAIN();
