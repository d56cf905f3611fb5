#!/usr/bin/python3
"""What the DLL check must refuse that no compiler or linker option here makes: the floor DLL
with one field of its file changed, as a build with another resource file or another linker
would give it, or with bytes added where the linker leaves room (after the code, after the
export directory, after the import directory, after the base relocations, after the last
section). Each row patches a copy of the floor, with its checksum made right again (but for
the row about it), and must fail the check for its reason; the unchanged copy must pass, so
that what fails is the patch. The rows in FLOOR_TOO give the check the patched copy as its
floor too, as a change to the build of every module would.

usage: patched_floor_test.py CHECK_DLL FLOOR_DLL BITS VERSION OBJDUMP WORK_DIR
"""
import os
import re
import shutil
import struct
import subprocess
import sys

import pefile

NO_SEH = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NO_SEH"]
ARM = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_ARMNT"]
NX_COMPAT = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
MEM_WRITE = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
EXPORTS = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]
IMPORTS = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
RELOCATIONS = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
DOTNET = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR"]
HIGHLOW = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]
# A conditional move, which a Pentium lacks.
CMOVE = bytes.fromhex("0f 44 c2")


def in_headers(change):
    """A patch of the bytes that changes the file as pefile parses it."""
    def patch(data):
        pe = pefile.PE(data=data)
        change(pe)
        patched = bytes(pe.write())
        pe.close()
        return patched
    return patch


def clear_no_seh(pe):
    pe.OPTIONAL_HEADER.DllCharacteristics &= ~NO_SEH


def clear_nx_compat(pe):
    pe.OPTIONAL_HEADER.DllCharacteristics &= ~NX_COMPAT


def raise_file_version(pe):
    pe.VS_FIXEDFILEINFO[0].FileVersionLS += 1


def stale_checksum(pe):
    pe.OPTIONAL_HEADER.CheckSum ^= 1


def other_machine(pe):
    pe.FILE_HEADER.Machine = ARM


def section(pe, name):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)


def code_after_lists(pe):
    """Three bytes more in .text, after the constructor and destructor lists, where a small
    section that the linker's script puts there (.fini) would be: a check that read the lists
    by whole words would drop them."""
    text = section(pe, b".text")
    pe.set_bytes_at_rva(text.VirtualAddress + text.Misc_VirtualSize, CMOVE)
    text.Misc_VirtualSize += len(CMOVE)


def on_world_at(pe, rva):
    directory = pe.DIRECTORY_ENTRY_EXPORT.struct
    pe.set_dword_at_rva(directory.AddressOfFunctions + 4 * (4 - directory.Base), rva)


def export_in_rdata(pe):
    """on_world's address at the start of .rdata, which is not executable: a Pentium, without
    an NX bit, would run the bytes there."""
    on_world_at(pe, section(pe, b".rdata").VirtualAddress)


