"""Checks of the simulated Ostrel service and the stand-in agent tools, which
the black-box tests and the demo rely on."""

from __future__ import annotations

import base64
import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1]
SIMULATOR = TOOLS / "ostrel_sim.py"
STUBS = TOOLS / "stubs"
PYTHON = "/usr/bin/python3"
TOKEN = "0123456789abcdef0123456789abcdef"
DEV_READ = {"X-Consumer-Custom-Id": "1-1", "X-Consumer-Groups": "ostrel.read"}
DEV_WRITE = {"X-Consumer-Custom-Id": "1-1", "X-Consumer-Groups": "ostrel.write"}
TOKEN_AUTH = {"Authorization": TOKEN}


class Sim:
    def __init__(self, state: Path, *extra: str):
        self.state = state
        self.faults = state / "faults.json"
        self.proc = subprocess.Popen(
            [PYTHON, str(SIMULATOR), "serve", "--state-dir", str(state), "--token", TOKEN,
             "--faults", str(self.faults), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not (state / "ready.json").exists():
            assert self.proc.poll() is None, self.proc.stdout.read().decode()
            assert time.monotonic() < deadline, "simulator not ready"
            time.sleep(0.05)
        self.ready = json.loads((state / "ready.json").read_text())
        self.context = ssl.create_default_context(cafile=self.ready["ca_file"])

    def connect(self) -> http.client.HTTPSConnection:
        # The certificate must verify for the name the installer uses.
        conn = http.client.HTTPSConnection("localhost", self.ready["api_port"],
                                           context=self.context, timeout=10)
        return conn

    def call(self, method: str, path: str, headers: dict, body=None, conn=None):
        own = conn is None
        conn = conn or self.connect()
        data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
        conn.request(method, path, body=data, headers=headers)
        response = conn.getresponse()
        raw = response.read()
        if response.getheader("Content-Encoding") == "gzip":
            raw = gzip.decompress(raw)
        if own:
            conn.close()
        return response, raw

    def requests(self) -> list:
        path = self.state / "requests.jsonl"
        return [json.loads(x) for x in path.read_text().splitlines()] if path.exists() else []

    def agents(self) -> dict:
        return json.loads((self.state / "agents.json").read_text())

    def stats(self) -> dict:
        return json.loads((self.state / "stats.json").read_text())

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def sim(tmp_path):
    s = Sim(tmp_path / "sim")
    yield s
    s.stop()


def register(sim: Sim, name: str = "web-01") -> str:
    response, raw = sim.call("POST", "/v1/agents", {**DEV_WRITE, "Content-Type": "application/json"},
                             {"hardware_id": "hw-1", "kestrow": True, "friendly_name": name,
                              "hosting_type": "External", "os": "Linux", "sid": -1})
    assert response.status == 200, raw
    return json.loads(raw)["data"]["id"]


def test_ready_file_and_certificate_names(sim):
    assert set(sim.ready) == {"api_port", "collector_port", "ca_file", "pid"}
    assert sim.ready["pid"] == sim.proc.pid
    offering_h2 = ssl.create_default_context(cafile=sim.ready["ca_file"])
    offering_h2.set_alpn_protocols(["h2", "http/1.1"])
    for name in ("localhost", "api.ostrel.test", "collector.ostrel.test", "127.0.0.1"):
        with socket.create_connection(("127.0.0.1", sim.ready["api_port"]), 5) as raw:
            with offering_h2.wrap_socket(raw, server_hostname=name) as tls:
                assert tls.selected_alpn_protocol() == "http/1.1"
    # A name outside the certificate fails verification.
    with socket.create_connection(("127.0.0.1", sim.ready["api_port"]), 5) as raw:
        with pytest.raises(ssl.SSLCertVerificationError):
            sim.context.wrap_socket(raw, server_hostname="other.example")


def test_identity_is_checked_per_scope(sim):
    agent = register(sim)
    cases = [
        ("GET", "/ping", DEV_READ, 200),
        ("GET", "/ping", DEV_WRITE, 401),
        ("GET", "/ping", {"X-Consumer-Custom-Id": "1-2", "X-Consumer-Groups": "ostrel.read"}, 401),
        ("GET", "/ping", {"X-Consumer-Groups": "ostrel.read"}, 401),
        ("GET", "/ping", TOKEN_AUTH, 200),
        ("GET", "/ping", {"Authorization": "Bearer " + TOKEN}, 401),
        ("GET", "/ping", {"Authorization": TOKEN.upper()}, 401),
        ("GET", "/ping", {}, 401),
        ("GET", f"/v1/agents/{agent}?linking_key=true", DEV_READ, 200),
        ("GET", f"/v1/agents/{agent}?linking_key=true", DEV_WRITE, 401),
        ("PATCH", f"/v1/agents/{agent}", DEV_READ, 401),
        ("PATCH", f"/v1/agents/{agent}", DEV_WRITE, 200),
        ("PATCH", f"/v1/agents/{agent}", TOKEN_AUTH, 200),
        ("POST", f"/v1/agents/{agent}/groups", DEV_READ, 401),
        ("POST", f"/v1/agents/{agent}/groups",
         {"X-Consumer-Custom-Id": "1-1", "X-Consumer-Groups": "ostrel.read, ostrel.write"}, 200),
    ]
    for method, path, headers, expected in cases:
        body = None
        if method == "PATCH":
            body = {"status": "Completed"}
        elif method == "POST":
            body = {"groups": ["default"]}
        response, raw = sim.call(method, path, headers, body)
        assert response.status == expected, (method, path, headers, raw)


def test_agent_lifecycle_and_records(sim):
    agent_id = register(sim, "B\u00fcro & <1>")
    assert agent_id.startswith("agt-")
    response, raw = sim.call("GET", f"/v1/agents/{agent_id}?linking_key=true", DEV_READ)
    data = json.loads(raw)["data"]
    assert set(data) == {"id", "status", "kestrow_enabled", "user_id", "linking_key",
                         "created_at", "updated_at"}
    assert data["id"] == agent_id and data["status"] == "Registered"
    assert data["kestrow_enabled"] is True
    assert isinstance(data["user_id"], str) and data["user_id"].startswith("usr-")
    assert base64.b64decode(data["linking_key"]).split(b" ")[1] == "B\u00fcro".encode()

    response, _ = sim.call("POST", f"/v1/agents/{agent_id}/groups", DEV_WRITE,
                           {"groups": ["default", "ubuntu-debian", "KestrowAgents"]})
    assert response.status == 200
    response, raw = sim.call("PATCH", f"/v1/agents/{agent_id}", DEV_WRITE, {"status": "Completed"})
    assert json.loads(raw)["data"]["status"] == "Completed"

    stored = sim.agents()[agent_id]
    assert stored["groups"] == ["default", "ubuntu-debian", "KestrowAgents"]
    assert [h["status"] for h in stored["status_history"]] == ["Registered", "Completed"]
    assert stored["friendly_name"] == "B\u00fcro & <1>"
    assert stored["hardware_id"] == "hw-1" and stored["sid"] == -1

    out = subprocess.run([PYTHON, str(SIMULATOR), "show", "--state-dir", str(sim.state)],
                         capture_output=True, text=True, check=True).stdout
    assert agent_id in out and "Completed" in out and "KestrowAgents" in out


def test_bad_requests(sim):
    agent_id = register(sim)
    cases = [
        ("POST", "/v1/agents", DEV_WRITE, b"{not json", 400),
        ("POST", "/v1/agents", DEV_WRITE, b"[1,2]", 400),
        ("POST", f"/v1/agents/{agent_id}/groups", DEV_WRITE, b'{"groups":"default"}', 400),
        ("POST", f"/v1/agents/{agent_id}/groups", DEV_WRITE, b'{"groups":[1]}', 400),
        ("PATCH", f"/v1/agents/{agent_id}", DEV_WRITE, b'{"status":1}', 400),
        ("PATCH", f"/v1/agents/{agent_id}", DEV_WRITE, b"", 400),
        ("PATCH", "/v1/agents/agt-unknown", DEV_WRITE, b'{"status":"Failed"}', 404),
        ("GET", "/v1/agents/agt-unknown?linking_key=true", DEV_READ, None, 404),
        ("POST", "/v1/agents/agt-unknown/groups", DEV_WRITE, b'{"groups":[]}', 404),
        ("GET", "/pingx", DEV_READ, None, 404),
        ("POST", "/ping", DEV_WRITE, b"", 405),
    ]
    for method, path, headers, body, expected in cases:
        response, raw = sim.call(method, path, headers, body)
        assert response.status == expected, (method, path, body, raw)
    assert sim.agents()[agent_id]["status"] == "Registered"


def test_request_log_keeps_headers_in_order_and_connections(sim):
    conn = sim.connect()
    for _ in range(2):
        sim.call("GET", "/ping", {"Z-First": "1", "A-Second": "2", **DEV_READ}, conn=conn)
    conn.close()
    sim.call("PATCH", "/v1/agents/agt-x", DEV_WRITE, b"\xff\xfe")
    records = sim.requests()
    assert [r["seq"] for r in records] == [1, 2, 3]
    first = records[0]
    names = [name for name, _ in first["headers"]]
    assert names.index("Z-First") < names.index("A-Second") < names.index("X-Consumer-Custom-Id")
    assert first["method"] == "GET" and first["path"] == "/ping" and first["endpoint"] == "ping"
    # Keep-alive: the first two requests share a connection, the third has its own.
    assert records[0]["connection"] == records[1]["connection"] != records[2]["connection"]
    assert records[2]["body_base64"] == base64.b64encode(b"\xff\xfe").decode()
    assert records[2]["status"] == 400
    stats = sim.stats()
    assert stats["api_connections"] == 2 and stats["tls_handshakes"] == 2
    assert stats["requests"] == 3


def test_gzip_follows_the_request_and_the_option(tmp_path):
    plain = Sim(tmp_path / "plain", "--no-gzip")
    zipped = Sim(tmp_path / "zipped")
    try:
        cases = [
            (zipped, {"Accept-Encoding": "gzip"}, "gzip"),
            (zipped, {"Accept-Encoding": "gzip;q=0"}, None),
            (zipped, {}, None),
            (plain, {"Accept-Encoding": "gzip"}, None),
        ]
        for server, headers, encoding in cases:
            response, raw = server.call("GET", "/ping", {**DEV_READ, **headers})
            assert response.getheader("Content-Encoding") == encoding, headers
            assert json.loads(raw) == {"status": "ok"}
    finally:
        plain.stop()
        zipped.stop()


def test_faults_are_reread_and_applied(sim):
    def raw_exchange(request: bytes) -> bytes:
        with socket.create_connection(("127.0.0.1", sim.ready["api_port"]), 10) as raw:
            with sim.context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(request)
                data = b""
                while chunk := tls.recv(65536):
                    data += chunk
                return data

    ping = b"GET /ping HTTP/1.1\r\nHost: x\r\nX-Consumer-Custom-Id: 1-1\r\n" \
           b"X-Consumer-Groups: ostrel.read\r\nConnection: close\r\n\r\n"
    cases = [
        ([{"endpoint": "ping", "status": 200, "reason": "Okay"}], b"HTTP/1.1 200 Okay\r\n"),
        ([{"endpoint": "ping", "status": 200, "reason": ""}], b"HTTP/1.1 200\r\n"),
        ([{"endpoint": "ping", "status_line": "HTTP/1.1 200 OK "}], b"HTTP/1.1 200 OK \r\n"),
        ([{"endpoint": "register", "status": 500}], b"HTTP/1.1 200 OK\r\n"),
        ([{"endpoint": "ping", "status": 503, "body": "down"}], b"HTTP/1.1 503 Service Unavailable\r\n"),
        ([{"endpoint": "ping", "drop": True}], b""),
        ([{"endpoint": "ping", "delay": 0.2}], b"HTTP/1.1 200 OK\r\n"),
    ]
    for faults, start in cases:
        sim.faults.write_text(json.dumps(faults))
        answer = raw_exchange(ping)
        assert answer.startswith(start) and (start or answer == b""), (faults, answer[:60])

    # A fault answer does not act; with "apply" it does.
    agent_id = register(sim)
    sim.faults.write_text(json.dumps([{"endpoint": "status", "status": 500}]))
    response, _ = sim.call("PATCH", f"/v1/agents/{agent_id}", DEV_WRITE, {"status": "Failed"})
    assert response.status == 500 and sim.agents()[agent_id]["status"] == "Registered"
    sim.faults.write_text(json.dumps([{"endpoint": "status", "status": 200, "body": "",
                                       "apply": True}]))
    response, raw = sim.call("PATCH", f"/v1/agents/{agent_id}", DEV_WRITE, {"status": "Failed"})
    assert response.status == 200 and raw == b""
    assert sim.agents()[agent_id]["status"] == "Failed"

    # "once" answers one request only.
    sim.faults.write_text(json.dumps([{"endpoint": "register", "status": 402,
                                       "reason": "Payment Required", "once": True}]))
    statuses = [sim.call("POST", "/v1/agents", DEV_WRITE, {})[0].status for _ in range(2)]
    assert statuses == [402, 200]
    logged = [r["fault"] for r in sim.requests() if r["endpoint"] == "register"]
    assert logged[-2]["status"] == 402 and logged[-1] is None


def test_collector_counts_connections_and_bytes(sim):
    port = sim.ready["collector_port"]
    socket.create_connection(("127.0.0.1", port), 5).close()
    with socket.create_connection(("127.0.0.1", port), 5) as conn:
        conn.sendall(b"hello")
    deadline = time.monotonic() + 10
    path = sim.state / "collector.jsonl"
    while time.monotonic() < deadline:
        if path.exists() and len(path.read_text().splitlines()) == 2:
            break
        time.sleep(0.05)
    records = [json.loads(x) for x in path.read_text().splitlines()]
    assert sorted(r["bytes"] for r in records) == [0, 5]
    assert sim.stats()["collector_connections"] == 2


def test_refuses_to_listen_beyond_loopback(tmp_path):
    run = subprocess.run([PYTHON, str(SIMULATOR), "serve", "--state-dir", str(tmp_path),
                          "--host", "0.0.0.0"], capture_output=True, text=True, timeout=30)
    assert run.returncode != 0 and "loopback" in run.stderr
    assert not (tmp_path / "ready.json").exists()


@pytest.mark.parametrize("tool,argv,stdin,exit_env,status", [
    ("manage_agents", ["-i", "S0VZ"], b"y", None, 0),
    ("manage_agents", ["-i", "S0VZ"], b"y", "3", 3),
    ("manage_agents", ["-i"], b"y", None, 64),
    ("manage_agents", ["S0VZ", "-i"], b"y", None, 64),
    ("manage_agents", ["-i", "K", "extra"], b"", None, 64),
    ("ossec-control", ["start"], b"", None, 0),
    ("ossec-control", ["restart"], b"", "1", 1),
    ("ossec-control", ["stop"], b"", None, 64),
    ("ossec-control", [], b"", None, 64),
    ("nessuscli", ["agent", "link", "--name=a", "--host=h", "--port=8834", "--groups=g",
                   "--key=k"], b"", None, 0),
    ("nessuscli", ["agent", "link", "--name=", "--host=", "--port=", "--groups=", "--key="],
     b"", "2", 2),
    ("nessuscli", ["agent", "link", "--host=h", "--name=a", "--port=8834", "--groups=g",
                   "--key=k"], b"", None, 64),
    ("nessuscli", ["agent", "link", "--name=a"], b"", None, 64),
])
def test_stub_calling_forms(tmp_path, tool, argv, stdin, exit_env, status):
    log = tmp_path / "new-folder" / "calls.jsonl"
    env = {"PATH": "/usr/bin:/bin", "LUMIVAR_STUB_LOG": str(log)}
    key = tool.upper().replace("-", "_")
    if exit_env is not None:
        env[f"LUMIVAR_STUB_EXIT_{key}"] = exit_env
    before = time.time()
    run = subprocess.run([str(STUBS / tool), *argv], input=stdin, env=env,
                         capture_output=True, timeout=30)
    assert run.returncode == status, run.stderr
    assert (run.stderr != b"") == (status == 64)
    entries = [json.loads(x) for x in log.read_text().splitlines()]
    assert len(entries) == 1
    entry = entries[0]
    assert entry["tool"] == tool and entry["argv"] == argv
    assert entry["stdin"] == stdin.decode()
    assert before <= entry["time"] <= time.time()
    assert ("error" in entry) == (status == 64)


def test_stub_default_log_and_copy_under_its_name(tmp_path):
    # A copy placed under the tool's name behaves as that tool.
    copy = tmp_path / "ossec-control"
    copy.write_bytes((STUBS / "agent_stub.py").read_bytes())
    copy.chmod(0o755)
    log = tmp_path / "calls.jsonl"
    run = subprocess.run([str(copy), "restart"], stdin=subprocess.DEVNULL, timeout=30,
                         env={"LUMIVAR_STUB_LOG": str(log), "LUMIVAR_STUB_OUTPUT_OSSEC_CONTROL": "100"},
                         capture_output=True)
    assert run.returncode == 0 and len(run.stdout) == 100 and len(run.stderr) == 100
    assert json.loads(log.read_text())["argv"] == ["restart"]
    assert os.access(STUBS / "manage_agents", os.X_OK)
