#!/usr/bin/python3
"""Checks a built qlookup.exe from its bytes (Debian's python3-pefile).

    check_exe.py image EXE --machine i386|amd64
    check_exe.py hardening EXE --machine i386|amd64
    check_exe.py resources EXE --source-dir DIR [--no-icon]

image: the PE kind, machine, GUI subsystem, the oldest Windows it claims (7 SP1)
  and imports only from known DLLs, of nothing newer than that.
hardening: ASLR (with relocations to apply it), DEP, no W+X section, no exports,
  and on i386 the NO_SEH flag.
resources: the icon group and images, DIB fields, masks, palettes, and the
manifest's bytes, XML form, namespaces and values.
"""
import argparse
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pefile

# Windows' known DLLs (Windows 7 SP1's list, the oldest the exe claims): the
# loader takes them from System32 alone, never from the exe's folder. Every
# other DLL is loaded at run time, once the search is restricted.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "lpk.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "usp10.dll", "wldap32.dll", "ws2_32.dll",
}
# Exports of those DLLs that Windows forwards to a DLL that is not known, so
# importing them loads that DLL by name before any code of ours runs.
FORWARDED_OUTSIDE = {"SystemFunction036", "SystemFunction040", "SystemFunction041"}  # cryptbase
# Functions that came after Windows 7 SP1 (or only with its KB2533623 update).
NEWER_THAN_WINDOWS_7 = {
    "SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
    "GetSystemTimePreciseAsFileTime", "CreateFile2", "CopyFile2", "GetCurrentThreadStackLimits",
    "SetThreadDescription", "GetThreadDescription", "WaitOnAddress", "WakeByAddressSingle",
    "WakeByAddressAll", "SetProcessMitigationPolicy", "GetProcessMitigationPolicy",
    "PrefetchVirtualMemory", "GetOverlappedResultEx", "InitializeSynchronizationBarrier",
    "EnterSynchronizationBarrier", "VirtualAlloc2", "MapViewOfFile3", "IsWow64Process2",
    "GetDpiForWindow", "GetDpiForSystem", "SetProcessDpiAwarenessContext",
    "SetThreadDpiAwarenessContext", "GetSystemMetricsForDpi", "AdjustWindowRectExForDpi",
    "SetProcessDpiAwareness", "GetDpiForMonitor", "GetCurrentPackageId", "GetPackageFamilyName",
}
OLDEST_WINDOWS = (6, 1)  # Windows 7 SP1
MACHINES = {"i386": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], 0x10B),
            "amd64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], 0x20B)}
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
ICON_IMAGES = [(1, 16, 1384), (2, 24, 1736)]  # id, size, bytes

failures = []
checks = 0


def check(condition, message):
    global checks
    checks += 1
    if not condition:
        failures.append(message)


def check_image(pe, machine):
    expected_machine, expected_magic = MACHINES[machine]
    check(pe.FILE_HEADER.Machine == expected_machine, f"machine is {pe.FILE_HEADER.Machine:#x}")
    check(pe.OPTIONAL_HEADER.Magic == expected_magic, f"optional header magic {pe.OPTIONAL_HEADER.Magic:#x}")
    check(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
          f"subsystem {pe.OPTIONAL_HEADER.Subsystem} is not the Windows GUI")
    header = pe.OPTIONAL_HEADER
    for what, version in [("OS", (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion)),
                          ("subsystem", (header.MajorSubsystemVersion, header.MinorSubsystemVersion))]:
        check(version == OLDEST_WINDOWS, f"{what} version {version[0]}.{version[1]}, not Windows 7's 6.1")
    imports = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    check(imports, "no imports at all")
    check(imports <= KNOWN_DLLS, f"imports DLLs that are not known DLLs: {sorted(imports - KNOWN_DLLS)}")
    delay = getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
    check(not delay, "delay-loaded imports")
    functions = {(imp.name or b"").decode()
                 for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []) for imp in entry.imports}
    # The stack guard is seeded by RtlGenRandom, never through a crypto provider.
    crypto = sorted(name for name in functions if name.startswith("Crypt"))
    check(not crypto, f"imports crypto-provider functions {crypto}")
    forwarded = sorted(functions & FORWARDED_OUTSIDE)
    check(not forwarded, f"imports {forwarded}, which Windows forwards to a DLL that is not known")
    newer = sorted(functions & NEWER_THAN_WINDOWS_7)
    check(not newer, f"imports {newer}, which Windows 7 SP1 does not have")


