"""Whole enrolments of a sandboxed host against the simulated Ostrel service.

Every scenario gets its own simulator (its own ports, faults and records;
the certificates are made once and shared) and its own sandbox. One
module-scoped fixture runs them all, overlapping: a run that has reached the
installer's 30-second pause lets the next one start, so the module takes
about 40 seconds on a quiet machine; the tests then check one scenario each.
"""

import dataclasses
import json
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path
from typing import Optional

import pytest

from sandbox import (CENTOS_OS_RELEASE, OSSEC_CONF, OSSEC_GID, PYTHON, REPO_DIR,
                     Sandbox, Service, UBUNTU_OS_RELEASE, build_setting, installer_yaml,
                     namespace_problem, run_all)

TOKEN = "Tok3n-for-the-simulated-service!"
OTHER_TOKEN = "not-the-token-the-service-knows!"
assert len(TOKEN) == 32 and len(OTHER_TOKEN) == 32
SETUP = ["-action", "setup-agent", "-token", TOKEN]
HOSTNAME = "web-01.Example"
ETC_MACHINE_ID = "0f0e0d0c0b0a09080706050403020100"
NESSUS_KEY = "0123456789abcdef" * 4
HOSTS_LINE = "127.0.0.1 api.ostrel.test collector.ostrel.test"
SIM = REPO_DIR / "tools" / "ostrel_sim.py"
CERTIFICATE_FILES = ("ca.pem", "ca.key", "server.pem", "server.key")
LINKED_CONF = "/var/ossec/etc/shared-agent.conf"

TEMPLATE = (b"<ossec_config>\n  <server>\n    <address>WAZUH_HOST</address>\n"
            b"    <port>WAZUH_PORT</port>\n  </server>\n"
            b"  <!-- WAZUH_HOST:WAZUH_PORT \xc3\xa9 -->\n</ossec_config>\n")

PROGRESS = [
    "[info] Version: v1.2.12",
    "[info] Checking connections",
    "[info] Connection checks successful",
    "[info] Registering the Lumivar Agent",
    "[info] Lumivar Agent registered successfully",
    "[info] Writing the Lumivar Agent config file",
    "[info] Lumivar Agent config file written successfully",
    "[info] Linking the Lumivar Agent to the manager",
    "[info] Lumivar Agent linked successfully",
    "[info] Starting the Lumivar Agent...",
    "[info] Lumivar Agent started successfully",
    "[info] Gathering data to apply groups to the Lumivar Agent",
]
SUCCESS = "[info] Success! Your Lumivar Agent is configured and working"
NERROW_SUCCESS = "[info] Success! Your Nerrow Agent is configured and working"
STAGE_START = ["[info] Downloading the Nerrow Agent installer", "[info] Installing the Nerrow Agent"]


class Simulator:
    """One simulated Ostrel service, started and stopped by the test."""

    def __init__(self, workdir: Path, token: Optional[str], faults: list,
                 certificates: Optional[Path] = None):
        self.dir = workdir / "sim"
        self.dir.mkdir(parents=True)
        if certificates is not None:  # reused, to save making keys per simulator
            for name in CERTIFICATE_FILES:
                shutil.copy2(certificates / name, self.dir / name)
        argv = [PYTHON, str(SIM), "serve", "--state-dir", str(self.dir),
                "--api-port", "0", "--collector-port", "0"]
        if token is not None:
            argv += ["--token", token]
        if faults:
            faults_file = workdir / "faults.json"
            faults_file.write_text(json.dumps(faults))
            argv += ["--faults", str(faults_file)]
        self.output = workdir / "sim.out"
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)

    def wait_ready(self) -> None:
        deadline = time.monotonic() + 60
        ready = self.dir / "ready.json"
        while not ready.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("simulator did not start: " +
                                   self.output.read_text(errors="replace"))
            time.sleep(0.05)
        info = json.loads(ready.read_text())
        self.api_port, self.collector_port = info["api_port"], info["collector_port"]
        self.ca_file = Path(info["ca_file"])

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def requests(self) -> list:
        path = self.dir / "requests.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line]

    def agents(self) -> dict:
        path = self.dir / "agents.json"
        return json.loads(path.read_text()) if path.exists() else {}

    def stats(self) -> dict:
        return json.loads((self.dir / "stats.json").read_text())


