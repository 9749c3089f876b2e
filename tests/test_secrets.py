"""The installer's secrets stay secret, and one whole enrolment is clean
under valgrind's memcheck.

Three secrets pass through a run: the access token (command line, then the
"Authorization" header outside "dev"), the linking key (from the agent
record, handed to manage_agents) and the scan manager key (from the
installer file, handed to nessuscli). With debug output on, none of them may
show on standard output, standard error or in the log file, on the road to
success or on the failure paths whose detail lines name a tool run or an
answer. After a redirect to a host that is neither the first host nor one of
its subdomains, no request may carry "Authorization".

Whether the token is hidden from /proc/PID/cmdline is checked in
test_cli.py.

One fixture makes all the runs of this module: the plain ones overlap (the
enrolments that go through the installer's 30-second pause with each other
and with the short ones), then the memcheck ones follow.
"""

from __future__ import annotations

import dataclasses
import json
import re
import shutil
from pathlib import Path
from typing import Optional

import pytest

from faults_support import (API_HOST, TOKEN as FAULT_TOKEN, ApiServer, Collector, Fault,
                            answer, api_sandbox, make_pki)
from sandbox import (INSTALLER_FILE, Sandbox, build_setting, installer_yaml, namespace_problem,
                     run_all)
from test_enrolment import HOSTS_LINE, TEMPLATE, Simulator

TOKEN = "S3cret-access-token-0123456789ab"
NESSUS_KEY = "nessus-manager-key-" + "f00d" * 8
assert len(TOKEN) == 32
SUCCESS = "[info] Success! Your Lumivar Agent is configured and working"
VALGRIND_EXIT = 97
VALGRIND_TIMEOUT = 600  # seconds; memcheck slows the TLS work many times over


class ValgrindSandbox(Sandbox):
    """Runs the binary under valgrind's memcheck; the report goes to
    valgrind.log in the run's output folder."""

    def start(self, args, timeout=VALGRIND_TIMEOUT):
        return super().start(args, timeout)

    def _plan(self, args, stage, out, timeout):
        path = super()._plan(args, stage, out, timeout)
        plan = json.loads(path.read_text())
        self.report = out / "valgrind.log"
        plan["argv"] = [shutil.which("valgrind") or "/usr/bin/valgrind", "--tool=memcheck",
                        f"--error-exitcode={VALGRIND_EXIT}", "--leak-check=full",
                        "--errors-for-leak-kinds=definite,possible", "--track-fds=no",
                        f"--log-file={self.report}"] + plan["argv"]
        path.write_text(json.dumps(plan))
        return path


@dataclasses.dataclass
class Enrolment:
    """A run against the simulated service, production identity."""
    args: list
    faults: list = dataclasses.field(default_factory=list)
    env: dict = dataclasses.field(default_factory=dict)
    missing: tuple = ()
    environment: str = "production"
    valgrind: bool = False
    installer_file: bool = True


SETUP = ["-helper", "-action", "setup-agent", "-token", TOKEN]

ENROLMENTS = {
    "success": Enrolment(SETUP + ["-nerrow"]),
    # detail lines of failed tool runs, with the secret among the tool's arguments
    "link_fails": Enrolment(SETUP, env={"LUMIVAR_STUB_EXIT_MANAGE_AGENTS": "1"}),
    "link_tool_missing": Enrolment(SETUP, missing=("/var/ossec/bin/manage_agents",)),
    "scan_link_fails": Enrolment(SETUP + ["-nerrow"], env={"LUMIVAR_STUB_EXIT_NESSUSCLI": "3"}),
    # no installer file: the installer writes one with its defaults
    "installer_file_written": Enrolment(SETUP, installer_file=False),
    # answers that echo the token back in their body (the status text, shown
    # in detail lines, is the server's own choice of words)
    "ping_refused": Enrolment(SETUP, faults=[
        {"endpoint": "ping", "status": 401, "reason": "Unauthorized",
         "body": json.dumps({"error": "bad token " + TOKEN})}]),
    "register_refused": Enrolment(SETUP, faults=[
        {"endpoint": "register", "status": 500, "reason": "Internal Server Error",
         "body": json.dumps({"error": "token " + TOKEN})}]),
    # the whole road to success under memcheck, and the road of a failure
    # with its "Failed" report
    "valgrind": Enrolment(SETUP + ["-nerrow"], environment="dev", valgrind=True),
    "valgrind_failure": Enrolment(SETUP, environment="dev", valgrind=True, faults=[
        {"endpoint": "get", "status": 404, "reason": "Not Found"}]),
}
# The runs that go through the installer's 30-second pause start first; a
# run in its pause lets the next one start.
PAUSED = ("success", "scan_link_fails")
PAUSE_TEXT = b"Gathering data to apply groups"


def batches(jobs: dict) -> list:
    """(names, runs busy at a time): the plain runs three at a time, then the
    memcheck runs one at a time on a quieter machine, since memcheck slows
    the installer so much that a loaded machine could push its TLS
    handshake past the simulator's patience."""
    memcheck = [n for n in jobs if ENROLMENTS.get(n) and ENROLMENTS[n].valgrind]
    plain = list(PAUSED) + [n for n in jobs if n not in PAUSED and n not in memcheck]
    return [(plain, 3), (memcheck, 1)]