def check_hardening(pe, machine):
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = {"DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100, "TERMINAL_SERVER_AWARE": 0x8000}
    if machine == "amd64":
        wanted["HIGH_ENTROPY_VA"] = 0x0020
    else:
        # No SafeSEH table, so the image must say it has no SEH handlers.
        wanted["NO_SEH"] = 0x0400
    for name, bit in wanted.items():
        check(flags & bit, f"DllCharacteristics {flags:#06x} lacks {name}")
    check(not pe.FILE_HEADER.Characteristics & 0x0001, "relocations stripped (IMAGE_FILE_RELOCS_STRIPPED)")
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    check(relocations.Size > 0, "no relocation table: the loader cannot move the image")
    for section in pe.sections:
        writable = section.Characteristics & 0x80000000
        executable = section.Characteristics & 0x20000000
        name = section.Name.rstrip(b"\0").decode()
        check(not (writable and executable), f"section {name} is writable and executable")
    exports = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]]
    check(exports.Size == 0, "the exe exports symbols")
    check(pe.FILE_HEADER.TimeDateStamp == 0, f"time stamp {pe.FILE_HEADER.TimeDateStamp} (not reproducible)")
    debug = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
    check(debug.Size == 0 and not any(s.Name.startswith(b".debug") for s in pe.sections), "debug information left in")


def resources(pe):
    """{(type, name): [(language, bytes)]}"""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            key = (kind.id, str(name.name) if name.name else name.id)
            for language in name.directory.entries:
                entry = language.data.struct
                data = pe.get_data(entry.OffsetToData, entry.Size)
                found.setdefault(key, []).append((language.id, data))
    return found


