#!/usr/bin/python3
"""The stand-in host's window mode end to end: the real pinnix-host.exe and Pinnix.dll under
Wine, on a private X server, clicked and typed at through that server (xdotool), with the
transcript the host prints checked row by row: each input, then exactly the lines it causes.

usage: window_mode_test.py HOST_EXE WORK_DIR [--renew-screenshot PNG]

Wine runs in a private copy of the prefix for the program's architecture, without a window
manager. The screenshot of the window goes to WORK_DIR/window-mode.png on every run; with
PINNIX_RENEW_SCREENSHOT=1 in the environment it is also copied to PNG.
"""

import argparse
import configparser
import os
import queue
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
WINE_RUN = REPOSITORY / "scripts" / "wine-run.sh"
SCREEN_SIZE = (1024, 768)
# From the packages in WINDOW_TEST_PACKAGES (scripts/packages.sh), which scripts/test.sh installs.
TOOLS = ["Xvfb", "xdotool", "xwd", "xwdtopnm", "pnmtopng", "wineserver"]

# Bounds on waiting, not on speed: the first start boots a Wine session under emulation.
START_TIME_OUT = 120
STEP_TIME_OUT = 30
# How long a row that must cause nothing watches for a stray line; a line an input causes
# comes well within it here, even under the emulation.
QUIET_TIME = 3


class Failure(Exception):
    pass


# Each run stores a setting, then plays its rows: an input (None: the start itself) and the
# transcript lines it must cause, in order. Points are fractions of the window, from its
# top-left corner: a click there walks toward it, seen from the centre. Once started, the
# module has read its setting, and the file is removed: the stop must write it anew.
RUNS = [
    {
        "stored": "1",
        "rows": [
            (None, ["> start 1", '  f2_modroot(1) -> "."', "  f2_modenable(1, -1)",
                    "> activate"]),
            (("click", 0.75, 0.25),
             ["> press", "> send m 9", "  f2_cancelline", '  cancelled "m 9"']),
            (("key", "3"), ["> send m 3", '  sent "m 3"']),
            (("pointer out and in", 0.3, 0.7), []),
            (("key", "KP_7"), ["> send m 7", '  sent "m 7"']),
            (("key", "F2"), ["> deactivate"]),
            (("click", 0.25, 0.75), ["> press", "> send m 1", '  sent "m 1"']),
            (("screenshot",), []),
            (("key", "Escape"), ["> stop"]),
        ],
    },
    {
        "stored": "0",
        "rows": [
            (None, ["> start 1", '  f2_modroot(1) -> "."', "  f2_modenable(1, 0)"]),
            (("click", 0.75, 0.75), ["> press", "> send m 3", '  sent "m 3"']),
            (("click", 0.25, 0.25), ["> press", "> send m 7", '  sent "m 7"']),
            (("key", "1"), ["> send m 1", '  sent "m 1"']),
            (("key", "9"), ["> send m 9", '  sent "m 9"']),
            (("key", "alt+F4"), ["> stop"]),
        ],
    },
]


def pe_architecture(program):
    data = Path(program).read_bytes()
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise Failure(f"{program} is no PE program")
    (machine,) = struct.unpack_from("<H", data, pe_offset + 4)
    return {0x14C: "win32", 0x8664: "win64"}[machine]


def private_prefix(architecture, folder):
    """A copy of the shared prefix that runs windows without a window manager."""
    cache = subprocess.run([str(WINE_RUN), "--cache-dir"], capture_output=True, text=True,
                           check=True).stdout.strip()
    shared = Path(cache) / ("wine" + architecture[3:])
    if not (shared / "system.reg").is_file():
        raise Failure(f"no {architecture} prefix at {shared}; run scripts/setup-wine.sh")
    prefix = folder / "prefix"
    subprocess.run(["cp", "-a", "--reflink=auto", str(shared), str(prefix)], check=True)
    # Managed windows wait 2 s for a window manager at every close. Without one, keys go to
    # the window under the pointer.
    with open(prefix / "user.reg", "a", encoding="ascii", newline="\n") as registry:
        registry.write('\n[Software\\\\Wine\\\\X11 Driver] 0\n"Managed"="N"\n')
    return prefix


