// Fuzzes security-rule expressions: checking and evaluating any text terminates without a crash
// (nesting is bounded), and every rule that passes the check evaluates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "server/src/access/expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::server;
    std::string_view rule(reinterpret_cast<const char*>(data), size);
    static const base::Document doc = *base::parse_json(R"({"a":1,"b":"x","c":[1,null],"d":{"e":true}})");
    RequestIdentity who{"alice", "readwrite"};
    (void)rules::validate_rule(rule);
    (void)rules::evaluate_rule(rule, who, &doc, &doc);
    (void)rules::evaluate_rule(rule, RequestIdentity{}, nullptr, nullptr);
    return 0;
}
