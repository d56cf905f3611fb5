#!/usr/bin/python3
"""What the DLL check must refuse that no compiler or linker option here makes: the floor DLL
with one field of its file changed, as a build with another resource file or another linker
would give it. Each row patches a copy of the floor and must fail the check for its reason;
the unchanged copy must pass, so that what fails is the patch.

usage: patched_floor_test.py CHECK_DLL FLOOR_DLL BITS OBJDUMP WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys

import pefile

NO_SEH = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NO_SEH"]
ARM = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_ARMNT"]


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
