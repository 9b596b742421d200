"""Assembler for compiled procedure files, the twin of the C++ test assembler: a code builder
with labels and line entries, a module builder with constants, function prototypes and global
names, and the file writer. No compiler exists; the end-to-end tests assemble their procedures."""

import base64
import struct

OPCODES = [
    "OpConstant", "OpPop", "OpTrue", "OpFalse", "OpNull", "OpBinary", "OpPrefix", "OpDup", "OpJump",
    "OpJumpNotTruthy", "OpJumpTruthy", "OpSetGlobal", "OpGetGlobal", "OpSetLocal", "OpGetLocal",
    "OpGetBuiltin", "OpClosure", "OpGetFree", "OpSetFree", "OpCurrentClosure", "OpList", "OpDict",
    "OpIndex", "OpSlice", "OpSetIndex", "OpCall", "OpReturnValue", "OpReturn", "OpMethodCall",
    "OpIterNew", "OpIterNext", "OpTryBegin", "OpTryEnd", "OpThrow", "OpStruct", "OpGetProperty",
    "OpSetProperty", "OpFinallyBegin", "OpEndFinally", "OpImport", "OpHalt", "OpAwait",
    "OpLocalConstBin", "OpSuperCall", "OpFromImport", "OpStr", "OpDestructure", "OpGetLocalBox",
    "OpSetLocalBox", "OpGetLocalCell", "OpGetFreeCell", "OpLocalBoxConstBin", "OpGetLocalProp",
    "OpSetLocalProp", "OpLocalLocalBin", "OpIndexLL", "OpJumpNotLL", "OpJumpNotLC", "OpLLBinStore",
    "OpLCBinStore", "OpConstBin", "OpConstBinRev", "OpBinStoreL",
]
OP = {name: i for i, name in enumerate(OPCODES)}

# Operand widths (bytes, big-endian) by opcode.
WIDTHS = {}
for ops, widths in [
    ((0, 8, 9, 10, 11, 12, 20, 21, 30, 31, 35, 36, 37), (2,)),
    ((5, 6, 13, 14, 15, 17, 18, 25, 46, 47, 48, 49, 50), (1,)),
    ((16, 28, 43, 60, 61), (2, 1)),
    ((34,), (2, 1, 1, 1, 1)),
    ((42, 51), (1, 2, 1)),
    ((52, 53), (1, 2)),
    ((54,), (1, 1, 1)),
    ((55, 62), (1, 1)),
    ((56,), (1, 1, 1, 2)),
    ((57,), (1, 2, 1, 2)),
    ((58,), (1, 1, 1, 1)),
    ((59,), (1, 1, 2, 1)),
]:
    for o in ops:
        WIDTHS[o] = widths

BUILTINS = ["print", "len", "push", "pop", "keys", "values", "has", "int", "float", "decimal", "hash",
            "range", "del", "type", "str"]


class Code:
    def __init__(self):
        self.buf = bytearray()
        self.lines = []
        self.labels = {}
        self.fixups = []

    def op(self, name, *operands):
        code = OP[name]
        self.buf.append(code)
        widths = WIDTHS.get(code, ())
        for i, o in enumerate(operands):
            w = widths[i] if i < len(widths) else 1
            if isinstance(o, str):
                self.fixups.append((len(self.buf), o))
                o = 0
            self.buf += o.to_bytes(w, "big")
        return self

    def label(self, name):
        self.labels[name] = len(self.buf)
        return self

    def line(self, n):
        self.lines.append((len(self.buf), n))
        return self

    def bytes(self):
        out = bytearray(self.buf)
        for at, name in self.fixups:
            out[at:at + 2] = self.labels[name].to_bytes(2, "big")
        return bytes(out)


class Function:
    def __init__(self, name, arity, num_slots=None, is_async=False):
        self.name = name
        self.arity = arity
        self.num_slots = arity if num_slots is None else num_slots
        self.is_async = is_async
        self.code = Code()


def _u32(v):
    return struct.pack("<I", v)


def _blob(b):
    if isinstance(b, str):
        b = b.encode()
    return _u32(len(b)) + b


def _lines(lines):
    return _u32(len(lines)) + b"".join(_u32(o) + _u32(n) for o, n in lines)


class Module:
    def __init__(self):
        self.main = Code()
        self.constants = []
        self.global_names = []

    def int_const(self, v):
        self.constants.append(("int", v))
        return len(self.constants) - 1

    def str_const(self, s):
        for i, (kind, v) in enumerate(self.constants):
            if kind == "str" and v == s:
                return i
        self.constants.append(("str", s))
        return len(self.constants) - 1

    def fn_const(self, f):
        self.constants.append(("fn", f))
        return len(self.constants) - 1

    def global_slot(self, name):
        if name not in self.global_names:
            self.global_names.append(name)
        return self.global_names.index(name)

    def define(self, name, f):
        """Appends to main: a closure of f stored in the global `name`."""
        self.main.op("OpClosure", self.fn_const(f), 0).op("OpSetGlobal", self.global_slot(name))

    def file(self):
        out = bytearray(b"ZEFRAP\0\x01")
        out += _blob(self.main.bytes()) + _lines(self.main.lines)
        out += _u32(len(self.constants))
        for kind, v in self.constants:
            if kind == "int":
                out += b"\x01" + struct.pack("<q", v)
            elif kind == "str":
                out += b"\x03" + _blob(v)
            else:
                out += b"\x04" + _blob(v.code.bytes()) + _lines(v.code.lines)
                out += _u32(v.num_slots) + _u32(v.arity) + _blob(v.name)
                out += (b"\x01" if v.is_async else b"\x00") + _u32(0) + _blob("")
        out += _u32(0)  # string pairs
        out += _u32(len(self.global_names)) + b"".join(_blob(n) for n in self.global_names)
        return bytes(out)

    def base64(self):
        return base64.b64encode(self.file()).decode()


def program(run, module=None):
    """A module whose top-level code defines `run` and halts."""
    m = module or Module()
    m.define("run", run)
    m.main.op("OpHalt")
    return m
