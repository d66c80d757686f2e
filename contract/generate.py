#!/usr/bin/env python3
"""Generates both sides of the core calling contract from core_contract.txt.

usage: generate.py <core_contract.txt> <output dir> <quintrel_core_abi.h>

Writes <out>/core/* (records with encoders, operation declarations, C exports,
linker version script) and <out>/app/* (records with decoders, the wire table,
CoreLibApi, CoreLibApiImpl and the core_api wrappers). The interface hash is
derived from the normalised table, so any change of the table changes it.
"""
import os
import re
import sys
from dataclasses import dataclass, field

# Texts that name one kind of thing: texts on the wire and in the core, distinct types in the app.
TEXT_IDS = {"project_id": "core_api::ProjectId", "source_path": "core_api::SourcePath",
            "operation_id": "core_api::OperationId"}
PRIMS = {"text", "bytes", "bool", "i32", "u32", "int", "i64", "u64", "f32", "f64", "u64list", "void"} | set(TEXT_IDS)
EXPORT_PREFIX = "quintrel_app_wire__core_api__"
ALLOCATOR_PREFIX = "quintrel_app_cst_new_"
FREE_PREFIX = "quintrel_app_cst_free_"


@dataclass
class Startup:
    name: str
    macro: str
    ret: str
    params: str
    fn_type: str
    core_body: str
    note: str


# The library's start-up and housekeeping functions: the only place their names are spelled.
STARTUP = [
    Startup("core_get_content_hash", "QN_SYMBOL_CONTENT_HASH", "int32_t", "void", "qn_content_hash_fn",
            "return contract::contentHash();",
            "Any thread. The interface hash the library was built with."),
    Startup("store_host_post_cobject", "QN_SYMBOL_STORE_POST", "void", "void* post", "qn_store_post_fn",
            "runtime::storePostFunction(reinterpret_cast<qn_post_fn>(post));",
            "Host's event-loop thread, at start-up, before any operation. The core keeps the qn_post_fn and\n"
            " * calls it from its own threads; the posted message stays the core's, the host copies it."),
    Startup("core_init_host_api_dl", "QN_SYMBOL_INIT_HOST_API", "intptr_t", "void* api", "qn_init_host_api_fn",
            "return runtime::initHostApi(static_cast<const qn_host_api*>(api));",
            "Host's event-loop thread, at start-up. The qn_host_api table stays the host's and lives until exit."),
    Startup("core_create_shutdown_callback", "QN_SYMBOL_CREATE_SHUTDOWN", "void*", "void", "qn_create_shutdown_fn",
            "return reinterpret_cast<void*>(&runtime::shutdownCallback);",
            "Host's event-loop thread, at start-up. The host calls the returned qn_shutdown_fn once, with NULL,\n"
            " * when it shuts down; no reply is posted after it."),
    Startup("core_free_wire_sync_result", "QN_SYMBOL_FREE_SYNC_RESULT", "void", "qn_host_object* message",
            "qn_free_sync_result_fn", "wire::freeHostObject(message);",
            "The thread that made the synchronous call. Frees one synchronous reply, exactly once, after the\n"
            " * host has copied it."),
]

@dataclass
class Allocator:
    name: str
    ret: str  # the buffer's C type
    param: str
    body: str  # the core's allocation
    free: str  # the core's release of a buffer that was never handed to an operation


# Argument buffers. The list allocators of the input records are added from the table.
FIXED_ALLOCATORS = [
    Allocator("list_prim_u_8_strict", "wire_cst_list_prim_u_8_strict*", "int32_t len", "return wire::newBytes(len);",
              "wire::freeRecordList(buffer);"),
    Allocator("list_String", "wire_cst_list_String*", "int32_t len", "return wire::newList<wire_cst_list_String>(len);",
              "wire::takeTextList(buffer);"),
]
BOX_ALLOCATORS = [
    Allocator("box_autoadd_u_32", "uint32_t*", "uint32_t value", "return wire::newBox(value);", "delete buffer;"),
    Allocator("box_autoadd_i_64", "int64_t*", "int64_t value", "return wire::newBox(value);", "delete buffer;"),
    Allocator("box_autoadd_f_32", "float*", "float value", "return wire::newBox(value);", "delete buffer;"),
]


def snake(name):
    return re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower()


def input_records(records):
    return [r for r in records.values() if r.is_input]


def allocators(records):
    # A record list's buffer is released with what it holds, also when only part of it was filled.
    lists = [Allocator(f"list_{snake(r.name)}", f"wire_cst_list_{snake(r.name)}*", "int32_t len",
                       f"return wire::newList<wire_cst_list_{snake(r.name)}>(len);",
                       f"rec::take{r.name}List(buffer);") for r in input_records(records)]
    return FIXED_ALLOCATORS + lists + BOX_ALLOCATORS


@dataclass
class Field:
    name: str
    type: str
    # An argument the application always sends with this value: the wrappers do not take it.
    fixed: str = None


@dataclass
class Record:
    name: str
    fields: list = field(default_factory=list)
    is_input: bool = False


@dataclass
class Enum:
    name: str
    values: list


@dataclass
class Op:
    name: str
    kind: str
    err: str
    result: str
    args: list = field(default_factory=list)
    admit: str = ""  # the argument naming the project whose job the call registers on arrival
    # Answered on the core's prompt lane: cancels and progress, never queued behind work.
    prompt: bool = False

    @property
    def snake(self):
        return re.sub(r"([A-Z])", r"_\1", self.name).lower()

    @property
    def export(self):
        return EXPORT_PREFIX + self.snake

    @property
    def app_args(self):
        """The arguments the application's wrappers take."""
        return [a for a in self.args if a.fixed is None]