def start_x_server(folder):
    """Starts Xvfb on a free display; returns the process and the display name."""
    read_end, write_end = os.pipe()
    with open(folder / "xvfb.log", "wb") as log:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
             "-screen", "0", f"{SCREEN_SIZE[0]}x{SCREEN_SIZE[1]}x24"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=log)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + STEP_TIME_OUT
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            os.close(read_end)
            return server, None
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


class Host:
    """pinnix-host.exe --window, its standard output followed a line at a time."""

    def __init__(self, host_exe, folder, environment):
        self.stderr_path = folder / "stderr.txt"
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [str(WINE_RUN), str(host_exe), "--window"], cwd=folder, env=environment,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)
        self.lines = queue.Queue()
        self.transcript = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def expect(self, expected, time_out):
        """Waits for the next len(expected) lines; fails unless they are exactly these. With
        none expected, fails on any line within QUIET_TIME."""
        if not expected:
            time_out = QUIET_TIME
        deadline = time.monotonic() + time_out
        got = []
        end = f"(nothing more within {time_out} s)"
        while len(got) < max(1, len(expected)):
            try:
                line = self.lines.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)  # for finish()
                end = "(the host ended)"
                break
            got.append(line)
            self.transcript.append(line)
        if got != expected:
            shown = got + [end] if len(got) < len(expected) else got
            raise Failure("expected:\n  %s\ngot:\n  %s" % (
                "\n  ".join(map(repr, expected)) or f"(nothing within {time_out} s)",
                "\n  ".join(map(repr, shown))))

    def finish(self, time_out):
        """Waits for the end; fails unless it printed nothing more and exited with 0."""
        try:
            status = self.process.wait(timeout=time_out)
        except subprocess.TimeoutExpired:
            raise Failure(f"the host did not end within {time_out} s")
        rest = []
        try:
            while (line := self.lines.get(timeout=time_out)) is not None:
                rest.append(line)
        except queue.Empty:
            raise Failure("standard output stayed open after the host ended")
        if rest:
            raise Failure("more lines after the last expected one:\n  " + "\n  ".join(rest))
        if status != 0:
            raise Failure(f"exit status {status}")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")


def xdotool(display, *arguments, time_out=STEP_TIME_OUT):
    result = subprocess.run(["xdotool", *arguments], env={**os.environ, "DISPLAY": display},
                            capture_output=True, text=True, timeout=time_out)
    if result.returncode != 0:
        raise Failure(f"xdotool {' '.join(arguments)}: {result.stderr.strip()}")
    return result.stdout