def check_dib(data, size, where):
    header = struct.unpack_from("<IiiHHIIiiII", data, 0)
    check(header == (40, size, 2 * size, 1, 8, 0, 0, 0, 0, 0, 0), f"{where}: DIB header {header}")
    palette = [data[40 + 4 * i:44 + 4 * i] for i in range(256)]
    stride = (size + 3) & ~3
    pixels = data[1064:1064 + stride * size]
    used = {pixels[row * stride + x] for row in range(size) for x in range(size)}
    last = max(used)
    check(all(entry[3] == 0 for entry in palette), f"{where}: a palette entry with a non-zero fourth byte")
    check(all(entry == b"\0\0\0\0" for entry in palette[last + 1:]),
          f"{where}: palette entries past the last used one ({last}) are not all zero")
    check(all(pixels[row * stride + x] == 0 for row in range(size) for x in range(size, stride)),
          f"{where}: row padding is not zero")
    mask = data[1064 + stride * size:]
    check(len(mask) == ((size + 31) // 32) * 4 * size, f"{where}: mask of {len(mask)} bytes")
    check(mask == bytes(len(mask)), f"{where}: a transparent pixel (mask bit set)")


def check_resources(pe, source_dir, has_icon):
    found = resources(pe)
    expected = {(16, 1), (24, 1)}
    if has_icon:
        expected |= {(RT_ICON, 1), (RT_ICON, 2), (RT_GROUP_ICON, "MAINICON")}
    check(set(found) == expected, f"resources {sorted(map(str, found))}, expected {sorted(map(str, expected))}")
    for key, entries in found.items():
        check([language for language, _ in entries] == [0], f"{key} stored under languages {[l for l, _ in entries]}")

    if has_icon and (RT_GROUP_ICON, "MAINICON") in found:
        group = found[(RT_GROUP_ICON, "MAINICON")][0][1]
        check(len(group) == 34, f"icon group of {len(group)} bytes")
        check(struct.unpack_from("<HHH", group, 0) == (0, 1, 2), "icon group header")
        for n, (icon_id, size, length) in enumerate(ICON_IMAGES):
            entry = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * n)
            check(entry == (size, size, 0, 0, 1, 8, length, icon_id), f"icon group entry {n + 1}: {entry}")
            image = found.get((RT_ICON, icon_id), [(0, b"")])[0][1]
            check(len(image) == length, f"icon {icon_id}: {len(image)} bytes")
            if len(image) == length:
                check_dib(image, size, f"icon {icon_id}")
        # The icon file in the tree is what went in.
        ico = (source_dir / "res" / "qlookup.ico").read_bytes()
        for n, (icon_id, _, length) in enumerate(ICON_IMAGES):
            offset = struct.unpack_from("<I", ico, 6 + 16 * n + 12)[0]
            check(found[(RT_ICON, icon_id)][0][1] == ico[offset:offset + length], f"icon {icon_id} differs from res/qlookup.ico")

    manifest = found.get((RT_MANIFEST, 1), [(0, b"")])[0][1]
    source = (source_dir / "res" / "qlookup.manifest").read_bytes()
    check(manifest == source, "the manifest differs from res/qlookup.manifest")
    check_manifest(manifest)


def check_manifest(manifest):
    check(not manifest.startswith(b"\xef\xbb\xbf"), "manifest starts with a byte-order mark")
    lines = manifest.split(b"\r\n")
    check(lines[-1] == b"" and all(b"\n" not in line and b"\r" not in line for line in lines),
          "manifest lines do not all end in CR LF")
    # One blank of indent per level of nesting.
    depth = 0
    for line in lines[1:-1]:
        text = line.lstrip(b" ")
        indent = len(line) - len(text)
        closing = text.startswith(b"</")
        check(indent == depth - (1 if closing else 0), f"manifest indent {indent} at {text[:40]!r}")
        if not closing and not text.endswith(b"/>") and b"</" not in text:
            depth += 1
        elif closing:
            depth -= 1
    lint = subprocess.run(["xmllint", "--noout", "-"], input=manifest, capture_output=True)
    check(lint.returncode == 0, f"xmllint: {lint.stderr.decode(errors='replace')}")

    v1, v3 = "urn:schemas-microsoft-com:asm.v1", "urn:schemas-microsoft-com:asm.v3"
    ws = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
    check(manifest.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'), "XML declaration")
    root = ET.fromstring(manifest)
    check(root.tag == f"{{{v1}}}assembly" and root.get("manifestVersion") == "1.0", f"root {root.tag}")
    children = [child.tag for child in root]
    check(children == [f"{{{v1}}}assemblyIdentity", f"{{{v1}}}description", f"{{{v1}}}dependency",
                       f"{{{v3}}}trustInfo", f"{{{v3}}}application"], f"children {children}")
    identity = root.find(f"{{{v1}}}assemblyIdentity")
    check(identity is not None and list(identity.attrib.items()) == [
        ("version", "1.0.0.0"), ("processorArchitecture", "*"),
        ("name", "CompanyName.ProductName.YourApp"), ("type", "win32")], "application identity")
    check(root.findtext(f"{{{v1}}}description") == "Your application description here.", "description")
    controls = root.find(f"{{{v1}}}dependency/{{{v1}}}dependentAssembly/{{{v1}}}assemblyIdentity")
    check(controls is not None and list(controls.attrib.items()) == [
        ("type", "win32"), ("name", "Microsoft.Windows.Common-Controls"), ("version", "6.0.0.0"),
        ("processorArchitecture", "*"), ("publicKeyToken", "6595b64144ccf1df"), ("language", "*")],
        "common-controls dependency")
    level = root.find(f"{{{v3}}}trustInfo/{{{v3}}}security/{{{v3}}}requestedPrivileges/{{{v3}}}requestedExecutionLevel")
    check(level is not None and list(level.attrib.items()) == [("level", "asInvoker"), ("uiAccess", "false")],
          "requested execution level")
    check(root.findtext(f"{{{v3}}}application/{{{v3}}}windowsSettings/{{{ws}}}dpiAware") == "true", "dpiAware")
    check(b'<asmv3:application xmlns:asmv3="urn:schemas-microsoft-com:asm.v3">' in manifest,
          "asmv3 is declared on asmv3:application")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["image", "hardening", "resources"])
    parser.add_argument("exe", type=Path)
    parser.add_argument("--machine", choices=sorted(MACHINES))
    parser.add_argument("--source-dir", type=Path)
    parser.add_argument("--no-icon", action="store_true")
    args = parser.parse_args()
    pe = pefile.PE(str(args.exe))
    if args.what == "image":
        check_image(pe, args.machine)
    elif args.what == "hardening":
        check_hardening(pe, args.machine)
    else:
        check_resources(pe, args.source_dir, not args.no_icon)
    for failure in failures:
        print(f"FAIL {args.exe.name}: {failure}")
    print(f"{args.what}: {checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