# Where a redirect of the first two requests leads, and whether the token
# may follow it there.
REDIRECTS = {
    "other_host": ("evil.test", False),
    "first_host_as_suffix": ("api.ostrel.test.evil.test", False),
    "parent_domain": ("ostrel.test", False),
    "same_host_other_port": (API_HOST, False),
    "address": ("127.0.0.1", False),
    "subdomain": ("eu.api.ostrel.test", True),
}


def sanitized_build() -> bool:
    """AddressSanitizer's runtime and memcheck cannot share a process."""
    return build_setting("LUMIVAR_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES")


@dataclasses.dataclass
class Outcome:
    result: object
    agents: dict = dataclasses.field(default_factory=dict)
    requests: list = dataclasses.field(default_factory=list)
    first: Optional[ApiServer] = None
    second: Optional[ApiServer] = None
    report: Optional[Path] = None


def enrolment_sandbox(enrolment: Enrolment, sim: Simulator, workdir: Path) -> Sandbox:
    yaml = installer_yaml(f"https://api.ostrel.test:{sim.api_port}/", "collector.ostrel.test",
                          str(sim.collector_port), enrolment.environment,
                          extra=f"nessuskey: {NESSUS_KEY}\n")
    kind = ValgrindSandbox if enrolment.valgrind else Sandbox
    return kind(workdir / "sandbox", installer_file=yaml if enrolment.installer_file else None,
                template=TEMPLATE,
                hosts_extra=(HOSTS_LINE,), extra_ca=sim.ca_file, env=enrolment.env,
                missing=enrolment.missing)


def redirect_servers(host: str, pki, base: Path, collector: Collector) -> tuple:
    """The first host redirects the ping (302) and the registration (307) to
    `host`, then refuses the agent record so that the run ends early."""
    second = ApiServer(pki.pair("good"))
    first_faults = {
        "ping": Fault(raw=answer(b"", "302 Found", headers=(f"Location: {second.url(host)}ping",)),
                      keep_open=True),
        "register": Fault(raw=answer(b"", "307 Temporary Redirect",
                                     headers=(f"Location: {second.url(host)}v1/agents",)),
                          keep_open=True),
        "get": Fault(raw=answer(b"", "404 Not Found"), keep_open=True)}
    first = ApiServer(pki.pair("good"), first_faults, token=FAULT_TOKEN)
    sandbox = api_sandbox(base / "sandbox", pki, first.url(), collector.port, "production")
    return first, second, sandbox


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    problem = namespace_problem()
    if problem:
        pytest.skip(problem)
    base = tmp_path_factory.mktemp("secrets")
    pki = make_pki(base / "pki")
    collector = Collector()
    sims, servers, jobs = {}, {}, {}
    try:
        certificates = None
        for name, enrolment in ENROLMENTS.items():
            if enrolment.valgrind and sanitized_build():
                continue
            (base / name).mkdir()
            token = TOKEN if enrolment.environment != "dev" else None
            sims[name] = Simulator(base / name, token, enrolment.faults, certificates)
            if certificates is None:
                sims[name].wait_ready()
                certificates = sims[name].dir
        for name, enrolment in ENROLMENTS.items():
            if name not in sims:
                continue
            sims[name].wait_ready()
            jobs[name] = (enrolment_sandbox(enrolment, sims[name], base / name), enrolment.args)
        for name, (host, _) in REDIRECTS.items():
            (base / name).mkdir()
            first, second, sandbox = redirect_servers(host, pki, base / name, collector)
            servers[name] = (first, second)
            jobs[name] = (sandbox, ["-helper", "-action", "setup-agent", "-token", FAULT_TOKEN])
        done = {}
        for batch, workers in batches(jobs):
            done.update(zip(batch, run_all([jobs[n] for n in batch], return_exceptions=True,
                                           workers=workers, settled=PAUSE_TEXT)))
    finally:
        for sim in sims.values():
            sim.stop()
        for first, second in servers.values():
            first.close()
            second.close()
        collector.close()
    found = Outcomes()
    for name, result in done.items():
        if isinstance(result, Exception):
            found[name] = result
        elif name in sims:
            sim = sims[name]
            found[name] = Outcome(result, sim.agents(), sim.requests(),
                                  report=getattr(jobs[name][0], "report", None))
        else:
            found[name] = Outcome(result, first=servers[name][0], second=servers[name][1])
    return found


class Outcomes(dict):
    """A run that could not be carried out fails only its own tests."""

    def __getitem__(self, name: str) -> Outcome:
        item = super().__getitem__(name)
        if isinstance(item, Exception):
            raise item
        return item


# ----- no secret in the output ----------------------------------------------------

def outputs(result) -> dict:
    return {"stdout": result.stdout, "stderr": result.stderr, "log": result.log or b""}


