#!/usr/bin/python3
"""What the DLL check must refuse that no compiler or linker option here makes: the floor DLL
with one field of its file changed, as a build with another resource file or another linker
would give it, or with bytes added where the linker leaves room (after the code, after the
export directory, after the import directory). Each row patches a copy of the floor and must
fail the check for its reason; the unchanged copy must pass, so that what fails is the patch.

usage: patched_floor_test.py CHECK_DLL FLOOR_DLL BITS OBJDUMP WORK_DIR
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
MEM_WRITE = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
EXPORTS = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]
IMPORTS = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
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


def raise_file_version(pe):
    pe.VS_FIXEDFILEINFO[0].FileVersionLS += 1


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


def other_description(data):
    """FileDescription "Pinnix Furnarchy2 Module" read as "... Furnarchy3 ...", in place."""
    old, new = "Furnarchy2".encode("utf-16-le"), "Furnarchy3".encode("utf-16-le")
    assert data.count(old) == 1, "the version resource names Furnarchy2 once"
    return data.replace(old, new)


# Name, the bits it applies to, the patch of the file's bytes, and the failure the check must
# name (with what follows from it: code of another machine cannot be disassembled either).
ROWS = [
    ("unchanged", ("32", "64"), None, None),
    ("no_seh", ("32",), in_headers(clear_no_seh), r"DllCharacteristics lacks NO_SEH"),
    ("file_version", ("32", "64"), in_headers(raise_file_version),
     r"file version 1\.0\.0\.4, expected 1\.0\.0\.3"),
    ("version_strings", ("32", "64"), other_description,
     r"version strings \{.*'FileDescription': 'Pinnix Furnarchy3 Module'.*\}, expected"),
    ("machine", ("32", "64"), in_headers(other_machine),
     r"not a (32|64)-bit Windows DLL \(machine 0x1c4\)"),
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
     r"pefile finds the file malformed: Suspicious flags set for section 0\. Both "
     r"IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE are set"),
]


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    check_dll, floor, bits, objdump, work_dir = argv
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    failures = 0
    for name, for_bits, patch, failure in ROWS:
        if bits not in for_bits:
            continue
        with open(floor, "rb") as original:
            data = original.read()
        dll = os.path.join(work_dir, f"{name}.dll")
        with open(dll, "wb") as copy:
            copy.write(patch(data) if patch else data)
        result = subprocess.run([sys.executable, check_dll, dll, "--floor", floor, "--bits", bits,
                                 "--objdump", objdump], capture_output=True, text=True,
                                check=False)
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
