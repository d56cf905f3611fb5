#!/usr/bin/env python3
"""Checks the Windows module as users get it, from objdump's view of the file: exports with
their ordinals, its version strings, and that it carries no more than a module needs: held
against the floor (the smallest DLL of the same shape, built the same way) in size and
imports, every import on the list of what the module may call, and the load flags.

usage: check_dll.py OBJDUMP Pinnix.dll --floor FLOOR.dll [--bits 32|64]
"""
import argparse
import os
import re
import subprocess
import sys

EXPORTS = {1: "on_onet", 2: "on_inet", 3: "on_command", 4: "on_world",
           5: "on_wndproc", 6: "on_client", 7: "on_module"}
IMPORTED_DLLS = {"furn2.dll", "kernel32.dll", "msvcrt.dll"}
SERVICES = {"f2_modroot", "f2_modenable", "f2_speak", "f2_cancelline"}
VERSION_STRINGS = {
    "FileVersion": "1.0.0.3",
    "ProductName": "Pinnix",
    "FileDescription": "Pinnix Furnarchy2 Module",
    "InternalName": "Pinnix.dll",
    "OriginalFilename": "Pinnix.dll",
}
FILE_VERSION = (1, 0, 0, 3)

# What the module and the mingw C runtime's start-up may import. Everything here exists in
# Windows XP's kernel32 and msvcrt, where the host ran; a new import means a look at why.
ALLOWED_IMPORTS = {
    "kernel32.dll": {
        "DeleteCriticalSection", "EnterCriticalSection", "FreeLibrary", "GetLastError",
        "GetModuleHandleA", "GetPrivateProfileStringA", "GetProcAddress",
        "InitializeCriticalSection", "LeaveCriticalSection", "LoadLibraryA", "Sleep",
        "TlsGetValue", "VirtualProtect", "VirtualQuery", "WritePrivateProfileStringA",
    },
    "msvcrt.dll": {
        "__iob_func", "_amsg_exit", "_initterm", "_iob", "_lock", "_unlock", "abort", "calloc",
        "free", "fwrite", "malloc", "memcmp", "memcpy", "memmove", "memset", "realloc",
        "strlen", "strncmp", "vfprintf",
    },
    "furn2.dll": SERVICES,
}
# Names that antivirus and anti-cheat heuristics look for in a DLL inside a game client, and
# that a module without threads or handlers has no use for.
SUSPICIOUS_IMPORT = re.compile(
    r"thread|process|context|affinity|event|semaphore|vectored", re.IGNORECASE)
MAX_SIZE_RATIO = 2.0
MAX_EXTRA_IMPORTS = {"kernel32.dll": 6, "msvcrt.dll": 15}


def objdump(tool, *args, check=True):
    return subprocess.run([tool, *args], check=check, capture_output=True, text=True,
                          errors="replace").stdout


def exports(headers):
    """{ordinal: name} from the export table's name pointer table."""
    table = headers.split("[Ordinal/Name Pointer] Table", 1)[-1]
    found = {}
    for ordinal, name in re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", table, re.M):
        found[int(ordinal)] = name
    return found


def ordinal_base(headers):
    match = re.search(r"^Ordinal Base\s+(\d+)", headers, re.M)
    return int(match.group(1)) if match else None


def imports(headers):
    """{dll: {function names}} from the import tables."""
    found = {}
    current = None
    for line in headers.splitlines():
        dll = re.match(r"^\s*DLL Name:\s*(\S+)", line)
        if dll:
            current = found.setdefault(dll.group(1).lower(), set())
            continue
        entry = re.match(r"^\s*[0-9a-f]+\s+(\d+)\s+(\w+)\s*$", line)
        if current is not None and entry:
            current.add(entry.group(2))
    return found


def resource_bytes(tool, dll):
    """The raw .rsrc section, rebuilt from objdump's hex dump; empty when there is none."""
    data = bytearray()
    for line in objdump(tool, "-s", "-j", ".rsrc", dll, check=False).splitlines():
        match = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if match:
            data += bytes.fromhex(match.group(1).replace(" ", ""))
    return bytes(data)


def version_strings(rsrc):
    """Key/value pairs of the StringFileInfo blocks (UTF-16LE, each String a
    length-prefixed, 32-bit aligned record: wLength, wValueLength, wType, szKey, Value)."""
    found = {}
    for key in VERSION_STRINGS:
        needle = (key + "\0").encode("utf-16-le")
        at = rsrc.find(needle)
        if at < 6:
            continue
        value_length = int.from_bytes(rsrc[at - 4:at - 2], "little")
        value_at = at + len(needle)
        value_at += (-value_at) % 4  # the value starts on a 32-bit boundary
        value = rsrc[value_at:value_at + 2 * value_length].decode("utf-16-le")
        found[key] = value.rstrip("\0")
    return found


