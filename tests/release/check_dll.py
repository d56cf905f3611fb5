#!/usr/bin/python3
"""Checks the Windows module as players get it: its exports with their ordinals, its version
resource, what the Windows versions the host ran on (XP, 5.1; for 64 bits XP x64, 5.2) would
refuse to load or run, and that it carries no more than a module needs: no C runtime, no TLS
directory, no constructors that only a C runtime would run, only the kernel32 functions the
module calls, an entry point that calls nothing (neither Windows nor the host's services)
when the DLL is loaded, and a size held against the floor (the smallest DLL of the same
shape, built the same way). The code must all be in .text, the one executable section, which
is what the check reads. The 32-bit code must run on the oldest processor Windows XP runs on,
the Pentium: all of it is read, by its bytes, and only the Pentium's own instructions pass.

usage: check_dll.py DLL --floor FLOOR_DLL [--bits 32|64] [--objdump OBJDUMP]
                    [--trace-host dll_trace_host.exe --emulator wine-run.sh]

The entry point is watched only with --trace-host, which runs the DLL under Wine's relay trace
for its calls into Windows, and answers the host's services itself to see its calls into the
host; with PINNIX_DLL_CHECK_WITHOUT_TRACE set (where 32-bit Wine cannot run) the trace is
left out, and the output says so. OBJDUMP (mingw-w64's, by default) lists the 32-bit code,
beside the check's own reading of it (pentium_code.py).
Run it with Debian's /usr/bin/python3, which sees python3-pefile.
"""
import argparse
import os
import re
import subprocess
import sys
import textwrap

import pefile

import dll_trace
import pentium_code

EXPORTS = {1: "on_onet", 2: "on_inet", 3: "on_command", 4: "on_world",
           5: "on_wndproc", 6: "on_client", 7: "on_module"}
