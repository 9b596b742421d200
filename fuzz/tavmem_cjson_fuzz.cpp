// Fuzzes cjson.decode inside a script: any text is decoded or refused with a script error,
// never a crash, and the interpreter stays usable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/src/tavmem/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::tavmem;
    static Keyspace ks;
    std::vector<RespValue> argv{RespValue::bulk("EVAL"), RespValue::bulk("return cjson.encode(cjson.decode(ARGV[1]))"),
                                RespValue::bulk("0"),
                                RespValue::bulk(std::string_view(reinterpret_cast<const char*>(data), size))};
    (void)execute_command(ks, argv);
    std::vector<RespValue> ping{RespValue::bulk("EVAL"), RespValue::bulk("return 1"), RespValue::bulk("0")};
    if (execute_command(ks, ping) != RespValue::integer_value(1)) __builtin_trap();
    return 0;
}
