"""Faults of the network, the disk and the agent's tools during a whole
enrolment of a sandboxed host.

Each scenario runs the installer once against its own loopback API server
(tests/faults_support.py), broken in one way. Every run must end with exit
status 1 and its exact fatal line, report "Failed" for the registered agent
exactly when the failure comes after the registration and the log collector
check, and claim no success anywhere. One module-scoped fixture runs all the
scenarios, a few at a time; the scenarios that wait for a request's time
limit start first and sit mostly idle alongside the others.
"""

from __future__ import annotations

import dataclasses
import gzip
import json
import zlib
from pathlib import Path
from typing import Optional

import pytest

from faults_support import (AGENT_ID, OLD_CONF, TEMPLATE, TOKEN, ApiServer, Collector, Fault,
                            agent_body, answer, api_sandbox, as_json, gzip_answer, make_pki,
                            register_body, rendered)
from sandbox import (INSTALLER_FILE, OSSEC_CONF, STAGED_MTIME_NS, TEMPLATE_PATH, Service,
                     namespace_problem, run_all)

SETUP = ["-helper", "-action", "setup-agent", "-token", TOKEN]
SUCCESS = "Success!"
MANAGE_AGENTS = "/var/ossec/bin/manage_agents"
OSSEC_CONTROL = "/var/ossec/bin/ossec-control"
KILLED_TOOL = "#!/bin/sh\nkill -KILL $$\n"

HUGE_BYTES = 20 * 1024 * 1024
NESTING = 100_000
BOMB_BYTES = 100 * 1024 * 1024  # decoded size of the gzip bomb


def huge_json() -> bytes:
    """Valid JSON of 20 MB: the record with an enormous extra member."""
    filler = b"x" * HUGE_BYTES
    return b'{"data":{"id":"' + AGENT_ID.encode() + b'"},"padding":"' + filler + b'"}'


def nested_json() -> bytes:
    return b"[" * NESTING + b"]" * NESTING