def export_forwarded(pe):
    """on_world forwarded to kernel32's ExitProcess, as `on_world = KERNEL32.ExitProcess` in
    the .def would make it: the name goes after the export directory, which grows to hold it
    (a forwarder is an address inside the directory)."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[EXPORTS]
    forwarder = directory.VirtualAddress + directory.Size
    name = b"KERNEL32.ExitProcess\0"
    pe.set_bytes_at_rva(forwarder, name)
    directory.Size += len(name)
    section(pe, b".edata").Misc_VirtualSize += len(name)
    on_world_at(pe, forwarder)


def hidden_import(pe):
    """A third import descriptor, for ws2_32.dll, its one function by ordinal 0x1000f: the
    loaders take the low 16 bits (ordinal 15), pefile finds it bogus and drops the descriptor
    without a warning. The descriptors move after the import data, with room for it."""
    idata = section(pe, b".idata")
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMPORTS]
    descriptors = b""
    while any(pe.get_data(directory.VirtualAddress + len(descriptors), 20)):
        descriptors += pe.get_data(directory.VirtualAddress + len(descriptors), 20)
    moved = idata.VirtualAddress + (idata.Misc_VirtualSize + 15) // 16 * 16
    lookup, thunks, name = moved + len(descriptors) + 40, moved + len(descriptors) + 48, \
        moved + len(descriptors) + 56
    ws2_32 = struct.pack("<5I", lookup, 0, 0, name, thunks)
    pe.set_bytes_at_rva(moved, descriptors + ws2_32 + bytes(20)
                        + struct.pack("<4I", 0x8001000F, 0, 0x8001000F, 0) + b"ws2_32.dll\0")
    directory.VirtualAddress, directory.Size = moved, len(descriptors) + 40
    idata.Misc_VirtualSize = name + 11 - idata.VirtualAddress


def writable_code(pe):
    """.text writable as well as executable, which pefile warns of (a packed file's mark)."""
    section(pe, b".text").Characteristics |= MEM_WRITE


def sector_cut(pe):
    """.idata's size in the file cut to its size in memory, not a whole sector: pefile reads
    what it read before, but the loader maps the whole 512-byte sector, where other bytes
    would finish a name cut there (GetProcessHeap read as GetProcessHeaps)."""
    idata = section(pe, b".idata")
    idata.SizeOfRawData = idata.Misc_VirtualSize


def dotnet_directory(pe):
    """A .NET header's directory, pointing into .rdata: a loader that finds one looks for the
    .NET runtime (mscoree.dll) instead of running the entry point."""
    rdata = section(pe, b".rdata")
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DOTNET]
    directory.VirtualAddress, directory.Size = rdata.VirtualAddress, 0x48


def half_bound(pe):
    """The first import descriptor with a TimeDateStamp but no ForwarderChain: bound, to a
    loader that trusts the addresses in FirstThunk when the DLL's stamp matches."""
    pe.DIRECTORY_ENTRY_IMPORT[0].struct.TimeDateStamp = 1


