#!/usr/bin/python3
"""Puts the self-test kit together from a win32 build with its tests and the release zip
built beside it, and writes it as a zip the way the release zip is written (same entry dates,
order and permissions).

usage: make_kit.py KIT_ZIP RELEASE_ZIP TEST_BUILD SOURCE SUMS
  KIT_ZIP      the kit to write; its file name, less .zip, is the kit's top folder
  RELEASE_ZIP  the release zip, whose Pinnix.dll the kit holds
  TEST_BUILD   the win32 build folder with the test programs (bin/)
  SOURCE       the source tree: the corpus, the golden sessions and this folder's texts
  SUMS         the kit's sums file to write beside KIT_ZIP (the kit's zip alone, as
               SHA256SUMS lists the release's), so that the kit is checked as the release is

The kit lists its own files with their SHA-256 in kit_files.sha256, which kit_check.exe checks
before selftest.cmd runs any test.

The golden sessions go in as they are: session_check.exe plays them and compares in their one
form. Prints the kit's files with their sizes.
"""
import hashlib
import os
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from write_zip_and_sums import source_date, write_sums, write_zip  # noqa: E402

PROGRAMS = ["boundary_tests.exe", "unit_tests.exe", "load_cycle_test.exe", "pinnix-host.exe",
            "furn2.dll", "not_a_module.dll", "session_check.exe"]
# The kit's own check, which selftest.cmd runs first, and the list it checks.
KIT_CHECK = "kit_check.exe"
FILE_LIST = "kit_files.sha256"
# The crash session needs a module that crashes, built on Linux alone.
LINUX_ONLY_SESSIONS = {"crash"}


def crlf(text):
    """A text with the line ends cmd.exe and Notepad read."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode()


def read(path, mode="r"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8", "newline": ""})) as f:
        return f.read()


def kit_files(release_zip, test_bin, source, kit_name):
    """The kit's files: name (with / between folders) to bytes."""
    files = {}
    with zipfile.ZipFile(release_zip) as release:
        released_dll = release.read("Pinnix/Pinnix.dll")
    built_dll = read(os.path.join(test_bin, "Pinnix.dll"), "rb")
    if built_dll != released_dll:
        sys.exit("make_kit: the test build's Pinnix.dll is not the release zip's; no kit")
    files["Pinnix.dll"] = released_dll
    for program in PROGRAMS + [KIT_CHECK]:
        files[program] = read(os.path.join(test_bin, program), "rb")

    ini = os.path.join(source, "tests", "ini")
    files["known_differences.txt"] = read(os.path.join(ini, "known_differences.txt"), "rb")
    corpus = os.path.join(ini, "corpus")
    for folder, _, names in os.walk(corpus):
        for name in names:
            if name.startswith("."):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, corpus).replace(os.sep, "/")
            files["ini_corpus/" + relative] = read(path, "rb")

    golden = os.path.join(source, "tests", "host", "golden")
    for name in sorted(os.listdir(golden)):
        stem, extension = os.path.splitext(name)
        if extension != ".transcript" or stem in LINUX_ONLY_SESSIONS:
            continue
        files[f"sessions/{name}"] = read(os.path.join(golden, name), "rb")
        if stem == "command_lines":
            files["sessions/command_lines_script.txt"] = read(
                os.path.join(golden, "command_lines_script.txt"), "rb")
        scripts = [os.path.join(where, stem + ".txt")
                   for where in (golden, os.path.join(source, "examples"))]
        script = next((path for path in scripts if os.path.exists(path)), None)
        if script is None:
            sys.exit(f"make_kit: no script for the golden transcript {name}")
        files[f"sessions/{stem}.txt"] = read(script, "rb")

    here = os.path.dirname(os.path.abspath(__file__))
    version = kit_name.split("-")[1]
    for name in ("selftest.cmd", "README.txt"):
        text = read(os.path.join(here, name + ".in" if name == "README.txt" else name))
        text = text.replace("@KIT_NAME@", kit_name).replace("@VERSION@", version)
        files[name] = crlf(text)
    files[FILE_LIST] = file_list(files)
    return files


def file_list(files):
    """The kit's files with their SHA-256, as sha256sum writes them."""
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in sorted(files.items())).encode("ascii")


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    kit_zip, release_zip, test_build, source, sums = argv[1:]
    if os.path.dirname(os.path.abspath(sums)) != os.path.dirname(os.path.abspath(kit_zip)):
        sys.exit(f"make_kit: {sums} is not beside {kit_zip}")
    kit_name = os.path.basename(kit_zip)[:-len(".zip")]
    files = kit_files(release_zip, os.path.join(test_build, "bin"), source, kit_name)
    with tempfile.TemporaryDirectory() as staging:
        for name, data in files.items():
            path = os.path.join(staging, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
        write_zip(kit_zip, kit_name, source_date(source), staging, list(files))
    write_sums(sums, kit_zip)
    with zipfile.ZipFile(kit_zip) as kit:
        # files["Pinnix.dll"] is the release zip's, as kit_files checked.
        if kit.read(f"{kit_name}/Pinnix.dll") != files["Pinnix.dll"]:
            sys.exit("make_kit: the kit's Pinnix.dll is not the release zip's")
        corpus_files = corpus_bytes = 0
        for info in kit.infolist():
            if "/ini_corpus/" in info.filename:
                corpus_files += 1
                corpus_bytes += info.file_size
            else:
                print(f"{info.file_size:9d}  {info.filename}")
        print(f"{corpus_bytes:9d}  {kit_name}/ini_corpus/ ({corpus_files} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
