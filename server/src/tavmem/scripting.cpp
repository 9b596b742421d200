// Lua 5.4 scripting: EVAL, EVALSHA and SCRIPT, one interpreter state per thread with a memory
// cap, text-only chunks (no bytecode loading, no string.dump), a run guard for SCRIPT KILL and
// the time limit, and the conversions between replies, Lua values and JSON.
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

#include "base/document.h"
#include "base/json.h"
#include "server/src/tavmem/command.h"
#include "server/src/tavmem/mirror.h"

namespace tavri::tavmem {

std::string script_sha1_hex(std::string_view text);

namespace {

constexpr size_t kMemoryCap = 64u << 20;  // bytes one thread's interpreter may hold
constexpr int kMaxDepth = 64;             // nesting of converted tables and JSON
constexpr auto kTimeLimit = std::chrono::milliseconds(200);

struct AllocState {
    size_t used = 0;
};

void* capped_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* st = static_cast<AllocState*>(ud);
    if (ptr == nullptr) osize = 0;
    if (nsize == 0) {
        std::free(ptr);
        st->used -= osize;
        return nullptr;
    }
    if (nsize > osize && st->used + (nsize - osize) > kMemoryCap) return nullptr;
    void* p = std::realloc(ptr, nsize);
    if (p) st->used = st->used - osize + nsize;
    return p;
}

struct Guard {
    std::atomic<bool>* kill = nullptr;
    Clock::time_point start;
};

// The names a run's set-up uses as keys, interned once per interpreter and kept in the registry,
// so that the set-up looks nothing up by C string (each such look-up compares and hashes the
// text again).
enum Name : int { kKeys, kArgv, kRedis, kCjson, kSha1hex, kCall, kPcall, kErrorReply, kStatusReply, kEncode, kDecode, kNames };
constexpr const char* kNameText[kNames] = {"KEYS",        "ARGV",         "redis",  "cjson", "sha1hex", "call", "pcall",
                                           "error_reply", "status_reply", "encode", "decode"};

struct LibraryFunction {
    Name name;
    lua_CFunction fn;
};

struct ThreadState {
    AllocState alloc;
    lua_State* L = nullptr;
    Guard guard;
    Keyspace* ks = nullptr;
    bool running = false;
    // Registry references: the compiled-chunk cache, the `redis` and `cjson` tables last made,
    // and the interned names (with their addresses, which identify them as table keys).
    int scripts_ref = LUA_NOREF;
    int library_ref[2] = {LUA_NOREF, LUA_NOREF};
    int name_ref[kNames] = {};
    const void* name_at[kNames] = {};
    // The compiled function of the last script id run on this thread (the cache never drops an
    // entry, so the pair stays true).
    std::string last_id;
    int last_fn_ref = LUA_NOREF;
    ~ThreadState() {
        if (L) {
            lua_gc(L, LUA_GCCOLLECT, 0);
            lua_close(L);
        }
    }
};

thread_local ThreadState t_state;

void hook(lua_State* L, lua_Debug*) {
    if (t_state.guard.kill && t_state.guard.kill->load()) luaL_error(L, "script killed by SCRIPT KILL");
    if (Clock::now() - t_state.guard.start > kTimeLimit) luaL_error(L, "script exceeded time limit");
}

// load() restricted to text chunks: compiled bytecode is never accepted from a script.
int safe_load(lua_State* L) {
    size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    if (!s) return luaL_error(L, "load only accepts a string");
    const char* name = luaL_optstring(L, 2, "=(load)");
    if (luaL_loadbufferx(L, s, len, name, "t") != LUA_OK) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    return 1;
}

lua_State* state() {
    if (t_state.L) return t_state.L;
    lua_State* L = lua_newstate(capped_alloc, &t_state.alloc);
    if (!L) return nullptr;
    static const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},       {LUA_COLIBNAME, luaopen_coroutine},
                                    {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
                                    {LUA_UTF8LIBNAME, luaopen_utf8}, {LUA_MATHLIBNAME, luaopen_math}};
    for (const auto& lib : libs) {
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
    for (const char* g : {"dofile", "loadfile"}) {
        lua_pushnil(L);
        lua_setglobal(L, g);
    }
    lua_pushcfunction(L, safe_load);
    lua_setglobal(L, "load");
    lua_getglobal(L, "string");
    lua_pushnil(L);
    lua_setfield(L, -2, "dump");  // no way to produce bytecode either
    lua_pop(L, 1);
    // Each run leaves a little short-lived garbage (KEYS, ARGV, replies): the generational
    // collector frees it in small young collections, with no step asked for after every run.
    lua_gc(L, LUA_GCGEN, 0, 0);
    // The guard is installed once; each run sets the record it reads (its start and the flag).
    lua_sethook(L, hook, LUA_MASKCOUNT, 20000);
    // The names and the compiled-chunk cache, made protected: running out of memory here is an
    // error, and the interpreter is given up, not left half made.
    auto anchors = [](lua_State* L) -> int {
        for (int n = 0; n < kNames; ++n) {
            lua_pushstring(L, kNameText[n]);
            t_state.name_at[n] = lua_topointer(L, -1);
            t_state.name_ref[n] = luaL_ref(L, LUA_REGISTRYINDEX);
        }
        lua_createtable(L, 0, 0);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, "tav_scripts");
        t_state.scripts_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        return 0;
    };
    lua_pushcfunction(L, anchors);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    t_state.L = L;
    return L;
}