def parse(path):
    records, enums, ops = {}, {}, []
    order = []
    normalised = []
    current = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            normalised.append(" ".join(line.split()) if not line.startswith(" ") else "  " + " ".join(line.split()))
            def fail(msg):
                sys.exit(f"{path}:{lineno}: {msg}")
            if line.startswith(" "):
                if current is None:
                    fail("indented line outside a record or op")
                m = re.fullmatch(r"\s+([A-Za-z_][A-Za-z0-9_]*|-)\s*:\s*(\S+)(?:\s*=\s*(\S+))?", line)
                if not m:
                    fail(f"bad field line: {line!r}")
                name, typ, fixed = m.groups()
                target = current.fields if isinstance(current, Record) else current.args
                if fixed is not None and not isinstance(current, Op):
                    fail("only operation arguments have fixed values")
                if fixed is not None and not re.fullmatch(r"true|false|[0-9]+|k[A-Za-z0-9]+", fixed):
                    fail(f"a fixed value is true, false, a number or a core_api constant: {fixed!r}")
                if name == "-":
                    name = f"unused{len(target)}"
                target.append(Field(name, typ, fixed))
                continue
            words = line.split()
            if words[0] == "enum":
                m = re.fullmatch(r"enum\s+(\w+)\s*=\s*(.+)", line)
                if not m:
                    fail("bad enum line")
                enums[m.group(1)] = Enum(m.group(1), m.group(2).split())
                order.append(("enum", m.group(1)))
                current = None
            elif words[0] in ("record", "input"):
                if len(words) != 2:
                    fail("bad record line")
                current = Record(words[1], is_input=words[0] == "input")
                records[words[1]] = current
                order.append(("record", words[1]))
            elif words[0] == "op":
                m = re.fullmatch(r"op\s+(\w+)\s+(async|sync|stream)\s+err=(text|none|stream)"
                                 r"(?:\s+admit=(\w+))?\s*->\s*(\S+)(\s+prompt)?", line)
                if not m:
                    fail(f"bad op line: {line!r}")
                if m.group(4) and m.group(2) == "sync":
                    fail(f"a sync op cannot admit a job: {line!r}")
                if m.group(6) and m.group(2) != "async":
                    fail("only asynchronous operations run on the prompt lane")
                current = Op(m.group(1), m.group(2), m.group(3), m.group(5), admit=m.group(4) or "",
                             prompt=bool(m.group(6)))
                ops.append(current)
            else:
                fail(f"unknown line: {line!r}")
    for op in ops:
        if op.admit and op.admit not in [a.name for a in op.args]:
            fail(f"op {op.name} admits by an unknown argument {op.admit}")
        check_type(op.result, records, enums, f"op {op.name}")
        for a in op.args:
            check_type(a.type, records, enums, f"op {op.name} arg {a.name}")
    for r in records.values():
        for fl in r.fields:
            check_type(fl.type, records, enums, f"record {r.name}.{fl.name}")
            if r.is_input and wire_base(fl.type) not in SLOT_TYPES:
                sys.exit(f"{path}: input record {r.name}.{fl.name}: {fl.type} does not fit one 8-byte C slot")
    for op in ops:
        for a in op.args:
            outer, inner = split_type(a.type)
            if outer == "list" and inner in records and not records[inner].is_input:
                sys.exit(f"{path}: op {op.name} arg {a.name}: only input records cross as arguments")
    return topo_sorted(records), enums, ops, "\n".join(normalised) + "\n"


def record_deps(t, records):
    outer, inner = split_type(t)
    if outer:
        return record_deps(inner, records)
    return [t] if t in records else []


def topo_sorted(records):
    """Records in an order where every nested record precedes its user."""
    done, out = set(), {}
    def visit(name, path=()):
        if name in done:
            return
        if name in path:
            sys.exit(f"record cycle through {name}")
        for f in records[name].fields:
            for dep in record_deps(f.type, records):
                visit(dep, path + (name,))
        done.add(name)
        out[name] = records[name]
    for name in records:
        visit(name)
    return out


def split_type(t):
    m = re.fullmatch(r"(opt|list)<(.+)>", t)
    return (m.group(1), m.group(2)) if m else (None, t)


# The C slot of each type an input record may hold; every slot is 8 bytes.
SLOT_TYPES = {
    "text": "wire_cst_list_prim_u_8_strict*", "opt<text>": "wire_cst_list_prim_u_8_strict*",
    "bytes": "wire_cst_list_prim_u_8_strict*", "u64": "uint64_t", "i64": "int64_t", "int": "int64_t",
    "opt<i64>": "int64_t*", "opt<u32>": "uint32_t*", "opt<f32>": "float*", "f64": "double",
}


def wire_base(t):
    """The type as the wire and the core see it: every text id is a text."""
    outer, inner = split_type(t)
    if outer:
        return f"{outer}<{wire_base(inner)}>"
    return "text" if t in TEXT_IDS else t


def check_type(t, records, enums, where):
    outer, inner = split_type(t)
    if outer:
        return check_type(inner, records, enums, where)
    if t not in PRIMS and t not in records and t not in enums:
        sys.exit(f"unknown type {t} in {where}")


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h - (1 << 32) if h & 0x80000000 else h


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


HEADER_NOTE = "// Generated from contract/core_contract.txt by contract/generate.py. Do not edit.\n"


# ---------------------------------------------------------------- core side

def core_type(t, records, enums):
    t = wire_base(t)
    outer, inner = split_type(t)
    if outer == "opt":
        return f"std::optional<{core_type(inner, records, enums)}>"
    if outer == "list":
        return f"std::vector<{core_type(inner, records, enums)}>"
    return {
        "text": "std::string", "bytes": "std::vector<uint8_t>", "bool": "bool", "i32": "int32_t",
        "u32": "uint32_t", "int": "int64_t", "i64": "int64_t", "u64": "uint64_t", "f32": "float",
        "f64": "double", "u64list": "std::vector<uint64_t>", "void": "void",
    }.get(t, t)


def core_param(t, records, enums):
    ct = core_type(t, records, enums)
    return ct if ct in ("bool", "int32_t", "uint32_t", "int64_t", "uint64_t", "float", "double") else f"const {ct}&"


def core_encode_expr(t, expr, records, enums):
    t = wire_base(t)
    outer, inner = split_type(t)
    if outer == "opt":
        return f"wire::encodeOptional({expr}, [](const auto& v) {{ return {core_encode_expr(inner, 'v', records, enums)}; }})"
    if outer == "list":
        return f"wire::encodeList({expr}, [](const auto& v) {{ return {core_encode_expr(inner, 'v', records, enums)}; }})"
    if t in enums:
        return f"wire::encodeInt32(static_cast<int32_t>({expr}))"
    if t in records:
        return f"encode{t}({expr})"
    return {
        "text": f"wire::encodeText({expr})", "bytes": f"wire::encodeBytes({expr})",
        "bool": f"wire::encodeBool({expr})", "i32": f"wire::encodeInt32({expr})",
        "u32": f"wire::encodeInt64(static_cast<int64_t>({expr}))", "int": f"wire::encodeInt64({expr})",
        "i64": f"wire::encodeInt64({expr})", "u64": f"wire::encodeInt64(static_cast<int64_t>({expr}))",
        "f32": f"wire::encodeDouble({expr})", "f64": f"wire::encodeDouble({expr})",
        "u64list": f"wire::encodeU64List({expr})",
    }[t]


def c_arg_type(t):
    t = wire_base(t)
    outer, inner = split_type(t)
    if outer == "opt":
        if inner == "text":
            return "wire_cst_list_prim_u_8_strict*"
        return {"u32": "uint32_t*", "i64": "int64_t*", "f32": "float*"}[inner]
    if outer == "list":
        if inner == "text":
            return "wire_cst_list_String*"
        return f"wire_cst_list_{snake(inner)}*"
    return {"text": "wire_cst_list_prim_u_8_strict*", "bytes": "wire_cst_list_prim_u_8_strict*",
            "bool": "bool", "u32": "uint32_t", "i32": "int32_t", "i64": "int64_t", "int": "int64_t",
            "u64": "int64_t", "f32": "float", "f64": "double"}[t]


# Texts whose length the contract bounds: a project id, a path (by type or by argument name).
PATH_ARG = re.compile(r"(Path|Folder)$")


def bounded_text_kind(t, arg_name):
    if t == "project_id":
        return "wire::TextKind::projectId"
    if t == "source_path" or (t == "text" and arg_name and PATH_ARG.search(arg_name)):
        return "wire::TextKind::path"
    return None