def host_window(display):
    """The host's window once it is shown: its X id and geometry (x, y, width, height)."""
    window = xdotool(display, "search", "--sync", "--onlyvisible", "--name", "^Pinnix host")
    window = window.split()[0]
    shell = dict(line.split("=", 1) for line in
                 xdotool(display, "getwindowgeometry", "--shell", window).split())
    return window, tuple(int(shell[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))


def point_in(geometry, fraction_x, fraction_y):
    x, y, width, height = geometry
    return str(x + round(width * fraction_x)), str(y + round(height * fraction_y))


def take_screenshot(display, window, png):
    dump = subprocess.run(["xwd", "-silent", "-id", window], capture_output=True, check=True,
                          env={**os.environ, "DISPLAY": display}, timeout=STEP_TIME_OUT)
    image = subprocess.run(["xwdtopnm"], input=dump.stdout, capture_output=True, check=True)
    png.write_bytes(subprocess.run(["pnmtopng"], input=image.stdout, capture_output=True,
                                   check=True).stdout)


def play(display, window, geometry, action, screenshot):
    kind = action[0]
    if kind == "click":
        xdotool(display, "mousemove", *point_in(geometry, *action[1:]), "click", "1")
    elif kind == "key":
        xdotool(display, "key", action[1])
    elif kind == "pointer out and in":
        x, y, width, height = geometry
        outside = (x + width + 20, y + height + 20)
        if outside[0] >= SCREEN_SIZE[0] or outside[1] >= SCREEN_SIZE[1]:
            raise Failure(f"no room outside the window {geometry} on the screen")
        xdotool(display, "mousemove", *map(str, outside))
        xdotool(display, "mousemove", *point_in(geometry, *action[1:]))
    elif kind == "screenshot":
        take_screenshot(display, window, screenshot)


def run_host(host_exe, folder, environment, display, run, screenshot):
    folder.mkdir()
    settings = folder / "PNX.ini"
    settings.write_bytes(b"[Main]\r\nAutoActivate=%s\r\n" % run["stored"].encode())
    host = Host(host_exe, folder, environment)
    row = "the start"
    try:
        window = geometry = None
        for action, expected in run["rows"]:
            row = "the start" if action is None else " ".join(map(str, action))
            if action is not None:
                play(display, window, geometry, action, screenshot)
            host.expect(expected, START_TIME_OUT if action is None else STEP_TIME_OUT)
            if action is None:
                settings.unlink()
                window, geometry = host_window(display)
        row = "the end"
        host.finish(STEP_TIME_OUT)
        stored = configparser.ConfigParser()
        stored.optionxform = str
        if not settings.exists():
            raise Failure("the stop did not write PNX.ini")
        stored.read_string(settings.read_text())
        if stored.get("Main", "AutoActivate", fallback=None) != run["stored"]:
            raise Failure("PNX.ini after the stop:\n" + settings.read_text())
    except (Failure, OSError, subprocess.SubprocessError) as failure:
        raise Failure("at %s: %s\ntranscript so far:\n%s\nstderr:\n%s" % (
            row, failure, "\n".join(host.transcript), host.stderr()))
    finally:
        if host.process.poll() is None:
            host.process.kill()
            host.process.wait()
    return host.transcript


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host_exe", type=Path)
    parser.add_argument("work_dir", type=Path)
    parser.add_argument("--renew-screenshot", type=Path)
    arguments = parser.parse_args()
    host_exe = arguments.host_exe.resolve()
    # A terminated test still cleans up below.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(f"terminated by signal {number}"))

    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print("FAILED: missing " + ", ".join(missing) + "; bash scripts/test.sh installs them")
        return 1
    shutil.rmtree(arguments.work_dir, ignore_errors=True)
    arguments.work_dir.mkdir(parents=True)
    screenshot = arguments.work_dir / "window-mode.png"
    scratch = Path(tempfile.mkdtemp(prefix="pinnix-window-"))
    server = prefix = None
    try:
        prefix = private_prefix(pe_architecture(host_exe), scratch)
        server, display = start_x_server(arguments.work_dir)
        if display is None:
            raise Failure("Xvfb did not start: " + (arguments.work_dir / "xvfb.log").read_text())
        environment = {**os.environ, "PINNIX_WINE_PREFIX": str(prefix),
                       "PINNIX_WINE_DISPLAY": display}
        for number, run in enumerate(RUNS, 1):
            print(f"== run {number}: AutoActivate={run['stored']} stored")
            transcript = run_host(host_exe, arguments.work_dir / f"run-{number}",
                                  environment, display, run, screenshot)
            print("\n".join(transcript))
    except (Failure, OSError, subprocess.SubprocessError) as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        if prefix is not None:
            # Ends every Wine process of the private prefix, the lingering session included.
            try:
                subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(prefix)},
                               stderr=subprocess.DEVNULL, check=False, timeout=STEP_TIME_OUT)
            except subprocess.TimeoutExpired:
                print(f"wineserver -k did not end within {STEP_TIME_OUT} s")
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"screenshot: {screenshot}")
    if os.environ.get("PINNIX_RENEW_SCREENSHOT") == "1" and arguments.renew_screenshot:
        arguments.renew_screenshot.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(screenshot, arguments.renew_screenshot)
        print(f"renewed {arguments.renew_screenshot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