@dataclasses.dataclass
class Scenario:
    args: list
    os_release: str = UBUNTU_OS_RELEASE
    environment: str = "dev"
    sim_token: Optional[str] = None
    faults: list = dataclasses.field(default_factory=list)
    extra_yaml: str = ""
    env: dict = dataclasses.field(default_factory=dict)
    missing: tuple = ()
    closed_collector: bool = False
    proxy: Optional[str] = None      # None, "proxy" or "no_proxy"
    dbus_machine_id: Optional[str] = None
    etc_machine_id: Optional[str] = ETC_MACHINE_ID + "\n"
    hostname: str = HOSTNAME
    ossec_group: bool = True
    umask: int = 0o022
    trust_ca: bool = True
    conf_link: bool = False          # the agent's configuration file is a link


REGISTER_402 = [{"endpoint": "register", "status": 402, "reason": "Payment Required"}]
GET_404 = {"endpoint": "get", "status": 404, "reason": "Not Found"}
LONG_HOSTNAME = "h" * 30 + "." + "Long-Name-" * 3 + "x" * 3
assert len(LONG_HOSTNAME) == 64

SCENARIOS = {
    "success": Scenario(SETUP, dbus_machine_id=" \tdbus-id-42 \r\n"),
    "scan": Scenario(SETUP + ["-kestrow", "-nerrow", "-name", "Web & DB \u00fc", "-sid", "7"],
                     os_release=CENTOS_OS_RELEASE, umask=0o007,
                     extra_yaml=f"nessuskey: {NESSUS_KEY}\nnessusip: 127.0.0.9\nnessusport: 9834\n"),
    "freemium_all": Scenario(SETUP + ["-kestrow", "-freemium", "-nerrow"]),
    "freemium": Scenario(SETUP + ["-freemium", "-type", "Internal"],
                         env={"LUMIVAR_STUB_OUTPUT_OSSEC_CONTROL": "300000",
                              "LUMIVAR_STUB_OUTPUT_MANAGE_AGENTS": "1000"}),
    "scan_fails": Scenario(["-helper"] + SETUP + ["-nerrow"],
                           env={"LUMIVAR_STUB_EXIT_NESSUSCLI": "3"}),
    "completed_fails": Scenario(["-helper"] + SETUP, faults=[
        {"endpoint": "status", "status": 500, "reason": "Internal Server Error", "once": True}]),
    "register_402": Scenario(["-helper"] + SETUP, faults=REGISTER_402),
    "collector_down": Scenario(["-helper"] + SETUP, closed_collector=True),
    "config_write_fails": Scenario(["-helper"] + SETUP, missing=("/var/ossec/etc",)),
    "production_wrong_token": Scenario(["-helper", "-action", "setup-agent", "-token", OTHER_TOKEN],
                                       environment="production", sim_token=TOKEN),
    "production": Scenario(SETUP, environment="production", sim_token=TOKEN, faults=REGISTER_402),
    "register_402_other_reason": Scenario(["-helper"] + SETUP, faults=[
        {"endpoint": "register", "status": 402, "reason": "Payment Needed"}]),
    "no_machine_id": Scenario(SETUP, etc_machine_id=None),
    "long_hostname": Scenario(SETUP, hostname=LONG_HOSTNAME, faults=REGISTER_402,
                              dbus_machine_id="\n \n"),
    "get_fails": Scenario(["-helper"] + SETUP, faults=[GET_404]),
    "get_and_report_fail": Scenario(["-helper"] + SETUP, faults=[
        GET_404, {"endpoint": "status", "status": 500, "reason": "Internal Server Error"}]),
    "no_ossec_group": Scenario(["-helper"] + SETUP, ossec_group=False),
    "link_fails": Scenario(["-helper"] + SETUP, env={"LUMIVAR_STUB_EXIT_MANAGE_AGENTS": "1"}),
    "start_fails": Scenario(["-helper"] + SETUP, env={"LUMIVAR_STUB_EXIT_OSSEC_CONTROL": "1"}),
    "groups_fails": Scenario(["-helper"] + SETUP, faults=[
        {"endpoint": "groups", "status": 200, "reason": "Okay"}]),
    "ping_redirect": Scenario(SETUP, faults=[
        {"endpoint": "ping", "status": 302, "reason": "Found",
         "headers": [["Location", "/ping"]], "once": True}] + REGISTER_402),
    "ping_bad_reason": Scenario(["-helper"] + SETUP, faults=[
        {"endpoint": "ping", "status": 200, "reason": "Okay"}]),
    "untrusted_certificate": Scenario(["-helper"] + SETUP, trust_ca=False),
    "conf_link": Scenario(SETUP, conf_link=True, env={"LUMIVAR_STUB_EXIT_MANAGE_AGENTS": "1"}),
    "quiet": Scenario(["-quiet"] + SETUP, faults=REGISTER_402),
    "proxy": Scenario(SETUP, faults=REGISTER_402, proxy="proxy"),
    "no_proxy": Scenario(SETUP, faults=REGISTER_402, proxy="no_proxy"),
}