def core_take_expr(t, c_name, records, arg_name=None):
    kind = bounded_text_kind(t, arg_name)
    if kind:
        return f"wire::takeText({c_name}, {kind})"
    t = wire_base(t)
    outer, inner = split_type(t)
    if outer == "opt":
        return {"text": f"wire::takeOptionalText({c_name})", "u32": f"wire::takeBox({c_name})",
                "i64": f"wire::takeBox({c_name})", "f32": f"wire::takeBox({c_name})"}[inner]
    if outer == "list":
        if inner == "text":
            return f"wire::takeTextList({c_name})"
        return f"rec::take{inner}List({c_name})"
    return {"text": f"wire::takeText({c_name})", "bytes": f"wire::takeBytes({c_name})",
            "u64": f"static_cast<uint64_t>({c_name})"}.get(t, c_name)


def gen_core(records, enums, ops, chash, out):
    rt = lambda t: core_type(t, records, enums)
    h = [HEADER_NOTE, "#pragma once\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n",
         '#include "quintrel_core_abi.h"\n#include "runtime/host_object.h"\n\nnamespace quintrel::rec {\n']
    for e in enums.values():
        h.append(f"\nenum class {e.name} : int32_t {{ {', '.join(e.values)} }};\n")
        h.append(f"constexpr int32_t k{e.name}Count = {len(e.values)};\n")
        checks = " &&\n           ".join(f"static_cast<int32_t>(E::{v}) == {i}" for i, v in enumerate(e.values))
        h.append(f"// Whether a core enumeration E numbers these values as the wire does.\n"
                 f"template <class E>\nconstexpr bool sameOrderAs{e.name}() {{\n    return {checks};\n}}\n")
    for r in records.values():
        h.append(f"\nstruct {r.name} {{\n")
        for f in r.fields:
            init = ""
            ct = rt(f.type)
            if ct in ("bool",):
                init = " = false"
            elif ct in ("int32_t", "uint32_t", "int64_t", "uint64_t", "float", "double"):
                init = " = 0"
            elif f.type in enums:
                init = "{}"
            h.append(f"    {ct} {f.name}{init};\n")
        h.append("};\n")
    h.append("\n")
    for r in records.values():
        if not r.is_input:
            h.append(f"qn_host_object* encode{r.name}(const {r.name}& value);\n")
        else:
            h.append(f"std::vector<{r.name}> take{r.name}List(wire_cst_list_{snake(r.name)}* list);\n")
    h.append("\n}  // namespace quintrel::rec\n")
    write(f"{out}/core_records.h", "".join(h))

    c = [HEADER_NOTE, '#include "core_records.h"\n#include "runtime/runtime.h"\n#include "runtime/wire_args.h"\n\nnamespace quintrel::rec {\n']
    for r in records.values():
        if r.is_input:
            c.append(f"\nstd::vector<{r.name}> take{r.name}List(wire_cst_list_{snake(r.name)}* list) {{\n")
            c.append(f"    std::vector<{r.name}> out;\n    if (!list) return out;\n")
            c.append(f'    runtime::Arguments fields("{r.name}");\n')
            c.append(f"    out.reserve(static_cast<size_t>(list->len > 0 ? list->len : 0));\n")
            c.append("    for (int32_t i = 0; i < list->len; ++i) {\n        auto& slot = list->ptr[i];\n")
            c.append(f"        {r.name} item;\n")
            for f in r.fields:
                c.append(f"        if (auto v = fields.take([&] {{ return {core_take_expr(f.type, 'slot.' + snake(f.name), records, f.name)}; }})) item.{f.name} = std::move(*v);\n")
            c.append("        out.push_back(std::move(item));\n    }\n")
            c.append("    wire::freeRecordList(list);\n    fields.rethrowFailure();\n    return out;\n}\n")
        else:
            c.append(f"\nqn_host_object* encode{r.name}(const {r.name}& value) {{\n")
            c.append(f"    std::vector<qn_host_object*> fields;\n    fields.reserve({len(r.fields)});\n")
            for f in r.fields:
                c.append(f"    fields.push_back({core_encode_expr(f.type, 'value.' + f.name, records, enums)});\n")
            c.append("    return wire::encodeArray(std::move(fields));\n}\n")
    c.append("\n}  // namespace quintrel::rec\n")
    write(f"{out}/core_records.cpp", "".join(c))

    d = [HEADER_NOTE, '#pragma once\n#include "core_records.h"\n#include "runtime/stream_sink.h"\n\n',
         "// One function per core operation; a thrown exception becomes the error reply.\n",
         "namespace quintrel::ops {\n\n"]
    for op in ops:
        params = [f"{core_param(a.type, records, enums)} {a.name}" for a in op.args]
        if op.kind == "stream":
            params.append(f"runtime::StreamSink<rec::{op.result}>& sink")
            ret = "void"
        else:
            ret = qualify_core(rt(op.result), records, enums)
        params = [qualify_core(p, records, enums) for p in params]
        d.append(f"{ret} {op.name}({', '.join(params)});\n")
    d.append("\n}  // namespace quintrel::ops\n")
    write(f"{out}/core_ops.h", "".join(d))

    x = [HEADER_NOTE, '#include "core_ops.h"\n#include "core_contract_info.h"\n#include "ops/admission.h"\n#include "runtime/runtime.h"\n',
         '#include "runtime/wire_args.h"\n\nusing namespace quintrel;\n\n#define QN_EXPORT extern "C" __attribute__((visibility("default")))\n\n']
    for op in ops:
        cparams = [f"{c_arg_type(a.type)} {a.name}_" for a in op.args]
        guard = f"QUINTREL_OMIT_{op.snake.upper()}"
        x.append(f"#ifndef {guard}\n")
        names = ", ".join(f"{a.name} = std::move(*{a.name})" for a in op.args)
        call_args = ", ".join(a.name for a in op.args)
        allp = cparams if op.kind == "sync" else ["int64_t port_"] + cparams
        if op.kind == "stream":
            allp.append("wire_cst_list_prim_u_8_strict* sink_")
        ret = "qn_host_object*" if op.kind == "sync" else "void"
        x.append(f"QN_EXPORT {ret} {op.export}({', '.join(allp) or 'void'}) noexcept {{\n")
        x.append(f'    runtime::Arguments args("{op.name}");\n')
        # Every buffer is taken, also after a failure, so that none is leaked.
        for a in op.args:
            x.append(f"    auto {a.name} = args.take([&] {{ return {core_take_expr(a.type, a.name + '_', records, a.name)}; }});\n")
        if op.kind == "stream":
            x.append("    auto sinkPort = args.take([&] { return runtime::parseSinkPort(sink_); });\n")
        if op.kind == "sync":
            x.append("    if (!args.ok()) return args.failureReply();\n")
            x.append("    try {\n")
            x.append(f'        return runtime::runSync("{op.name}", [&]() -> qn_host_object* {{\n')
            call = f"ops::{op.name}({', '.join('*' + a.name for a in op.args)})"
            if op.result == "void":
                x.append(f"            {call};\n            return wire::encodeNull();\n")
            else:
                x.append(f"            return rec::{core_encode_expr(op.result, call, records, enums)};\n".replace("rec::wire::", "wire::"))
            x.append("        });\n")
            x.append(f'    }} catch (...) {{\n        return runtime::failureFrame("{op.name}", std::current_exception());\n    }}\n}}\n')
        else:
            x.append("    if (!args.ok()) {\n        args.postFailure(port_);\n        return;\n    }\n")
            x.append("    try {\n")
            # A call that admits a job registers it here, before it waits for a worker.
            admit_line, enter_line = "", ""
            if op.admit:
                admit_line = f"        auto admission_ = ops::admitJob(*{op.admit});\n"
                names = (names + ", " if names else "") + "admission_ = std::move(admission_)"
                enter_line = "            auto admitted_ = admission_.enter();\n"
            x.append(admit_line)
            if op.kind == "stream":
                x.append(f'        runtime::submitStream<rec::{op.result}>(port_, *sinkPort, "{op.name}", [{names}](runtime::StreamSink<rec::{op.result}>& sink) {{\n')
                x.append(enter_line)
                x.append(f"            ops::{op.name}({call_args}{', ' if call_args else ''}sink);\n")
                x.append(f"        }}, [](const rec::{op.result}& item) {{ return {core_encode_expr(op.result, 'item', records, enums)}; }});\n".replace("return encode", "return rec::encode"))
            else:
                lane = "runtime::Lane::prompt" if op.prompt else "runtime::Lane::work"
                x.append(f'        runtime::submitAsync(port_, "{op.name}", [{names}]() mutable -> qn_host_object* {{\n')
                x.append(enter_line)
                call = f"ops::{op.name}({call_args})"
                if op.result == "void":
                    x.append(f"            {call};\n            return wire::encodeNull();\n")
                else:
                    x.append(f"            return {core_encode_expr(op.result, call, records, enums)};\n".replace("return encode", "return rec::encode"))
                x.append(f"        }}, {lane});\n")
            x.append(f'    }} catch (...) {{\n        runtime::postFailure(port_, "{op.name}", std::current_exception());\n    }}\n}}\n')
        x.append("#endif\n\n")
    x.append("QN_EXPORT int32_t core_get_content_hash(void) noexcept {\n"
             "#ifdef QUINTREL_CONTENT_HASH_OVERRIDE\n    return QUINTREL_CONTENT_HASH_OVERRIDE;\n#else\n"
             "    return contract::kContentHash;\n#endif\n}\n")
    for st in STARTUP:
        if st.name == "core_get_content_hash":
            continue
        x.append(f"#ifndef QUINTREL_OMIT_{st.name.upper()}\n")
        x.append(f"QN_EXPORT {st.ret} {st.name}({st.params}) noexcept {{ {st.core_body} }}\n#endif\n")
    x.append("\n")
    for a in allocators(records):
        x.append(f"QN_EXPORT {a.ret} {ALLOCATOR_PREFIX}{a.name}({a.param}) noexcept try {{ {a.body} }} catch (...) {{ return nullptr; }}\n")
    for a in allocators(records):
        x.append(f"QN_EXPORT void {FREE_PREFIX}{a.name}({a.ret} buffer) noexcept try {{ {a.free} }} catch (...) {{}}\n")
    write(f"{out}/core_exports.cpp", "".join(x))

    info = [HEADER_NOTE, "#pragma once\n#include <cstdint>\n#include <string_view>\n\nnamespace quintrel::contract {\n\n",
            f"constexpr int32_t kContentHash = {chash};\n\n",
            "enum class CallKind { async, sync, stream };\n",
            "struct OperationInfo { std::string_view name; std::string_view exportName; CallKind kind; };\n",
            f"extern const OperationInfo kOperations[{len(ops)}];\nconstexpr int kOperationCount = {len(ops)};\n",
            "\n}  // namespace quintrel::contract\n"]
    write(f"{out}/core_contract_info.h", "".join(info))
    ic = [HEADER_NOTE, '#include "core_contract_info.h"\n\nnamespace quintrel::contract {\n\n',
          f"const OperationInfo kOperations[{len(ops)}] = {{\n"]
    for op in ops:
        ic.append(f'    {{"{op.name}", "{op.export}", CallKind::{op.kind}}},\n')
    ic.append("};\n\n}  // namespace quintrel::contract\n")
    write(f"{out}/core_contract_info.cpp", "".join(ic))

    names = [op.export for op in ops] + [prefix + a.name for prefix in (ALLOCATOR_PREFIX, FREE_PREFIX)
                                        for a in allocators(records)] + [st.name for st in STARTUP]
    write(f"{out}/quintrel_core.map", "{\n  global:\n" + "".join(f"    {n};\n" for n in names) + "  local: *;\n};\n")
    write(f"{out}/exported_symbols.txt", "".join(n + "\n" for n in sorted(names)))


