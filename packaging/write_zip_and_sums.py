#!/usr/bin/python3
"""Writes the release zip and SHA256SUMS so that the same commit gives the same bytes on any
machine, at any time, under any umask or time zone: the entries in one top folder, sorted by
name, dated from the commit, with fixed permissions and no extra fields.

usage: write_zip_and_sums.py ZIP SUMS TOP_FOLDER SOURCE ENTRY_FOLDER ENTRY...
  ZIP           the zip to write, holding ENTRY... from ENTRY_FOLDER under TOP_FOLDER/
  SUMS          the SHA256SUMS file to write beside the zip, in the same folder: it lists the
                zip alone, by its file name, as both are published, so that `sha256sum -c`
                passes in a folder holding just those two
  SOURCE        the source tree: the entries are dated from SOURCE_DATE_EPOCH when it is set,
                else from its latest commit (git log -1), else 1980-01-01, the earliest a zip
                can hold
"""
import hashlib
import os
import subprocess
import sys
import time
import zipfile

EARLIEST_ZIP_TIME = (1980, 1, 1, 0, 0, 0)
UNIX = 3
FOLDER_0755 = 0o040755
REGULAR_FILE_0644 = 0o100644
MS_DOS_FOLDER = 0x10


def source_date(source):
    """The entries' time: SOURCE_DATE_EPOCH, or the latest commit's, in UTC."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        try:
            epoch = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                                   check=True, capture_output=True, text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return EARLIEST_ZIP_TIME
    return max(EARLIEST_ZIP_TIME, time.gmtime(int(epoch))[:6])


def write_zip(path, top_folder, date, folder, names):
    temporary = path + ".tmp"
    with zipfile.ZipFile(temporary, "w") as archive:
        top = zipfile.ZipInfo(top_folder + "/", date_time=date)
        top.create_system = UNIX
        top.external_attr = (FOLDER_0755 << 16) | MS_DOS_FOLDER
        archive.writestr(top, b"")
        for name in sorted(names):
            with open(os.path.join(folder, name), "rb") as entry_file:
                data = entry_file.read()
            info = zipfile.ZipInfo(f"{top_folder}/{name}", date_time=date)
            info.create_system = UNIX
            info.external_attr = REGULAR_FILE_0644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(temporary, path)


def sha256(path):
    with open(path, "rb") as listed:
        return hashlib.sha256(listed.read()).hexdigest()


def write_sums(path, zip_path):
    # The release gate's `sums` case (scripts/check-release-gate.sh) edits the hash below by
    # pattern, to list a wrong one: keep its words, or mend its pattern.
    with open(path, "w", encoding="ascii", newline="\n") as sums:
        sums.write(f"{sha256(zip_path)}  {os.path.basename(zip_path)}\n")


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    zip_path, sums_path, top_folder, source, folder, *entries = argv
    if os.path.dirname(os.path.abspath(sums_path)) != os.path.dirname(os.path.abspath(zip_path)):
        print(f"write_zip_and_sums.py: {sums_path} is not beside {zip_path}", file=sys.stderr)
        return 2
    write_zip(zip_path, top_folder, source_date(source), folder, entries)
    write_sums(sums_path, zip_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