# Scenarios whose run goes through the installer's 30-second pause.
PAUSED = ("success", "scan", "freemium_all", "freemium", "scan_fails",
          "completed_fails", "groups_fails")


@dataclasses.dataclass
class Outcome:
    result: object
    requests: list
    agents: dict
    stats: dict
    collector_port: int
    proxy_log: str = ""

    def agent(self) -> dict:
        assert len(self.agents) == 1, self.agents
        return next(iter(self.agents.values()))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_sandbox(scenario: Scenario, sim: Simulator, workdir: Path) -> Sandbox:
    collector = free_port() if scenario.closed_collector else sim.collector_port
    env = dict(scenario.env)
    services = ()
    if scenario.proxy:
        port = free_port()
        conf = workdir / "tinyproxy.conf"
        conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                        f'LogFile "{workdir / "tinyproxy.log"}"\nLogLevel Connect\n')
        services = (Service(["tinyproxy", "-d", "-c", str(conf)], ready_port=port),)
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{port}"
        if scenario.proxy == "no_proxy":
            env["NO_PROXY"] = "api.ostrel.test"
    files = {OSSEC_CONF: b"old agent configuration\n"}
    symlinks = {}
    if scenario.conf_link:
        files = {LINKED_CONF: b"configuration behind a link\n"}
        symlinks = {OSSEC_CONF: LINKED_CONF}
    yaml = installer_yaml(f"https://api.ostrel.test:{sim.api_port}/", "collector.ostrel.test",
                          str(collector), scenario.environment, extra=scenario.extra_yaml)
    return Sandbox(workdir / "sandbox", os_release=scenario.os_release,
                   hostname=scenario.hostname, ossec_group=scenario.ossec_group,
                   etc_machine_id=scenario.etc_machine_id,
                   dbus_machine_id=scenario.dbus_machine_id,
                   installer_file=yaml, template=TEMPLATE, hosts_extra=(HOSTS_LINE,),
                   extra_ca=sim.ca_file if scenario.trust_ca else None, env=env,
                   missing=scenario.missing, umask=scenario.umask,
                   files=files, symlinks=symlinks, collect=(LINKED_CONF,),
                   modes={path: 0o600 for path in files}, services=services)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    problem = namespace_problem()
    if problem:
        pytest.skip(problem)
    base = tmp_path_factory.mktemp("enrolment")
    sims = {}
    try:
        certificates = None
        for name, scenario in SCENARIOS.items():
            (base / name).mkdir()
            sims[name] = Simulator(base / name, scenario.sim_token, scenario.faults, certificates)
            if certificates is None:
                sims[name].wait_ready()
                certificates = sims[name].dir
        for sim in sims.values():
            sim.wait_ready()
        jobs = {name: (build_sandbox(SCENARIOS[name], sims[name], base / name),
                       SCENARIOS[name].args) for name in SCENARIOS}
        # Two runs are busy at a time, so that the machine is not swamped (the
        # installer has its own time limits on connections); a run that has
        # reached the 30-second pause lets the next one start. The runs that
        # pause go first.
        order = list(PAUSED) + [n for n in SCENARIOS if n not in PAUSED]
        done = run_all([jobs[n] for n in order], return_exceptions=True, workers=2,
                       settled=b"Gathering data to apply groups")
        results = dict(zip(order, done))
        results = [results[name] for name in SCENARIOS]
    finally:
        for sim in sims.values():
            sim.stop()
    found = Outcomes()
    for (name, sim), result in zip(sims.items(), results):
        if isinstance(result, Exception):
            found[name] = result
            continue
        log = base / name / "tinyproxy.log"
        found[name] = Outcome(result, sim.requests(), sim.agents(), sim.stats(),
                              sim.collector_port, log.read_text() if log.exists() else "")
    return found


