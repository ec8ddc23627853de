#!/usr/bin/env python3
"""Compares the calls a launch made from the exe's own image, as wine's relay
trace shows them, with the expected table.

What is traced never comes from the table, so a call the table leaves out
shows up as unexpected and a row that never happened fails:

    launch_calls.py base
        kernel32's library-loading and DLL-directory functions, and
        GetProcAddress: the RelayInclude of a first run, which shows what
        the exe resolves at run time
    launch_calls.py functions EXE FIRST_TRACE
        the RelayInclude of the run that is checked: the base functions but
        GetProcAddress, every function EXE imports from user32, ole32 and
        shell32 (its import table), and every function the first run showed
        it resolving (C run time calls stay untraced)
    launch_calls.py check TABLE TRACE EXE HOST ENGINE_ID EXIT_STATUS
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "package"))
from floor.pe_layout import IMPORT_TABLE, Layout  # noqa: E402

CALL = re.compile(r"^([0-9a-f]{4}):([0-9a-f]{4}):Call ([\w.]+)\((.*)\) ret=([0-9a-f]+)$")
RET = re.compile(r"^([0-9a-f]{4}):[0-9a-f]{4}:Ret  ([\w.]+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]+)$")
LOADED = re.compile(r'^([0-9a-f]{4}):[0-9a-f]{4}:trace:loaddll:\w+ Loaded L"(.*)" at ([0-9A-Fa-f]+)')
# wine's shell32 prints the SHELLEXECUTEINFO it was handed.
EXECUTE = re.compile(r"^([0-9a-f]{4}):([0-9a-f]{4}):trace:exec:SHELL_execute mask=0x(\w+) hwnd=(\w+) "
                     r"verb=(.*) file=(.*) parm=(.*) dir=(.*) show=0x(\w+) class=(.*)$")
STRUCTURE_FIELDS = ("mask", "hwnd", "verb", "file", "parm", "dir", "show")

LOADER_FUNCTIONS = ["LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW",
                    "SetDllDirectoryA", "SetDllDirectoryW", "SetDefaultDllDirectories",
                    "AddDllDirectory", "RemoveDllDirectory"]
IMPORTS_TRACED = ("user32.dll", "ole32.dll", "shell32.dll")


def base_functions():
    return [f"KERNEL32.{name}" for name in LOADER_FUNCTIONS] + ["KERNEL32.GetProcAddress"]


def read_table(path):
    rows = []
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t") + ["", ""]
        rows.append((fields[0], split_arguments(fields[1]), fields[2], split_arguments(fields[3])))
    return rows


def split_arguments(text):
    """Splits at the commas that stand outside a string."""
    if not text:
        return []
    arguments, current, quoted = [], "", False
    for c in text:
        if c == '"':
            quoted = not quoted
        if c == "," and not quoted:
            arguments.append(current)
            current = ""
        else:
            current += c
    return arguments + [current]


def imports(exe):
    """{dll name, lower case: [function names]} from the import table."""
    layout = Layout(open(exe, "rb").read())
    data = layout.data

    def text(rva):
        at = layout.offset(rva)
        return data[at:data.index(b"\0", at)].decode("ascii")

    size, flag = (8, 1 << 63) if layout.wide else (4, 1 << 31)
    found = {}
    at = layout.offset(layout.directory(IMPORT_TABLE)[0])
    while True:
        lookup, _, _, name, thunks = struct.unpack_from("<IIIII", data, at)
        if name == 0:
            return found
        names = []
        entry = layout.offset(lookup or thunks)
        while True:
            value = struct.unpack_from("<Q" if layout.wide else "<I", data, entry)[0]
            if value == 0:
                break
            if not value & flag:
                names.append(text((value & 0x7FFFFFFF) + 2))
            entry += size
        found[text(name).lower()] = names
        at += 20


def own_process(lines, exe):
    """The process id and load address of the exe, from +loaddll."""
    name = exe.replace("/", "\\").split("\\")[-1].lower()
    for line in lines:
        loaded = LOADED.match(line)
        if loaded and loaded.group(2).split("\\")[-1].lower() == name:
            return loaded.group(1), int(loaded.group(3), 16)
    return None, None


def functions(exe, first_trace):
    lines = open(first_trace, encoding="utf-8", errors="replace").read().splitlines()
    own, base = own_process(lines, exe)
    if own is None:
        sys.exit(f"launch_calls.py: the first trace shows no process that loaded {exe}")
    end = base + Layout(open(exe, "rb").read()).image_size
    modules = {}
    for line in lines:
        loaded = LOADED.match(line)
        if loaded and loaded.group(1) == own:
            modules[int(loaded.group(3), 16)] = loaded.group(2).split("\\")[-1].lower()
    traced = [f for f in base_functions() if not f.endswith(".GetProcAddress")]
    for dll, names in imports(exe).items():
        if dll in IMPORTS_TRACED:
            traced += [f"{dll[:-4]}.{name}" for name in names]
    for line in lines:
        call = CALL.match(line)
        if call and call.group(1) == own and call.group(3) == "KERNEL32.GetProcAddress" \
                and base <= int(call.group(5), 16) < end:
            module, _, name = call.group(4).partition(",")
            module = modules.get(int(module, 16), "kernel32.dll")
            resolved = f"{module[:-4]}.{name.split(' ', 1)[1].strip(chr(34))}"
            if resolved.lower() not in (t.lower() for t in traced):
                traced.append(resolved)
    return traced


def matches(expected, actual, values):
    """One argument: actual is as the trace prints it (hex, then the string)."""
    if expected == "*":
        return True
    number, _, text = actual.partition(" ")
    if expected.startswith('L"'):
        return text == expected.format(**values)
    if expected.startswith("{"):
        return int(number, 16) == values[expected[1:-1]]
    return int(number, 16) & 0xFFFFFFFF == int(expected, 16)


def structure_matches(expected, actual, values):
    """key=value pairs against the structure wine's shell32 printed."""
    for pair in expected:
        key, _, value = pair.partition("=")
        got = actual.get(key)
        if got is None:
            return False
        if value.startswith('L"') or value == "(null)":
            if got != value.format(**values):
                return False
        elif int(got, 16) & 0xFFFFFFFF != int(value, 16):
            return False
    return True


