#!/usr/bin/python3
"""Stand-ins for the local agents' tools, for tests and the demo.

One program plays three tools, chosen by the name it was started under
(manage_agents, ossec-control, nessuscli are links or copies of this file):

- ``manage_agents -i KEY``: reads its standard input to the end;
- ``ossec-control start`` or ``ossec-control restart``;
- ``nessuscli agent link --name=.. --host=.. --port=.. --groups=.. --key=..``
  (the five options in this order).

Each run appends one JSON line to the file named by ``LUMIVAR_STUB_LOG``
(default /var/ossec/logs/stub-calls.jsonl; its folder is made if missing)::

    {"tool": NAME, "argv": [...], "stdin": TEXT, "time": EPOCH_SECONDS}

plus ``stdin_base64`` when the input is not UTF-8, ``stdin_timeout`` when
the input was still open after a while, and ``error`` for a wrong calling
form. A wrong calling form exits 64 with a message on standard error;
otherwise the exit status is ``LUMIVAR_STUB_EXIT_<TOOL>`` (TOOL is
MANAGE_AGENTS, OSSEC_CONTROL or NESSUSCLI), default 0.
``LUMIVAR_STUB_OUTPUT_<TOOL>`` = N writes N bytes to standard output and to
standard error first, to play a talkative tool.
"""

import base64
import json
import os
import select
import sys
import time

DEFAULT_LOG = "/var/ossec/logs/stub-calls.jsonl"
USAGE_EXIT = 64
# Standard input is read until its end, but a caller that never closes it
# must not hang the stub for ever.
STDIN_WAIT_SECONDS = 10.0

NESSUS_OPTIONS = ("--name=", "--host=", "--port=", "--groups=", "--key=")


def calling_error(tool: str, argv: list) -> str:
    """Why argv is not the tool's calling form, or "" when it is."""
    if tool == "manage_agents":
        if len(argv) != 2 or argv[0] != "-i":
            return "usage: manage_agents -i KEY"
    elif tool == "ossec-control":
        if len(argv) != 1 or argv[0] not in ("start", "restart"):
            return "usage: ossec-control start|restart"
    elif tool == "nessuscli":
        if (len(argv) != 2 + len(NESSUS_OPTIONS) or argv[:2] != ["agent", "link"] or
                not all(a.startswith(o) for a, o in zip(argv[2:], NESSUS_OPTIONS))):
            return ("usage: nessuscli agent link --name=NAME --host=HOST --port=PORT "
                    "--groups=GROUPS --key=KEY")
    else:
        return f"unknown tool name {tool!r}"
    return ""


def read_stdin() -> tuple:
    """(bytes read, whether the input was still open when the wait ended)."""
    data = b""
    deadline = time.monotonic() + STDIN_WAIT_SECONDS
    try:
        fd = sys.stdin.fileno()
    except (AttributeError, ValueError, OSError):
        return data, False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, True
        try:
            ready, _, _ = select.select([fd], [], [], left)
        except (OSError, ValueError):
            return data, False
        if not ready:
            return data, True
        chunk = os.read(fd, 65536)
        if not chunk:
            return data, False
        data += chunk


def record(entry: dict) -> None:
    path = os.environ.get("LUMIVAR_STUB_LOG") or DEFAULT_LOG
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def main() -> int:
    tool = os.path.basename(sys.argv[0])
    argv = sys.argv[1:]
    started = time.time()
    stdin, still_open = read_stdin()
    entry = {"tool": tool, "argv": argv}
    try:
        entry["stdin"] = stdin.decode("utf-8")
    except UnicodeDecodeError:
        entry["stdin"] = stdin.decode("utf-8", errors="replace")
        entry["stdin_base64"] = base64.b64encode(stdin).decode()
    entry["time"] = started
    if still_open:
        entry["stdin_timeout"] = True
    error = calling_error(tool, argv)
    if error:
        entry["error"] = error
    record(entry)
    if error:
        print(error, file=sys.stderr)
        return USAGE_EXIT
    key = tool.upper().replace("-", "_")
    chatter = int(os.environ.get(f"LUMIVAR_STUB_OUTPUT_{key}", "0") or 0)
    if chatter > 0:
        sys.stdout.write("o" * chatter)
        sys.stdout.flush()
        sys.stderr.write("e" * chatter)
        sys.stderr.flush()
    return int(os.environ.get(f"LUMIVAR_STUB_EXIT_{key}", "0") or 0)


if __name__ == "__main__":
    sys.exit(main())
