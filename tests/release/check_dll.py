#!/usr/bin/python3
"""Checks the Windows module as players get it. What it guards against is a change of the
toolchain, of its flags or of the code that breaks a promise without meaning to; it is no
defence against a file made to deceive it. So it accepts the one shape the toolchain makes,
that of the floor (the smallest DLL of the module's shape, built the same way): the same
headers but for the sizes, the entry point and the checksum, the same sections in the same
order with the same flags, laid out as the loader maps them, the same data directories, and
nothing after the last section; the floor itself must keep the promises (Windows XP's loader,
5.1, or XP x64's, 5.2, loads it; DEP, ASLR and, for 32 bits, no SEH handlers). Within that
shape: the module's exports with their ordinals and its version resource; no more than a
module needs: no constructors that only a C runtime would run, only the kernel32 functions
the module calls (the import directory read as the loader reads it), a size held against the
floor's; and an entry point that calls nothing (neither Windows nor the host's services)
for any reason it is called. The code is .text, which the check reads whole: the code, the
constructor and destructor lists after it, and nothing after them but padding. The 32-bit
code must run on the oldest processor Windows XP runs on, the Pentium: all of it is read, by
its bytes; only the Pentium's own instructions pass, and of those none that flat code has no
use for (far jumps, calls and returns, IRET, segment loads); every way in (the entry point,
each export, each relocated pointer into .text, each direct jump or call) must start an
instruction read, and every base relocation in .text must adjust an instruction's 4-byte
displacement, address or immediate.

usage: check_dll.py DLL --floor FLOOR_DLL [--bits 32|64] [--version VERSION]
                    [--objdump OBJDUMP] [--trace-host dll_trace_host.exe --emulator wine-run.sh]

VERSION is the file version the build gives the module (CMake's project version); without
it, the floor's, which the same build gives the same version resource.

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
import struct
import subprocess
import sys
import textwrap
import types

import pefile

import dll_trace
import pentium_code

EXPORTS = {1: "on_onet", 2: "on_inet", 3: "on_command", 4: "on_world",
           5: "on_wndproc", 6: "on_client", 7: "on_module"}
SERVICES = {"f2_modroot", "f2_modenable", "f2_speak", "f2_cancelline"}
# The version resource's strings but FileVersion, which is the file version's.
VERSION_STRINGS = {
    "ProductName": "Pinnix",
    "FileDescription": "Pinnix Furnarchy2 Module",
    "InternalName": "Pinnix.dll",
    "OriginalFilename": "Pinnix.dll",
}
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
# The shape the floor must have, as the toolchain makes it: sections aligned to pages in memory
# and to 512-byte sectors in the file (the loader maps a section's file bytes to the end of
# its sector, so a size that is not a multiple of it would map bytes that pefile does not
# read), and these data directories alone.
SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
DIRECTORY_NAMES = ["export", "import", "resource", "exception", "security", "base relocation",
                   "debug", "architecture", "global pointer", "TLS", "load configuration",
                   "bound import", "IAT", "delay import", ".NET", "reserved"]
# 64-bit code has its unwinding tables in an exception directory.
FLOOR_DIRECTORIES = {"32": {"export", "import", "resource", "base relocation", "IAT"}}
FLOOR_DIRECTORIES["64"] = FLOOR_DIRECTORIES["32"] | {"exception"}
# The optional header's fields that follow from the module's own content, each checked on its
# own where the loader reads it (the entry point as a way in, the image's size against its
# sections, the checksum against the file); all others must be the floor's.
CONTENT_FIELDS = {"SizeOfCode", "SizeOfInitializedData", "SizeOfUninitializedData",
                  "AddressOfEntryPoint", "BaseOfData", "SizeOfImage", "CheckSum"}
# A section header's fields that say where it is, checked against the layout; all others
# must be the floor's.
LAYOUT_FIELDS = {"Misc_VirtualSize", "VirtualAddress", "SizeOfRawData", "PointerToRawData"}
SECTION_FLAG_PREFIX = "IMAGE_SCN_"
# One instruction of objdump -d -w: its address, its bytes, then the instruction as objdump
# names it (nothing for the bytes of an instruction cut off by the end of the listing).
LISTED = re.compile(r"^ *([0-9a-f]+):\t([0-9a-f]{2}(?: [0-9a-f]{2})*) *(?:\t(.*))?$")
# What may follow the constructor and destructor lists to the end of .text, as the loader maps
# it: a run of int3 or nop fill, then zeros (the file's padding of the section, and what the
# loader fills the rest of its last page with).
PADDING = re.compile(rb"(\xcc*|\x90*)\x00*", re.DOTALL)
# The one pefile warning that is not about the file's structure but a statistic of its bytes:
# a small DLL is mostly zeros.
PEFILE_STATISTIC = re.compile(r"Byte 0x00 makes up [0-9.]+% of the file's contents\. .*")
# OriginalFirstThunk, TimeDateStamp, ForwarderChain, Name, FirstThunk
IMPORT_DESCRIPTOR = struct.Struct("<5I")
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
        self.shape = read_shape(pe)
        # What pefile found malformed in the headers, the imports, exports, relocations or
        # resources: where pefile drops what it cannot make sense of, the loader may not.
        self.pefile_warnings = [warning for warning in pe.get_warnings()
                                if not PEFILE_STATISTIC.fullmatch(warning)]
        header = pe.OPTIONAL_HEADER
        base = header.ImageBase
        image = pe.get_memory_mapped_image()
        # Each section as the loader maps it: from its address to the end of its last page.
        self.sections = [
            (text(section.Name.rstrip(b"\0")), base + section.VirtualAddress,
             base + section.VirtualAddress + aligned(
                 max(section.Misc_VirtualSize, section.SizeOfRawData),
                 header.SectionAlignment))
            for section in pe.sections]
        self.os_version = (header.MajorOperatingSystemVersion,
                           header.MinorOperatingSystemVersion)
        self.subsystem_version = (header.MajorSubsystemVersion, header.MinorSubsystemVersion)
        text_section = next((section for section in pe.sections
                             if section.Name.rstrip(b"\0") == b".text"), None)
        # .text whole: what the file holds of it, or its size in memory where that is more
        # (the loader fills the rest of its pages with zeros).
        data = b""
        self.code_address = self.text_end = 0
        if text_section:
            data = text_section.get_data().ljust(text_section.Misc_VirtualSize, b"\0")
            self.code_address = base + text_section.VirtualAddress
            self.text_end = next(end for _, start, end in self.sections
                                 if start == self.code_address)
        pointer_size = 8 if header.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS else 4
        # (constructors, destructors), None when not found. The code is what comes before
        # the lists, and after them there must be padding alone.
        self.initialisers = None
        lists = initialiser_lists(data, pointer_size)
        if lists:
            code_size, lists_end = lists[:2]
            self.initialisers = lists[2:]
        else:
            code_size = lists_end = min(len(data), text_section.Misc_VirtualSize
                                        if text_section else 0)
        self.code = data[:code_size]
        self.code_end = self.code_address + code_size
        self.lists_end = self.code_address + lists_end
        self.after_lists = data[lists_end:]
        self.pointer_size = pointer_size
        (self.ways_in, self.forwarders, self.pointers, self.relocated,
         self.relocation_problems) = ways_in(pe)
        # How many instructions the processor rule read, once it has.
        self.instructions_read = None
        self.characteristics = {
            name[len(DLL_CHARACTERISTIC_PREFIX):]
            for name, flag in pefile.DLL_CHARACTERISTICS.items()
            if isinstance(name, str) and header.DllCharacteristics & flag}
        export_directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
        self.exports = {symbol.ordinal: text(symbol.name)
                        for symbol in (export_directory.symbols if export_directory else [])}
        self.imports, self.import_problems = read_imports(pe, image)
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


def read_shape(pe):
    """What the shape rules compare: the file's bytes, its headers' fields by name, each
    section header's fields, and the data directories present, {name: (address, size)}."""
    def fields(structure, left_out=()):
        # A union's last name: a section's Misc is its VirtualSize.
        return {keys[-1]: getattr(structure, keys[-1]) for keys in structure.__keys__
                if keys[-1] not in left_out}

    header = pe.OPTIONAL_HEADER
    return {
        "data": bytes(pe.__data__),
        "file header": fields(pe.FILE_HEADER),
        "optional header": fields(header),
        "sections": [dict(fields(section), Name=text(section.Name.rstrip(b"\0")))
                     for section in pe.sections],
        "section table end": (pe.DOS_HEADER.e_lfanew + 4 + pe.FILE_HEADER.sizeof()
                              + pe.FILE_HEADER.SizeOfOptionalHeader
                              + 40 * pe.FILE_HEADER.NumberOfSections),
        "directories": {DIRECTORY_NAMES[index]: (entry.VirtualAddress, entry.Size)
                        for index, entry in enumerate(header.DATA_DIRECTORY)
                        if entry.VirtualAddress or entry.Size},
        "checksum": pe.generate_checksum(),
    }