class Outcomes(dict):
    """Scenario name -> Outcome; a scenario whose run could not be carried
    out raises its error in the tests that look at it."""

    def __getitem__(self, name: str) -> Outcome:
        item = super().__getitem__(name)
        if isinstance(item, Exception):
            raise item
        return item


# ----- request checks ---------------------------------------------------------

def headers_of(request: dict) -> dict:
    names = [name.lower() for name, _ in request["headers"]]
    assert len(names) == len(set(names)), f"a header was sent twice: {request['headers']}"
    return {name.lower(): value for name, value in request["headers"]}


def check_request_headers(request: dict, scope: str, environment: str, token: str) -> None:
    headers = headers_of(request)
    expected = {"host", "accept-encoding"}
    if environment == "dev":
        expected |= {"x-consumer-custom-id", "x-consumer-groups"}
        assert headers["x-consumer-custom-id"] == "1-1"
        assert headers["x-consumer-groups"] == scope
    else:
        expected |= {"authorization"}
        assert headers["authorization"] == token
    if not request["path"].endswith("/ping"):
        expected |= {"content-type"}
        assert headers["content-type"] == "application/json"
    if request["body"]:
        expected |= {"content-length"}
        assert headers["content-length"] == str(len(request["body"].encode()))
    assert headers["accept-encoding"] == "gzip"
    assert set(headers) - {"user-agent"} == expected, request


def request_lines(outcome: Outcome) -> list:
    return [(r["method"], r["path"], r["body"]) for r in outcome.requests]


def agent_paths(agent_id: str) -> dict:
    return {"get": f"/v1/agents/{agent_id}?linking_key=true",
            "groups": f"/v1/agents/{agent_id}/groups",
            "status": f"/v1/agents/{agent_id}"}


def register_body(hardware_id=ETC_MACHINE_ID, kestrow=False, name=HOSTNAME,
                  hosting="External", sid=0) -> str:
    return ('{"hardware_id":"%s","kestrow":%s,"friendly_name":"%s","hosting_type":"%s",'
            '"os":"Linux","sid":%d}' % (hardware_id, "true" if kestrow else "false",
                                        name, hosting, sid))


def full_requests(agent_id: str, register: str, groups: list) -> list:
    paths = agent_paths(agent_id)
    return [("GET", "/ping", ""),
            ("POST", "/v1/agents", register),
            ("GET", paths["get"], ""),
            ("POST", paths["groups"], json.dumps({"groups": groups}, separators=(",", ":"))),
            ("PATCH", paths["status"], '{"status":"Completed"}')]


# ----- the full success -------------------------------------------------------

def test_success_logs_every_progress_line_in_order(outcomes):
    result = outcomes["success"].result
    assert result.status == 0, result.describe()
    assert result.stdout_lines == PROGRESS + [SUCCESS]
    assert result.stderr == b""
    assert result.log == result.stdout


def test_success_sends_the_requests_in_order_with_exact_bodies(outcomes):
    outcome = outcomes["success"]
    agent = outcome.agent()
    assert request_lines(outcome) == full_requests(
        agent["id"], register_body(hardware_id="dbus-id-42"), ["default", "ubuntu-debian"])
    scopes = ["ostrel.read", "ostrel.write", "ostrel.read", "ostrel.write", "ostrel.write"]
    for request, scope in zip(outcome.requests, scopes):
        check_request_headers(request, scope, "dev", TOKEN)
        assert request["status"] == 200


def test_success_uses_one_connection_and_one_handshake(outcomes):
    stats = outcomes["success"].stats
    assert stats["api_connections"] == 1, stats
    assert stats["tls_handshakes"] == 1, stats
    assert {r["connection"] for r in outcomes["success"].requests} == {1}


