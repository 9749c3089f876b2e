#!/usr/bin/python3
"""Runs one command inside a benchmark sandbox and measures it.

This program stands in for the command in the sandbox's argument list, so
the command runs with the sandbox's paths, environment and outputs, and this
program writes what it measured as JSON to OUT (a path outside the sandbox's
replaced trees).

``measure.py time OUT -- ARGV...``
    Runs ARGV once: wall time (monotonic clock), and the user and system CPU
    time and the largest resident set of the whole process tree as wait4
    reports it (the command and every descendant it waited for). Also the
    start and end as seconds since boot, to line up with the tool stubs.

``measure.py trace OUT -- ARGV...``
    Runs ARGV once under ptrace, following every fork, vfork and clone, and
    stops each task as it exits to read its peak resident set (VmHWM), its
    CPU time and its program. Tracing slows the run, so its times are not
    used; it yields the process count and each process's peak memory.

``measure.py startup OUT COUNT ARGVS_JSON``
    Runs each argument list of ARGVS_JSON (a JSON list of lists) COUNT times,
    the lists taking turns, and records each run's wall time and CPU time.
"""

from __future__ import annotations

import ctypes
import json
import os
import signal
import sys
import time

PTRACE_TRACEME = 0
PTRACE_CONT = 7
PTRACE_SETOPTIONS = 0x4200
PTRACE_GETEVENTMSG = 0x4201
PTRACE_O_TRACEFORK = 0x02
PTRACE_O_TRACEVFORK = 0x04
PTRACE_O_TRACECLONE = 0x08
PTRACE_O_TRACEEXEC = 0x10
PTRACE_O_TRACEEXIT = 0x40
PTRACE_O_EXITKILL = 0x100000
PTRACE_EVENT_FORK = 1
PTRACE_EVENT_VFORK = 2
PTRACE_EVENT_CLONE = 3
PTRACE_EVENT_EXEC = 4
PTRACE_EVENT_EXIT = 6
WALL = 0x40000000  # __WALL: wait for threads as well as processes

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long


def boot_seconds() -> float:
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def spawn(argv: list) -> int:
    return os.posix_spawn(argv[0], argv, os.environ)


def exit_code(status: int) -> int:
    return os.waitstatus_to_exitcode(status)


def run_timed(argv: list) -> dict:
    started_boot = boot_seconds()
    start = time.monotonic()
    pid = spawn(argv)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    return {"status": exit_code(status), "wall": wall,
            "user": usage.ru_utime, "system": usage.ru_stime,
            "maxrss_kb": usage.ru_maxrss, "start_boot": started_boot,
            "end_boot": started_boot + wall}


# ----- tracing ---------------------------------------------------------------

def _ptrace(request: int, pid: int, addr: int = 0, data: int = 0) -> int:
    result = _libc.ptrace(request, pid, ctypes.c_void_p(addr), ctypes.c_void_p(data))
    if result == -1:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    return result


def _event_message(pid: int) -> int:
    value = ctypes.c_ulong()
    _ptrace(PTRACE_GETEVENTMSG, pid, 0, ctypes.addressof(value))
    return value.value


def _status_fields(pid: int) -> dict:
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        pass
    return fields


def _kb(fields: dict, key: str) -> int:
    return int((fields.get(key) or "0 kB").split()[0])


def _cpu_seconds(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    rest = stat[stat.rfind(")") + 2:].split()
    # Fields 14 and 15 of stat (utime, stime); rest starts at field 3.
    return (int(rest[11]) + int(rest[12])) / CLOCK_TICKS


def _exe(pid: int) -> str:
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def _continue(pid: int, sig: int = 0) -> None:
    try:
        _ptrace(PTRACE_CONT, pid, 0, sig)
    except ProcessLookupError:
        pass  # killed meanwhile


def run_traced(argv: list) -> dict:
    """Every task of the tree: pid, whether a thread, program, peak memory."""
    child = os.fork()
    if child == 0:
        try:
            _ptrace(PTRACE_TRACEME, 0)
            os.execve(argv[0], argv, os.environ)
        finally:
            os._exit(127)
    _, status = os.waitpid(child, WALL)  # stopped at the exec
    _ptrace(PTRACE_SETOPTIONS, child, 0,
            PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
            PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)
    _continue(child)
    live = {child}
    started = set()          # tasks whose first stop has been seen
    tasks: dict = {}         # pid -> record
    root_status = None
    while live:
        pid, status = os.waitpid(-1, WALL)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            live.discard(pid)
            if pid == child:
                root_status = exit_code(status)
            continue
        if not os.WIFSTOPPED(status):
            continue
        sig, event = os.WSTOPSIG(status), status >> 16
        if sig == signal.SIGTRAP and event:
            if event in (PTRACE_EVENT_FORK, PTRACE_EVENT_VFORK, PTRACE_EVENT_CLONE):
                new = _event_message(pid)
                live.add(new)
                tasks.setdefault(new, {"pid": new, "parent": pid,
                                       "thread": event == PTRACE_EVENT_CLONE})
            elif event == PTRACE_EVENT_EXEC:
                record = tasks.setdefault(pid, {"pid": pid, "parent": None, "thread": False})
                record.setdefault("execs", []).append(_exe(pid))
            elif event == PTRACE_EVENT_EXIT:
                fields = _status_fields(pid)
                record = tasks.setdefault(pid, {"pid": pid, "parent": None, "thread": False})
                thread = fields.get("Tgid", str(pid)) != str(pid)
                record.update(thread=thread, name=fields.get("Name", ""), exe=_exe(pid),
                              vmhwm_kb=_kb(fields, "VmHWM"), anon_kb=_kb(fields, "RssAnon"),
                              file_kb=_kb(fields, "RssFile"),
                              cpu=None if thread else _cpu_seconds(pid))
            _continue(pid)
        elif sig == signal.SIGSTOP and pid not in started and pid != child:
            started.add(pid)  # the first stop of a newly followed task
            _continue(pid)
        else:
            _continue(pid, sig)  # a signal for the task: deliver it
    tasks.setdefault(child, {"pid": child, "parent": None, "thread": False})
    return {"status": root_status, "root": child, "tasks": list(tasks.values())}


# ----- start-up loop ------------------------------------------------------------

def run_startup(count: int, argvs: list) -> dict:
    runs = [[] for _ in argvs]
    for _ in range(count):
        for index, argv in enumerate(argvs):
            start = time.monotonic()
            pid = spawn(argv)
            _, status, usage = os.wait4(pid, 0)
            wall = time.monotonic() - start
            runs[index].append({"wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
                                "status": exit_code(status)})
    return {"argvs": argvs, "runs": runs}


def main(args: list) -> int:
    if len(args) >= 4 and args[0] in ("time", "trace") and args[2] == "--":
        mode, out, argv = args[0], args[1], args[3:]
        result = run_timed(argv) if mode == "time" else run_traced(argv)
    elif len(args) == 4 and args[0] == "startup":
        out = args[1]
        result = run_startup(int(args[2]), json.loads(args[3]))
    else:
        sys.exit("usage: measure.py time|trace OUT -- ARGV... | startup OUT COUNT ARGVS_JSON")
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(result, f)
    os.replace(tmp, out)
    status = result.get("status")
    return status if isinstance(status, int) and 0 <= status < 256 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
