#!/usr/bin/python3
"""check_zip_entries.py on zips written for each row: what it must pass, and what it must
refuse with which words. The release gate builds a zip with a second DLL through the release
itself; these are the shapes no build of ours makes, above all a name written twice, which
unzip tools extract as one file, the first or the last one depending on the tool.

usage: check_zip_entries_test.py CHECK_ZIP_ENTRIES FOLDER
"""
import os
import subprocess
import sys
import warnings
import zipfile

RELEASE = ["Pinnix/", "Pinnix/INSTALL.txt", "Pinnix/LICENSE.txt", "Pinnix/Pinnix.dll"]

# The zip's entry names in order, then a line the check must print, and its exit status.
ROWS = [
    (RELEASE, "zip entries: as released", 0),
    (RELEASE + ["Pinnix/Pinnix.dll"],
     "FAIL: one file on Windows, 2 entries: Pinnix/Pinnix.dll, Pinnix/Pinnix.dll", 1),
    (RELEASE + ["Pinnix/PINNIX.DLL"],
     "FAIL: one file on Windows, 2 entries: Pinnix/Pinnix.dll, Pinnix/PINNIX.DLL", 1),
    (RELEASE[:-1], "FAIL: missing: Pinnix/Pinnix.dll", 1),
    (RELEASE + ["Pinnix/PNX.ini"], "FAIL: not a release entry: Pinnix/PNX.ini", 1),
]


def write_zip(path, names):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of a name written twice
        with zipfile.ZipFile(path, "w") as archive:
            for name in names:
                archive.writestr(name, b"" if name.endswith("/") else name.encode())


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    check, folder = argv
    os.makedirs(folder, exist_ok=True)
    failed = 0
    for number, (names, line, status) in enumerate(ROWS, 1):
        path = os.path.join(folder, f"row{number}.zip")
        write_zip(path, names)
        run = subprocess.run([sys.executable, check, path], capture_output=True, text=True)
        lines = run.stdout.splitlines()
        if run.returncode == status and line in lines:
            print(f"ok: row {number}: {line}")
        else:
            failed += 1
            print(f"WRONG: row {number}, entries {names}: expected exit {status} and the line "
                  f"{line!r}; exit {run.returncode}, and printed:")
            print("".join(f"  | {printed}\n" for printed in lines + run.stderr.splitlines()),
                  end="")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