def relocated_opcode(pe):
    """A base relocation at the entry point itself (B8 01 00 00 00, mov $1,%eax), where it
    adjusts the opcode and three bytes of the immediate, not the immediate: a moved DLL would
    run other code than was read. One more block after the others, in the room .reloc has."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[RELOCATIONS]
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    page = entry & ~0xFFF
    block = struct.pack("<IIHH", page, 12, HIGHLOW << 12 | (entry - page), 0)
    pe.set_bytes_at_rva(directory.VirtualAddress + directory.Size, block)
    directory.Size += len(block)
    section(pe, b".reloc").Misc_VirtualSize += len(block)


def other_description(data):
    """FileDescription "Pinnix Furnarchy2 Module" read as "... Furnarchy3 ...", in place."""
    old, new = "Furnarchy2".encode("utf-16-le"), "Furnarchy3".encode("utf-16-le")
    assert data.count(old) == 1, "the version resource names Furnarchy2 once"
    return data.replace(old, new)


def after_last_section(data):
    """Bytes appended to the file, after its last section: no section maps them."""
    return data + bytes.fromhex("0f 44 c2 c3")


# Name, the bits it applies to, the patch of the file's bytes, and the failure the check must
# name (with what follows from it: code of another machine cannot be disassembled either).
# VERSION stands for the version expected, NEXT_VERSION for the one after it.
ROWS = [
    ("unchanged", ("32", "64"), None, None),
    ("no_seh", ("32",), in_headers(clear_no_seh), r"DllCharacteristics lacks NO_SEH, which the "
     r"floor has"),
    ("file_version", ("32", "64"), in_headers(raise_file_version),
     r"file version NEXT_VERSION, expected VERSION"),
    ("version_strings", ("32", "64"), other_description,
     r"version strings \{.*'FileDescription': 'Pinnix Furnarchy3 Module'.*\}, expected"),
    ("machine", ("32", "64"), in_headers(other_machine),
     r"the file header's Machine is 0x1c4, the floor's 0x(14c|8664)"),
    ("floor_without_nx_compat", ("32", "64"), in_headers(clear_nx_compat),
     r"the floor \S+, which every module built this way would share, has DllCharacteristics "
     r"without NX_COMPAT"),
    ("stale_checksum", ("32", "64"), in_headers(stale_checksum),
     r"has the checksum 0x[0-9a-f]+, not its bytes' 0x[0-9a-f]+"),
    ("sector_cut", ("32", "64"), in_headers(sector_cut),
     r"has 0x[0-9a-f]+ bytes of section \.idata in the file, not a whole number of 0x200-byte "
     r"sectors: the loader maps the rest of the last sector too"),
    ("after_last_section", ("32", "64"), after_last_section,
     r"has 4 bytes after its last section, at 0x[0-9a-f]+, which no section maps"),
    ("dotnet_directory", ("32", "64"), in_headers(dotnet_directory),
     r"has a \.NET directory, which the floor has not"),
    ("half_bound", ("32", "64"), in_headers(half_bound),
     r"the import descriptor of \S+ is bound \(TimeDateStamp 0x1, ForwarderChain 0x0\)"),
    ("relocated_opcode", ("32",), in_headers(relocated_opcode),
     r"has a base relocation at 0x[0-9a-f]+, in the code read, that adjusts no 4-byte "
     r"displacement, address or immediate of an instruction read"),
    ("code_after_lists", ("32",), in_headers(code_after_lists),
     r"has 3 byte\(s\) in \.text after the constructor and destructor lists, at offset "
     r"0x[0-9a-f]+ \(0x[0-9a-f]+\), that are not padding: 0f 44 c2:"),
    ("export_in_rdata", ("32",), in_headers(export_in_rdata),
     r"the export on_world is at 0x[0-9a-f]+, in \.rdata, not in \.text: it must start an "
     r"instruction read in \.text"),
    ("export_forwarded", ("32",), in_headers(export_forwarded),
     r"the export on_world is forwarded to KERNEL32\.ExitProcess: it starts no instruction"),
    ("hidden_import", ("32",), in_headers(hidden_import),
     r"imports from ws2_32\.dll, which the module has no use for \(only furn2\.dll and "
     r"kernel32\.dll\): #15"),
    ("writable_code", ("32",), in_headers(writable_code),
     r"section \.text has the flags MEM_WRITE, which the floor's has not"),
]
# The rows whose patched copy is the floor as well, and the one whose checksum stays stale.
FLOOR_TOO = {"floor_without_nx_compat"}
STALE_CHECKSUM = {"stale_checksum"}


def right_checksum(data):
    pe = pefile.PE(data=data)
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    fixed = bytes(pe.write())
    pe.close()
    return fixed


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    check_dll, floor, bits, version, objdump, work_dir = argv
    numbers = version.split(".")
    next_version = ".".join(numbers[:-1] + [str(int(numbers[-1]) + 1)])
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    failures = 0
    for name, for_bits, patch, failure in ROWS:
        if bits not in for_bits:
            continue
        with open(floor, "rb") as original:
            data = original.read()
        dll = os.path.join(work_dir, f"{name}.dll")
        if patch:
            data = patch(data)
            if name not in STALE_CHECKSUM:
                data = right_checksum(data)
        with open(dll, "wb") as copy:
            copy.write(data)
        if failure:
            failure = failure.replace("NEXT_VERSION", re.escape(next_version)).replace(
                "VERSION", re.escape(version))
        result = subprocess.run([sys.executable, check_dll, dll, "--floor",
                                 dll if name in FLOOR_TOO else floor, "--bits", bits,
                                 "--version", version, "--objdump", objdump],
                                capture_output=True, text=True, check=False)
        fails = [line[len("FAIL: "):] for line in result.stdout.splitlines()
                 if line.startswith("FAIL: ")]
        if failure is None:
            ok = result.returncode == 0 and not fails
        else:
            ok = result.returncode == 1 and any(re.search(failure, fail) for fail in fails)
        print(f"{'ok' if ok else 'WRONG'}: {name}: "
              + ("; ".join(fails) if fails else "DLL check passed"))
        if not ok:
            print(result.stdout + result.stderr)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
