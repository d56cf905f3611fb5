#!/usr/bin/python3
"""The stand-in host's window mode end to end: the real pinnix-host.exe and Pinnix.dll under
Wine, on a private X server, clicked and typed at through that server (xdotool), with the
transcript the host prints checked row by row: each input, then exactly the lines it causes.

usage: window_mode_test.py HOST_EXE WORK_DIR [--time-limit SECONDS] [--renew-screenshot PNG]

Wine runs in the window prefix that scripts/setup-wine.sh makes for the program's
architecture (a copy of the shared prefix whose windows wait for no window manager), one test
at a time (a window run by hand takes the same lock, as docs/host.md shows). A supervisor
outside the test's process tree starts the X server and, once the test has ended, however it
ended (CTest ends a test past its TIMEOUT, and every process below it, with SIGKILL, which no
handler sees), ends the Wine session and the X server. Every wait fits in the test's own time
limit (--time-limit, default 240 s), so a slow run fails saying where it was. WORK_DIR holds
the runs' folders, the X server's log and the screenshot of the window, window-mode.png (with
PINNIX_RENEW_SCREENSHOT=1 in the environment also copied to PNG); the next run removes it.
"""

import argparse
import configparser
import fcntl
import os
import queue
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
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
# Below CTest's TIMEOUT, with time for the clean-up after it.
DEFAULT_TIME_LIMIT = 240
# The marks scripts/setup-wine.sh leaves in the window prefix: made by it, and not yet whole.
WINDOW_PREFIX_MARK = ".pinnix-window-prefix"
UNFINISHED_MARK = ".pinnix-boot-unfinished"


class Failure(Exception):
    pass