SERVICES = {"f2_modroot", "f2_modenable", "f2_speak", "f2_cancelline"}
VERSION_STRINGS = {
    "FileVersion": "1.0.0.3",
    "ProductName": "Pinnix",
    "FileDescription": "Pinnix Furnarchy2 Module",
    "InternalName": "Pinnix.dll",
    "OriginalFilename": "Pinnix.dll",
}
FILE_VERSION = (1, 0, 0, 3)
MACHINES = {"32": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            "64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}
# A loader refuses an image that asks for a later OS or subsystem version than its own: Windows
# XP is 5.1, and the first 64-bit Windows, XP x64, is 5.2.
OLDEST_WINDOWS = {"32": ((5, 1), "Windows XP"), "64": ((5, 2), "Windows XP x64")}

# Everything the module may import: the host's services, and from kernel32 the profile
# functions for its setting and the process heap for its texts. All of it is in Windows XP's
# kernel32, where the host ran; a new import means a look at why.
ALLOWED_IMPORTS = {
    "kernel32.dll": {"GetPrivateProfileStringA", "WritePrivateProfileStringA",
                     "GetProcessHeap", "HeapAlloc", "HeapFree"},
    "furn2.dll": SERVICES,
}
# Names that antivirus and anti-cheat heuristics look for in a DLL inside a game client, and
# that a module without threads or handlers has no use for.
SUSPICIOUS_IMPORT = re.compile(
    r"thread|process|context|affinity|event|semaphore|vectored", re.IGNORECASE)
# One instruction of objdump -d -w: its address, its bytes, then the instruction as objdump
# names it (nothing for the bytes of an instruction cut off by the end of the listing).
LISTED = re.compile(r"^ *([0-9a-f]+):\t([0-9a-f]{2}(?: [0-9a-f]{2})*) *(?:\t(.*))?$")
EXECUTABLE = (pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_CNT_CODE"]
              | pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"])
MAX_SIZE_RATIO = 2.0
# What the 32-bit module, without a C runtime, fits in.
MAX_SIZE = {"32": 8192}
DLL_CHARACTERISTIC_PREFIX = "IMAGE_DLLCHARACTERISTICS_"


class Dll:
    """What the check reads of one PE file."""

    def __init__(self, path):
        self.path = path
        self.size = os.path.getsize(path)
        pe = pefile.PE(path)
        header = pe.OPTIONAL_HEADER
        self.machine = pe.FILE_HEADER.Machine
        self.os_version = (header.MajorOperatingSystemVersion,
                           header.MinorOperatingSystemVersion)
        self.subsystem_version = (header.MajorSubsystemVersion, header.MinorSubsystemVersion)
        text_section = next((section for section in pe.sections
                             if section.Name.rstrip(b"\0") == b".text"), None)
        code = b""
        self.code_address = 0
        if text_section:
            code = text_section.get_data()[:text_section.Misc_VirtualSize]
            self.code_address = header.ImageBase + text_section.VirtualAddress
        # The sections the processor may run, but the .text that is read.
        self.other_code_sections = [
            text(section.Name.rstrip(b"\0")) for section in pe.sections
            if section.Characteristics & EXECUTABLE and section is not text_section]
        pointer_size = 8 if header.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS else 4
        # (constructors, destructors) and where the code before them ends; None when not found.
        self.initialisers = None
        lists = initialiser_lists(code, pointer_size)
        if lists:
            code = code[:lists[0]]
            self.initialisers = lists[1:]
        self.code = code
        self.code_end = self.code_address + len(code)
        self.code_references = code_references(pe)
        # How many instructions the processor rule read, once it has.
        self.instructions_read = None
        self.has_tls_directory = header.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]].VirtualAddress != 0
        self.characteristics = {
            name[len(DLL_CHARACTERISTIC_PREFIX):]
            for name, flag in pefile.DLL_CHARACTERISTICS.items()
            if isinstance(name, str) and header.DllCharacteristics & flag}
        export_directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
        self.exports = {symbol.ordinal: text(symbol.name)
                        for symbol in (export_directory.symbols if export_directory else [])}
        # An import by ordinal has no name; it shows as "#ordinal".
        self.imports = {}
        for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
            functions = self.imports.setdefault(text(entry.dll).lower(), set())
            functions.update(text(i.name) if i.name else f"#{i.ordinal}" for i in entry.imports)
        fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
        self.file_version = None
        if fixed:
            ms, ls = fixed[0].FileVersionMS, fixed[0].FileVersionLS
            self.file_version = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        self.version_strings = {}
        for file_info in getattr(pe, "FileInfo", []):
            for block in file_info:
                for table in getattr(block, "StringTable", []):
                    for key, value in table.entries.items():
                        self.version_strings[text(key)] = text(value)
        pe.close()


def code_references(pe):
    """{address: what names it} for each address in the image that the file says code may be
    entered at: the entry point, the exports, and the values of the pointers that the base
    relocations adjust (function pointers, jump tables), whatever they point to."""
    base = pe.OPTIONAL_HEADER.ImageBase
    references = {}
    read_pointer = {pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]: pe.get_dword_at_rva,
                    pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"]: pe.get_qword_at_rva}
    for relocations in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in relocations.entries:
            pointer = read_pointer[entry.type](entry.rva) if entry.type in read_pointer else None
            if pointer is not None:
                references[pointer] = f"the pointer at {base + entry.rva:#x}"
    export_directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    for symbol in (export_directory.symbols if export_directory else []):
        references[base + symbol.address] = f"the export {text(symbol.name)}"
    references[base + pe.OPTIONAL_HEADER.AddressOfEntryPoint] = "the entry point"
    return references


def initialiser_lists(code, pointer_size):
    """The constructor and destructor lists that mingw's linker puts at the end of .text, each
    a -1, its entries and a 0: (offset where the constructor list starts, constructors,
    destructors), or None when the end of .text is not so made. A C runtime's start-up code
    runs them; a DLL without one never does."""
    words = [int.from_bytes(code[at:at + pointer_size], "little")
             for at in range(len(code) - len(code) % pointer_size - pointer_size, -1,
                             -pointer_size)]
    all_bits = (1 << 8 * pointer_size) - 1
    lists = []
    at = 0
    for _ in range(2):  # the destructors come last, so they are read first
        if at >= len(words) or words[at] != 0:
            return None
        entries = []
        at += 1
        while at < len(words) and words[at] not in (0, all_bits):
            entries.append(words[at])
            at += 1
        if at >= len(words) or words[at] != all_bits:
            return None
        lists.append(entries)
        at += 1
    start = len(code) - len(code) % pointer_size - at * pointer_size
    return start, lists[1], lists[0]