def test_success_leaves_the_agent_completed_with_its_groups(outcomes):
    agent = outcomes["success"].agent()
    assert agent["status"] == "Completed"
    assert [h["status"] for h in agent["status_history"]][-1] == "Completed"
    assert agent["groups"] == ["default", "ubuntu-debian"]
    assert agent["friendly_name"] == HOSTNAME


def test_success_renders_the_agent_configuration(outcomes):
    outcome = outcomes["success"]
    conf = outcome.result.file(OSSEC_CONF)
    port = str(outcome.collector_port).encode()
    expected = TEMPLATE.replace(b"WAZUH_HOST", b"collector.ostrel.test").replace(b"WAZUH_PORT", port)
    assert conf.content == expected
    assert conf.kind == "file"
    assert conf.mode == 0o644
    assert (conf.uid, conf.gid) == (0, OSSEC_GID)


def test_success_runs_the_agent_tools_in_order(outcomes):
    outcome = outcomes["success"]
    calls = outcome.result.stub_calls()
    key = outcome.agent()["linking_key"]
    assert [(c["tool"], c["argv"], c["stdin"]) for c in calls] == [
        ("manage_agents", ["-i", key], "y"),
        ("ossec-control", ["start"], ""),
        ("ossec-control", ["restart"], ""),
    ]
    assert not any(c.get("error") or c.get("stdin_timeout") for c in calls)
    start, restart = calls[1]["time"], calls[2]["time"]
    assert restart - start >= 30.0


# ----- options and the scan agent stage ---------------------------------------

def test_kestrow_nerrow_on_centos_links_the_scan_agent(outcomes):
    outcome = outcomes["scan"]
    result = outcome.result
    assert result.status == 0, result.describe()
    assert result.stdout_lines == PROGRESS + [SUCCESS] + STAGE_START + [
        "[info] Linking the Nerrow Agent", NERROW_SUCCESS]
    agent = outcome.agent()
    assert request_lines(outcome) == full_requests(
        agent["id"],
        register_body(kestrow=True, name="Web \\u0026 DB \u00fc", hosting="Internal", sid=7),
        ["default", "RHEL-CentOS", "KestrowAgents"])
    nessus = [c for c in result.stub_calls() if c["tool"] == "nessuscli"]
    assert [c["argv"] for c in nessus] == [[
        "agent", "link", f"--name={agent['id']}", "--host=127.0.0.9", "--port=9834",
        f"--groups={agent['user_id']}", f"--key={NESSUS_KEY}"]]
    assert nessus[0]["stdin"] == ""
    assert agent["status"] == "Completed"
    conf = result.file(OSSEC_CONF)
    assert conf.content == rendered_template(outcome)
    assert conf.mode == 0o660  # 0666 less the umask 007


@pytest.mark.parametrize("name,groups", [
    ("freemium_all", ["default", "ubuntu-debian", "KestrowAgents", "freemium"]),
    ("freemium", ["default", "ubuntu-debian", "freemium"]),
])
def test_freemium_runs_the_stage_without_linking(outcomes, name, groups):
    outcome = outcomes[name]
    result = outcome.result
    assert result.status == 0, result.describe()
    assert result.stdout_lines == PROGRESS + [SUCCESS] + STAGE_START + [NERROW_SUCCESS]
    assert [c["tool"] for c in result.stub_calls()] == [
        "manage_agents", "ossec-control", "ossec-control"]
    agent = outcome.agent()
    assert agent["groups"] == groups
    assert agent["status"] == "Completed"


def test_failing_scan_agent_link_ends_the_run_but_keeps_completed(outcomes):
    outcome = outcomes["scan_fails"]
    result = outcome.result
    assert result.status == 1, result.describe()
    lines = result.stdout_lines
    assert lines[-1] == "[fatal] Failed to link the Lumivar agent"
    assert lines[-2].startswith("[debug] Failed to link the Nessus agent: ")
    assert "3" in lines[-2][len("[debug] Failed to link the Nessus agent: "):]
    info = [line for line in lines if line.startswith("[info]")]
    assert info == PROGRESS + [SUCCESS] + STAGE_START + ["[info] Linking the Nerrow Agent"]
    agent = outcome.agent()
    nessus = [c for c in result.stub_calls() if c["tool"] == "nessuscli"]
    nessus_ip = build_setting("LUMIVAR_NESSUS_IP", "192.0.2.10")
    assert [c["argv"] for c in nessus] == [[
        "agent", "link", f"--name={agent['id']}", f"--host={nessus_ip}", "--port=8834",
        f"--groups={agent['user_id']}", "--key="]]
    assert agent["status"] == "Completed"
    assert [r["method"] for r in outcome.requests].count("PATCH") == 1