def qualify_core(t, records, enums):
    for name in list(records) + list(enums):
        t = re.sub(rf"(?<![\w:]){name}(?!\w)", f"rec::{name}", t)
    return t


# ----------------------------------------------------------------- app side

def app_type(t, records, enums):
    outer, inner = split_type(t)
    if outer == "opt":
        return f"std::optional<{app_type(inner, records, enums)}>"
    if outer == "list":
        return f"QList<{app_type(inner, records, enums)}>"
    return {
        "text": "QString", "bytes": "QByteArray", "bool": "bool", "i32": "qint32", "u32": "quint32",
        "int": "qint64", "i64": "qint64", "u64": "quint64", "f32": "float", "f64": "double",
        "u64list": "QList<quint64>", "void": "void", **TEXT_IDS,
    }.get(t, t)


def app_decoder(t, records, enums):
    """Name of a callable that decodes a WireValue into the app type."""
    outer, inner = split_type(t)
    if outer == "opt":
        return f"wire::optionalOf<{app_type(inner, records, enums)}>({app_decoder(inner, records, enums)})"
    if outer == "list":
        return f"wire::listOf<{app_type(inner, records, enums)}>({app_decoder(inner, records, enums)})"
    if t in enums or t in records:
        return f"decode{t}"
    if t in TEXT_IDS:
        return f"[](const WireValue& v) {{ return {TEXT_IDS[t]}(wire::decodeText(v)); }}"
    return {"text": "wire::decodeText", "bytes": "wire::decodeBytes", "bool": "wire::decodeBool",
            "i32": "wire::decodeI32", "u32": "wire::decodeU32", "int": "wire::decodeInt",
            "i64": "wire::decodeInt", "u64": "wire::decodeU64", "f32": "wire::decodeF32",
            "f64": "wire::decodeF64", "u64list": "wire::decodeU64List", "void": "wire::decodeUnit"}[t]


def app_param(t, records, enums):
    at = app_type(t, records, enums)
    return at if at in ("bool", "qint32", "quint32", "qint64", "quint64", "float", "double") else at


def app_encode(t, expr, records):
    outer, inner = split_type(t)
    if outer == "opt":
        return {"text": f"_platform.encodeOptionalText({expr})", "u32": f"_platform.encodeBoxU32({expr})",
                "i64": f"_platform.encodeBoxI64({expr})", "f32": f"_platform.encodeBoxF32({expr})"}[inner]
    if outer == "list":
        if inner == "text":
            return f"_platform.encodeTextList({expr})"
        return f"_platform.encode{inner}List({expr})"
    if t in TEXT_IDS:
        return f"_platform.encodeText({expr}.value())"
    return {"text": f"_platform.encodeText({expr})", "bytes": f"_platform.encodeBytes({expr})",
            "u64": f"static_cast<int64_t>({expr})"}.get(t, expr)


