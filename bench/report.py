#!/usr/bin/env python3
"""Turns the Linux benchmark's JSON and the Windows load program's lines into two markdown
tables: the cost per call, and the cost of loading the DLL for a session. Each row names the
build it times.

Usage: report.py LINUX_JSON [LOAD_COST_WIN64_OUTPUT [LOAD_COST_WIN32_OUTPUT]]
"""
import json
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# What the per-call rows run, all natively on Linux: the module's entry points are the same
# sources in every build and call nothing of the operating system on these paths.
PINNIX_SO = "`Pinnix.so`, Linux"
EMPTY_SO = "`empty_module.so`, Linux"
HOST = "the stand-in host, Linux"

# (row, build timed, benchmark, baseline benchmark, goal as a multiple of the baseline)
PER_CALL = [
    ("empty call `int(int)` (floor)", EMPTY_SO, "BM_EmptyCall", None, None),
    ("empty call `void(int, const char*)` (floor)", EMPTY_SO, "BM_EmptyLine", None, None),
    ("`on_wndproc`, other message", PINNIX_SO, "BM_WndprocOtherMessage", "BM_EmptyCall", 1.5),
    ("`on_wndproc`, press while active", PINNIX_SO, "BM_WndprocPressWhileActive",
     "BM_EmptyCall", 1.5),
    ("`on_onet`, unarmed", PINNIX_SO, "BM_OnetUnarmed", "BM_EmptyLine", 1.5),
    ("`on_onet`, armed, \"m 3\" (press taken off)", PINNIX_SO, "armed:BM_PressThenMovementLine",
     "BM_EmptyLine", 3.0),
    ("`on_onet`, armed, \"m 3\", the module's part (press and the host's f2_cancelline "
     "taken off)", PINNIX_SO, "module:BM_PressThenMovementLine", "BM_EmptyLine", 3.0),
    ("`on_onet`, armed, \"m 2\" (press taken off)", PINNIX_SO, "armed:BM_PressThenOtherLine",
     "BM_EmptyLine", 3.0),
    ("the host's `f2_cancelline`, called alone", HOST, "BM_HostCancelline", "BM_EmptyCall",
     None),
    ("press + \"m 3\", as timed", PINNIX_SO, "BM_PressThenMovementLine", "pair", None),
    ("press + \"m 2\", as timed", PINNIX_SO, "BM_PressThenOtherLine", "pair", None),
    ("`on_client`, code 6", PINNIX_SO, "BM_ClientDisarm", "BM_EmptyCall", 1.5),
    ("`on_client`, other code", PINNIX_SO, "BM_ClientOther", "BM_EmptyCall", 1.5),
]

# Loading the module for one session, against the floor DLL, one row per Windows build:
# (row, goal, or None where it is not judged).
LOAD_CASES = ("load_start_stop_module", "load_start_stop_floor")
LOAD_GOAL = 1.1
LOAD_WIN64 = "64-bit `Pinnix.dll` and floor DLL under wine64, native code"
# Under qemu a figure is the emulator's cost, not a processor's; the ratio of the two DLLs
# timed alike is what it tells, and even that weighs the module's own code differently from a
# PC, so the goal is not judged on it.
LOAD_WIN32 = ("32-bit `Pinnix.dll` as released, and floor DLL, under 32-bit Wine emulated by "
              "qemu: only the ratio means something")


def linux_medians(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for run in data["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        if run.get("error_occurred"):
            medians[run["run_name"]] = None
            continue
        # A call of a few ns is timed on the CPU, where another process's time slice does not
        # land in it.
        medians[run["run_name"]] = run["cpu_time"] * TO_NS[run["time_unit"]]
    return medians


def load_medians(path):
    medians = {}
    if not path:
        return medians
    try:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 5:
                    medians[fields[0]] = float(fields[1])
    except OSError:
        pass
    return medians


def ns(value):
    if value is None:
        return "n/a"
    if value >= 1_000:
        return f"{value:,.0f}"
    return f"{value:.2f}" if value < 100 else f"{value:.0f}"


def main():
    linux = linux_medians(sys.argv[1])
    load64 = load_medians(sys.argv[2] if len(sys.argv) > 2 else None)
    load32 = load_medians(sys.argv[3] if len(sys.argv) > 3 else None)

    def value(name):
        if name.startswith("armed:"):
            pair, press = linux.get(name[6:]), linux.get("BM_WndprocPressWhileActive")
            return None if pair is None or press is None else pair - press
        if name.startswith("module:"):
            armed, cancel = value("armed:" + name[7:]), linux.get("BM_HostCancelline")
            return None if armed is None or cancel is None else armed - cancel
        if name == "pair":
            a, b = linux.get("BM_EmptyCall"), linux.get("BM_EmptyLine")
            return None if a is None or b is None else a + b
        return linux.get(name)

    print("| Case | Build timed | ns per call | × empty call | Goal | Met |")
    print("|---|---|---:|---:|---|---|")
    for row, build, name, baseline, goal in PER_CALL:
        time = value(name)
        base = value(baseline) if baseline else None
        ratio = time / base if time is not None and base else None
        ratio_text = f"{ratio:.2f}" if ratio is not None else ("1.00" if baseline is None else "n/a")
        if baseline == "pair":
            ratio_text += " (of the two floors)"
        goal_text = f"≤ {goal:g}× empty" if goal else ""
        met = "" if goal is None else ("n/a" if ratio is None else ("yes" if ratio <= goal else "**no**"))
        print(f"| {row} | {build} | {ns(time)} | {ratio_text} | {goal_text} | {met} |")

    print()
    print("| Load cost: LoadLibrary + start + stop + FreeLibrary, small PNX.ini | "
          "Pinnix.dll, ns | floor DLL, ns | × floor | Goal | Met |")
    print("|---|---:|---:|---:|---|---|")
    for build, load, judged in ((LOAD_WIN64, load64, True), (LOAD_WIN32, load32, False)):
        module_time, floor_time = (load.get(case) for case in LOAD_CASES)
        ratio = module_time / floor_time if module_time is not None and floor_time else None
        if judged:
            goal = f"≤ {LOAD_GOAL:g}× floor"
            met = "n/a" if ratio is None else ("yes" if ratio <= LOAD_GOAL else "**no**")
            times = f"{ns(module_time)} | {ns(floor_time)}"
        else:
            goal, met = "none under emulation", ""
            times = " | ".join("n/a" if time is None else f"({ns(time)} emulated)"
                               for time in (module_time, floor_time))
        print(f"| {build} | {times} | {'n/a' if ratio is None else f'{ratio:.2f}'} | "
              f"{goal} | {met} |")


if __name__ == "__main__":
    main()
