#!/usr/bin/python3
"""What a module DLL's entry point calls in a 32-bit Windows process, from Wine's relay trace
and the trace host's furn2 services: the DLL loaded, a thread started and ended, and the DLL
freed; the same with a session before it is freed; and the DLL left loaded at the end of the
process. Pinnix.dll must call nothing when it is loaded, when the thread starts or ends or at
exit, and give back only its settings path when it is freed after a session; the case
DLLs whose entry point calls kernel32 on load, and a service on load and at exit, show that
the trace sees such calls, and that the services the session asks for are not counted.

usage: load_free_trace_test.py EMULATOR DLL_TRACE_HOST BIN_DIR WORK_DIR
"""
import os
import shutil
import subprocess
import sys

from dll_trace import PROCESS_EXIT, trace_entry_calls

GIVE_BACK_THE_PATH = ["KERNEL32.GetProcessHeap", "KERNEL32.HeapFree"]
# The trace host starts a thread, which ends at once, right after each load.
A_THREAD = [("THREAD_ATTACH", []), ("THREAD_DETACH", [])]

# The DLL, what the host does with it (dll_trace_host's modes), and each run of its entry
# point in order, with the calls it makes.
ROWS = [
    ("Pinnix.dll", "free", [("PROCESS_ATTACH", []), *A_THREAD, ("PROCESS_DETACH", [])]),
    ("Pinnix.dll", "session",
     [("PROCESS_ATTACH", []), *A_THREAD, ("PROCESS_DETACH", GIVE_BACK_THE_PATH)]),
    ("Pinnix.dll", "exit", [("PROCESS_ATTACH", []), *A_THREAD, (PROCESS_EXIT, [])]),
    ("dll_check_case_entry_call.dll", "free",
     [("PROCESS_ATTACH", ["KERNEL32.GetProcessHeap"]), *A_THREAD, ("PROCESS_DETACH", [])]),
    ("dll_check_case_entry_service.dll", "exit",
     [("PROCESS_ATTACH", ["furn2.f2_speak"]), *A_THREAD, (PROCESS_EXIT, ["furn2.f2_speak"])]),
]


def show(runs):
    return "; ".join(f"{reason}: {', '.join(calls) or 'nothing'}" for reason, calls in runs)


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    emulator, host, bin_dir, work_dir = sys.argv[1:]
    failures = 0
    for dll, mode, expected in ROWS:
        folder = os.path.join(work_dir, f"{os.path.splitext(dll)[0]}-{mode}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        try:
            runs = trace_entry_calls(emulator, host, os.path.join(bin_dir, dll), mode, folder)
        except (OSError, RuntimeError, subprocess.SubprocessError) as error:
            runs = [("no trace", [str(error)])]
        verdict = "ok" if runs == expected else "FAIL"
        failures += verdict != "ok"
        print(f"{verdict}: {dll} {mode}: {show(runs)}")
        if verdict != "ok":
            print(f"  expected: {show(expected)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