def check(table, trace, exe, host, engine_id, status):
    rows = read_table(table)
    if not rows:
        return [f"{table} has no rows"]
    lines = open(trace, encoding="utf-8", errors="replace").read().splitlines()
    own, base = own_process(lines, exe)
    if own is None:
        return [f"the trace shows no process that loaded {exe}"]
    layout = Layout(open(exe, "rb").read())
    machine, end = layout.machine, base + layout.image_size

    # The calls made from the image, each with what it returned, and for a
    # shell call the structure that reached wine's shell32 while it ran.
    calls = []
    for line in lines:
        call, ret, executed = CALL.match(line), RET.match(line), EXECUTE.match(line)
        if call and call.group(1) == own and base <= int(call.group(5), 16) < end:
            calls.append([call.group(3), split_arguments(call.group(4)), None, call.group(5), None])
        elif ret and ret.group(1) == own:
            for made in reversed(calls):
                if made[0] == ret.group(2) and made[3] == ret.group(4) and made[2] is None:
                    made[2] = int(ret.group(3), 16)
                    break
        elif executed and executed.group(1) == own:
            for made in reversed(calls):
                if "ShellExecute" in made[0] and made[2] is None and made[4] is None:
                    made[4] = dict(zip(STRUCTURE_FIELDS, executed.groups()[2:9]))
                    break

    cx = engine_id.replace(":", "%3A")
    address = f"https://{host}/cse?cx={cx}&ie=UTF-8&q=Some%20Title&sa=Search"
    values = {"image": base, "pointer size": 8 if machine == 0x8664 else 4, "address": address}
    failures = []
    for n, (function, arguments, returns, structure) in enumerate(rows):
        if n >= len(calls):
            failures.append(f"call {n + 1}: expected {function}({','.join(arguments)}), but the launch made no more calls")
            break
        made, made_arguments, returned, _, made_structure = calls[n]
        shown = f"{made}({','.join(made_arguments)})"
        if made.lower() != function.lower():
            failures.append(f"call {n + 1}: expected {function}, got {shown}")
            break
        if len(made_arguments) != len(arguments) or not all(
                matches(e, a, values) for e, a in zip(arguments, made_arguments)):
            failures.append(f"call {n + 1}: expected {function}({','.join(arguments)}), got {shown}")
        if returns and not returned:
            failures.append(f"call {n + 1}: {shown} returned {returned}")
        if returns.startswith("{") and returned:
            values[returns[1:-1]] = returned
        if structure and (made_structure is None or not structure_matches(structure, made_structure, values)):
            failures.append(f"call {n + 1}: {function} was handed {made_structure}, expected {','.join(structure)}")
    if len(calls) > len(rows) and not failures:
        extra = calls[len(rows)]
        failures.append(f"an unexpected call after the last one: {extra[0]}({','.join(extra[1])})")
    if status != 0:
        failures.append(f"the launcher ended with exit status {status}, not 0")
    for n, (made, made_arguments, returned, _, made_structure) in enumerate(calls):
        print(f"  {n + 1:2} {made}({','.join(made_arguments)[:160]}) -> {returned if returned is None else hex(returned)}")
        if made_structure:
            print(f"     handed {' '.join(f'{k}={v}' for k, v in made_structure.items())[:200]}")
    return failures


def main():
    if sys.argv[1] == "base":
        print(";".join(base_functions()))
        return 0
    if sys.argv[1] == "functions":
        print(";".join(functions(sys.argv[2], sys.argv[3])))
        return 0
    table, trace, exe, host, engine_id, status = sys.argv[2:8]
    failures = check(table, trace, exe, host, engine_id, int(status))
    for failure in failures:
        print("FAIL:", failure)
    print(f"launch calls: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