def aligned(size, alignment):
    return -(-size // alignment) * alignment if alignment else size


def ways_in(pe):
    """Where the file says code is entered: [(address, what names it)] for the entry point and
    each export that has an address in the image, [(export, what it forwards to)] for each
    forwarded export, {address: what names it} for the values of the pointers that the base
    relocations adjust (function pointers, jump tables, but also pointers to data), [the
    addresses of those pointers], and [problems] for each relocation that is not such a
    pointer in the image."""
    base = pe.OPTIONAL_HEADER.ImageBase
    entries = [(base + pe.OPTIONAL_HEADER.AddressOfEntryPoint, "the entry point")]
    forwarders = []
    export_directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    for symbol in (export_directory.symbols if export_directory else []):
        if symbol.forwarder:
            forwarders.append((text(symbol.name), text(symbol.forwarder)))
        else:
            entries.append((base + symbol.address, f"the export {text(symbol.name)}"))
    pointers, relocated, problems = {}, [], []
    read_pointer = {pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]: pe.get_dword_at_rva,
                    pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"]: pe.get_qword_at_rva}
    padding = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_ABSOLUTE"]
    for relocations in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in relocations.entries:
            pointer = read_pointer[entry.type](entry.rva) if entry.type in read_pointer else None
            if pointer is not None and entry.rva + 4 <= pe.OPTIONAL_HEADER.SizeOfImage:
                pointers[pointer] = f"the pointer at {base + entry.rva:#x}"
                relocated.append(base + entry.rva)
            elif entry.type != padding:
                # The loader would change something that the check does not read as a pointer.
                problems.append(f"has a base relocation of type {entry.type} at "
                                f"{base + entry.rva:#x} that leads to no pointer in the image")
    return entries, forwarders, pointers, relocated, problems


def c_string(image, rva, limit=256):
    """The NUL-terminated string at `rva` of the mapped image, or None when it runs out."""
    end = image.find(b"\0", rva, rva + limit) if rva else -1
    return image[rva:end] if end >= 0 else None


def read_imports(pe, image):
    """The import directory as the loaders (Windows's and Wine's) read it from the mapped
    image, not as pefile does (which drops a descriptor it finds bogus, and the loader does
    not): ({DLL name in lower case: {functions}}, [problems]). The descriptors go on to the
    first without a name or a FirstThunk, where both loaders stop; each names its functions
    in its lookup table (OriginalFirstThunk, or FirstThunk where that is 0), an entry with the
    top bit set by ordinal (its low 16 bits, all the loader takes: shown as "#ordinal"), any
    other by the name after a 2-byte hint. Only what both loaders read alike is accepted: a
    directory that ends with an empty descriptor within its size, each DLL in one descriptor,
    none bound (the loader could keep the addresses in FirstThunk without reading the names),
    and FirstThunk holding the same list as the lookup table."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    imports, problems = {}, []
    at, end = directory.VirtualAddress, directory.VirtualAddress + directory.Size
    if at == 0:
        return imports, problems
    wide = pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    thunk = struct.Struct("<Q" if wide else "<I")
    by_ordinal = 1 << (thunk.size * 8 - 1)
    while True:
        if at + IMPORT_DESCRIPTOR.size > min(end, len(image)):
            problems.append(f"the import directory at {directory.VirtualAddress:#x} has no "
                            f"empty descriptor within its {directory.Size} bytes, where "
                            "Windows and Wine would read the same descriptors")
            break
        lookup, stamp, chain, name_rva, first_thunk = IMPORT_DESCRIPTOR.unpack_from(image, at)
        if name_rva == 0 or first_thunk == 0:
            if any((lookup, stamp, chain, name_rva, first_thunk)):
                problems.append(f"the import descriptor at {at:#x} ends the list for the "
                                "loader but is not empty")
            break
        name = c_string(image, name_rva)
        dll = text(name).lower() if name is not None else f"(no name at {name_rva:#x})"
        if dll in imports:
            problems.append(f"imports from {dll} in two descriptors")
        functions = imports.setdefault(dll, set())
        if stamp or chain:
            problems.append(f"the import descriptor of {dll} is bound (TimeDateStamp "
                            f"{stamp:#x}, ForwarderChain {chain:#x})")
        tables = []
        for table in (lookup or first_thunk, first_thunk):
            entries = []
            while table + thunk.size <= len(image) and thunk.unpack_from(image, table)[0]:
                entries.append(thunk.unpack_from(image, table)[0])
                table += thunk.size
            tables.append(entries)
        if tables[0] != tables[1]:
            problems.append(f"the import descriptor of {dll} has a FirstThunk other than its "
                            "lookup table")
        for value in tables[0]:
            if value & by_ordinal:
                functions.add(f"#{value & 0xFFFF}")
            else:
                function = c_string(image, (value & 0x7FFFFFFF) + 2)
                functions.add(text(function) if function is not None
                              else f"(no name at {value:#x})")
        at += IMPORT_DESCRIPTOR.size
    return imports, problems


def initialiser_lists(data, pointer_size):
    """The constructor and destructor lists that mingw's linker puts after the code in .text,
    each a -1, its entries and a 0: (offset where the constructor list starts, offset where
    the destructor list ends, constructors, destructors) for the last such lists at a word
    boundary of .text, or None when there are none. A C runtime's start-up code runs them; a
    DLL without one never does."""
    all_bits = (1 << 8 * pointer_size) - 1

    def word(end):
        return int.from_bytes(data[end - pointer_size:end], "little")

    for lists_end in range(len(data) - len(data) % pointer_size, 0, -pointer_size):
        lists = []
        at = lists_end
        for _ in range(2):  # the destructors come last, so they are read first
            if at < pointer_size or word(at) != 0:
                break
            entries = []
            at -= pointer_size
            while at >= pointer_size and word(at) not in (0, all_bits):
                entries.append(word(at))
                at -= pointer_size
            if at < pointer_size or word(at) != all_bits:
                break
            lists.append(entries[::-1])
            at -= pointer_size
        if len(lists) == 2:
            return at, lists_end, lists[1], lists[0]
    return None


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
    code would not be read as the processor reads it. Returns what it read: `starts`, the
    addresses where an instruction read starts; `lacking` and `not_flat`, [(address,
    instruction, bytes, why)] for those the Pentium lacks and those flat code has no use for;
    `unsure`, [what leaves the reading unsure]; `astray`, [(target, what jumps there)] for each
    direct jump or call that goes to no instruction start; and `fields`, the addresses of the
    4-byte displacements, addresses and immediates of the instructions read.

    Where the reader meets an opcode it does not know, and cannot tell the length, it goes on
    from objdump's next instruction: the check fails then anyway. The reading starts at the
    start of .text and goes on instruction after instruction; the code is entered elsewhere
    too, so every relative jump and call must go to the start of an instruction read, or the
    processor could meet other instructions there than were read (the other ways in, in
    way_in_problems)."""
    lacking, flat, unsure = [], [], []
    starts, fields = set(), set()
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
        what = next((pentium_code.not_flat(read) for read in reads
                     if pentium_code.not_flat(read)), None)
        if what:
            flat.append((address, instruction, listed_bytes, what))
        length = sum(read.length for read in reads)
        if length != len(listed_bytes):
            unsure.append(f"{instruction} at {address:#x} is {len(listed_bytes)} bytes to "
                          f"objdump, {length} to the check")
        for at, read in zip(at_offsets, reads):
            source = dll.code_address + at
            fields.update(source + offset for offset, size in read.fields if size == 4)
            if read.branch is not None:
                branches.append((source + read.length + read.branch,
                                 f"the jump or call at {source:#x}"))
    if not unsure and expected != dll.code_end:
        unsure.append(f"objdump's listing ends at {expected:#x}, the code at {dll.code_end:#x}")
    astray = [(target, named) for target, named in branches if target not in starts]
    return types.SimpleNamespace(starts=starts, lacking=lacking, not_flat=flat, unsure=unsure,
                                 astray=astray, fields=fields)


def where(dll, address):
    """Where in the mapped image `address` is, for a way in that starts no instruction read."""
    if dll.code_address <= address < dll.code_end:
        return "inside an instruction read"
    if dll.code_end <= address < dll.lists_end:
        return "in the constructor and destructor lists"
    if dll.lists_end <= address < dll.text_end:
        return "in the padding after the constructor and destructor lists"
    section = next((name for name, start, end in dll.sections if start <= address < end), None)
    return f"in {section}, not in .text" if section else "in no section of the image"


def way_in_problems(dll, starts):
    """Every way into the code that the file names must start an instruction read: the entry
    point and each export (an address in another section would run bytes the check never
    read as code: a Pentium has no NX bit to stop it), and each relocated pointer that leads
    into .text, the lists too: nothing in the DLL reads them, and run as code their words
    would fall through into whatever follows. A forwarded export runs another DLL's function.
    `starts` is None where the code is not read instruction by instruction (64 bits): then any
    address in the code counts as a start."""
    def starts_instruction(address):
        if starts is None:
            return dll.code_address <= address < dll.code_end
        return address in starts

    problems = [f"the export {name} is forwarded to {forwarder}: it starts no instruction of "
                "the DLL, but runs another DLL's function" for name, forwarder in dll.forwarders]
    problems += dll.relocation_problems
    for address, named in dll.ways_in:
        if not starts_instruction(address):
            problems.append(f"{named} is at {address:#x}, {where(dll, address)}: it must start "
                            "an instruction read in .text")
    for address, named in sorted(dll.pointers.items()):
        if dll.code_address <= address < dll.text_end and not starts_instruction(address):
            problems.append(f"{named} leads to {address:#x}, {where(dll, address)}, where no "
                            "instruction read starts")
    return problems


def text(value):
    return value.decode("latin-1") if isinstance(value, (bytes, bytearray)) else value


def version_text(version):
    return ".".join(map(str, version)) if version else "none"


def identity_problems(dll, version):
    """What makes the file other than the module the host loads."""
    problems = []
    if dll.exports != EXPORTS:
        problems.append(f"exports {dll.exports}, expected {EXPORTS}")
    if dll.imports.get("furn2.dll") != SERVICES:
        problems.append(f"imports {sorted(dll.imports.get('furn2.dll', ()))} from furn2.dll, "
                        f"expected {sorted(SERVICES)} by name")
    if dll.file_version != version:
        problems.append(f"file version {version_text(dll.file_version)}, "
                        f"expected {version_text(version)}")
    strings = dict(VERSION_STRINGS, FileVersion=version_text(version))
    if dll.version_strings != strings:
        problems.append(f"version strings {dll.version_strings}, expected {strings}")
    return problems


def flag_names(value, flags, prefix):
    return {name[len(prefix):] for name, flag in flags.items()
            if isinstance(name, str) and name.startswith(prefix) and flag
            and value & flag == flag}


def floor_problems(floor, bits):
    """What the floor, the shape the DLL is held to, must itself keep: the promises that no
    comparison with it can keep when a change of the toolchain or its flags reaches both (the
    machine, the oldest Windows that loads it, DEP, ASLR and for 32 bits no SEH handlers), and
    the shape the toolchain makes (alignments, the data directories, the sections laid out as
    the loader maps them)."""
    shape = floor.shape
    header = shape["optional header"]
    problems = []
    machine = shape["file header"]["Machine"]
    if machine != MACHINES[bits]:
        problems.append(f"is not a {bits}-bit Windows DLL (machine {machine:#x})")
    oldest, oldest_name = OLDEST_WINDOWS[bits]
    for what, version in (("OS version", floor.os_version),
                          ("subsystem version", floor.subsystem_version)):
        if version > oldest:
            problems.append(f"asks for {what} {version_text(version)}, above "
                            f"{version_text(oldest)}: {oldest_name} would not load it")
    wanted = {"DYNAMIC_BASE", "NX_COMPAT"} | ({"NO_SEH"} if bits == "32" else set())
    missing = wanted - floor.characteristics
    if missing:
        problems.append("has DllCharacteristics without " + ", ".join(sorted(missing)))
    for field, value in (("SectionAlignment", SECTION_ALIGNMENT),
                         ("FileAlignment", FILE_ALIGNMENT)):
        if header[field] != value:
            problems.append(f"has a {field} of {header[field]:#x}, not {value:#x}")
    if set(shape["directories"]) != FLOOR_DIRECTORIES[bits]:
        problems.append("has the data directories " + ", ".join(sorted(shape["directories"]))
                        + ", not " + ", ".join(sorted(FLOOR_DIRECTORIES[bits])))
    problems += layout_problems(floor)
    return [f"the floor {floor.path}, which every module built this way would share, "
            + problem for problem in problems]


def layout_problems(dll):
    """The sections as the loader maps them and as pefile reads them, which must be the same:
    each one's bytes in the file a whole number of sectors, right after the one before's (the
    first right after the headers), within the pages it takes in memory, and those pages right
    after the one before's; nothing in the headers after the section table, and nothing in
    the file after the last section."""
    shape = dll.shape
    header = shape["optional header"]
    section_alignment = header["SectionAlignment"] or 1
    file_alignment = header["FileAlignment"] or 1
    problems = []
    headers = shape["data"][shape["section table end"]:header["SizeOfHeaders"]]
    if headers.strip(b"\0"):
        problems.append(f"has bytes in its headers after the section table, at "
                        f"{shape['section table end']:#x}")
    at_address = aligned(header["SizeOfHeaders"], section_alignment)
    at_byte = header["SizeOfHeaders"]
    for section in shape["sections"]:
        name, raw = section["Name"], section["SizeOfRawData"]
        if raw % file_alignment:
            problems.append(f"has {raw:#x} bytes of section {name} in the file, not a whole "
                            f"number of {file_alignment:#x}-byte sectors: the loader maps the "
                            "rest of the last sector too, which pefile does not read")
        if section["PointerToRawData"] != at_byte and raw:
            problems.append(f"has section {name}'s bytes at {section['PointerToRawData']:#x} "
                            f"in the file, where the ones before end at {at_byte:#x}")
        if section["VirtualAddress"] != at_address:
            problems.append(f"has section {name} at {section['VirtualAddress']:#x}, where the "
                            f"ones before end at {at_address:#x}")
        pages = aligned(section["Misc_VirtualSize"], section_alignment)
        if aligned(raw, section_alignment) > pages:
            problems.append(f"has more bytes of section {name} in the file ({raw:#x}) than "
                            f"its pages in memory hold ({pages:#x})")
        at_address = section["VirtualAddress"] + pages
        at_byte = section["PointerToRawData"] + raw
    if header["SizeOfImage"] != at_address:
        problems.append(f"has a SizeOfImage of {header['SizeOfImage']:#x}, where its sections "
                        f"end at {at_address:#x}")
    if len(shape["data"]) > at_byte:
        problems.append(f"has {len(shape['data']) - at_byte} bytes after its last section, at "
                        f"{at_byte:#x}, which no section maps")
    if header["CheckSum"] != shape["checksum"]:
        problems.append(f"has the checksum {header['CheckSum']:#x}, not its bytes' "
                        f"{shape['checksum']:#x}")
    return problems


def differences(fields, floor_fields, left_out, named):
    """Each field of `fields` other than the floor's, but those `left_out`."""
    return [f"{named} {field} is {value:#x}, the floor's {floor_fields[field]:#x}"
            for field, value in fields.items()
            if field not in left_out and value != floor_fields.get(field)]


def shape_problems(dll, floor):
    """Everything but the module's own content must be the floor's: the headers' fields (the
    DOS header and stub byte for byte), the sections' names, order and flags, their layout,
    and the data directories, each in the section the floor has it in."""
    shape, floor_shape = dll.shape, floor.shape
    problems = []
    lfanew = floor_shape["data"][0x3C:0x40]
    end = int.from_bytes(lfanew, "little") + 4
    if shape["data"][:end] != floor_shape["data"][:end]:
        problems.append("has a DOS header, stub or PE signature other than the floor's")
    problems += differences(shape["file header"], floor_shape["file header"], (),
                            "the file header's")
    header, floor_header = shape["optional header"], floor_shape["optional header"]
    # Flag by flag, so that a flag the DLL lacks is named.
    problems += [f"DllCharacteristics lacks {flag}, which the floor has"
                 for flag in sorted(floor.characteristics - dll.characteristics)]
    problems += [f"DllCharacteristics has {flag}, which the floor has not"
                 for flag in sorted(dll.characteristics - floor.characteristics)]
    problems += differences(header, floor_header, CONTENT_FIELDS | {"DllCharacteristics"},
                            "the optional header's")
    names = [section["Name"] for section in shape["sections"]]
    floor_names = [section["Name"] for section in floor_shape["sections"]]
    problems += [f"has a section {name}, which the floor has not"
                 for name in names if name not in floor_names]
    problems += [f"lacks the section {name}, which the floor has"
                 for name in floor_names if name not in names]
    if names != floor_names and set(names) == set(floor_names):
        problems.append(f"has its sections in the order {', '.join(names)}, the floor's "
                        + ", ".join(floor_names))
    floor_sections = {section["Name"]: section for section in floor_shape["sections"]}
    for section in shape["sections"]:
        floor_section = floor_sections.get(section["Name"])
        if floor_section is None:
            continue
        flags = flag_names(section["Characteristics"], pefile.SECTION_CHARACTERISTICS,
                           SECTION_FLAG_PREFIX)
        floor_flags = flag_names(floor_section["Characteristics"],
                                 pefile.SECTION_CHARACTERISTICS, SECTION_FLAG_PREFIX)
        if flags - floor_flags:
            problems.append(f"section {section['Name']} has the flags "
                            f"{', '.join(sorted(flags - floor_flags))}, which the floor's has not")
        if floor_flags - flags:
            problems.append(f"section {section['Name']} lacks the flags "
                            f"{', '.join(sorted(floor_flags - flags))}, which the floor's has")
        problems += differences(section, floor_section,
                                LAYOUT_FIELDS | {"Name", "Characteristics"},
                                f"section {section['Name']}'s")
    problems += layout_problems(dll)
    directories, floor_directories = shape["directories"], floor_shape["directories"]
    problems += [f"has a {name} directory, which the floor has not"
                 for name in directories if name not in floor_directories]
    problems += [f"lacks the {name} directory, which the floor has"
                 for name in floor_directories if name not in directories]
    for name, (address, size) in directories.items():
        if name not in floor_directories:
            continue
        section = section_at(shape, address)
        floor_section = section_at(floor_shape, floor_directories[name][0])
        if section is None or section["Name"] != floor_section["Name"]:
            problems.append(f"has its {name} directory at {address:#x}, in "
                            f"{section['Name'] if section else 'no section'}, where the floor "
                            f"has it in {floor_section['Name']}")
        elif address + size > section["VirtualAddress"] + section["Misc_VirtualSize"]:
            problems.append(f"has its {name} directory run past the end of section "
                            f"{section['Name']}")
    return problems


def section_at(shape, address):
    return next((section for section in shape["sections"]
                 if section["VirtualAddress"] <= address
                 < section["VirtualAddress"] + max(section["Misc_VirtualSize"], 1)), None)


def loader_problems(dll):
    """What pefile cannot make sense of, where a loader may read the file otherwise."""
    return [f"pefile finds the file malformed: {warning}" for warning in dll.pefile_warnings]


def runtime_problems(dll, bits, objdump):
    """What would not run as built, or not as read: code a Pentium lacks or flat code has no
    use for (32-bit), code after the lists, ways in that start no instruction read, base
    relocations that would change the code read, and initialisers or finalisers that only a
    C runtime would call."""
    problems = []
    if not PADDING.fullmatch(dll.after_lists):
        # From the first byte that breaks the fill-then-zeros pattern to the last non-zero.
        after = dll.after_lists
        fill = len(after) - len(after.lstrip(after[:1])) if after[:1] in (b"\xcc", b"\x90") else 0
        first = fill + len(after[fill:]) - len(after[fill:].lstrip(b"\0"))
        shown = after[first:].rstrip(b"\0")
        address = dll.lists_end + first
        problems.append(f"has {len(shown)} byte(s) in .text after the constructor and destructor "
                        f"lists, at offset {address - dll.code_address:#x} ({address:#x}), that "
                        f"are not padding: {shown[:16].hex(' ')}{' ...' if len(shown) > 16 else ''}"
                        ": the check reads no instructions there, and the processor may run them")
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
    starts = None
    operands = set()
    if bits == "32":
        try:
            listed = listing(objdump, dll.path, dll.code_address, dll.code_end)
        except (OSError, subprocess.SubprocessError) as error:
            problems.append(f"cannot disassemble the code with {objdump}: {error}")
            return problems
        reading = read_for_pentium(dll, listed)
        starts, operands = reading.starts, reading.fields
        dll.instructions_read = len(starts)
        def named(found):
            return ", ".join(f"{instruction} at {address:#x} ({listed_bytes.hex(' ')}: {why})"
                             for address, instruction, listed_bytes, why in found)
        if reading.lacking:
            problems.append(f"{len(reading.lacking)} instruction(s) that the Pentium, the oldest "
                            "processor Windows XP runs on, lacks: " + named(reading.lacking))
        if reading.not_flat:
            problems.append(f"{len(reading.not_flat)} instruction(s) that flat 32-bit code has "
                            "no use for: " + named(reading.not_flat))
        if reading.unsure:
            problems.append("code the check cannot read as a Pentium would: "
                            + "; ".join(reading.unsure))
        problems += [f"{named} goes to {target:#x}, {where(dll, target)}: a direct jump or call "
                     "must go to an instruction start in the code read"
                     for target, named in reading.astray]
    # A relocation in .text changes code once the DLL is moved: only an instruction's
    # address may change, or what runs is not what was read. The 64-bit code, which is not
    # read instruction by instruction, addresses relative to itself and has none.
    for address in sorted(dll.relocated):
        if dll.code_address <= address < dll.text_end and address not in operands:
            place = ("in the code read" if address < dll.code_end else where(dll, address))
            problems.append(f"has a base relocation at {address:#x}, {place}, "
                            "that adjusts no 4-byte displacement, address or immediate of an "
                            "instruction read: once the DLL is moved, the code that runs there "
                            "is not the code read")
    return problems + way_in_problems(dll, starts)


def lean_problems(dll, floor, bits):
    """What the DLL carries beyond what a module needs."""
    problems = list(dll.import_problems)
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


# Each reason the loader calls the entry point for, in the trace's runs: the DLL loaded, a
# thread started and ended, the DLL freed without having been used, and the process ended
# with the DLL loaded (after a session).
WHEN = {"PROCESS_ATTACH": "when the DLL is loaded", "THREAD_ATTACH": "when a thread starts",
        "THREAD_DETACH": "when a thread ends", "PROCESS_DETACH": "when the DLL is freed unused",
        dll_trace.PROCESS_EXIT: "at process exit"}
# What the check has the trace host do: load the DLL, start and end a thread, and free it
# unused; then, in another process, the same with a session before the process exits.
TRACE_MODES = ("free", "exit")


def entry_runs_merged(traces):
    """The entry point's calls for each reason, from the traces of TRACE_MODES, each call once:
    [(reason, [calls])] in the order the reasons first came."""
    merged = {}
    for runs in traces:
        for reason, calls in runs:
            merged.setdefault(reason, [])
            merged[reason] += [call for call in calls if call not in merged[reason]]
    return list(merged.items())


def entry_point_problems(entry_runs):
    """What the entry point does that it must not: anything, for any reason it is called. It
    runs under the loader lock, in the host's process, before the host has started the module
    or after it has stopped it; the module has nothing to do there but give back its memory
    when it is freed after a session, which the trace host's runs leave out."""
    return [f"the entry point calls {', '.join(calls)} {WHEN.get(reason, reason)}"
            for reason, calls in entry_runs if calls]


def show(line):
    print(textwrap.fill(line, 100, initial_indent="  ", subsequent_indent="    ",
                        break_on_hyphens=False))


def padding_text(data):
    fill = len(data) - len(data.lstrip(b"\xcc\x90"))
    zeros = len(data) - len(data.rstrip(b"\0"))
    if fill + zeros < len(data):
        return f"{len(data)} bytes that are not padding"
    kind = "int3" if data[:1] == b"\xcc" else "nop"
    return (f"{fill} bytes of {kind} fill and " if fill else "") + f"{zeros} bytes of zeros"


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
    show("shape: the floor's: sections " + ", ".join(
        section["Name"] for section in dll.shape["sections"])
         + "; data directories " + ", ".join(dll.shape["directories"])
         + "; the headers' fields but the sizes, the entry point and the checksum")
    if dll.initialisers is not None:
        show(f"constructors: {len(dll.initialisers[0])}; destructors: {len(dll.initialisers[1])}")
    show(f"code: {dll.code_end - dll.code_address} bytes of .text at {dll.code_address:#x}"
         + (f", read for the Pentium (i586): {dll.instructions_read} instructions"
            if dll.instructions_read is not None else "")
         + "; then the constructor and destructor lists "
         + f"({dll.lists_end - dll.code_end} bytes) and "
         + padding_text(dll.after_lists) + ", to the end of .text in the file")
    in_text = sum(dll.code_address <= address < dll.text_end for address in dll.relocated)
    show(f"base relocations: {len(dll.relocated)}, {in_text} of them in .text"
         + (", held against the 4-byte operands of the instructions read"
            if dll.instructions_read is not None else ""))
    if entry_runs is None:
        show("the entry point's calls: not traced")
    else:
        show("the entry point's calls into Windows and furn2, the DLL loaded, a thread started "
             "and ended, the DLL freed unused, and loaded again for a session and the process "
             "ended: " + "; ".join(f"{reason}: {', '.join(calls) or 'none'}"
                                   for reason, calls in entry_runs))
    show(f"file version: {version_text(dll.file_version)}")
    for key, value in dll.version_strings.items():
        show(f"{key}: {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dll")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--bits", choices=("32", "64"), default="32")
    parser.add_argument("--version", help="the file version expected, as 1.0.0.3 (by default "
                        "the floor's)")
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
    version = floor.file_version
    if args.version:
        if not re.fullmatch(r"[0-9]+(\.[0-9]+){3}", args.version):
            parser.error(f"--version {args.version}: four numbers, as 1.0.0.3")
        version = tuple(map(int, args.version.split(".")))
    problems = (floor_problems(floor, args.bits) + shape_problems(dll, floor)
                + identity_problems(dll, version) + loader_problems(dll)
                + runtime_problems(dll, args.bits, args.objdump)
                + lean_problems(dll, floor, args.bits))
    entry_runs = None
    if args.trace_host and os.environ.get("PINNIX_DLL_CHECK_WITHOUT_TRACE"):
        print("NOTE: PINNIX_DLL_CHECK_WITHOUT_TRACE is set: the entry point is not traced")
    elif args.trace_host:
        try:
            entry_runs = entry_runs_merged(
                dll_trace.trace_entry_calls(args.emulator, args.trace_host, args.dll, mode, ".")
                for mode in TRACE_MODES)
            problems += entry_point_problems(entry_runs)
        except (OSError, RuntimeError, subprocess.SubprocessError) as error:
            problems.append(f"cannot trace the entry point: {error}")
    describe(dll, floor, entry_runs)
    # One fault may break a rule twice (a promise the shape holds too): each said once.
    for problem in dict.fromkeys(problems):
        print("FAIL: " + problem)
    print("DLL check " + ("failed" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
