// Lua scripting: EVAL, EVALSHA and SCRIPT.
#include "server/src/tavmem/command.h"

namespace tavri::tavmem {

TAVMEM_HANDLER(cmd_eval) {
    (void)ks, (void)a, (void)extra;
    return RespValue::err("scripting is not available");
}

TAVMEM_HANDLER(cmd_script) {
    (void)ks, (void)a, (void)extra;
    return RespValue::err("scripting is not available");
}

}  // namespace tavri::tavmem