def listing(objdump, path, start, stop):
    """objdump's reading of the code between the addresses `start` and `stop`, zeros included:
    [(address, bytes, instruction)]."""
    output = subprocess.run(
        [objdump, "-d", "-w", "-z", f"--start-address={start:#x}", f"--stop-address={stop:#x}",
         path], check=True, capture_output=True, text=True).stdout
    return [(int(match.group(1), 16), bytes.fromhex(match.group(2)),
             " ".join((match.group(3) or "").split()))
            for match in map(LISTED.match, output.splitlines()) if match]


def read_for_pentium(dll, listed):
    """Reads the 32-bit code as a Pentium would (pentium_code), instruction by instruction
    beside objdump's listing of it. objdump's names are only shown: what decides is the
    bytes, and the two readings must agree on where each instruction starts and ends, or the
    code would not be read as the processor reads it. Returns (instructions read, [(address,
    instruction, bytes, why)] for those the Pentium lacks, [what leaves the reading unsure]).

    Where the reader meets an opcode it does not know, and cannot tell the length, it goes on
    from objdump's next instruction: the check fails then anyway. The reading starts at the
    start of .text and goes on instruction after instruction; the code is entered elsewhere
    too, so every address the code is entered at that the file shows (relative jumps and
    calls, the entry point, the exports, the relocated pointers) must be the start of an
    instruction read, or the processor could meet other instructions there than were read."""
    lacking, unsure = [], []
    starts = set()
    branches = []
    expected = dll.code_address
    for address, listed_bytes, instruction in listed:
        offset = address - dll.code_address
        if address != expected or dll.code[offset:offset + len(listed_bytes)] != listed_bytes:
            unsure.append(f"objdump lists {listed_bytes.hex(' ')} at {address:#x}, where the "
                          f"check reads from {expected:#x} on")
            break
        expected = address + len(listed_bytes)
        # objdump joins the FWAITs (9b) before an x87 instruction to it.
        at_offsets = [offset]
        while dll.code[at_offsets[-1]] == 0x9B and at_offsets[-1] < offset + len(listed_bytes) - 1:
            at_offsets.append(at_offsets[-1] + 1)
        reads = [pentium_code.decode(dll.code, at) for at in at_offsets]
        starts.update(dll.code_address + at for at in at_offsets)
        why = next((read.problem for read in reads if read.problem), None)
        if why is None and "(bad)" in instruction:
            why = "objdump cannot decode it"
        if why:
            lacking.append((address, instruction, listed_bytes, why))
            continue
        length = sum(read.length for read in reads)
        if length != len(listed_bytes):
            unsure.append(f"{instruction} at {address:#x} is {len(listed_bytes)} bytes to "
                          f"objdump, {length} to the check")
        for at, read in zip(at_offsets, reads):
            if read.branch is not None:
                source = dll.code_address + at
                branches.append((source + read.length + read.branch,
                                 f"the jump or call at {source:#x}"))
    if not unsure and expected != dll.code_end:
        unsure.append(f"objdump's listing ends at {expected:#x}, the code at {dll.code_end:#x}")
    for target, named in branches:
        if target not in starts:
            where = ("inside an instruction read" if dll.code_address <= target < dll.code_end
                     else "outside the code read")
            unsure.append(f"{named} goes to {target:#x}, {where}")
    for target, named in sorted(dll.code_references.items()):
        if dll.code_address <= target < dll.code_end and target not in starts:
            unsure.append(f"{named} leads to {target:#x}, inside an instruction read")
    return len(starts), lacking, unsure


def text(value):
    return value.decode("latin-1") if isinstance(value, bytes) else value


def version_text(version):
    return ".".join(map(str, version)) if version else "none"


