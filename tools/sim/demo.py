#!/usr/bin/python3
"""A full enrolment against the simulated Ostrel service, in a sandbox.

Starts tools/ostrel_sim.py on loopback, then runs the built lumivar binary
with "-action setup-agent" inside private mount and UTS namespaces (the
black-box tests' sandbox, tests/sandbox.py): /etc, /var and /opt are private
staged trees holding an Ubuntu os-release, a machine id, an ossec group, the
simulator's CA in the CA bundle, host names for api.ostrel.test and
collector.ostrel.test, the installer file pointing at the simulator, the
agent configuration template and stand-ins for the agents' tools. The host's
own files are never changed.

Shows the installer's own output as it runs, then the service's view of the
agent, the rendered agent configuration and the tool calls. Every process
started here is stopped before it returns.

Usage: demo.py --binary PATH [extra lumivar options, e.g. -kestrow -nerrow]
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

import sandbox as sb  # noqa: E402

PYTHON = "/usr/bin/python3"
SIMULATOR = REPO / "tools" / "ostrel_sim.py"
TEMPLATE = REPO / "tools" / "agent.conf.template"
READY_WAIT_SECONDS = 30
# The installer pauses 30 seconds between starting and restarting the agent.
RUN_TIMEOUT_SECONDS = 150
CONFIG_LINES_SHOWN = 16


def heading(text: str) -> None:
    bold, plain = ("\033[1m", "\033[0m") if sys.stdout.isatty() else ("", "")
    print(f"\n{bold}== {text} =={plain}", flush=True)


class Simulator:
    """The simulated service as a child process."""

    def __init__(self, state: Path, token: str):
        self.state = state
        state.mkdir(parents=True)
        self.log = open(state / "simulator.log", "wb")
        self.proc = subprocess.Popen(
            [PYTHON, str(SIMULATOR), "serve", "--state-dir", str(state), "--token", token],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.ready = self._wait_ready()

    def _wait_ready(self) -> dict:
        deadline = time.monotonic() + READY_WAIT_SECONDS
        ready = self.state / "ready.json"
        while time.monotonic() < deadline:
            if ready.exists():
                return json.loads(ready.read_text())
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("the simulator did not start:\n" +
                           (self.state / "simulator.log").read_text(errors="replace"))

    def show(self) -> None:
        subprocess.run([PYTHON, str(SIMULATOR), "show", "--state-dir", str(self.state)],
                       check=False)

    def requests(self) -> list:
        path = self.state / "requests.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def make_sandbox(work: Path, sim: Simulator) -> sb.Sandbox:
    api_port, collector_port = sim.ready["api_port"], sim.ready["collector_port"]
    installer = sb.installer_yaml(
        api_url=f"https://api.ostrel.test:{api_port}/",
        log_url="collector.ostrel.test", log_port=str(collector_port),
        environment="dev", extra=f"nessuskey: {secrets.token_hex(32)}\n")
    return sb.Sandbox(work / "sandbox", hostname="demo-web-01",
                      installer_file=installer, template=TEMPLATE.read_text(),
                      hosts_extra=("127.0.0.1\tapi.ostrel.test",
                                   "127.0.0.1\tcollector.ostrel.test"),
                      extra_ca=Path(sim.ready["ca_file"]))


def follow(running: sb.Running) -> None:
    """Copies the installer's standard output to ours while it runs."""
    out = running.out / "stdout"
    shown = 0
    while True:
        done = running.finished()
        if out.exists():
            data = out.read_bytes()
            if len(data) > shown:
                sys.stdout.write(data[shown:].decode(errors="replace"))
                sys.stdout.flush()
                shown = len(data)
        if done:
            return
        time.sleep(0.1)


def stop_run(running: sb.Running) -> None:
    """Ends a run that is still going (the demo was interrupted)."""
    if running.finished():
        return
    try:
        os.kill(running.pid(wait=1), signal.SIGKILL)
    except (RuntimeError, ProcessLookupError):
        pass
    driver = running._proc  # the unshare process this demo started
    if driver.poll() is None:
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
            driver.wait()


def report(result: sb.Result, sim: Simulator) -> None:
    if result.stderr:
        heading("Installer's standard error")
        sys.stdout.write(result.stderr.decode(errors="replace"))
    heading(f"Installer exit status: {result.status}")

    heading("The simulated Ostrel service's view of the agent")
    sim.show()

    heading("Requests the service received")
    for r in sim.requests():
        headers = {k.lower(): v for k, v in r["headers"]}
        identity = (f"groups={headers['x-consumer-groups']}" if "x-consumer-groups" in headers
                    else "authorization" if "authorization" in headers else "no identity")
        print(f"  {r['method']:5} {r['path']:50} -> {r['status']}  ({identity}) {r['body']}")

    conf = result.file(sb.OSSEC_CONF)
    heading(f"Rendered {sb.OSSEC_CONF}")
    if conf.exists:
        print(f"  owner uid {conf.uid} (root is 0), group gid {conf.gid} "
              f"(ossec is {sb.OSSEC_GID}), mode {conf.mode:04o}")
        lines = (conf.content or b"").decode(errors="replace").splitlines()
        for line in lines[:CONFIG_LINES_SHOWN]:
            print("  | " + line)
        if len(lines) > CONFIG_LINES_SHOWN:
            print(f"  | ... ({len(lines) - CONFIG_LINES_SHOWN} more lines)")
    else:
        print("  (not written)")

    heading("Agent tool calls (stand-ins)")
    calls = result.stub_calls()
    first = calls[0]["time"] if calls else 0.0
    for call in calls:
        stdin = f" stdin={call['stdin']!r}" if call.get("stdin") else ""
        print(f"  +{call['time'] - first:6.2f}s  {call['tool']} {' '.join(call['argv'])}{stdin}")
    if not calls:
        print("  (none)")


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    args, extra = parser.parse_known_args(argv)
    os.environ["LUMIVAR_BIN"] = str(Path(args.binary).resolve())

    problem = sb.namespace_problem()
    if problem:
        print(f"demo: cannot sandbox the run: {problem}", file=sys.stderr)
        return 1

    token = secrets.token_hex(16)  # 32 bytes
    work = Path(tempfile.mkdtemp(prefix="lumivar-demo-"))
    sim = None
    running = None

    def on_signal(signum, frame):  # noqa: ARG001
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    try:
        sim = Simulator(work / "simulator", token)
        heading(f"Simulated Ostrel service: API on 127.0.0.1:{sim.ready['api_port']} "
                f"(api.ostrel.test), log collector on 127.0.0.1:{sim.ready['collector_port']}")
        command = ["-action", "setup-agent", "-token", token, "-helper", *extra]
        heading("lumivar " + " ".join(command) + "   (sandboxed; pauses 30 s before the restart)")
        running = make_sandbox(work, sim).start(command, timeout=RUN_TIMEOUT_SECONDS)
        follow(running)
        result = running.wait()
        report(result, sim)
        print(f"\nDemo files (simulator state, sandbox): {work}")
        return 0 if result.status == 0 else 1
    except KeyboardInterrupt:
        print("\ndemo: interrupted", file=sys.stderr)
        return 130
    finally:
        if running is not None:
            stop_run(running)
        if sim is not None:
            sim.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
