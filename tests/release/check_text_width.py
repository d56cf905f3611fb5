#!/usr/bin/python3
"""Fails unless every line of FILE, less its line end (LF or CRLF), is at most COLUMNS
characters: the texts in the zip are read in windows 80 columns wide, such as a console's.

usage: check_text_width.py FILE COLUMNS
"""
import sys


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, columns = argv[1], int(argv[2])
    with open(path, encoding="utf-8", newline="") as text:
        lines = text.read().splitlines()
    too_wide = [(number, line) for number, line in enumerate(lines, 1) if len(line) > columns]
    for number, line in too_wide:
        print(f"{path}:{number}: {len(line)} columns: {line}")
    if too_wide:
        print(f"FAIL: {len(too_wide)} lines wider than {columns} columns")
        return 1
    print(f"{len(lines)} lines, none wider than {columns} columns")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