def identity_problems(dll, bits):
    """What makes the file other than the module the host loads."""
    problems = []
    if dll.machine != MACHINES[bits]:
        problems.append(f"not a {bits}-bit Windows DLL (machine {dll.machine:#x})")
    if dll.exports != EXPORTS:
        problems.append(f"exports {dll.exports}, expected {EXPORTS}")
    if dll.imports.get("furn2.dll") != SERVICES:
        problems.append(f"imports {sorted(dll.imports.get('furn2.dll', ()))} from furn2.dll, "
                        f"expected {sorted(SERVICES)} by name")
    if dll.file_version != FILE_VERSION:
        problems.append(f"file version {version_text(dll.file_version)}, "
                        f"expected {version_text(FILE_VERSION)}")
    if dll.version_strings != VERSION_STRINGS:
        problems.append(f"version strings {dll.version_strings}, expected {VERSION_STRINGS}")
    return problems


def loader_problems(dll, bits):
    """What an old Windows loader refuses, or a module in a host's process should not have."""
    problems = []
    oldest, oldest_name = OLDEST_WINDOWS[bits]
    for what, version in (("OS version", dll.os_version),
                          ("subsystem version", dll.subsystem_version)):
        if version > oldest:
            problems.append(f"{what} {version_text(version)} is above "
                            f"{version_text(oldest)}: {oldest_name} would not load it")
    wanted = {"DYNAMIC_BASE", "NX_COMPAT"} | ({"NO_SEH"} if bits == "32" else set())
    missing = wanted - dll.characteristics
    if missing:
        problems.append("DllCharacteristics lacks " + ", ".join(sorted(missing)))
    if dll.has_tls_directory:
        problems.append("has a TLS directory: the loader would run or set up thread-local "
                        "storage for it, which only a C runtime brings")
    return problems


def runtime_problems(dll, bits, objdump):
    """What would not run as built: code a Pentium lacks (32-bit), and initialisers or
    finalisers that only a C runtime would call."""
    problems = []
    if dll.initialisers is None:
        problems.append("has no constructor and destructor lists at the end of .text, where "
                        "mingw's linker puts them: cannot tell what it would run at load")
    else:
        constructors, destructors = dll.initialisers
        if constructors:
            problems.append(f"has {len(constructors)} dynamic initialiser(s) in its constructor "
                            "list, which no code of the DLL runs without a C runtime: a global "
                            "initialised at run time would stay zero")
        if destructors:
            problems.append(f"has {len(destructors)} function(s) in its destructor list, which "
                            "no code of the DLL runs without a C runtime")
    for name in dll.other_code_sections:
        problems.append(f"section {name} is executable: the check reads the code in .text alone")
    if bits == "32":
        try:
            listed = listing(objdump, dll.path, dll.code_address, dll.code_end)
        except (OSError, subprocess.SubprocessError) as error:
            problems.append(f"cannot disassemble the code with {objdump}: {error}")
            return problems
        dll.instructions_read, lacking, unsure = read_for_pentium(dll, listed)
        if lacking:
            problems.append(f"{len(lacking)} instruction(s) that the Pentium, the oldest "
                            "processor Windows XP runs on, lacks: "
                            + ", ".join(f"{instruction} at {address:#x} "
                                        f"({listed_bytes.hex(' ')}: {why})"
                                        for address, instruction, listed_bytes, why in lacking))
        if unsure:
            problems.append("code the check cannot read as a Pentium would: " + "; ".join(unsure))
    return problems


def lean_problems(dll, floor, bits):
    """What the DLL carries beyond what a module needs."""
    problems = []
    if dll.size > MAX_SIZE_RATIO * floor.size:
        problems.append(f"{dll.size} bytes, over {MAX_SIZE_RATIO}x the floor's {floor.size}")
    if bits in MAX_SIZE and dll.size > MAX_SIZE[bits]:
        problems.append(f"{dll.size} bytes, over {MAX_SIZE[bits]}")
    for name, functions in sorted(dll.imports.items()):
        if name not in ALLOWED_IMPORTS:
            problems.append(f"imports from {name}, which the module has no use for (only "
                            + " and ".join(sorted(ALLOWED_IMPORTS)) + "): "
                            + ", ".join(sorted(functions)))
            continue
        not_allowed = functions - ALLOWED_IMPORTS[name]
        suspicious = sorted(f for f in not_allowed if SUSPICIOUS_IMPORT.search(f))
        if suspicious:
            problems.append(f"imports thread, process or handler functions from {name}: "
                            + ", ".join(suspicious))
        not_allowed = sorted(not_allowed - set(suspicious))
        if not_allowed:
            problems.append(f"imports from {name} what the module does not call: "
                            + ", ".join(not_allowed))
    return problems