// The bytes of a redis.call argument, written into `out` (whose room is reused call after call).
void arg_bytes(lua_State* L, int i, const char* what, std::string& out) {
    int t = lua_type(L, i);
    if (t == LUA_TSTRING) {
        size_t n;
        const char* s = lua_tolstring(L, i, &n);
        out.assign(s, n);
        return;
    }
    if (t == LUA_TNUMBER) {
        if (lua_isinteger(L, i)) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, lua_tointeger(L, i));
            out.assign(buf, r.ptr);
        } else {
            out = format_score(lua_tonumber(L, i));
        }
        return;
    }
    luaL_error(L, "%s", what);
}

std::string string_arg(lua_State* L, int i) {
    int t = lua_type(L, i);
    if (t != LUA_TSTRING && t != LUA_TNUMBER)
        luaL_error(L, "bad argument #%d (string or number expected, got %s)", i, lua_typename(L, t));
    size_t n;
    const char* s = lua_tolstring(L, i, &n);
    return std::string(s, n);
}

void push_reply(lua_State* L, const RespValue& v, int depth) {
    luaL_checkstack(L, 4, "reply too deep");
    using K = RespValue::Kind;
    switch (v.kind) {
        case K::Simple:
            lua_createtable(L, 0, 1);
            lua_pushlstring(L, v.str.data(), v.str.size());
            lua_setfield(L, -2, "ok");
            break;
        case K::Error:
            lua_createtable(L, 0, 1);
            lua_pushlstring(L, v.str.data(), v.str.size());
            lua_setfield(L, -2, "err");
            break;
        case K::Integer:
            lua_pushinteger(L, v.integer);
            break;
        case K::Bulk:
            lua_pushlstring(L, v.str.data(), v.str.size());
            break;
        case K::Nil:
        case K::NilArray:
            lua_pushboolean(L, 0);
            break;
        case K::Array:
            lua_createtable(L, static_cast<int>(std::min<size_t>(v.array.size(), 1 << 20)), 0);
            for (size_t i = 0; i < v.array.size(); ++i) {
                push_reply(L, v.array[i], depth + 1);
                lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
            }
            break;
    }
}