def is_buffer(encoded):
    """Whether an encoded argument is a buffer of the core's, which the host owns until it sends it."""
    return encoded.startswith("_platform.encode")


def fixed_expr(arg, records, enums):
    """The value the application always sends for a fixed argument, as an app-side expression."""
    t = app_type(arg.type, records, enums)
    if arg.fixed.startswith("k"):
        value = f"QString::fromUtf8(core_api::{arg.fixed})"
        return value if t == "QString" else f"{t}({value})"
    return f"{t}({arg.fixed})"


def app_result_type(op, records, enums):
    at = app_type(op.result, records, enums)
    if op.kind == "stream":
        return f"std::shared_ptr<CoreStream<core_bridge::{op.result}>>"
    if op.kind == "sync":
        return at
    return f"QCoro::Task<{at}>"


def qualify_app(t, records, enums):
    for name in list(records) + list(enums):
        t = re.sub(rf"(?<![\w:]){name}(?!\w)", f"core_bridge::{name}", t)
    return t


def gen_app(records, enums, ops, chash, out):
    at = lambda t: qualify_app(app_type(t, records, enums), records, enums)
    h = [HEADER_NOTE, "#pragma once\n#include <QByteArray>\n#include <QList>\n#include <QString>\n#include <optional>\n\n",
         '#include "core_bridge/core_ids.h"\n#include "core_bridge/wire_value.h"\n\nnamespace core_bridge {\n']
    for e in enums.values():
        h.append(f"\nenum class {e.name} : int {{ {', '.join(e.values)} }};\n")
        h.append(f"{e.name} decode{e.name}(const WireValue& value);\n")
        h.append(f"// \"{e.name}.<value>\"; nameOf gives the value's name alone.\nQString toString({e.name} value);\nQString nameOf({e.name} value);\n")
    for r in records.values():
        h.append(f"\nstruct {r.name} {{\n")
        for f in r.fields:
            t = app_type(f.type, records, enums)
            init = ""
            if t == "bool":
                init = " = false"
            elif t in ("qint32", "quint32", "qint64", "quint64", "float", "double"):
                init = " = 0"
            elif f.type in enums:
                init = "{}"
            h.append(f"    {t} {f.name}{init};\n")
        h.append(f"    bool operator==(const {r.name}& other) const;\n")
        h.append("};\n")
        h.append(f"// Consistent with ==: list and byte fields by identity.\nsize_t qHash(const {r.name}& value, size_t seed = 0) noexcept;\n")
        if not r.is_input:
            h.append(f"{r.name} decode{r.name}(const WireValue& value);\n")
            h.append(f"constexpr int k{r.name}FieldCount = {len(r.fields)};\n")
    h.append("\n}  // namespace core_bridge\n")
    write(f"{out}/core_records.h", "".join(h))

    c = [HEADER_NOTE, '#include "core_records.h"\n\nnamespace core_bridge {\n']
    for e in enums.values():
        c.append(f"\n{e.name} decode{e.name}(const WireValue& value) {{\n")
        c.append(f'    return static_cast<{e.name}>(wire::decodeEnumIndex(value, {len(e.values)}, "{e.name}"));\n}}\n')
        c.append(f"\nQString toString({e.name} value) {{\n")
        c.append(f'    return QStringLiteral("{e.name}.") + nameOf(value);\n}}\n')
        c.append(f"\nQString nameOf({e.name} value) {{\n    switch (value) {{\n")
        for v in e.values:
            c.append(f'    case {e.name}::{v}: return QStringLiteral("{v}");\n')
        c.append("    }\n    return {};\n}\n")
    for r in records.values():
        c.append(f"\nbool {r.name}::operator==(const {r.name}& other) const {{\n    return true")
        hashes = []
        for f in r.fields:
            outer, inner = split_type(f.type)
            if outer == "list" or f.type in ("bytes", "u64list") or (
                    outer == "opt" and (inner in ("bytes", "u64list") or split_type(inner)[0] == "list")):
                c.append(f"\n        && wire::sameIdentity({f.name}, other.{f.name})")
                hashes.append(f"    seed = wire::hashIdentity(seed, value.{f.name});\n")
            else:
                c.append(f"\n        && {f.name} == other.{f.name}")
                hashes.append(f"    seed = wire::hashValue(seed, value.{f.name});\n")
        c.append(";\n}\n")
        c.append(f"\nsize_t qHash(const {r.name}& value, size_t seed) noexcept {{\n{''.join(hashes)}    return seed;\n}}\n")
        if r.is_input:
            continue
        c.append(f"\n{r.name} decode{r.name}(const WireValue& value) {{\n")
        c.append(f"    const WireArray& a = wire::expectArray(value, {len(r.fields)});\n    {r.name} r;\n")
        for i, f in enumerate(r.fields):
            c.append(f"    r.{f.name} = {app_decoder(f.type, records, enums)}(a[{i}]);\n")
        c.append("    return r;\n}\n")
    c.append("\n}  // namespace core_bridge\n")
    write(f"{out}/core_records.cpp", "".join(c))

    # The wire table: one lazily looked-up function per operation and allocator.
    w = [HEADER_NOTE, '#pragma once\n#include <memory>\n#include "quintrel_core_abi.h"\n#include "core_bridge/dynamic_library.h"\n\n',
         "class CoreLibWire {\npublic:\n    explicit CoreLibWire(std::shared_ptr<DynamicLibrary> library);\n\n"]
    wc = [HEADER_NOTE, '#include "core_lib_wire.h"\n\nCoreLibWire::CoreLibWire(std::shared_ptr<DynamicLibrary> library) : _library(std::move(library)) {}\n\n']
    members = []
    buffer_types = {a.ret for a in allocators(records)}
    for op in ops:
        cparams = [c_arg_type(a.type) for a in op.args]
        if op.kind == "sync":
            ret, ps = "qn_host_object*", cparams
        else:
            ret, ps = "void", ["int64_t"] + cparams + (["wire_cst_list_prim_u_8_strict*"] if op.kind == "stream" else [])
        named = [f"{t} a{i}" for i, t in enumerate(ps)]
        w.append(f"    {ret} {op.name}({', '.join(named)});\n")
        members.append(f"    {ret} (*_{op.name})({', '.join(ps)}) = nullptr;\n")
        call = f"_{op.name}({', '.join(f'a{i}' for i in range(len(ps)))})"
        wc.append(f"{ret} CoreLibWire::{op.name}({', '.join(named)}) {{\n")
        lookup = f'_{op.name} = _library->lookup<{ret} (*)({", ".join(ps)})>("{op.export}");'
        buffers = [f"a{i}" for i, t in enumerate(ps) if t in buffer_types]
        if buffers:
            # The buffers are ours until the call: a library without the operation gets them back.
            frees = " ".join(f"cst_free({b});" for b in buffers)
            wc.append(f"    if (!_{op.name}) {{\n        try {{\n            {lookup}\n")
            wc.append(f"        }} catch (...) {{\n            {frees}\n            throw;\n        }}\n    }}\n")
        else:
            wc.append(f"    if (!_{op.name}) {lookup}\n")
        wc.append(f"    {'return ' if ret != 'void' else ''}{call};\n}}\n\n")
    for a in allocators(records):
        name, ret = a.name, a.ret
        arg = a.param.split()[0]
        w.append(f"    {ret} cst_new_{name}({arg} value);\n")
        members.append(f"    {ret} (*_cst_new_{name})({arg}) = nullptr;\n")
        wc.append(f"{ret} CoreLibWire::cst_new_{name}({arg} value) {{\n")
        wc.append(f'    if (!_cst_new_{name}) _cst_new_{name} = _library->lookup<{ret} (*)({arg})>("{ALLOCATOR_PREFIX}{name}");\n')
        wc.append(f"    return _cst_new_{name}(value);\n}}\n\n")
    w.append("    // Releases a buffer that is not handed to an operation. A library without the release leaks it.\n")
    for a in allocators(records):
        name, ret = a.name, a.ret
        w.append(f"    void cst_free({ret} buffer) noexcept;\n")
        members.append(f"    void (*_cst_free_{name})({ret}) = nullptr;\n")
        wc.append(f"void CoreLibWire::cst_free({ret} buffer) noexcept {{\n")
        wc.append(f"    if (!_cst_free_{name}) {{\n        try {{\n")
        wc.append(f'            _cst_free_{name} = _library->lookup<void (*)({ret})>("{FREE_PREFIX}{name}");\n')
        wc.append("        } catch (...) {\n            return;\n        }\n    }\n")
        wc.append(f"    _cst_free_{name}(buffer);\n}}\n\n")
    w.append("\nprivate:\n    std::shared_ptr<DynamicLibrary> _library;\n")
    w.extend(members)
    w.append("};\n")
    write(f"{out}/core_lib_wire.h", "".join(w))
    write(f"{out}/core_lib_wire.cpp", "".join(wc))

    # The abstract API and its implementation.
    api = [HEADER_NOTE, '#pragma once\n#include <memory>\n#include <QCoro/QCoroTask>\n#include "core_records.h"\n',
           '#include "core_bridge/core_stream.h"\n\nclass CoreLibApi {\npublic:\n    virtual ~CoreLibApi() = default;\n']
    impl_h = [HEADER_NOTE, '#pragma once\n#include "core_lib_api.h"\n#include "core_lib_wire.h"\n',
              '#include "core_bridge/core_call_handler.h"\n#include "core_bridge/core_lib_api_impl_platform.h"\n\n',
              "class CoreLibBinding;\n\nclass CoreLibApiImpl final : public CoreLibApi {\npublic:\n",
              "    CoreLibApiImpl(std::shared_ptr<CoreCallHandler> handler, std::shared_ptr<CoreLibWire> wire,\n"
              "                   std::shared_ptr<CoreLibBinding> binding);\n"]
    impl = [HEADER_NOTE, '#include "core_lib_api_impl.h"\n#include <new>\n#include "core_bridge/core_fixed_values.h"\n#include "core_bridge/core_lib_binding.h"\n\n',
            "CoreLibApiImpl::CoreLibApiImpl(std::shared_ptr<CoreCallHandler> handler, std::shared_ptr<CoreLibWire> wire,\n"
            "                               std::shared_ptr<CoreLibBinding> binding)\n"
            "    : _handler(std::move(handler)), _wire(std::move(wire)), _binding(std::move(binding)), _platform(*_wire) {}\n\n"]
    capi_h = [HEADER_NOTE, '#pragma once\n#include "core_lib_api.h"\n\n// One wrapper per core operation over the API object of CoreLib::instance().\nnamespace core_api {\n\n']
    capi = [HEADER_NOTE, '#include "core_api.h"\n#include "core_bridge/core_lib.h"\n\nnamespace core_api {\n\n']
    for op in ops:
        rtype = qualify_app(app_result_type(op, records, enums), records, enums)
        params = ", ".join(f"{at(a.type)} {a.name}" for a in op.app_args)
        api.append(f"    virtual {rtype} {op.name}({params}) = 0;\n")
        impl_h.append(f"    {rtype} {op.name}({params}) override;\n")
        capi_h.append(f"{rtype} {op.name}({params});\n")
        argnames = ", ".join(a.name for a in op.app_args)
        res_t = at(op.result)
        decoder = qualify_app(app_decoder(op.result, records, enums), records, enums)
        decoder = re.sub(r"(?<![\w:])decode(\w+)", lambda m: ("core_bridge::decode" + m.group(1)) if m.group(1) in records or m.group(1) in enums else m.group(0), decoder)
        errk = {"text": "CoreErrorKind::text", "none": "CoreErrorKind::none", "stream": "CoreErrorKind::stream"}[op.err]
        # Each buffer stays owned until the call takes them all, so a failed encode leaks none.
        encoded = [app_encode(a.type, fixed_expr(a, records, enums) if a.fixed else a.name, records) for a in op.args]
        owned = "".join(f"        auto a{i} = {e};\n" for i, e in enumerate(encoded) if is_buffer(e))
        if op.kind == "stream":
            owned += "        auto aSink = _platform.encodeText(sinkPort);\n"
        enc_args = ", ".join(f"a{i}.release()" if is_buffer(e) else e for i, e in enumerate(encoded))
        impl.append(f"{rtype} CoreLibApiImpl::{op.name}({params}) {{\n")
        if op.kind == "async":
            impl.append(f'    CoreCodec<{res_t}> codec{{{decoder}, {errk}, "{op.name}"}};\n')
            impl.append(f"    return _handler->callAsync<{res_t}>(std::move(codec), [=, this](int64_t port) {{\n")
            impl.append(f"{owned}        _wire->{op.name}(port{', ' if enc_args else ''}{enc_args});\n    }});\n}}\n\n")
        elif op.kind == "sync":
            impl.append(f'    CoreCodec<{res_t}> codec{{{decoder}, {errk}, "{op.name}"}};\n')
            impl.append(f"    return _handler->callSync<{res_t}>(codec, [&]() {{\n")
            impl.append(f"{owned}        return _wire->{op.name}({enc_args});\n    }}, [this](qn_host_object* reply) {{ _binding->freeWireSyncResult(reply); }});\n}}\n\n")
        else:
            item_t = f"core_bridge::{op.result}"
            impl.append(f"    auto sink = std::make_shared<CoreStreamSink<{item_t}>>(core_bridge::decode{op.result});\n")
            impl.append(f'    return _handler->callStream<{item_t}>(sink, "{op.name}", [=, this](int64_t port, const QByteArray& sinkPort) {{\n')
            impl.append(f"{owned}        _wire->{op.name}(port{', ' if enc_args else ''}{enc_args}, aSink.release());\n    }});\n}}\n\n")
        # Plain functions, not coroutines: the not-initialised error is raised at the call.
        capi.append(f"{rtype} {op.name}({params}) {{\n")
        capi.append(f"    return CoreLib::apiOrThrow().{op.name}({argnames});\n}}\n\n")
    for r in input_records(records):
        rname, layout = r.name, snake(r.name)
        impl.append(f"CoreArgument<wire_cst_list_{layout}> CoreLibApiImplPlatform::encode{rname}List(const QList<core_bridge::{rname}>& records) {{\n")
        impl.append(f"    CoreArgument list(_wire, _wire.cst_new_list_{layout}(static_cast<int32_t>(records.size())));\n")
        impl.append("    if (!list) throw std::bad_alloc();\n")
        impl.append("    for (qsizetype i = 0; i < records.size(); ++i) {\n        const auto& r = records[i];\n        auto& slot = list->ptr[i];\n")
        for f in r.fields:
            expr = app_encode(f.type, "r." + f.name, records)
            expr = (expr + ".release()" if is_buffer(expr) else expr).replace("_platform.", "")
            if f.type == "u64":
                expr = f"static_cast<uint64_t>(r.{f.name})"
            impl.append(f"        slot.{snake(f.name)} = {expr};\n")
        impl.append("    }\n    return list;\n}\n\n")
    api.append("};\n")
    impl_h.append("\nprivate:\n    std::shared_ptr<CoreCallHandler> _handler;\n    std::shared_ptr<CoreLibWire> _wire;\n"
                  "    std::shared_ptr<CoreLibBinding> _binding;\n    CoreLibApiImplPlatform _platform;\n};\n")
    capi_h.append("\n}  // namespace core_api\n")
    capi.append("}  // namespace core_api\n")
    write(f"{out}/core_lib_api.h", "".join(api))
    write(f"{out}/core_lib_api_impl.h", "".join(impl_h))
    write(f"{out}/core_lib_api_impl.cpp", "".join(impl))
    write(f"{out}/core_api.h", "".join(capi_h))
    write(f"{out}/core_api.cpp", "".join(capi))

    hh = [HEADER_NOTE, "#pragma once\n#include <cstdint>\n\n",
          "// Interface hash of the contract this application was built against.\n",
          f"constexpr int32_t kCoreContentHash = {chash};\n",
          f"constexpr int kCoreOperationCount = {len(ops)};\n",
          "struct CoreOperationName { const char* name; const char* exportName; const char* kind; const char* argTypes; };\n",
          f"inline constexpr CoreOperationName kCoreOperationNames[{len(ops)}] = {{\n"]
    for op in ops:
        hh.append(f'    {{"{op.name}", "{op.export}", "{op.kind}", "{",".join(a.type for a in op.app_args)}"}},\n')
    hh.append("};\n")
    write(f"{out}/contract_hash.h", "".join(hh))