def gzip_bomb() -> bytes:
    """A small gzip stream that decodes to BOMB_BYTES of white space."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = b" " * (1 << 20)
    parts = [packer.compress(chunk) for _ in range(BOMB_BYTES // len(chunk))]
    return b"".join(parts) + packer.flush()


CORRUPT_GZIP = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + b"this is not deflate data" * 4
TRUNCATED_GZIP = gzip.compress(as_json(agent_body()))[:-12]
CLOSED = Fault(raw=b"")
# A refusal that leaves the connection open, as a server does when it does
# not announce "Connection: close": the "Failed" report may reuse it.
GET_404 = Fault(raw=answer(b"", "404 Not Found"), keep_open=True)
CUT_HEADERS = Fault(raw=b"HTTP/1.1 200 OK\r\nContent-Type: appl")


def cut_body(body: bytes) -> Fault:
    """Headers announcing the whole body, then half of it, then the close."""
    return Fault(raw=answer(body[:len(body) // 2], length=len(body)))


# Faults that send a whole, well-formed answer keep the connection open: a
# server that closes it unannounced races the client's next request on it.
def body_fault(body: bytes) -> Fault:
    return Fault(raw=answer(body), keep_open=True)


def gzip_fault(compressed: bytes) -> Fault:
    return Fault(raw=gzip_answer(compressed), keep_open=True)


def redirect_loop(path: str, code: str = "302 Found") -> Fault:
    return Fault(raw=answer(b"", code, headers=(f"Location: {path}",)), keep_open=True)


def status_line(line: bytes) -> Fault:
    return Fault(raw=line + b"\r\nContent-Length: 2\r\n\r\n{}")


@dataclasses.dataclass
class Scenario:
    faults: dict = dataclasses.field(default_factory=dict)
    args: list = dataclasses.field(default_factory=lambda: list(SETUP))
    environment: str = "dev"
    certificate: str = "good"
    old_conf: Optional[bytes] = OLD_CONF
    sandbox: dict = dataclasses.field(default_factory=dict)
    tmpfs: bool = False   # a 4 KiB tmpfs over /var/ossec/etc holding OLD_CONF

    @property
    def token(self) -> Optional[str]:
        """The server checks the token outside "dev", as production does."""
        return None if self.environment == "dev" else TOKEN


BIG_TEMPLATE = TEMPLATE + b"<!-- " + b"padding " * 8192 + b"-->\n"

SCENARIOS = {
    # answers that never come: the agent record and the "Completed" report
    # (60-second limit of the shared client), the groups (a client of their
    # own, which must be bounded too); the last two go through the pause
    "get_never_answered": Scenario({"get": Fault(hang=True)}),
    "groups_never_answered": Scenario({"groups": Fault(hang=True)}),
    "completed_never_answered": Scenario({"status": Fault(hang=True, once=True)}),
    # the reachability check
    "ping_closed": Scenario({"ping": CLOSED}),
    "ping_cut_headers": Scenario({"ping": CUT_HEADERS}),
    "ping_status_no_space": Scenario({"ping": status_line(b"HTTP/1.1200 OK")}),
    "ping_status_two_digits": Scenario({"ping": status_line(b"HTTP/1.1 20 OK")}),
    "ping_status_four_digits": Scenario({"ping": status_line(b"HTTP/1.1 2000 OK")}),
    "ping_status_letters": Scenario({"ping": status_line(b"HTTP/1.1 2OO OK")}),
    "ping_not_http": Scenario({"ping": Fault(raw=b"SSH-2.0-OpenSSH_9.2\r\n")}),
    "ping_redirect_loop": Scenario({"ping": redirect_loop("/ping")}),
    # a body the check never reads may be of any size
    "ping_huge_body": Scenario({"ping": body_fault(huge_json()), "get": GET_404}),
    # the registration
    "register_closed": Scenario({"register": CLOSED}),
    "register_cut_headers": Scenario({"register": CUT_HEADERS}),
    "register_cut_body": Scenario({"register": cut_body(as_json(register_body()))}),
    "register_status_no_space": Scenario({"register": status_line(b"HTTP/1.1200 OK")}),
    "register_redirect_loop": Scenario({"register": redirect_loop("/v1/agents",
                                                                  "307 Temporary Redirect")}),
    "register_corrupt_gzip": Scenario({"register": gzip_fault(CORRUPT_GZIP)}),
    "register_gzip_bomb": Scenario({"register": gzip_fault(gzip_bomb())}),
    "register_huge": Scenario({"register": body_fault(huge_json())}),
    "register_truncated_json": Scenario({"register": body_fault(as_json(register_body())[:-3])}),
    "register_nested": Scenario({"register": body_fault(nested_json())}),
    "register_id_number": Scenario({"register": body_fault(b'{"data":{"id":7},"meta":{}}')}),
    # the fetch of the agent record, after which "Failed" is reported
    "get_closed": Scenario({"get": CLOSED}),
    "get_cut_headers": Scenario({"get": CUT_HEADERS}),
    "get_cut_body": Scenario({"get": cut_body(as_json(agent_body()))}),
    "get_status_four_digits": Scenario({"get": status_line(b"HTTP/1.1 2000 OK")}),
    "get_redirect_loop": Scenario({"get": redirect_loop(
        f"/v1/agents/{AGENT_ID}?linking_key=true")}),
    "get_corrupt_gzip": Scenario({"get": gzip_fault(CORRUPT_GZIP)}),
    "get_truncated_gzip": Scenario({"get": gzip_fault(TRUNCATED_GZIP)}),
    "get_huge": Scenario({"get": body_fault(huge_json())}),
    "get_truncated_json": Scenario({"get": body_fault(as_json(agent_body())[:-2])}),
    "get_nested": Scenario({"get": body_fault(nested_json())}),
    "get_user_id_number": Scenario({"get": body_fault(as_json(agent_body(user_id=51)))}),
    "get_key_object": Scenario({"get": body_fault(as_json(agent_body(linking_key={"k": 1})))}),
    # the "Failed" report itself meets a closed connection
    "get_404_report_closed": Scenario({"get": GET_404, "status": CLOSED}),
    # certificates that must not be trusted, in both identity modes
    **{f"tls_{name}_{env}": Scenario(environment=env, certificate=name)
       for name in ("self_signed", "wrong_host", "expired") for env in ("dev", "production")},
    # the disk
    "conf_dir_readonly": Scenario(sandbox={"readonly": ("/var/ossec/etc",)}),
    "conf_dir_readonly_no_old": Scenario(old_conf=None, sandbox={"readonly": ("/var/ossec/etc",)}),
    "conf_dir_full": Scenario(tmpfs=True, sandbox={"template": BIG_TEMPLATE}),
    "opt_readonly": Scenario(sandbox={"readonly": ("/opt",), "installer_file": None,
                                      "template": None}),
    "template_missing": Scenario(sandbox={"template": None}),
    "template_directory": Scenario(sandbox={"template": None, "dirs": (TEMPLATE_PATH,)}),
    "template_link_loop": Scenario(sandbox={"template": None,
                                            "symlinks": {TEMPLATE_PATH: "agent.conf"}}),
    "template_dangling_link": Scenario(sandbox={"template": None,
                                                "symlinks": {TEMPLATE_PATH: "/opt/absent.conf"}}),
    # the agent's tools
    "link_tool_killed": Scenario(sandbox={"files": {MANAGE_AGENTS: KILLED_TOOL},
                                          "modes": {MANAGE_AGENTS: 0o755}}),
    "link_tool_missing": Scenario(sandbox={"missing": (MANAGE_AGENTS,)}),
    "link_tool_not_executable": Scenario(sandbox={"modes": {MANAGE_AGENTS: 0o644}}),
    "start_tool_killed": Scenario(sandbox={"files": {OSSEC_CONTROL: KILLED_TOOL},
                                           "modes": {OSSEC_CONTROL: 0o755}}),
}


@dataclasses.dataclass
class Outcome:
    result: object
    server: ApiServer
    collector_port: int

    @property
    def lines(self) -> list:
        return self.result.stdout_lines


def tmpfs_service(workdir: Path) -> Service:
    """Mounts a one-page tmpfs over the agent's configuration folder, inside
    the sandbox, and puts the old configuration there."""
    old = workdir / "old.conf"
    old.write_bytes(OLD_CONF)
    ready = workdir / "tmpfs.ready"
    script = (f"mount -t tmpfs -o size=4k,mode=0750 tmpfs /var/ossec/etc && "
              f"cp {old} {OSSEC_CONF} && touch {ready} && exec sleep 600")
    return Service(["/bin/sh", "-c", script], ready_file=str(ready))


def build(name: str, scenario: Scenario, pki, collector: Collector, base: Path):
    server = ApiServer(pki.pair(scenario.certificate), scenario.faults, scenario.token)
    workdir = base / name
    workdir.mkdir()
    extra = dict(scenario.sandbox)
    if scenario.tmpfs:
        extra["services"] = (tmpfs_service(workdir),)
    sandbox = api_sandbox(workdir / "sandbox", pki, server.url(), collector.port,
                          scenario.environment, scenario.old_conf, **extra)
    return server, (sandbox, scenario.args)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    problem = namespace_problem()
    if problem:
        pytest.skip(problem)
    base = tmp_path_factory.mktemp("faults")
    pki = make_pki(base / "pki")
    collector = Collector()
    servers, jobs = {}, []
    try:
        for name, scenario in SCENARIOS.items():
            servers[name], job = build(name, scenario, pki, collector, base)
            jobs.append(job)
        # The three runs that wait for a time limit start first and mostly
        # sit idle; two more runs at a time go by meanwhile.
        results = run_all(jobs, return_exceptions=True, workers=5)
    finally:
        for server in servers.values():
            server.close()
        collector.close()
    return Outcomes({name: (result if isinstance(result, Exception) else
                            Outcome(result, servers[name], collector.port))
                     for name, result in zip(SCENARIOS, results)})


class Outcomes(dict):
    """A scenario whose run could not be carried out fails only its tests."""

    def __getitem__(self, name: str) -> Outcome:
        item = super().__getitem__(name)
        if isinstance(item, Exception):
            raise item
        return item


# ----- checks shared by every scenario --------------------------------------------

def check_failed_run(outcome: Outcome, fatal: str, reported: bool) -> None:
    """Exit status 1, the fatal line last on the console and in the log, no
    success claimed, and the status report exactly when it is due."""
    result = outcome.result
    assert result.status == 1, result.describe()
    assert not result.timed_out
    assert outcome.lines[-1] == "[fatal] " + fatal, result.describe()
    assert result.log_lines[-1] == "[fatal] " + fatal
    assert SUCCESS not in result.stdout.decode(errors="replace")
    assert SUCCESS not in (result.log or b"").decode(errors="replace")
    statuses = outcome.server.statuses
    assert "Completed" not in statuses
    if reported:
        assert statuses == ["Failed"]
        last = outcome.server.requests[-1]
        assert (last.method, last.path, last.body) == (
            "PATCH", f"/v1/agents/{AGENT_ID}", b'{"status":"Failed"}')
    else:
        assert statuses == []
        assert "status" not in outcome.server.endpoints()


def untouched_old_conf(outcome: Outcome) -> None:
    conf = outcome.result.file(OSSEC_CONF)
    assert conf.exists and conf.content == OLD_CONF
    assert conf.mtime_ns == STAGED_MTIME_NS


# ----- the reachability check ----------------------------------------------------

API_FATAL = "Unable to connect to the installation API"


@pytest.mark.parametrize("name,requests", [
    ("ping_closed", ["ping"]),
    ("ping_cut_headers", ["ping"]),
    ("ping_status_no_space", ["ping"]),
    ("ping_status_two_digits", ["ping"]),
    ("ping_status_four_digits", ["ping"]),
    ("ping_status_letters", ["ping"]),
    ("ping_not_http", ["ping"]),
    # the first request and ten followed redirects; the eleventh is refused
    ("ping_redirect_loop", ["ping"] * 11),
])
def test_broken_ping_answer_ends_the_run_before_registration(outcomes, name, requests):
    outcome = outcomes[name]
    check_failed_run(outcome, API_FATAL, reported=False)
    assert outcome.lines[-2].startswith(f"[debug] {API_FATAL}: "), outcome.result.describe()
    assert outcome.server.endpoints() == requests
    assert "[info] Registering the Lumivar Agent" not in outcome.lines
    untouched_old_conf(outcome)


@pytest.mark.parametrize("certificate", ["self_signed", "wrong_host", "expired"])
@pytest.mark.parametrize("environment", ["dev", "production"])
def test_untrusted_certificate_ends_the_run_before_any_request(outcomes, certificate, environment):
    outcome = outcomes[f"tls_{certificate}_{environment}"]
    check_failed_run(outcome, API_FATAL, reported=False)
    assert outcome.lines[-2].startswith(f"[debug] {API_FATAL}: "), outcome.result.describe()
    assert outcome.server.requests == []
    untouched_old_conf(outcome)


def test_unread_ping_body_of_any_size_passes_the_check(outcomes):
    outcome = outcomes["ping_huge_body"]
    check_failed_run(outcome, GET_FATAL, reported=True)
    assert outcome.lines[2:4] == ["[info] Checking connections",
                                  "[info] Connection checks successful"]
    assert outcome.server.endpoints() == ["ping", "register", "get", "status"]


# ----- the registration -------------------------------------------------------------

REGISTER_TRANSPORT = "Failed to register the agent with the registration API"
REGISTER_DECODE = "Unable to decode the response from the registration API correctly"


@pytest.mark.parametrize("name,error,requests", [
    ("register_closed", REGISTER_TRANSPORT, 1),
    ("register_cut_headers", REGISTER_TRANSPORT, 1),
    ("register_cut_body", REGISTER_TRANSPORT, 1),
    ("register_status_no_space", REGISTER_TRANSPORT, 1),
    ("register_redirect_loop", REGISTER_TRANSPORT, 11),
    ("register_corrupt_gzip", REGISTER_DECODE, 1),
    ("register_gzip_bomb", REGISTER_DECODE, 1),
    ("register_huge", REGISTER_TRANSPORT, 1),
    ("register_truncated_json", REGISTER_DECODE, 1),
    ("register_nested", REGISTER_DECODE, 1),
    ("register_id_number", REGISTER_DECODE, 1),
])
def test_broken_registration_answer_ends_the_run_without_report(outcomes, name, error, requests):
    outcome = outcomes[name]
    check_failed_run(outcome, "Failed to register the Lumivar Agent", reported=False)
    assert outcome.lines[-2] == f"[debug] Failed to register the Lumivar Agent: {error}", \
        outcome.result.describe()
    if error == REGISTER_TRANSPORT:
        assert outcome.lines[-3].startswith("[debug] Failed to register the agent: ")
    assert outcome.server.endpoints() == ["ping"] + ["register"] * requests
    assert "[info] Lumivar Agent registered successfully" not in outcome.lines
    untouched_old_conf(outcome)


@pytest.mark.parametrize("name,endpoint", [("register_closed", "register"),
                                           ("get_closed", "get")])
def test_request_on_a_reused_connection_closed_unanswered_is_sent_once(outcomes, name,
                                                                      endpoint):
    requests = outcomes[name].server.requests
    index = [r.endpoint for r in requests].index(endpoint)
    # It went over the connection of the answered request before it, which
    # the server then closed without answering; it is not sent again.
    assert requests[index].connection == requests[index - 1].connection
    assert [r.endpoint for r in requests].count(endpoint) == 1


def test_redirected_registration_is_sent_again_with_its_body(outcomes):
    requests = outcomes["register_redirect_loop"].server.requests[1:]
    assert {(r.method, r.body) for r in requests} == {("POST", requests[0].body)}
    assert json.loads(requests[0].body)["hardware_id"]


# ----- the agent record, after which "Failed" is reported ---------------------------

GET_TRANSPORT = f"Failed to get the linking key for the agent: {AGENT_ID}"
GET_DECODE = "Failed to decode the response for the agent linking key"
GET_FATAL = "Failed to retrieve the Lumivar Agent details"


@pytest.mark.parametrize("name,error,gets", [
    ("get_never_answered", GET_TRANSPORT, 1),
    ("get_closed", GET_TRANSPORT, 1),
    ("get_cut_headers", GET_TRANSPORT, 1),
    ("get_cut_body", GET_TRANSPORT, 1),
    ("get_status_four_digits", GET_TRANSPORT, 1),
    ("get_redirect_loop", GET_TRANSPORT, 11),
    ("get_corrupt_gzip", GET_DECODE, 1),
    ("get_truncated_gzip", GET_DECODE, 1),
    ("get_huge", GET_TRANSPORT, 1),
    ("get_truncated_json", GET_DECODE, 1),
    ("get_nested", GET_DECODE, 1),
    ("get_user_id_number", GET_DECODE, 1),
    ("get_key_object", GET_DECODE, 1),
])
def test_broken_agent_record_reports_failed_then_ends(outcomes, name, error, gets):
    outcome = outcomes[name]
    check_failed_run(outcome, GET_FATAL, reported=True)
    assert outcome.lines[-2] == f"[debug] Failed to get the Lumivar Agent details: {error}", \
        outcome.result.describe()
    assert outcome.server.endpoints() == ["ping", "register"] + ["get"] * gets + ["status"]
    assert "[info] Lumivar Agent registered successfully" not in outcome.lines
    assert outcome.result.stub_calls() == []
    untouched_old_conf(outcome)


def test_unanswered_request_is_given_up_after_the_time_limit(outcomes):
    requests = outcomes["get_never_answered"].server.requests
    get, report = requests[-2], requests[-1]
    assert (get.endpoint, report.endpoint) == ("get", "status")
    # The report goes out only once the fetch has been given up on.
    assert report.time - get.time >= 55
    assert report.connection != get.connection


GROUPS_LINES = ["[debug] Unable to add the groups to the Lumivar Agent: "
                "Failed to get a successful response when adding the groups to the agent",
                "[fatal] Failed to add the groups to the Lumivar Agent"]
COMPLETED_LINES = ["[debug] Failed to update the status of the Lumivar Agent: "
                   f"Failed to update the Lumivar Agent status: {AGENT_ID}",
                   "[fatal] Failed to update the status of the Lumivar Agent"]


@pytest.mark.parametrize("name,lines,detail,endpoints", [
    ("groups_never_answered", GROUPS_LINES,
     "[debug] Failed to get a successful response when adding the groups to the agent: ",
     ["groups", "status"]),
    ("completed_never_answered", COMPLETED_LINES,
     "[debug] Failed to get a successful response from updating the agent status: ",
     ["groups", "status", "status"]),
])
def test_unanswered_late_request_is_given_up_and_reported(outcomes, name, lines, detail,
                                                           endpoints):
    outcome = outcomes[name]
    result = outcome.result
    assert result.status == 1, result.describe()
    assert not result.timed_out
    assert outcome.lines[-2:] == lines, result.describe()
    assert outcome.lines[-3].startswith(detail)
    assert SUCCESS not in result.stdout.decode()
    assert outcome.server.endpoints() == ["ping", "register", "get"] + endpoints
    last = outcome.server.requests[-1]
    assert (last.method, last.body) == ("PATCH", b'{"status":"Failed"}')
    # Only the "Failed" report was answered; nothing was reported complete.
    assert outcome.server.statuses == ["Failed"]
    assert [c["tool"] for c in result.stub_calls()] == [
        "manage_agents", "ossec-control", "ossec-control"]


def test_failed_report_over_a_closed_connection_still_ends_with_the_fatal_line(outcomes):
    outcome = outcomes["get_404_report_closed"]
    result = outcome.result
    assert result.status == 1, result.describe()
    lines = outcome.lines
    assert lines[-4] == f"[debug] Failed to get the Lumivar Agent details: {GET_TRANSPORT}"
    assert lines[-3].startswith(
        "[debug] Failed to get a successful response from updating the agent status: ")
    assert lines[-2:] == [
        "[debug] Failed to set the Lumivar Agent status to Failed: "
        f"Failed to update the Lumivar Agent status: {AGENT_ID}",
        f"[fatal] {GET_FATAL}"]
    assert outcome.server.endpoints() == ["ping", "register", "get", "status"]
    assert outcome.server.statuses == []
    assert SUCCESS not in result.stdout.decode()


# ----- the disk -----------------------------------------------------------------------

WRITE_DETAIL = "[debug] Failed to write the Lumivar Agent config file: "
WRITE_FATAL = "Failed to write the Lumivar Agent config"


@pytest.mark.parametrize("name,details,conf", [
    # nothing can be removed: the old file stays as it was
    ("conf_dir_readonly", [WRITE_DETAIL + "Failed to remove the existing agent config file"],
     OLD_CONF),
    ("conf_dir_readonly_no_old", ["[debug] Failed to create the Lumivar Agent config file",
                                  WRITE_DETAIL + "Failed to create the Lumivar Agent config file"],
     None),
])
def test_read_only_agent_folder_fails_the_config_write(outcomes, name, details, conf):
    outcome = outcomes[name]
    check_failed_run(outcome, WRITE_FATAL, reported=True)
    assert outcome.lines[-1 - len(details):-1] == details, outcome.result.describe()
    state = outcome.result.file(OSSEC_CONF)
    assert (state.content if state.exists else None) == conf
    assert outcome.result.stub_calls() == []


def test_full_agent_folder_fails_the_config_write(outcomes):
    outcome = outcomes["conf_dir_full"]
    check_failed_run(outcome, WRITE_FATAL, reported=True)
    assert outcome.lines[-2] == WRITE_DETAIL + "Failed to write the agent config to the buffer", \
        outcome.result.describe()
    conf = outcome.result.file(OSSEC_CONF)
    whole = rendered(outcome.collector_port, BIG_TEMPLATE)
    assert len(conf.content) < len(BIG_TEMPLATE)
    assert whole.startswith(conf.content)
    assert outcome.result.stub_calls() == []


def test_read_only_opt_stops_before_any_request(outcomes):
    outcome = outcomes["opt_readonly"]
    check_failed_run(outcome, "Could not initialise configuration", reported=False)
    assert outcome.server.requests == []
    assert not outcome.result.file(INSTALLER_FILE).exists
    assert "[info] Checking connections" not in outcome.lines


@pytest.mark.parametrize("name", ["template_missing", "template_directory",
                                  "template_link_loop", "template_dangling_link"])
def test_unreadable_template_keeps_the_old_agent_configuration(outcomes, name):
    outcome = outcomes[name]
    check_failed_run(outcome, WRITE_FATAL, reported=True)
    lines = outcome.lines
    assert lines[-2] == WRITE_DETAIL + "Failed to read the Lumivar Agent config template", \
        outcome.result.describe()
    assert lines[-3].startswith("[debug] Failed to read the Lumivar Agent config template: ")
    untouched_old_conf(outcome)
    assert outcome.result.stub_calls() == []


# ----- the agent's tools --------------------------------------------------------------

LINK_LINES = ["[debug] Failed to link the Lumivar Agent to the manager: "
              "Failed to link the Lumivar Agent and manager",
              "[fatal] Failed to link the Lumivar Agent to the manager"]
START_LINES = ["[debug] Failed to start the Lumivar Agent: Failed to start the Lumivar Agent",
               "[fatal] Failed to start the Lumivar Agent"]


@pytest.mark.parametrize("name,lines,tool_detail", [
    ("link_tool_killed", LINK_LINES, "[debug] Failed to link the agent to the manager: "),
    ("link_tool_missing", LINK_LINES, "[debug] Failed to link the agent to the manager: "),
    ("link_tool_not_executable", LINK_LINES, "[debug] Failed to link the agent to the manager: "),
    ("start_tool_killed", START_LINES, "[debug] Failed to start the Lumivar Agent: "),
])
def test_agent_tool_that_cannot_run_reports_failed(outcomes, name, lines, tool_detail):
    outcome = outcomes[name]
    check_failed_run(outcome, lines[-1][len("[fatal] "):], reported=True)
    assert outcome.lines[-2:] == lines, outcome.result.describe()
    assert outcome.lines[-3].startswith(tool_detail)
    assert len(outcome.lines[-3]) > len(tool_detail)
    # The configuration was written before the tools ran.
    assert outcome.result.file(OSSEC_CONF).content == rendered(outcome.collector_port)
    assert "[info] Lumivar Agent started successfully" not in outcome.lines


@pytest.mark.parametrize("name", ["link_tool_killed", "start_tool_killed"])
def test_killed_tool_is_named_as_killed_by_its_signal(outcomes, name):
    detail = outcomes[name].lines[-3]
    assert "signal" in detail.lower() or "killed" in detail.lower(), detail