def assert_not_in_installer_file(outcome: Outcome) -> None:
    """The installer file holds what the operator put there (the scan
    manager key included), never the token or the linking key."""
    state = outcome.result.file(INSTALLER_FILE)
    content = state.content or b""
    for what, secret in secrets_of(outcome).items():
        if what != "scan manager key":
            assert secret.encode() not in content, f"{what} found in the installer file"


def secrets_of(outcome: Outcome) -> dict:
    found = {"token": TOKEN, "scan manager key": NESSUS_KEY}
    for agent in outcome.agents.values():
        found["linking key"] = agent["linking_key"]
    return found


def assert_no_secret(outcome: Outcome) -> None:
    for what, secret in secrets_of(outcome).items():
        for stream, text in outputs(outcome.result).items():
            # The whole secret, and its first and last halves: a secret cut
            # short or partly masked still gives itself away.
            half = len(secret) // 2
            for piece in (secret, secret[:half], secret[half:]):
                assert piece.encode() not in text, f"{what} found in {stream}"
    assert_not_in_installer_file(outcome)


def test_successful_debug_run_shows_no_secret(outcomes):
    outcome = outcomes["success"]
    result = outcome.result
    assert result.status == 0, result.describe()
    assert SUCCESS in result.stdout_lines
    assert any(line.startswith("[debug] ") for line in result.stdout_lines)
    agent = next(iter(outcome.agents.values()))
    assert agent["status"] == "Completed" and agent["linking_key"]
    # The secrets did reach the tools that need them.
    argvs = [call["argv"] for call in result.stub_calls()]
    assert ["-i", agent["linking_key"]] in argvs
    assert any(f"--key={NESSUS_KEY}" in argv for argv in argvs)
    assert all(request_token(r) == TOKEN for r in outcome.requests)
    assert_no_secret(outcome)


def request_token(request: dict) -> Optional[str]:
    values = [v for k, v in request["headers"] if k.lower() == "authorization"]
    return values[0] if len(values) == 1 else None


@pytest.mark.parametrize("name,fatal", [
    ("link_fails", "Failed to link the Lumivar Agent to the manager"),
    ("link_tool_missing", "Failed to link the Lumivar Agent to the manager"),
    ("scan_link_fails", "Failed to link the Lumivar agent"),
    ("ping_refused", "Unable to connect to the installation API"),
    ("register_refused", "Failed to register the Lumivar Agent"),
    ("installer_file_written", "Unable to connect to the installation API"),
])
def test_failing_debug_run_shows_no_secret(outcomes, name, fatal):
    outcome = outcomes[name]
    result = outcome.result
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-1] == "[fatal] " + fatal
    # The failure was explained by a detail line just before the fatal one.
    assert result.stdout_lines[-2].startswith("[debug] ")
    assert_no_secret(outcome)
    assert result.file(INSTALLER_FILE).exists


# ----- Authorization after redirects -----------------------------------------------

def authorization(seen) -> list:
    return seen.header("Authorization")


@pytest.mark.parametrize("name", list(REDIRECTS))
def test_authorization_follows_a_redirect_only_to_the_first_host_or_below(outcomes, name):
    host, allowed = REDIRECTS[name]
    outcome = outcomes[name]
    result = outcome.result
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-1] == "[fatal] Failed to retrieve the Lumivar Agent details"
    first, second = outcome.first, outcome.second
    assert first.endpoints() == ["ping", "register", "get", "status"]
    assert all(authorization(r) == [FAULT_TOKEN] for r in first.requests)
    assert [(r.endpoint, r.method) for r in second.requests] == [
        ("ping", "GET"), ("register", "POST")]
    for request in second.requests:
        assert request.header("Host") == [f"{host}:{second.port}"]
        assert authorization(request) == ([FAULT_TOKEN] if allowed else [])
        assert request.header("X-Consumer-Custom-Id") == []
    # The registration went on with its body after the 307.
    assert json.loads(second.requests[1].body)["hardware_id"]
    if not allowed:
        everything = b"".join(repr(r.headers).encode() + r.body for r in second.requests)
        assert FAULT_TOKEN.encode() not in everything


# ----- memcheck ------------------------------------------------------------------------

# Valgrind 3.19 does not know pidfd_open: the process runner meets ENOSYS
# under memcheck and takes its other way of waiting for the tools.
@pytest.mark.parametrize("name,status,agent_status", [
    ("valgrind", 0, "Completed"),
    ("valgrind_failure", 1, "Failed"),
])
def test_enrolment_is_clean_under_memcheck(outcomes, name, status, agent_status):
    if sanitized_build():
        pytest.skip("the binary under test is built with the sanitizers")
    outcome = outcomes[name]
    result = outcome.result
    report = outcome.report.read_text()
    assert result.status == status, result.describe() + report
    assert (SUCCESS in result.stdout_lines) == (status == 0)
    assert next(iter(outcome.agents.values()))["status"] == agent_status
    summary = re.findall(r"ERROR SUMMARY: (\d+) errors", report)
    assert summary == ["0"], report
    assert re.search(r"definitely lost: 0 bytes|All heap blocks were freed", report), report
