#!/usr/bin/python3
"""Checks that a release zip holds the release's entries and nothing else: the folder Pinnix/
with Pinnix.dll, INSTALL.txt and LICENSE.txt in it, each once. Windows' file names ignore case,
so two entries whose names differ only in case would be one file when extracted, whichever
came last: the check names such pairs before anything else.

usage: check_zip_entries.py ZIP
Prints the entries and "zip entries: as released"; exits 1, naming what differs, otherwise.
"""
import collections
import sys
import zipfile

RELEASE_ENTRIES = ["Pinnix/", "Pinnix/INSTALL.txt", "Pinnix/LICENSE.txt", "Pinnix/Pinnix.dll"]


def problems(names):
    """What keeps NAMES, a zip's entry names in order, from being the release's; empty if none."""
    found = []
    by_folded = collections.defaultdict(list)
    for name in names:
        by_folded[name.casefold()].append(name)
    for same in by_folded.values():
        if len(same) > 1:
            found.append("one file on Windows, " + str(len(same)) + " entries: " +
                         ", ".join(same))
    counts = collections.Counter(names)
    for name in sorted(set(names) - set(RELEASE_ENTRIES)):
        found.append(f"not a release entry: {name}")
    for name in RELEASE_ENTRIES:
        if counts[name] == 0:
            found.append(f"missing: {name}")
    return found


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with zipfile.ZipFile(argv[0]) as archive:
            names = archive.namelist()
    except (OSError, zipfile.BadZipFile) as error:
        print(f"FAIL: {argv[0]}: {error}")
        return 1
    for name in names:
        print(f"  {name}")
    found = problems(names)
    for problem in found:
        print(f"FAIL: {problem}")
    if found:
        return 1
    print("zip entries: as released")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