def entry_point_problems(entry_runs):
    """What the entry point does that it must not: anything when the DLL is loaded, and
    anything when a DLL that was never used is freed."""
    problems = []
    for reason, calls in entry_runs:
        if calls and reason in ("PROCESS_ATTACH", "PROCESS_DETACH"):
            when = "loaded" if reason == "PROCESS_ATTACH" else "freed unused"
            problems.append(f"the entry point calls {', '.join(calls)} when the DLL is {when}")
    return problems


def show(line):
    print(textwrap.fill(line, 100, initial_indent="  ", subsequent_indent="    ",
                        break_on_hyphens=False))


def describe(dll, floor, entry_runs):
    print(f"{dll.path}:")
    show(f"size: {dll.size} bytes; the floor ({floor.path}): {floor.size} bytes")
    show("exports: " + ", ".join(f"{o} {n}" for o, n in sorted(dll.exports.items())))
    for name, functions in sorted(dll.imports.items()):
        show(f"imports from {name}: {len(functions)} functions "
             f"(the floor: {len(floor.imports.get(name, ()))}): " + ", ".join(sorted(functions)))
    show(f"OS version: {version_text(dll.os_version)}; "
         f"subsystem version: {version_text(dll.subsystem_version)}")
    show("DllCharacteristics: " + ", ".join(sorted(dll.characteristics)))
    show("TLS directory: " + ("yes" if dll.has_tls_directory else "none"))
    if dll.initialisers is not None:
        show(f"constructors: {len(dll.initialisers[0])}; destructors: {len(dll.initialisers[1])}")
    show(f"code: {dll.code_end - dll.code_address} bytes of .text at {dll.code_address:#x}"
         + (f", read for the Pentium (i586): {dll.instructions_read} instructions"
            if dll.instructions_read is not None else "")
         + "; other executable sections: " + (", ".join(dll.other_code_sections) or "none"))
    if entry_runs is None:
        show("the entry point's calls: not traced")
    else:
        show("the entry point's calls into Windows and furn2, the DLL loaded and freed unused: "
             + "; ".join(f"{reason}: {', '.join(calls) or 'none'}"
                         for reason, calls in entry_runs))
    show(f"file version: {version_text(dll.file_version)}")
    for key, value in dll.version_strings.items():
        show(f"{key}: {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dll")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--bits", choices=("32", "64"), default="32")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump",
                        help="disassembles the 32-bit code")
    parser.add_argument("--trace-host", help="dll_trace_host.exe, to watch the entry point")
    parser.add_argument("--emulator", help="what runs the trace host (scripts/wine-run.sh)")
    args = parser.parse_args()
    if bool(args.trace_host) != bool(args.emulator):
        parser.error("--trace-host and --emulator go together")
    try:
        dll, floor = Dll(args.dll), Dll(args.floor)
    except (OSError, pefile.PEFormatError) as error:
        print(f"FAIL: cannot read a PE file: {error}")
        print("DLL check failed")
        return 1
    problems = (identity_problems(dll, args.bits) + loader_problems(dll, args.bits)
                + runtime_problems(dll, args.bits, args.objdump)
                + lean_problems(dll, floor, args.bits))
    entry_runs = None
    if args.trace_host and os.environ.get("PINNIX_DLL_CHECK_WITHOUT_TRACE"):
        print("NOTE: PINNIX_DLL_CHECK_WITHOUT_TRACE is set: the entry point is not traced")
    elif args.trace_host:
        try:
            entry_runs = dll_trace.trace_entry_calls(args.emulator, args.trace_host, args.dll,
                                                     "free", ".")
            problems += entry_point_problems(entry_runs)
        except (OSError, RuntimeError, subprocess.SubprocessError) as error:
            problems.append(f"cannot trace the entry point: {error}")
    describe(dll, floor, entry_runs)
    for problem in problems:
        print("FAIL: " + problem)
    print("DLL check " + ("failed" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