def json_from(t, expr, records, enums):
    outer, inner = split_type(t)
    if outer == "opt":
        return f"({expr} ? QJsonValue({json_from(inner, '(*' + expr + ')', records, enums)}) : QJsonValue(QJsonValue::Null))"
    if outer == "list":
        return f"jsonList({expr}, [](const auto& v) {{ return QJsonValue({json_from(inner, 'v', records, enums)}); }})"
    if t in enums:
        return f"QJsonValue(toString({expr}))"
    if t in records:
        return f"toJson({expr})"
    if t in TEXT_IDS:
        return f"QJsonValue({expr}.value())"
    return {"text": f"QJsonValue({expr})", "bytes": f"QJsonValue(QString::fromLatin1({expr}.toBase64()))",
            "bool": f"QJsonValue({expr})", "i32": f"QJsonValue(static_cast<qint64>({expr}))",
            "u32": f"QJsonValue(static_cast<qint64>({expr}))", "int": f"QJsonValue(static_cast<qint64>({expr}))",
            "i64": f"QJsonValue(static_cast<qint64>({expr}))", "u64": f"QJsonValue(QString::number({expr}))",
            "f32": f"QJsonValue(static_cast<double>({expr}))", "f64": f"QJsonValue({expr})",
            "u64list": f"jsonList({expr}, [](quint64 v) {{ return QJsonValue(QString::number(v)); }})"}[t]