RespValue to_reply(lua_State* L, int idx, int depth) {
    idx = lua_absindex(L, idx);
    switch (lua_type(L, idx)) {
        case LUA_TBOOLEAN:
            return lua_toboolean(L, idx) ? RespValue::integer_value(1) : RespValue::nil();
        case LUA_TNUMBER: {
            if (lua_isinteger(L, idx)) return RespValue::integer_value(lua_tointeger(L, idx));
            double d = lua_tonumber(L, idx);
            if (std::isnan(d)) return RespValue::integer_value(0);
            if (d >= 9223372036854775807.0) return RespValue::integer_value(INT64_MAX);
            if (d <= -9223372036854775808.0) return RespValue::integer_value(INT64_MIN);
            return RespValue::integer_value(static_cast<int64_t>(d));
        }
        case LUA_TSTRING: {
            size_t n;
            const char* s = lua_tolstring(L, idx, &n);
            return RespValue::bulk(std::string_view(s, n));
        }
        case LUA_TTABLE: {
            if (depth >= kMaxDepth) return RespValue::err("reply nesting too deep");
            luaL_checkstack(L, 4, "reply too deep");
            lua_getfield(L, idx, "err");
            if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
                std::string e = lua_tostring(L, -1);
                lua_pop(L, 1);
                return RespValue::err(e);
            }
            lua_pop(L, 1);
            lua_getfield(L, idx, "ok");
            if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
                std::string o = lua_tostring(L, -1);
                lua_pop(L, 1);
                return RespValue::simple(o);
            }
            lua_pop(L, 1);
            std::vector<RespValue> items;
            for (lua_Integer i = 1;; ++i) {
                if (lua_geti(L, idx, i) == LUA_TNIL) {
                    lua_pop(L, 1);
                    break;
                }
                items.push_back(to_reply(L, -1, depth + 1));
                lua_pop(L, 1);
            }
            return RespValue::array_of(std::move(items));
        }
        default:
            return RespValue::nil();
    }
}


int redis_call_impl(lua_State* L, bool protect) {
    int n = lua_gettop(L);
    // The argument vector is the thread's, kept between calls with its strings' room: a call
    // builds no vector and, for short arguments, no string of its own. Commands never call
    // back into Lua, so one vector per thread is enough.
    thread_local std::vector<RespValue> args;
    if (args.size() < static_cast<size_t>(n)) args.resize(static_cast<size_t>(n));
    const char* what = protect ? "invalid redis.pcall argument" : "invalid redis.call argument";
    for (int i = 1; i <= n; ++i) {
        RespValue& v = args[static_cast<size_t>(i - 1)];
        v.kind = RespValue::Kind::Bulk;
        arg_bytes(L, i, what, v.str);
    }
    std::span<RespValue> argv(args.data(), static_cast<size_t>(n));
    std::string name = argv.empty() ? std::string() : upper(text_or_empty(argv[0]));
    RespValue reply;
    if (name == "EVAL" || name == "EVALSHA" || name == "MULTI" || name == "EXEC" || name == "WATCH" ||
        name == "SUBSCRIBE" || name == "PSUBSCRIBE") {
        reply = RespValue::err("this command is not allowed from scripts");
    } else {
        // A script holds the exec gate: a pop inside it makes one attempt and never waits.
        if (is_blocking_command(name) && argv.size() >= 2) argv.back().str = "-1";
        reply = execute_command(*t_state.ks, argv);
    }
    if (!protect && reply.is_error()) {
        lua_pushlstring(L, reply.str.data(), reply.str.size());
        return lua_error(L);
    }
    push_reply(L, reply, 0);
    return 1;
}

int redis_call(lua_State* L) { return redis_call_impl(L, false); }
int redis_pcall(lua_State* L) { return redis_call_impl(L, true); }

int status_reply(lua_State* L) {
    std::string s = string_arg(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, s.data(), s.size());
    lua_setfield(L, -2, "ok");
    return 1;
}

int error_reply(lua_State* L) {
    std::string s = string_arg(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, s.data(), s.size());
    lua_setfield(L, -2, "err");
    return 1;
}

int sha1hex(lua_State* L) {
    std::string s = string_arg(L, 1);
    std::string h = script_sha1_hex(s);
    lua_pushlstring(L, h.data(), h.size());
    return 1;
}