def test_agent_tool_output_is_not_shown(outcomes):
    result = outcomes["freemium"].result
    assert result.status == 0, result.describe()
    # Only the linking tool's error output reaches the installer's own.
    assert result.stderr == b"e" * 1000
    assert b"o" * 10 not in result.stdout
    assert result.log == result.stdout


def test_quiet_enrolment_writes_only_the_log_file(outcomes):
    result = outcomes["quiet"].result
    assert result.status == 1, result.describe()
    assert result.stdout == b""
    assert result.stderr == b""
    assert result.log_lines == [
        "[info] Version: v1.2.12", "[info] Checking connections",
        "[info] Connection checks successful", "[info] Registering the Lumivar Agent",
        "[fatal] Failed to register the Lumivar Agent"]


def test_link_at_agent_configuration_is_replaced_by_a_file(outcomes):
    outcome = outcomes["conf_link"]
    result = outcome.result
    assert result.stdout_lines[-1] == "[fatal] Failed to link the Lumivar Agent to the manager", \
        result.describe()
    conf = result.file(OSSEC_CONF)
    assert conf.kind == "file"
    assert conf.content == rendered_template(outcome)
    assert (conf.uid, conf.gid, conf.mode) == (0, OSSEC_GID, 0o644)
    target = result.file(LINKED_CONF)
    assert target.content == b"configuration behind a link\n"
    assert (target.gid, target.mode) == (0, 0o600)


# ----- failures ---------------------------------------------------------------

def test_completed_update_failure_reports_failed(outcomes):
    outcome = outcomes["completed_fails"]
    result = outcome.result
    assert result.status == 1, result.describe()
    agent = outcome.agent()
    paths = agent_paths(agent["id"])
    assert request_lines(outcome)[-2:] == [("PATCH", paths["status"], '{"status":"Completed"}'),
                                           ("PATCH", paths["status"], '{"status":"Failed"}')]
    assert [r["status"] for r in outcome.requests[-2:]] == [500, 200]
    assert result.stdout_lines[-1] == "[fatal] Failed to update the status of the Lumivar Agent"
    assert ("[debug] Failed to update the status of the Lumivar Agent: "
            f"Failed to update the Lumivar Agent status: {agent['id']}") in result.stdout_lines
    assert agent["status"] == "Failed"


def rendered_template(outcome: Outcome) -> bytes:
    port = str(outcome.collector_port).encode()
    return TEMPLATE.replace(b"WAZUH_HOST", b"collector.ostrel.test").replace(b"WAZUH_PORT", port)


# Failures after the agent record was fetched: the detail line, a status
# report "Failed" for the registration id, then the fatal line.
@pytest.mark.parametrize("name,detail,fatal,tools", [
    ("get_fails",
     "Failed to get the Lumivar Agent details: Failed to get the linking key for the agent: {id}",
     "Failed to retrieve the Lumivar Agent details", []),
    ("no_ossec_group",
     "Failed to update the config file permissions: "
     "Failed to find the correct user group for the config file",
     "Failed to update the config file permissions", []),
    ("link_fails",
     "Failed to link the Lumivar Agent to the manager: Failed to link the Lumivar Agent and manager",
     "Failed to link the Lumivar Agent to the manager", ["manage_agents"]),
    ("start_fails",
     "Failed to start the Lumivar Agent: Failed to start the Lumivar Agent",
     "Failed to start the Lumivar Agent", ["manage_agents", "ossec-control"]),
    ("groups_fails",
     "Unable to add the groups to the Lumivar Agent: "
     "Failed to get a successful response when adding the groups to the agent",
     "Failed to add the groups to the Lumivar Agent",
     ["manage_agents", "ossec-control", "ossec-control"]),
])
def test_failure_after_fetch_reports_failed(outcomes, name, detail, fatal, tools):
    outcome = outcomes[name]
    result = outcome.result
    assert result.status == 1, result.describe()
    agent = outcome.agent()
    assert result.stdout_lines[-2:] == ["[debug] " + detail.format(id=agent["id"]),
                                        "[fatal] " + fatal]
    last = outcome.requests[-1]
    assert (last["method"], last["path"], last["body"]) == (
        "PATCH", agent_paths(agent["id"])["status"], '{"status":"Failed"}')
    check_request_headers(last, "ostrel.write", "dev", TOKEN)
    assert [r["method"] for r in outcome.requests].count("PATCH") == 1
    assert agent["status"] == "Failed"
    assert [c["tool"] for c in result.stub_calls()] == tools