def json_to(t, expr, records, enums):
    at = qualify_app(app_type(t, records, enums), records, enums)
    outer, inner = split_type(t)
    if outer == "opt":
        return f"jsonOptional<{qualify_app(app_type(inner, records, enums), records, enums)}>({expr}, [](const QJsonValue& v) {{ return {json_to(inner, 'v', records, enums)}; }})"
    if outer == "list":
        return f"jsonToList<{qualify_app(app_type(inner, records, enums), records, enums)}>({expr}, [](const QJsonValue& v) {{ return {json_to(inner, 'v', records, enums)}; }})"
    if t in records:
        return f"fromJson{t}({expr})"
    if t in TEXT_IDS:
        return f"{TEXT_IDS[t]}({expr}.toString())"
    return {"text": f"{expr}.toString()", "bytes": f"QByteArray::fromBase64({expr}.toString().toLatin1())",
            "bool": f"{expr}.toBool()", "i32": f"static_cast<qint32>(jsonInt({expr}))",
            "u32": f"static_cast<quint32>(jsonInt({expr}))", "int": f"jsonInt({expr})", "i64": f"jsonInt({expr})",
            "u64": f"jsonU64({expr})", "f32": f"static_cast<float>({expr}.toDouble())", "f64": f"{expr}.toDouble()"}[t]


def gen_json(records, enums, ops, out):
    h = [HEADER_NOTE, "#pragma once\n#include <QCoro/QCoroTask>\n#include <QJsonArray>\n#include <QJsonObject>\n#include <QJsonValue>\n",
         '#include "core_records.h"\n\n// Records as JSON, and calling any operation by name (developer tool, tests).\nnamespace core_bridge {\n\n']
    c = [HEADER_NOTE, '#include "core_json.h"\n#include "core_api.h"\n#include "core_bridge/core_json_support.h"\n\nnamespace core_bridge {\n\n']
    for r in records.values():
        h.append(f"QJsonValue toJson(const {r.name}& value);\n")
        c.append(f"QJsonValue toJson(const {r.name}& value) {{\n    QJsonObject o;\n")
        for f in r.fields:
            c.append(f'    o.insert(QStringLiteral("{f.name}"), {json_from(f.type, "value." + f.name, records, enums)});\n')
        c.append("    return o;\n}\n\n")
    for r in input_records(records):
        rname = r.name
        c.append(f"static {rname} fromJson{rname}(const QJsonValue& json) {{\n    const QJsonObject o = json.toObject();\n    {rname} r;\n")
        for f in r.fields:
            c.append(f'    r.{f.name} = {json_to(f.type, "o.value(QStringLiteral(" + chr(34) + f.name + chr(34) + "))", records, enums)};\n')
        c.append("    return r;\n}\n\n")
    h.append("\nbool isCoreOperation(const QString& name);\n")
    h.append("// Streams are collected whole into a JSON array of their items.\n")
    h.append("QCoro::Task<QJsonValue> callCoreOperation(QString name, QJsonArray args);\n\n}  // namespace core_bridge\n")
    c.append("bool isCoreOperation(const QString& name) {\n    static const QStringList names = {\n")
    for op in ops:
        c.append(f'        QStringLiteral("{op.name}"),\n')
    c.append("    };\n    return names.contains(name);\n}\n\n")
    c.append("QCoro::Task<QJsonValue> callCoreOperation(QString name, QJsonArray args) {\n")
    for op in ops:
        c.append(f'    if (name == QLatin1String("{op.name}")) {{\n')
        c.append(f"        requireArgumentCount(name, args, {len(op.app_args)});\n")
        argexprs = [json_to(a.type, f"args.at({i})", records, enums) for i, a in enumerate(op.app_args)]
        call = f"core_api::{op.name}({', '.join(argexprs)})"
        if op.kind == "stream":
            c.append(f"        auto stream = {call};\n        QJsonArray items;\n")
            c.append(f"        while (auto item = co_await stream->next()) items.append(toJson(*item));\n        co_return items;\n")
        elif op.kind == "sync":
            if op.result == "void":
                c.append(f"        {call};\n        co_return QJsonValue(QJsonValue::Null);\n")
            else:
                c.append(f"        auto result = {call};\n        co_return {json_from(op.result, 'result', records, enums)};\n")
        else:
            if op.result == "void":
                c.append(f"        co_await {call};\n        co_return QJsonValue(QJsonValue::Null);\n")
            else:
                c.append(f"        auto result = co_await {call};\n        co_return {json_from(op.result, 'result', records, enums)};\n")
        c.append("    }\n")
    c.append('    throw ArgumentError(QStringLiteral("unknown core operation: ") + name);\n}\n\n}  // namespace core_bridge\n')
    write(f"{out}/core_json.h", "".join(h))
    write(f"{out}/core_json.cpp", "".join(c))