def fixed_file_version(rsrc):
    at = rsrc.find((0xFEEF04BD).to_bytes(4, "little"))
    if at < 0:
        return None
    ms = int.from_bytes(rsrc[at + 8:at + 12], "little")
    ls = int.from_bytes(rsrc[at + 12:at + 16], "little")
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def dll_characteristics(headers):
    """The flag names objdump lists under DllCharacteristics."""
    match = re.search(r"^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\S+\n)*)", headers, re.M)
    return set(match.group(1).split()) if match else set()


def check_lean(dll, floor, found_imports, floor_imports, headers, bits):
    """Problems with what the DLL carries beyond what a module needs."""
    problems = []
    size, floor_size = os.path.getsize(dll), os.path.getsize(floor)
    if size > MAX_SIZE_RATIO * floor_size:
        problems.append(f"{size} bytes, over {MAX_SIZE_RATIO}x the floor's {floor_size}")
    for name, extra in MAX_EXTRA_IMPORTS.items():
        count, floor_count = len(found_imports.get(name, ())), len(floor_imports.get(name, ()))
        if count > floor_count + extra:
            problems.append(f"{count} imports from {name}, over the floor's {floor_count} + {extra}")
    for name, functions in sorted(found_imports.items()):
        suspicious = sorted(f for f in functions if SUSPICIOUS_IMPORT.search(f))
        if suspicious:
            problems.append(f"imports thread, process or handler functions from {name}: "
                            + ", ".join(suspicious))
        not_allowed = sorted(functions - ALLOWED_IMPORTS.get(name, set()) - set(suspicious))
        if not_allowed:
            problems.append(f"imports from {name} what the module may not: "
                            + ", ".join(not_allowed))
    wanted = {"DYNAMIC_BASE", "NX_COMPAT"} | ({"NO_SEH"} if bits == "32" else set())
    missing = wanted - dll_characteristics(headers)
    if missing:
        problems.append("DllCharacteristics lacks " + ", ".join(sorted(missing)))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("objdump")
    parser.add_argument("dll")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--bits", choices=("32", "64"), default="32")
    args = parser.parse_args()
    tool, dll, bits = args.objdump, args.dll, args.bits
    headers = objdump(tool, "-p", dll)
    problems = []

    machine = "pei-i386" if bits == "32" else "pei-x86-64"
    if f"file format {machine}" not in objdump(tool, "-f", dll):
        problems.append(f"not a {bits}-bit Windows DLL")

    base = ordinal_base(headers) or 0
    found_exports = {base + index: name for index, name in exports(headers).items()}
    if found_exports != EXPORTS:
        problems.append(f"exports {found_exports}, expected {EXPORTS}")

    found_imports = imports(headers)
    if set(found_imports) != IMPORTED_DLLS:
        problems.append(f"imports DLLs {sorted(found_imports)}, expected {sorted(IMPORTED_DLLS)}")
    if found_imports.get("furn2.dll") != SERVICES:
        problems.append(f"imports {found_imports.get('furn2.dll')} from furn2.dll, "
                        f"expected {sorted(SERVICES)} by name")

    floor_imports = imports(objdump(tool, "-p", args.floor))
    problems += check_lean(dll, args.floor, found_imports, floor_imports, headers, bits)

    rsrc = resource_bytes(tool, dll)
    if fixed_file_version(rsrc) != FILE_VERSION:
        problems.append(f"file version {fixed_file_version(rsrc)}, expected {FILE_VERSION}")
    found_strings = version_strings(rsrc)
    if found_strings != VERSION_STRINGS:
        problems.append(f"version strings {found_strings}, expected {VERSION_STRINGS}")

    print(f"{dll}:")
    print(f"  size: {os.path.getsize(dll)} bytes; the floor ({args.floor}): "
          f"{os.path.getsize(args.floor)} bytes")
    print("  exports: " + ", ".join(f"{o} {n}" for o, n in sorted(found_exports.items())))
    for name, functions in sorted(found_imports.items()):
        floor_count = len(floor_imports.get(name, ()))
        print(f"  imports from {name}: {len(functions)} functions (the floor: {floor_count}): "
              + ", ".join(sorted(functions)))
    print("  DllCharacteristics: " + ", ".join(sorted(dll_characteristics(headers))))
    print(f"  file version: {'.'.join(map(str, fixed_file_version(rsrc) or ()))}")
    for key, value in found_strings.items():
        print(f"  {key}: {value}")
    for problem in problems:
        print("FAIL: " + problem)
    print("DLL check " + ("failed" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
