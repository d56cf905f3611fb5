"""What a module DLL's entry point calls, read from Wine's relay trace (WINEDEBUG=+relay) of
dll_trace_host.exe loading it, and from what that program's furn2 services note. The trace
marks every call of a DLL's entry point ("Call PE DLL (proc=...,module=BASE L"Name.dll",
reason=...,res=...)" up to its "Ret  PE DLL"), and each call into Windows and its return,
each line beginning with the thread's number. Every call on the entry point's thread between
those marks is the entry point's doing, wherever it returns to: a call from the DLL's code,
but also a tail jump out of the entry point, or a call given a return address from elsewhere.
Wine's loader calls the entry point directly and relays nothing on that thread until it
returns (WINE_OWN_CALLS); a call made inside a relayed call (kernel32 calling ntdll) belongs
to the outer one, which is what is listed. The one exception is dll_trace_host.exe's own note
of a service it is asked for (TRACE_HOST_CALLS): those calls return into its image, which it
says on its output, and the service itself is counted instead.

Only Wine's builtin DLLs are traced, and Wine leaves a few of their functions out by default
(TlsGetValue, SetLastError, the critical-section ones, ...); the DLL check's import list keeps
a module from calling those, or anything but the kernel32 functions it may import. furn2.dll,
the host's, is not one of Wine's, so the trace cannot see a call into it: dll_trace_host.exe
answers the services itself and says on its output which it was asked for, and when. Its
phases LoadLibraryA, CreateThread and ExitThread (on the thread it starts and ends while the
DLL is loaded, as the game client starts threads), FreeLibrary and ExitProcess are the
loader's, which runs no code of the DLL then but its entry point (a TLS callback would be
another, but the DLL check refuses a TLS directory); what the module is asked in the session
is its normal work.
"""
import os
import re
import subprocess

ENTRY = re.compile(r'^([0-9a-f]+):(Call|Ret ) PE DLL \(proc=[0-9a-f]+,module=[0-9a-f]+ '
                   r'L"([^"]*)",reason=(\w+),res=([0-9a-f]+)\)')
# A relayed call and its return, with the thread's number: "0024:Call KERNEL32.HeapFree(...)
# ret=...", "0024:Ret  KERNEL32.HeapFree() retval=... ret=...".
RELAYED = re.compile(r"^([0-9a-f]+):(Call|Ret ) ([\w.]+)\(.* ret=([0-9a-f]+)$")
# What Wine's own code calls through the relay on the entry point's thread while the entry
# point runs, which is none of the DLL's doing: Wine 8.0 calls nothing there (the floor DLL's
# trace shows its Ret line right after its Call line).
WINE_OWN_CALLS = frozenset()
# What dll_trace_host.exe calls to write its note of a service (snprintf, then WriteFile), and
# where its image is, from its first line of output.
TRACE_HOST_CALLS = frozenset({"msvcrt._errno", "msvcrt.strlen", "KERNEL32.GetStdHandle",
                              "KERNEL32.WriteFile"})
TRACE_HOST_IMAGE = re.compile(r"^trace host image at ([0-9A-Fa-f]+), ([0-9]+) bytes\r?$",
                              re.MULTILINE)
# The entry point's calls at process exit come with a non-null `reserved`.
PROCESS_EXIT = "PROCESS_DETACH at exit"
# The thread dll_trace_host.exe starts and ends, as Wine numbers threads in the trace.
HOST_THREAD = re.compile(r"^thread ([0-9a-f]+) started and ended\r?$", re.MULTILINE)
# A line of dll_trace_host.exe's output for each call of a service, and the run of the entry
# point that the phases of the loader's stand for.
SERVICE_CALL = re.compile(r"^furn2 service (\w+) called during (\w+)\r?$", re.MULTILINE)
ENTRY_PHASES = {"LoadLibraryA": "PROCESS_ATTACH", "CreateThread": "THREAD_ATTACH",
                "ExitThread": "THREAD_DETACH", "FreeLibrary": "PROCESS_DETACH",
                "ExitProcess": PROCESS_EXIT}


def entry_calls(trace, dll_name, host_image=range(0), host_threads=()):
    """[(reason, [calls])] for each run of the named DLL's entry point, in order, but for the
    thread notifications that call nothing on threads other than `host_threads`, those the
    trace host started (Wine may start threads of its own). A call is "DLL.Function" as Wine
    names it (HeapAlloc shows as ntdll.RtlAllocateHeap). `host_image` holds the addresses of
    the trace host's image, whose TRACE_HOST_CALLS are its own."""
    runs = []
    running = {}  # thread: [the calls of its run of the entry point, how deep in a call it is]
    for line in trace.splitlines():
        entry = ENTRY.match(line)
        if entry and entry.group(3).lower() == dll_name.lower():
            thread, kind, reason, reserved = (entry.group(1), entry.group(2), entry.group(4),
                                              int(entry.group(5), 16))
            if kind == "Call":
                if reason == "PROCESS_DETACH" and reserved != 0:
                    reason = PROCESS_EXIT
                running[thread] = [[], 0]
                runs.append((reason, running[thread][0], thread))
            else:
                running.pop(thread, None)
            continue
        relayed = RELAYED.match(line)
        run = running.get(relayed.group(1)) if relayed else None
        if run is None:
            continue
        if relayed.group(2) == "Call":
            own = relayed.group(3) in WINE_OWN_CALLS or (
                relayed.group(3) in TRACE_HOST_CALLS and int(relayed.group(4), 16) in host_image)
            if run[1] == 0 and not own:
                run[0].append(relayed.group(3))
            run[1] += 1
        else:
            run[1] = max(run[1] - 1, 0)
    return [(reason, calls) for reason, calls, thread in runs
            if calls or not reason.startswith("THREAD_") or thread in host_threads]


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
    image = TRACE_HOST_IMAGE.search(result.stdout)
    if not image:
        raise RuntimeError(f"{os.path.basename(host)} did not say where its image is")
    start = int(image.group(1), 16)
    threads = HOST_THREAD.findall(result.stdout)
    if not threads:
        raise RuntimeError(f"{os.path.basename(host)} did not say which thread it started")
    runs = entry_calls(result.stderr, os.path.basename(dll),
                       range(start, start + int(image.group(2))), threads)
    if not runs:
        raise RuntimeError(f"no call of the entry point of {os.path.basename(dll)} in the trace")
    return add_service_calls(runs, result.stdout)
