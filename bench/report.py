#!/usr/bin/env python3
"""Turns the Linux benchmark's JSON and the Windows load program's lines into two markdown
tables: the cost per call, and the cost of loading the DLL for a session.

Usage: report.py LINUX_JSON [LOAD_COST_OUTPUT]
"""
import json
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# (row, benchmark, baseline benchmark, goal as a multiple of the baseline)
PER_CALL = [
    ("empty call `int(int)` (floor)", "BM_EmptyCall", None, None),
    ("empty call `void(int, const char*)` (floor)", "BM_EmptyLine", None, None),
    ("`on_wndproc`, other message", "BM_WndprocOtherMessage", "BM_EmptyCall", 1.5),
    ("`on_wndproc`, press while active", "BM_WndprocPressWhileActive", "BM_EmptyCall", 1.5),
    ("`on_onet`, unarmed", "BM_OnetUnarmed", "BM_EmptyLine", 1.5),
    ("`on_onet`, armed, \"m 3\" (press taken off)", "armed:BM_PressThenMovementLine",
     "BM_EmptyLine", 3.0),
    ("`on_onet`, armed, \"m 3\", the module's part (press and the host's f2_cancelline "
     "taken off)", "module:BM_PressThenMovementLine", "BM_EmptyLine", 3.0),
    ("`on_onet`, armed, \"m 2\" (press taken off)", "armed:BM_PressThenOtherLine",
     "BM_EmptyLine", 3.0),
    ("the host's `f2_cancelline`, called alone", "BM_HostCancelline", "BM_EmptyCall", None),
    ("press + \"m 3\", as timed", "BM_PressThenMovementLine", "pair", None),
    ("press + \"m 2\", as timed", "BM_PressThenOtherLine", "pair", None),
    ("`on_client`, code 6", "BM_ClientDisarm", "BM_EmptyCall", 1.5),
    ("`on_client`, other code", "BM_ClientOther", "BM_EmptyCall", 1.5),
]

# Loading the module for one session, on Windows only: (row, module case, floor case, goal).
LOAD = ("LoadLibrary + start + stop + FreeLibrary, small PNX.ini", "load_start_stop_module",
        "load_start_stop_floor", 1.1)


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
    load = load_medians(sys.argv[2] if len(sys.argv) > 2 else None)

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

    print("| Case | ns per call | × empty call | Goal | Met |")
    print("|---|---:|---:|---|---|")
    for row, name, baseline, goal in PER_CALL:
        time = value(name)
        base = value(baseline) if baseline else None
        ratio = time / base if time is not None and base else None
        ratio_text = f"{ratio:.2f}" if ratio is not None else ("1.00" if baseline is None else "n/a")
        if baseline == "pair":
            ratio_text += " (of the two floors)"
        goal_text = f"≤ {goal:g}× empty" if goal else ""
        met = "" if goal is None else ("n/a" if ratio is None else ("yes" if ratio <= goal else "**no**"))
        print(f"| {row} | {ns(time)} | {ratio_text} | {goal_text} | {met} |")

    row, module_case, floor_case, goal = LOAD
    module_time, floor_time = load.get(module_case), load.get(floor_case)
    ratio = module_time / floor_time if module_time is not None and floor_time else None
    met = "n/a" if ratio is None else ("yes" if ratio <= goal else "**no**")
    print()
    print("| Load cost, 64-bit under wine64 | Pinnix.dll, ns | floor DLL, ns | × floor | Goal | Met |")
    print("|---|---:|---:|---:|---|---|")
    print(f"| {row} | {ns(module_time)} | {ns(floor_time)} | "
          f"{'n/a' if ratio is None else f'{ratio:.2f}'} | ≤ {goal:g}× floor | {met} |")


if __name__ == "__main__":
    main()
