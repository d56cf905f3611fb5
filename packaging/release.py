#!/usr/bin/env python3
"""Writes the release zip and SHA256SUMS so that the same inputs give the same bytes on any
machine, at any time, under any umask: entries sorted by name, one fixed time stamp, fixed
permissions and no extra fields.

usage: release.py ZIP SUMS ENTRY_FOLDER ENTRY... -- LISTED...
  ZIP           the zip to write, holding ENTRY... from ENTRY_FOLDER
  SUMS          the SHA256SUMS file to write, listing the zip and LISTED... (paths relative to
                the folder SUMS is in, so `sha256sum -c` works there)
"""
import hashlib
import os
import sys
import zipfile

# The earliest time a zip can hold; the zip's contents say nothing of when it was built.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
UNIX = 3
REGULAR_FILE_0644 = 0o100644


def write_zip(path, folder, names):
    temporary = path + ".tmp"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name in sorted(names):
            with open(os.path.join(folder, name), "rb") as entry_file:
                data = entry_file.read()
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = UNIX
            info.external_attr = REGULAR_FILE_0644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(temporary, path)


def sha256(path):
    with open(path, "rb") as listed:
        return hashlib.sha256(listed.read()).hexdigest()


def write_sums(path, listed):
    base = os.path.dirname(os.path.abspath(path))
    lines = []
    for item in listed:
        relative = os.path.relpath(os.path.abspath(item), base).replace(os.sep, "/")
        lines.append(f"{sha256(item)}  {relative}\n")
    with open(path, "w", encoding="ascii", newline="\n") as sums:
        sums.writelines(lines)


def main(argv):
    if "--" not in argv or len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    zip_path, sums_path, folder, *entries = argv[:split]
    write_zip(zip_path, folder, entries)
    write_sums(sums_path, [zip_path, *argv[split + 1:]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
