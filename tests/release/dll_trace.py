"""What a module DLL's entry point calls, read from Wine's relay trace (WINEDEBUG=+relay) of
dll_trace_host.exe loading it, and from what that program's furn2 services note. The trace
marks every call of a DLL's entry point ("Call PE DLL (proc=...,module=BASE L"Name.dll",
reason=...,res=...)" up to its "Ret  PE DLL"), and each call into Windows with the address it
returns to; the calls made from inside the DLL's image while its entry point runs are the
entry point's own.

Only Wine's builtin DLLs are traced, and Wine leaves a few of their functions out by default
(TlsGetValue, SetLastError, the critical-section ones, ...); the DLL check's import list keeps
a module from calling those, or anything but the kernel32 functions it may import. furn2.dll,
the host's, is not one of Wine's, so the trace cannot see a call into it: dll_trace_host.exe
answers the services itself and says on its output which it was asked for, and when. Its
phases LoadLibraryA, FreeLibrary and ExitProcess are the loader's, which runs no code of the
DLL then but its entry point (a TLS callback would be another, but the DLL check refuses a TLS
directory); what the module is asked in the session is its normal work.
"""
import os
import re
import subprocess

import pefile

ENTRY = re.compile(r'^[0-9a-f]+:(Call|Ret ) PE DLL \(proc=[0-9a-f]+,module=([0-9a-f]+) '
                   r'L"([^"]*)",reason=(\w+),res=([0-9a-f]+)\)')
CALL = re.compile(r"^[0-9a-f]+:Call ([\w.]+)\(.* ret=([0-9a-f]+)$")
# The entry point's calls at process exit come with a non-null `reserved`.
PROCESS_EXIT = "PROCESS_DETACH at exit"
# A line of dll_trace_host.exe's output for each call of a service, and the run of the entry
# point that the phases of the loader's stand for.
SERVICE_CALL = re.compile(r"^furn2 service (\w+) called during (\w+)\r?$", re.MULTILINE)
ENTRY_PHASES = {"LoadLibraryA": "PROCESS_ATTACH", "FreeLibrary": "PROCESS_DETACH",
                "ExitProcess": PROCESS_EXIT}


def image_size(dll_path):
    pe = pefile.PE(dll_path, fast_load=True)
    try:
        return pe.OPTIONAL_HEADER.SizeOfImage
    finally:
        pe.close()


def entry_calls(trace, dll_name, size):
    """[(reason, [calls])] for each run of the named DLL's entry point, in order, but for the
    thread notifications that call nothing (Wine may start threads of its own). A call is
    "DLL.Function" as Wine names it (HeapAlloc shows as ntdll.RtlAllocateHeap)."""
    runs = []
    calls = None
    for line in trace.splitlines():
        entry = ENTRY.match(line)
        if entry and entry.group(3).lower() == dll_name.lower():
            kind, base, reason, reserved = (entry.group(1), int(entry.group(2), 16),
                                            entry.group(4), int(entry.group(5), 16))
            if kind == "Call":
                if reason == "PROCESS_DETACH" and reserved != 0:
                    reason = PROCESS_EXIT
                calls = []
                runs.append((reason, calls))
            else:
                calls = None
            continue
        call = CALL.match(line) if calls is not None else None
        if call and base <= int(call.group(2), 16) < base + size:
            calls.append(call.group(1))
    return [(reason, calls) for reason, calls in runs
            if calls or not reason.startswith("THREAD_")]


def add_service_calls(runs, output):
    """Adds to `runs`, entry_calls' list, the services that dll_trace_host.exe's `output` says
    were called while the loader ran the entry point, as "furn2.Service", to the run of the
    phase's reason (a run of its own when the trace has none)."""
    for service, phase in SERVICE_CALL.findall(output):
        reason = ENTRY_PHASES.get(phase)
        if reason is None:
            continue
        run = next((calls for run_reason, calls in runs if run_reason == reason), None)
        if run is None:
            run = []
            runs.append((reason, run))
        run.append(f"furn2.{service}")
    return runs


def trace_entry_calls(emulator, host, dll, mode, folder):
    """Runs dll_trace_host.exe (through `emulator`, wine-run.sh) on `dll` in `mode` (free,
    session or exit) and returns entry_calls of its trace with the services it called, or
    raises RuntimeError with what went wrong."""
    environment = dict(os.environ, WINEDEBUG="+relay")
    dll = os.path.abspath(dll)
    result = subprocess.run([emulator, host, dll, mode, folder], env=environment,
                            capture_output=True, text=True, errors="replace", timeout=300,
                            check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{os.path.basename(host)} {mode} exited with {result.returncode}: "
                           + result.stdout.strip())
    runs = entry_calls(result.stderr, os.path.basename(dll), image_size(dll))
    if not runs:
        raise RuntimeError(f"no call of the entry point of {os.path.basename(dll)} in the trace")
    return add_service_calls(runs, result.stdout)