def test_ownership_failure_leaves_the_written_file(outcomes):
    outcome = outcomes["no_ossec_group"]
    conf = outcome.result.file(OSSEC_CONF)
    assert conf.content == rendered_template(outcome)
    assert (conf.uid, conf.gid) == (0, 0)


def test_failed_status_report_is_logged_before_the_fatal_line(outcomes):
    outcome = outcomes["get_and_report_fail"]
    result = outcome.result
    assert result.status == 1, result.describe()
    agent = outcome.agent()
    assert result.stdout_lines[-2:] == [
        "[debug] Failed to set the Lumivar Agent status to Failed: "
        f"Failed to update the Lumivar Agent status: {agent['id']}",
        "[fatal] Failed to retrieve the Lumivar Agent details"]
    assert [(r["method"], r["status"]) for r in outcome.requests][-2:] == [("GET", 404), ("PATCH", 500)]
    assert agent["status"] != "Failed"


def test_registration_refused_with_other_reason_is_an_ordinary_failure(outcomes):
    outcome = outcomes["register_402_other_reason"]
    result = outcome.result
    assert result.status == 1, result.describe()
    lines = result.stdout_lines
    assert lines[-1] == "[fatal] Failed to register the Lumivar Agent"
    assert lines[-2] == ("[debug] Failed to register the Lumivar Agent: "
                         "Failed to retrieve a succesful response from the registration API")
    assert lines[-3].startswith("[debug] Failed to get a successful response from the registration API: ")
    assert outcome.agents == {}


def test_missing_machine_id_ends_the_run_after_the_connection_check(outcomes):
    outcome = outcomes["no_machine_id"]
    result = outcome.result
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-3:] == [
        "[info] Checking connections", "[info] Connection checks successful",
        "[fatal] Failed to generate a hardware id for the host machine"]
    assert [(r["method"], r["path"]) for r in outcome.requests] == [("GET", "/ping")]


def test_long_host_name_and_blank_machine_id_are_registered_as_they_are(outcomes):
    outcome = outcomes["long_hostname"]
    register = outcome.requests[1]
    assert (register["method"], register["path"]) == ("POST", "/v1/agents")
    assert register["body"] == register_body(hardware_id="", name=LONG_HOSTNAME)


def test_registration_refused_for_credits_stops_without_status_report(outcomes):
    outcome = outcomes["register_402"]
    result = outcome.result
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-2:] == [
        "[debug] Failed to register the Lumivar Agent: "
        "Failed to register the agent due to not having enough Lumivar credits",
        "[fatal] Failed to register the Lumivar Agent"]
    assert [(r["method"], r["path"]) for r in outcome.requests] == [
        ("GET", "/ping"), ("POST", "/v1/agents")]
    assert outcome.agents == {}
    assert result.stub_calls() == []


def test_unreachable_collector_leaves_the_agent_registered(outcomes):
    outcome = outcomes["collector_down"]
    result = outcome.result
    assert result.status == 1, result.describe()
    lines = result.stdout_lines
    assert lines[-1] == "[fatal] Unable to connect to the Log Collection service"
    assert lines[-2].startswith("[debug] Unable to connect to the Log Collection service: ")
    assert "[info] Lumivar Agent registered successfully" not in lines
    assert [(r["method"], r["path"]) for r in outcome.requests] == [
        ("GET", "/ping"), ("POST", "/v1/agents")]
    agent = outcome.agent()
    assert "Failed" not in [h["status"] for h in agent["status_history"]]
    assert agent["status"] != "Failed"
    assert result.file(OSSEC_CONF).content == b"old agent configuration\n"
    assert result.stub_calls() == []