base::Document to_json(lua_State* L, int idx, int depth) {
    idx = lua_absindex(L, idx);
    switch (lua_type(L, idx)) {
        case LUA_TBOOLEAN:
            return base::Document(static_cast<bool>(lua_toboolean(L, idx)));
        case LUA_TNUMBER: {
            if (lua_isinteger(L, idx)) return base::Document::integer(lua_tointeger(L, idx));
            double d = lua_tonumber(L, idx);
            if (!std::isfinite(d)) return base::Document();
            return base::Document::floating(d);
        }
        case LUA_TSTRING: {
            size_t n;
            const char* s = lua_tolstring(L, idx, &n);
            return base::Document(std::string(s, n));
        }
        case LUA_TTABLE: {
            if (depth >= kMaxDepth) luaL_error(L, "cannot encode: nesting too deep");
            luaL_checkstack(L, 4, "nesting too deep");
            lua_Unsigned len = lua_rawlen(L, idx);
            if (len > 0) {
                base::Document arr = base::Document::array();
                for (lua_Unsigned i = 1; i <= len; ++i) {
                    lua_rawgeti(L, idx, static_cast<lua_Integer>(i));
                    arr.push_back(to_json(L, -1, depth + 1));
                    lua_pop(L, 1);
                }
                return arr;
            }
            base::Document obj = base::Document::object();
            lua_pushnil(L);
            while (lua_next(L, idx)) {
                std::string key;
                if (lua_type(L, -2) == LUA_TSTRING) {
                    size_t n;
                    const char* s = lua_tolstring(L, -2, &n);
                    key.assign(s, n);
                } else if (lua_type(L, -2) == LUA_TNUMBER) {
                    lua_pushvalue(L, -2);
                    key = lua_tostring(L, -1);
                    lua_pop(L, 1);
                } else {
                    lua_pop(L, 1);
                    continue;  // keys of other types have no JSON form
                }
                obj.set(key, to_json(L, -1, depth + 1));
                lua_pop(L, 1);
            }
            return obj;
        }
        default:
            return base::Document();
    }
}

void push_json(lua_State* L, const base::Document& d, int depth) {
    if (depth >= kMaxDepth) luaL_error(L, "cannot decode: nesting too deep");
    luaL_checkstack(L, 4, "nesting too deep");
    using T = base::Document::Type;
    switch (d.type()) {
        case T::Null:
            lua_pushnil(L);
            break;
        case T::Bool:
            lua_pushboolean(L, d.as_bool());
            break;
        case T::Number: {
            if (auto i = d.as_i64(); i && d.is_integer_literal()) {
                lua_pushinteger(L, *i);
            } else {
                double f = d.as_f64().value_or(0);
                lua_pushnumber(L, std::isfinite(f) ? f : 0.0);
            }
            break;
        }
        case T::String:
            lua_pushlstring(L, d.as_string().data(), d.as_string().size());
            break;
        case T::Array: {
            lua_createtable(L, static_cast<int>(std::min<size_t>(d.as_array().size(), 1 << 20)), 0);
            lua_Integer i = 1;
            for (const auto& e : d.as_array()) {
                push_json(L, e, depth + 1);
                lua_rawseti(L, -2, i++);
            }
            break;
        }
        case T::Object:
            lua_createtable(L, 0, static_cast<int>(std::min<size_t>(d.as_object().size(), 1 << 20)));
            for (const auto& [k, v] : d.as_object()) {
                lua_pushlstring(L, k.data(), k.size());
                push_json(L, v, depth + 1);
                lua_rawset(L, -3);
            }
            break;
    }
}

int cjson_encode(lua_State* L) {
    if (lua_gettop(L) == 0) lua_pushnil(L);
    std::string s = base::to_json(to_json(L, 1, 0));
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}

int cjson_decode(lua_State* L) {
    std::string s = string_arg(L, 1);
    auto d = base::parse_json(s);
    if (!d) return luaL_error(L, "%s", d.error().text().c_str());
    push_json(L, *d, 0);
    return 1;
}

int traceback(lua_State* L) {
    const char* msg = lua_tostring(L, 1);
    lua_pushstring(L, msg ? msg : "(error object is not a string)");
    return 1;
}