def gen_roundtrip(records, out):
    t = [HEADER_NOTE, '#include <functional>\n#include <vector>\n#include "core/core_records.h"\n#include "app/core_records.h"\n\n',
         "// Every output record once: the core's encoder of a default record, the app's decoder.\n",
         "struct ContractRoundTripCase {\n    const char* name;\n    int fieldCount;\n    std::function<qn_host_object*()> encodeDefault;\n",
         "    std::function<void(const WireValue&)> decode;\n};\n\n",
         "inline std::vector<ContractRoundTripCase> contractRoundTripCases() {\n    return {\n"]
    for r in records.values():
        if r.is_input:
            continue
        t.append(f'        {{"{r.name}", {len(r.fields)}, [] {{ return quintrel::rec::encode{r.name}({{}}); }},\n')
        t.append(f"         [](const WireValue& v) {{ (void)core_bridge::decode{r.name}(v); }}}},\n")
    t.append("    };\n}\n")
    write(f"{out}/contract_roundtrip_table.h", "".join(t))


OP_NOTES = {
    "async": "Any thread; returns at once. The argument buffers become the core's; exactly one reply\n"
             " * frame is posted to port, from a core thread.",
    "sync": "The host's event-loop thread, which it blocks. The argument buffers become the core's; the\n"
            " * returned reply is released by the host with core_free_wire_sync_result, exactly once.",
    "stream": "Any thread; returns at once. The argument buffers become the core's; one start frame is\n"
              " * posted to port, then the items and one closing or error frame to the sink's port.",
}


def gen_abi(records, ops, out):
    """The C declarations that follow from the table, beside the fixed layouts of quintrel_core_abi.h."""
    h = ["/* Generated from contract/core_contract.txt by contract/generate.py. Do not edit.\n",
         " * Included by quintrel_core_abi.h. */\n#ifndef QUINTREL_CORE_ABI_GENERATED_H\n#define QUINTREL_CORE_ABI_GENERATED_H\n\n",
         "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n"]
    h.append("/* Input records: one 8-byte slot per field, in the table's order. The host fills them in\n"
             " * buffers from the list allocators below; they are the core's from allocation on. */\n")
    for r in input_records(records):
        layout = f"wire_cst_{snake(r.name)}"
        h.append(f"typedef struct {layout} {{\n")
        for f in r.fields:
            h.append(f"    {SLOT_TYPES[wire_base(f.type)]} {snake(f.name)}; /* {f.type} */\n")
        h.append(f"}} {layout};\n")
        h.append(f"typedef struct wire_cst_list_{snake(r.name)} {{\n    {layout}* ptr;\n    int32_t len;\n}} wire_cst_list_{snake(r.name)};\n")
        h.append(f"QN_ABI_STATIC_ASSERT(sizeof({layout}) == {8 * len(r.fields)}, \"{layout} is {8 * len(r.fields)} bytes\");\n\n")
    h.append(f'#define QN_OPERATION_PREFIX "{EXPORT_PREFIX}"\n#define QN_ALLOCATOR_PREFIX "{ALLOCATOR_PREFIX}"\n\n')
    h.append("/* Start-up and housekeeping. */\n")
    for st in STARTUP:
        h.append(f"/* {st.note} */\n#define {st.macro} \"{st.name}\"\n")
        h.append(f"typedef {st.ret} (*{st.fn_type})({st.params});\n")
        h.append(f"QN_API {st.ret} {st.name}({st.params}) QN_NOEXCEPT;\n\n")
    h.append("/* Argument buffers. Any thread. Each returns a buffer that is the core's from allocation on:\n"
             " * the host fills it and hands it over with one call, or, when it does not send it, releases it\n"
             " * with the matching release, which also releases the buffers it holds. Never both. */\n")
    h.append(f'#define QN_FREE_PREFIX "{FREE_PREFIX}"\n')
    for a in allocators(records):
        h.append(f"QN_API {a.ret} {ALLOCATOR_PREFIX}{a.name}({a.param}) QN_NOEXCEPT;\n")
        h.append(f"QN_API void {FREE_PREFIX}{a.name}({a.ret} buffer) QN_NOEXCEPT;\n")
    h.append("\n/* Operations. */\n")
    for kind in ("async", "sync", "stream"):
        h.append(f"\n/* {kind}: {OP_NOTES[kind]} */\n")
        for op in ops:
            if op.kind != kind:
                continue
            ps = [f"{c_arg_type(a.type)} {snake(a.name)}" for a in op.args]
            if op.kind == "sync":
                h.append(f"QN_API qn_host_object* {op.export}({', '.join(ps) or 'void'}) QN_NOEXCEPT;\n")
            else:
                ps = ["int64_t port"] + ps + (["wire_cst_list_prim_u_8_strict* sink"] if op.kind == "stream" else [])
                h.append(f"QN_API void {op.export}({', '.join(ps)}) QN_NOEXCEPT;\n")
    h.append("\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n")
    write(f"{out}/quintrel_core_abi_generated.h", "".join(h))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    records, enums, ops, normalised = parse(sys.argv[1])
    with open(sys.argv[3], encoding="utf-8") as f:
        abi_header = f.read()
    # The hash covers the fixed C layouts as well as the table.
    chash = fnv1a32(normalised + abi_header)
    for side in ("core", "app"):
        gen_abi(records, ops, os.path.join(sys.argv[2], side))
    gen_core(records, enums, ops, chash, os.path.join(sys.argv[2], "core"))
    gen_app(records, enums, ops, chash, os.path.join(sys.argv[2], "app"))
    gen_json(records, enums, ops, os.path.join(sys.argv[2], "app"))
    gen_roundtrip(records, os.path.join(sys.argv[2], "test"))


if __name__ == "__main__":
    main()