class Clock:
    """The test's own time limit: every wait is bounded by its own bound and by what is left."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def bound(self, seconds):
        left = self.end - time.monotonic()
        if left <= 0:
            raise Failure(f"the test's time limit of {self.seconds:g} s is spent")
        return min(seconds, left)


CLOCK = Clock(DEFAULT_TIME_LIMIT)  # main() sets it from --time-limit


# Each run stores a setting, then plays its rows: an input (None: the start itself) and the
# transcript lines it must cause, in order; at the end, the stop must have saved the setting
# as "saved" says. Points are fractions of the window, from its top-left corner: a click there
# walks toward it, seen from the centre. "key" presses keys one after the other, "type" types
# a text. Once started, the module has read its setting, and the file is removed: the stop
# must write it anew.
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
            (("type", "@pnx-auto"), []),
            (("screenshot",), []),
            (("key", "Return"),
             ["> command @pnx-auto", '  f2_speak "PNX: AutoEnable turned OFF"', "  handled (-1)"]),
            (("key", "Escape"), ["> stop"]),
        ],
        "saved": "0",
    },
    {
        "stored": "0",
        "rows": [
            (None, ["> start 1", '  f2_modroot(1) -> "."', "  f2_modenable(1, 0)"]),
            (("click", 0.75, 0.75), ["> press", "> send m 3", '  sent "m 3"']),
            (("click", 0.25, 0.25), ["> press", "> send m 7", '  sent "m 7"']),
            (("key", "1"), ["> send m 1", '  sent "m 1"']),
            (("key", "9"), ["> send m 9", '  sent "m 9"']),
            # Digits in a line begun are text; a line without "@" goes out as typed.
            (("type", "hi 3"), []),
            (("key", "Return"), ["> send hi 3", '  sent "hi 3"']),
            # Escape clears a line and the window stays; Enter on no line sends nothing.
            (("key", "x Escape Return"), []),
            (("key", "7"), ["> send m 7", '  sent "m 7"']),
            (("type", "@PNX-autx"), []),
            (("key", "BackSpace o Return"),
             ["> command @PNX-auto", '  f2_speak "PNX: AutoEnable turned ON"', "  handled (-1)"]),
            (("key", "alt+F4"), ["> stop"]),
        ],
        "saved": "1",
    },
]


def pe_architecture(program):
    data = Path(program).read_bytes()
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise Failure(f"{program} is no PE program")
    (machine,) = struct.unpack_from("<H", data, pe_offset + 4)
    return {0x14C: "win32", 0x8664: "win64"}[machine]


def window_prefix(architecture):
    """The window prefix for the architecture, once scripts/setup-wine.sh has made it whole.
    Its windows wait for no window manager at their close; without one, keys go to the window
    under the pointer."""
    cache = subprocess.run([str(WINE_RUN), "--cache-dir"], capture_output=True, text=True,
                           check=True, timeout=STEP_TIME_OUT).stdout.strip()
    prefix = Path(cache) / f"wine{architecture[3:]}-window"
    if not (prefix / WINDOW_PREFIX_MARK).is_file() or (prefix / UNFINISHED_MARK).exists():
        raise Failure(f"no window prefix at {prefix}; run scripts/setup-wine.sh")
    return prefix


def lock_window_prefix(prefix):
    """Takes the window prefix for this test alone, waiting for another test that has it; the
    lock lasts while the returned descriptor is open here or in the supervisor."""
    lock = os.open(f"{prefix}.lock", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    wait = CLOCK.bound(START_TIME_OUT)
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() >= deadline:
                os.close(lock)
                raise Failure(f"another window test, or a window run by hand, kept {prefix} "
                              f"for {wait:.0f} s")
            time.sleep(1)


def end_wine_session(prefix):
    """Ends every Wine process of the prefix, the lingering session included."""
    try:
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(prefix)},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       timeout=STEP_TIME_OUT)
    except subprocess.TimeoutExpired:
        print(f"wineserver -k did not end within {STEP_TIME_OUT} s", file=sys.stderr)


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
        time_out = CLOCK.bound(time_out if expected else QUIET_TIME)
        deadline = time.monotonic() + time_out
        got = []
        end = f"(nothing more within {time_out:.0f} s)"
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
                "\n  ".join(map(repr, expected)) or f"(nothing within {time_out:.0f} s)",
                "\n  ".join(map(repr, shown))))

    def finish(self, time_out):
        """Waits for the end; fails unless it printed nothing more and exited with 0."""
        time_out = CLOCK.bound(time_out)
        try:
            status = self.process.wait(timeout=time_out)
        except subprocess.TimeoutExpired:
            raise Failure(f"the host did not end within {time_out:.0f} s")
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


def xdotool(display, *arguments):
    result = subprocess.run(["xdotool", *arguments], env={**os.environ, "DISPLAY": display},
                            capture_output=True, text=True, timeout=CLOCK.bound(STEP_TIME_OUT))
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
                          env={**os.environ, "DISPLAY": display},
                          timeout=CLOCK.bound(STEP_TIME_OUT))
    image = subprocess.run(["xwdtopnm"], input=dump.stdout, capture_output=True, check=True)
    png.write_bytes(subprocess.run(["pnmtopng"], input=image.stdout, capture_output=True,
                                   check=True).stdout)


def play(display, window, geometry, action, screenshot):
    kind = action[0]
    if kind == "click":
        xdotool(display, "mousemove", *point_in(geometry, *action[1:]), "click", "1")
    elif kind == "key":
        xdotool(display, "key", *action[1].split())
    elif kind == "type":
        xdotool(display, "type", "--delay", "50", action[1])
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
        if stored.get("Main", "AutoActivate", fallback=None) != run["saved"]:
            raise Failure("PNX.ini after the stop:\n" + settings.read_text())
    except (Failure, OSError, subprocess.SubprocessError) as failure:
        raise Failure("at %s: %s\ntranscript so far:\n%s\nstderr:\n%s" % (
            row, failure, "\n".join(host.transcript), host.stderr()))
    finally:
        if host.process.poll() is None:
            host.process.kill()
            host.process.wait()
    return host.transcript


def supervise(prefix, work_dir):
    """The supervisor's side: ends a session of the prefix left by a run whose supervisor was
    killed too, starts the X server and writes its display to standard output; then, once
    standard input ends (the test closed it, or died), ends the Wine session and the X server,
    and last closes standard output, which tells the test that it is done."""
    end_wine_session(prefix)
    server, display = start_x_server(work_dir)
    try:
        print(display or "", flush=True)
    except BrokenPipeError:
        pass  # the test is gone already
    sys.stdin.read()
    end_wine_session(prefix)
    server.terminate()
    server.wait()
    return 0


def start_supervisor(prefix, work_dir, lock):
    """Starts the supervisor outside the test's process tree, holding the lock with the test;
    returns its pipes (to it, from it) and the display. Past its TIMEOUT, CTest kills the
    test and every process below it, a child in a session of its own included: so setsid
    --fork starts the supervisor in a new session and ends at once, leaving it an orphan, no
    longer below the test. The test's end, however it comes, closes the pipe to it."""
    with open(work_dir / "supervisor.log", "wb") as log:
        launcher = subprocess.Popen(
            ["setsid", "--fork", sys.executable, __file__, "--supervise", str(prefix),
             str(work_dir)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, pass_fds=[lock])
    launcher.wait(timeout=CLOCK.bound(STEP_TIME_OUT))
    ready, _, _ = select.select([launcher.stdout], [], [], CLOCK.bound(2 * STEP_TIME_OUT))
    display = launcher.stdout.readline().decode().strip() if ready else ""
    return (launcher.stdin, launcher.stdout), display or None


def stop_supervisor(pipes):
    """Lets the supervisor end the Wine session and the X server, and waits until it has."""
    to_supervisor, from_supervisor = pipes
    to_supervisor.close()
    ready, _, _ = select.select([from_supervisor], [], [], STEP_TIME_OUT + 15)
    if not ready or from_supervisor.read() != b"":
        print("the supervisor did not end its clean-up in time; it goes on by itself")
    from_supervisor.close()


def main():
    if sys.argv[1:2] == ["--supervise"]:
        return supervise(Path(sys.argv[2]), Path(sys.argv[3]))
    parser = argparse.ArgumentParser()
    parser.add_argument("host_exe", type=Path)
    parser.add_argument("work_dir", type=Path)
    parser.add_argument("--time-limit", type=float, default=DEFAULT_TIME_LIMIT)
    parser.add_argument("--renew-screenshot", type=Path)
    arguments = parser.parse_args()
    global CLOCK
    CLOCK = Clock(arguments.time_limit)
    host_exe = arguments.host_exe.resolve()
    # A terminated test still has the supervisor clean up before it ends.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(f"terminated by signal {number}"))

    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print("FAILED: missing " + ", ".join(missing) + "; bash scripts/test.sh installs them")
        return 1
    screenshot = arguments.work_dir / "window-mode.png"
    lock = supervisor = None
    try:
        prefix = window_prefix(pe_architecture(host_exe))
        lock = lock_window_prefix(prefix)
        shutil.rmtree(arguments.work_dir, ignore_errors=True)
        arguments.work_dir.mkdir(parents=True)
        supervisor, display = start_supervisor(prefix, arguments.work_dir, lock)
        if display is None:
            raise Failure("no X server: " + " ".join(
                f"{log.name}: {log.read_text(errors='replace').strip()}"
                for log in (arguments.work_dir / "supervisor.log", arguments.work_dir / "xvfb.log")
                if log.exists()))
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
        if supervisor is not None:
            stop_supervisor(supervisor)
        if lock is not None:
            os.close(lock)
    print(f"screenshot: {screenshot}")
    if os.environ.get("PINNIX_RENEW_SCREENSHOT") == "1" and arguments.renew_screenshot:
        arguments.renew_screenshot.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(screenshot, arguments.renew_screenshot)
        print(f"renewed {arguments.renew_screenshot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