void push_strings(lua_State* L, Args v) {
    lua_createtable(L, static_cast<int>(v.size()), 0);
    for (size_t i = 0; i < v.size(); ++i) {
        std::string_view b = bytes(v[i]).value_or(std::string_view());
        lua_pushlstring(L, b.data(), b.size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
}

// The helpers below take the thread's state as an argument: each access to the thread_local
// itself goes through its initialisation check.
void push_name(lua_State* L, const ThreadState& ts, Name n) { lua_rawgeti(L, LUA_REGISTRYINDEX, ts.name_ref[n]); }

// Sets the global `name` to the value on top of the stack (popped), raw: a metatable a script
// gave the globals table runs no code of its own during the set-up.
void set_global(lua_State* L, const ThreadState& ts, int globals, Name name) {
    push_name(L, ts, name);
    lua_insert(L, -2);
    lua_rawset(L, globals);
}

// True when the table at `t` holds exactly `functions` under their names and has no metatable:
// no script has changed it since it was made.
template <size_t N>
bool untouched(lua_State* L, const ThreadState& ts, int t, const LibraryFunction (&functions)[N]) {
    if (lua_getmetatable(L, t)) {
        lua_pop(L, 1);
        return false;
    }
    size_t seen = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {
        bool ours = false;
        if (lua_type(L, -2) == LUA_TSTRING) {
            const void* key = lua_topointer(L, -2);
            lua_CFunction fn = lua_tocfunction(L, -1);
            for (const auto& f : functions) ours |= key == ts.name_at[f.name] && fn == f.fn;
        }
        lua_pop(L, 1);
        if (!ours) {
            lua_pop(L, 1);
            return false;
        }
        ++seen;
    }
    return seen == N;
}

// Makes the global `global` the library table `functions`. The table made for an earlier run is
// kept while the global still is that table and no script has changed it; otherwise a new one
// is made, so that what one script did to it is never seen by the next.
template <size_t N>
void install_library(lua_State* L, ThreadState& ts, int globals, int slot, Name global,
                     const LibraryFunction (&functions)[N]) {
    int& ref = ts.library_ref[slot];
    if (ref != LUA_NOREF) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        int t = lua_gettop(L);
        push_name(L, ts, global);
        lua_rawget(L, globals);
        bool kept = lua_rawequal(L, -1, t) && untouched(L, ts, t, functions);
        lua_pop(L, 2);
        if (kept) return;
    }
    lua_createtable(L, 0, static_cast<int>(N));
    for (const auto& f : functions) {
        push_name(L, ts, f.name);
        lua_pushcfunction(L, f.fn);
        lua_rawset(L, -3);
    }
    lua_pushvalue(L, -1);
    int made = luaL_ref(L, LUA_REGISTRYINDEX);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    ref = made;
    set_global(L, ts, globals, global);
}

// One script run on this thread's interpreter, in three steps: `prepare` (globals, the compiled
// chunk) and `convert` (the result to a reply) touch only the interpreter and run outside the
// key stripes; `run` is the script itself, the one step that must hold them.
class ScriptRun {
public:
    ScriptRun(Keyspace& ks, lua_State* L) : ks_(ks), L_(L), base_(lua_gettop(L)) {}
    ~ScriptRun() { lua_settop(L_, base_); }
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    // Sets KEYS, ARGV, `redis` and `cjson`, and leaves the message handler and the function on
    // the stack; the error text on failure.
    std::expected<void, std::string> prepare(std::string_view id, std::string_view body, Args keys, Args argv) {
        lua_State* L = L_;
        t_state.ks = &ks_;
        struct SetupArgs {
            Args keys, argv;
            std::string_view id, body;
            int load_rc = LUA_OK;
            std::string load_error;
        } setup{keys, argv, id, body, LUA_OK, {}};
        // One protected call does the whole set-up, so that running out of memory anywhere in
        // it is an error and not a panic.
        auto protected_setup = [](lua_State* L) -> int {
            auto* in = static_cast<SetupArgs*>(lua_touserdata(L, 1));
            ThreadState& ts = t_state;
            lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
            int globals = lua_gettop(L);
            push_strings(L, in->keys);
            set_global(L, ts, globals, kKeys);
            push_strings(L, in->argv);
            set_global(L, ts, globals, kArgv);
            static constexpr LibraryFunction kRedisLib[] = {{kSha1hex, sha1hex},
                                                            {kCall, redis_call},
                                                            {kPcall, redis_pcall},
                                                            {kErrorReply, error_reply},
                                                            {kStatusReply, status_reply}};
            static constexpr LibraryFunction kCjsonLib[] = {{kEncode, cjson_encode}, {kDecode, cjson_decode}};
            install_library(L, ts, globals, 0, kRedis, kRedisLib);
            install_library(L, ts, globals, 1, kCjson, kCjsonLib);
            // The compiled function: the last one run on this thread, the state's cache, or the
            // text compiled now and cached.
            if (in->id == ts.last_id && ts.last_fn_ref != LUA_NOREF) {
                lua_rawgeti(L, LUA_REGISTRYINDEX, ts.last_fn_ref);
                return 1;
            }
            lua_rawgeti(L, LUA_REGISTRYINDEX, ts.scripts_ref);
            int cache = lua_gettop(L);
            lua_pushlstring(L, in->id.data(), in->id.size());
            if (lua_rawget(L, cache) != LUA_TFUNCTION) {
                lua_pop(L, 1);
                in->load_rc = luaL_loadbufferx(L, in->body.data(), in->body.size(), "@user_script", "t");
                if (in->load_rc != LUA_OK) {
                    in->load_error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
                    return 0;
                }
                lua_pushlstring(L, in->id.data(), in->id.size());
                lua_pushvalue(L, -2);
                lua_rawset(L, cache);
            }
            lua_pushvalue(L, -1);
            int fn = luaL_ref(L, LUA_REGISTRYINDEX);
            luaL_unref(L, LUA_REGISTRYINDEX, ts.last_fn_ref);
            ts.last_fn_ref = fn;
            ts.last_id.assign(in->id);
            return 1;
        };
        lua_pushcfunction(L, traceback);
        lua_pushcfunction(L, protected_setup);
        lua_pushlightuserdata(L, &setup);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) return std::unexpected(std::string("memory error: ") + lua_tostring(L, -1));
        if (setup.load_rc != LUA_OK)
            return std::unexpected((setup.load_rc == LUA_ERRMEM ? "memory error: " : "syntax error: ") + setup.load_error);
        return {};
    }

    // Calls the prepared function; the caller holds the script's key stripes.
    std::expected<void, std::string> run() {
        lua_State* L = L_;
        if (ks_.script_kill.load(std::memory_order_relaxed)) ks_.script_kill.store(false);
        t_state.guard = Guard{&ks_.script_kill, Clock::now()};
        int handler = lua_gettop(L) - 1;
        t_state.running = true;
        int rc = lua_pcall(L, 0, 1, handler);
        t_state.running = false;
        if (rc != LUA_OK) {
            std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            return std::unexpected((rc == LUA_ERRMEM ? "memory error: " : "runtime error: ") + msg);
        }
        return {};
    }

    // The script's result as a reply.
    std::expected<RespValue, std::string> convert() {
        lua_State* L = L_;
        // Only a table's conversion can run script code (its metamethods): other results are
        // read directly.
        if (lua_type(L, -1) != LUA_TTABLE) return to_reply(L, -1, 0);
        // The conversion reads fields through metamethods, which may raise: it runs protected too.
        RespValue out;
        lua_pushcfunction(L, [](lua_State* L) -> int {
            *static_cast<RespValue*>(lua_touserdata(L, 2)) = to_reply(L, 1, 0);
            return 0;
        });
        lua_insert(L, -2);
        lua_pushlightuserdata(L, &out);
        if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
            std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            return std::unexpected("runtime error: " + msg);
        }
        return out;
    }