def test_failing_config_write_reports_failed_then_ends(outcomes):
    outcome = outcomes["config_write_fails"]
    result = outcome.result
    assert result.status == 1, result.describe()
    agent = outcome.agent()
    paths = agent_paths(agent["id"])
    assert [(r["method"], r["path"], r["body"]) for r in outcome.requests][2:] == [
        ("GET", paths["get"], ""), ("PATCH", paths["status"], '{"status":"Failed"}')]
    assert result.stdout_lines[-5:] == [
        "[info] Lumivar Agent registered successfully",
        "[info] Writing the Lumivar Agent config file",
        "[debug] Failed to create the Lumivar Agent config file",
        "[debug] Failed to write the Lumivar Agent config file: "
        "Failed to create the Lumivar Agent config file",
        "[fatal] Failed to write the Lumivar Agent config"]
    assert agent["status"] == "Failed"
    assert result.stub_calls() == []


def test_production_run_with_wrong_token_cannot_reach_the_api(outcomes):
    outcome = outcomes["production_wrong_token"]
    result = outcome.result
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-1] == "[fatal] Unable to connect to the installation API"
    assert result.stdout_lines[-2].startswith("[debug] Unable to connect to the installation API: ")
    assert [(r["method"], r["path"], r["status"]) for r in outcome.requests] == [("GET", "/ping", 401)]
    check_request_headers(outcome.requests[0], "", "production", OTHER_TOKEN)
    assert outcome.agents == {}


def test_production_run_sends_the_token_as_authorization(outcomes):
    outcome = outcomes["production"]
    result = outcome.result
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-1] == "[fatal] Failed to register the Lumivar Agent"
    assert [(r["method"], r["path"], r["status"]) for r in outcome.requests] == [
        ("GET", "/ping", 200), ("POST", "/v1/agents", 402)]
    for request in outcome.requests:
        check_request_headers(request, "", "production", TOKEN)


# ----- the reachability check ------------------------------------------------

def test_redirected_ping_is_followed(outcomes):
    outcome = outcomes["ping_redirect"]
    assert outcome.result.stdout_lines[-1] == "[fatal] Failed to register the Lumivar Agent", \
        outcome.result.describe()
    assert [(r["method"], r["path"], r["status"]) for r in outcome.requests] == [
        ("GET", "/ping", 302), ("GET", "/ping", 200), ("POST", "/v1/agents", 402)]


@pytest.mark.parametrize("name,requests", [
    ("ping_bad_reason", [("GET", "/ping", 200)]),
    ("untrusted_certificate", []),
])
def test_ping_without_exact_success_ends_the_run(outcomes, name, requests):
    outcome = outcomes[name]
    result = outcome.result
    assert result.status == 1, result.describe()
    lines = result.stdout_lines
    assert lines[-1] == "[fatal] Unable to connect to the installation API"
    assert lines[-2].startswith("[debug] Unable to connect to the installation API: ")
    assert [(r["method"], r["path"], r["status"]) for r in outcome.requests] == requests
    assert outcome.agents == {}


# ----- proxies ----------------------------------------------------------------

def test_https_proxy_tunnels_the_api_requests(outcomes):
    outcome = outcomes["proxy"]
    assert outcome.result.stdout_lines[-1] == "[fatal] Failed to register the Lumivar Agent", \
        outcome.result.describe()
    assert [(r["method"], r["path"]) for r in outcome.requests] == [
        ("GET", "/ping"), ("POST", "/v1/agents")]
    tunnels = [line for line in outcome.proxy_log.splitlines() if "CONNECT api.ostrel.test:" in line]
    assert len(tunnels) == 1, outcome.proxy_log
    assert outcome.stats["api_connections"] == 1


def test_no_proxy_reaches_the_api_directly(outcomes):
    outcome = outcomes["no_proxy"]
    assert outcome.result.stdout_lines[-1] == "[fatal] Failed to register the Lumivar Agent", \
        outcome.result.describe()
    assert [(r["method"], r["path"]) for r in outcome.requests] == [
        ("GET", "/ping"), ("POST", "/v1/agents")]
    assert "Initializing tinyproxy" in outcome.proxy_log  # the proxy was there
    assert "Request (" not in outcome.proxy_log, outcome.proxy_log
