#!/usr/bin/env python3
"""Compares the calls a launch made from the exe's own image, as wine's relay
trace shows them, with the expected table.

    launch_calls.py functions TABLE
        the functions to trace, for RelayInclude
    launch_calls.py check TABLE TRACE EXE HOST ENGINE_ID EXIT_STATUS
"""
import re
import struct
import sys

CALL = re.compile(r"^([0-9a-f]{4}):[0-9a-f]{4}:Call ([\w.]+)\((.*)\) ret=([0-9a-f]+)$")
RET = re.compile(r"^([0-9a-f]{4}):[0-9a-f]{4}:Ret  ([\w.]+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]+)$")
LOADED = re.compile(r'^([0-9a-f]{4}):[0-9a-f]{4}:trace:loaddll:\w+ Loaded L"(.*)" at ([0-9A-Fa-f]+)')


def read_table(path):
    rows = []
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t") + [""]
        rows.append((fields[0], split_arguments(fields[1]), fields[2]))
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


def pe_header(exe):
    """The COFF machine and SizeOfImage (the same offset in PE32 and PE32+)."""
    data = open(exe, "rb").read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<H", data, pe + 4)[0], struct.unpack_from("<I", data, pe + 24 + 56)[0]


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


def check(table, trace, exe, host, engine_id, status):
    rows = read_table(table)
    lines = open(trace, encoding="utf-8", errors="replace").read().splitlines()
    name = exe.replace("/", "\\").split("\\")[-1].lower()
    own = base = None
    for line in lines:
        loaded = LOADED.match(line)
        if loaded and loaded.group(2).split("\\")[-1].lower() == name:
            own, base = loaded.group(1), int(loaded.group(3), 16)
            break
    if own is None:
        return [f"the trace shows no process that loaded {name}"]
    machine, image_size = pe_header(exe)
    end = base + image_size

    # The calls made from the image, each with what it returned.
    calls = []
    for line in lines:
        call, ret = CALL.match(line), RET.match(line)
        if call and call.group(1) == own and base <= int(call.group(4), 16) < end:
            calls.append([call.group(2), split_arguments(call.group(3)), None, call.group(4)])
        elif ret and ret.group(1) == own:
            for made in reversed(calls):
                if made[0] == ret.group(2) and made[3] == ret.group(4) and made[2] is None:
                    made[2] = int(ret.group(3), 16)
                    break

    cx = engine_id.replace(":", "%3A")
    address = f"https://{host}/cse?cx={cx}&ie=UTF-8&q=Some%20Title&sa=Search"
    values = {"image": base, "pointer size": 8 if machine == 0x8664 else 4, "address": address}
    failures = []
    for n, (function, arguments, returns) in enumerate(rows):
        if n >= len(calls):
            failures.append(f"call {n + 1}: expected {function}({','.join(arguments)}), but the launch made no more calls")
            break
        made, made_arguments, returned, _ = calls[n]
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
    if len(calls) > len(rows) and not failures:
        extra = calls[len(rows)]
        failures.append(f"an unexpected call after the last one: {extra[0]}({','.join(extra[1])})")
    if status != 0:
        failures.append(f"the launcher ended with exit status {status}, not 0")
    for n, (made, made_arguments, returned, _) in enumerate(calls):
        print(f"  {n + 1:2} {made}({','.join(made_arguments)[:160]}) -> {returned if returned is None else hex(returned)}")
    return failures


def main():
    if sys.argv[1] == "functions":
        print(";".join(sorted({function for function, _, _ in read_table(sys.argv[2])})))
        return 0
    table, trace, exe, host, engine_id, status = sys.argv[2:8]
    failures = check(table, trace, exe, host, engine_id, int(status))
    for failure in failures:
        print("FAIL:", failure)
    print(f"launch calls: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