private:
    Keyspace& ks_;
    lua_State* L_;
    int base_;
};

std::string lower(std::string_view s) {
    std::string o(s);
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

}  // namespace

std::string script_sha1_hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

TAVMEM_HANDLER(cmd_eval) {
    if (a.size() < 2) return wrong_args("eval");
    if (t_state.running) return RespValue::err("this command is not allowed from scripts");
    std::string owned_body, owned_id;
    std::string_view body, id;
    if (!extra) {
        body = text_or_empty(a[0]);
        // A client usually sends one body again and again. The thread remembers the last body
        // it put in this keyspace's cache and its id: while no SCRIPT FLUSH has run since, the
        // body is still cached and neither the hash nor the cache's lock is needed.
        thread_local struct {
            uint64_t keyspace = 0;
            uint64_t flushes = 0;
            std::string body, id;
        } last;
        uint64_t flushes = ks.script_flushes.load();
        if (!(last.keyspace == ks.serial && last.flushes == flushes && last.body == body)) {
            std::string fresh = script_sha1_hex(body);
            bool cached;
            {
                std::shared_lock l(ks.scripts.mutex);
                cached = ks.scripts.map.contains(fresh);
            }
            if (!cached) {
                std::unique_lock l(ks.scripts.mutex);
                ks.scripts.map.insert_or_assign(fresh, std::string(body));
            }
            last.keyspace = ks.serial;
            last.flushes = flushes;
            last.body = body;
            last.id = std::move(fresh);
        }
        id = last.id;  // the thread's memo outlives this call: scripts cannot run EVAL
    } else {
        owned_id = lower(text_or_empty(a[0]));
        id = owned_id;
        std::shared_lock l(ks.scripts.mutex);
        auto it = ks.scripts.map.find(id);
        if (it == ks.scripts.map.end()) return RespValue::error("NOSCRIPT No matching script.");
        owned_body = it->second;
        body = owned_body;
    }
    auto nk = arg_u64(a[1]);
    if (!nk) return RespValue::err(kNotInteger);
    if (*nk > a.size() - 2) return RespValue::err("Number of keys can't be greater than number of args");
    Args keys = a.subspan(2, static_cast<size_t>(*nk));
    Args argv = a.subspan(2 + static_cast<size_t>(*nk));
    lua_State* L = state();
    if (!L) return RespValue::error("ERR Error running script: memory error: cannot create interpreter");
    CommandGate gate(ks, false);
    ScriptRun script(ks, L);
    auto prepared = script.prepare(id, body, keys, argv);
    if (!prepared) return RespValue::error("ERR Error running script: " + prepared.error());
    // The script runs alone: no other client's command between its own. Interpreter set-up and
    // the reply's conversion stay outside.
    auto ran = [&] {
        ExclusiveGate alone(ks);
        MirrorUnit unit(ks);  // one transaction in the mirror, as in memory
        return script.run();
    }();
    if (!ran) return RespValue::error("ERR Error running script: " + ran.error());
    auto result = script.convert();
    if (!result) return RespValue::error("ERR Error running script: " + result.error());
    return std::move(*result);
}

TAVMEM_HANDLER(cmd_script) {
    (void)extra;
    std::string sub = a.empty() ? std::string() : upper(text_or_empty(a[0]));
    if (sub == "LOAD") {
        auto body = a.size() > 1 ? text(a[1]) : std::nullopt;
        if (!body) return RespValue::err("wrong number of arguments for 'script load'");
        std::string id = script_sha1_hex(*body);
        std::unique_lock l(ks.scripts.mutex);
        ks.scripts.map.insert_or_assign(id, std::string(*body));
        return RespValue::bulk(id);
    }
    if (sub == "EXISTS") {
        std::vector<RespValue> out;
        std::shared_lock l(ks.scripts.mutex);
        for (size_t i = 1; i < a.size(); ++i)
            out.push_back(RespValue::integer_value(ks.scripts.map.contains(lower(text_or_empty(a[i]))) ? 1 : 0));
        return RespValue::array_of(std::move(out));
    }
    if (sub == "FLUSH") {
        std::unique_lock l(ks.scripts.mutex);
        ks.scripts.map.clear();
        ks.script_flushes.fetch_add(1);
        return RespValue::ok();
    }
    if (sub == "KILL") {
        ks.script_kill.store(true);
        return RespValue::ok();
    }
    return RespValue::err("unknown SCRIPT subcommand");
}

}  // namespace tavri::tavmem
