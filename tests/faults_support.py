"""Loopback stand-ins for the management API and the log collector whose
answers can be broken byte by byte, and the certificates they present.

The simulated service (tools/ostrel_sim.py) answers like the real one; the
servers here exist for what it cannot do: close a connection half-way
through an answer, send a corrupt gzip stream, answer with a certificate
that is self-signed, expired or issued for another name, and record what
arrives at a second host after a redirect. They run as threads of the test
process on 127.0.0.1; the sandboxed installer reaches them through the
shared network namespace, under names mapped in the sandbox's /etc/hosts.
"""

from __future__ import annotations

import dataclasses
import json
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path
from typing import Optional

from sandbox import OSSEC_CONF, Sandbox, installer_yaml

TOKEN = "F4ult-injection-token-0123456789"
assert len(TOKEN) == 32
AGENT_ID = "agt-7f3a"
USER_ID = "usr-51"
LINKING_KEY = "TGlua2luZy1rZXktZm9yLXRoZS1mYXVsdC10ZXN0cw=="
API_HOST = "api.ostrel.test"
COLLECTOR_HOST = "collector.ostrel.test"
# Names the redirect tests lead the installer to; all resolve to loopback.
OTHER_HOSTS = ("eu.api.ostrel.test", "evil.test", "api.ostrel.test.evil.test", "ostrel.test")
HOSTS_LINE = "127.0.0.1 " + " ".join((API_HOST, COLLECTOR_HOST) + OTHER_HOSTS)

TEMPLATE = b"<ossec_config>\n  <server>WAZUH_HOST:WAZUH_PORT</server>\n</ossec_config>\n"
OLD_CONF = b"<ossec_config><!-- the agent's previous configuration --></ossec_config>\n"

# How long a hanging handler waits for the server to be closed at most.
HANG_LIMIT_SECONDS = 300
HANDSHAKE_SECONDS = 10
READ_SECONDS = 120


# ----- certificates ----------------------------------------------------------

@dataclasses.dataclass
class Pki:
    """A test certificate authority and the server certificates of the tests."""
    dir: Path
    ca: Path

    def pair(self, name: str) -> tuple:
        return self.dir / f"{name}.pem", self.dir / f"{name}.key"


GOOD_NAMES = (",".join("DNS:" + n for n in (API_HOST, COLLECTOR_HOST) + OTHER_HOSTS)
              + ",IP:127.0.0.1")
KEY_ARGS = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(args: list, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(directory: Path) -> Pki:
    """Makes, in `directory`:

    - ca: the authority the sandbox trusts;
    - good: issued by it for every test name;
    - wrong_host: issued by it, for a name the installer never asks for;
    - expired: issued by it for the test names, valid only in January 2020;
    - self_signed: for the test names, signed by its own key.
    """
    directory.mkdir(parents=True, exist_ok=True)
    _openssl(["req", "-x509", *KEY_ARGS, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
              "-subj", "/CN=lumivar fault test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    # A minimal authority database, so that `openssl ca` can set any dates.
    (directory / "index.txt").write_text("")
    (directory / "serial").write_text("1000\n")
    (directory / "ca.cnf").write_text(
        "[ca]\ndefault_ca = test\n"
        "[test]\ndir = .\ndatabase = index.txt\nserial = serial\nnew_certs_dir = .\n"
        "certificate = ca.pem\nprivate_key = ca.key\ndefault_md = sha256\n"
        "policy = anything\nunique_subject = no\ncopy_extensions = none\n"
        "[anything]\ncommonName = supplied\n")

    def issue(name: str, names: str, dates: list) -> None:
        _openssl(["req", *KEY_ARGS, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                  "-subj", f"/CN={name}"], directory)
        (directory / f"{name}.ext").write_text(
            f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl(["ca", "-batch", "-config", "ca.cnf", "-notext", "-in", f"{name}.csr",
                  "-out", f"{name}.pem", "-extfile", f"{name}.ext", *dates], directory)

    issue("good", GOOD_NAMES, ["-days", "3"])
    issue("wrong_host", "DNS:elsewhere.invalid", ["-days", "3"])
    issue("expired", GOOD_NAMES, ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"])
    _openssl(["req", "-x509", *KEY_ARGS, "-keyout", "self_signed.key", "-out", "self_signed.pem",
              "-days", "3", "-subj", f"/CN={API_HOST}", "-addext", f"subjectAltName={GOOD_NAMES}"],
             directory)
    return Pki(directory, directory / "ca.pem")


# ----- raw answers -------------------------------------------------------------

def answer(body: bytes | str = b"", status: str = "200 OK", headers: tuple = (),
           length: Optional[int] = None) -> bytes:
    """An HTTP/1.1 answer as bytes; `length` overrides the Content-Length."""
    if isinstance(body, str):
        body = body.encode()
    head = [f"HTTP/1.1 {status}", "Content-Type: application/json",
            f"Content-Length: {len(body) if length is None else length}", *headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def gzip_answer(compressed: bytes) -> bytes:
    return answer(compressed, headers=("Content-Encoding: gzip",))


def register_body(agent_id=AGENT_ID) -> dict:
    return {"data": {"id": agent_id}, "meta": {"location": f"/v1/agents/{agent_id}"}}


def agent_body(status: str = "Registered", **changes) -> dict:
    data = {"id": AGENT_ID, "status": status, "kestrow_enabled": False, "user_id": USER_ID,
            "linking_key": LINKING_KEY, "created_at": "2026-01-01T00:00:00Z",
            "updated_at": "2026-01-01T00:00:00Z"}
    data.update(changes)
    return {"data": data}


def as_json(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


@dataclasses.dataclass
class Fault:
    """What the server does with one request instead of answering it.

    raw: bytes sent verbatim (empty: nothing), then the connection is closed
    unless keep_open; hang: the answer never comes (the connection stays
    open until the server is closed); once: only the first matching request.
    """
    raw: bytes = b""
    keep_open: bool = False
    hang: bool = False
    once: bool = False


# ----- the API stand-in -----------------------------------------------------------

@dataclasses.dataclass
class Seen:
    """One request as the server received it."""
    endpoint: str
    method: str
    path: str
    headers: list
    body: bytes
    time: float
    connection: int

    def header(self, name: str) -> list:
        return [v for k, v in self.headers if k.lower() == name.lower()]


def endpoint_of(method: str, path: str) -> str:
    parts = path.split("?", 1)[0].strip("/").split("/")
    if parts == ["ping"]:
        return "ping"
    if parts == ["v1", "agents"]:
        return "register"
    if len(parts) == 3 and parts[:2] == ["v1", "agents"]:
        return {"GET": "get", "PATCH": "status"}.get(method, "other")
    if len(parts) == 4 and parts[:2] == ["v1", "agents"] and parts[3] == "groups":
        return "groups"
    return "other"


class ApiServer:
    """The management API on 127.0.0.1 over TLS (HTTP/1.1, keep-alive).

    Without faults it answers ping, register, get, groups and status with
    "200 OK" and fixed records (agent AGENT_ID with LINKING_KEY). With a
    token, a request whose "Authorization" is not that token gets 401, as a
    production service would answer. `faults` maps an endpoint name to a
    Fault or a list of Faults (used in turn; the last one stays).
    """

    def __init__(self, certificate: tuple, faults: Optional[dict] = None,
                 token: Optional[str] = None):
        self.faults = {k: (list(v) if isinstance(v, list) else [v])
                       for k, v in (faults or {}).items()}
        self.token = token
        self.requests: list = []
        self.tls_failures = 0
        self.statuses: list = []
        self._lock = threading.Lock()
        self._closed = threading.Event()
        self._connections = 0
        self._open: list = []
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(*map(str, certificate))
        self._context.set_alpn_protocols(["http/1.1"])
        self._context.num_tickets = 0
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, host: str = API_HOST) -> str:
        return f"https://{host}:{self.port}/"

    def close(self) -> None:
        self._closed.set()
        self._sock.close()
        with self._lock:
            for conn in self._open:
                try:
                    conn.close()
                except OSError:
                    pass

    def endpoints(self) -> list:
        return [r.endpoint for r in self.requests]

    # ----- serving ---------------------------------------------------------

    def _accept(self) -> None:
        while not self._closed.is_set():
            try:
                raw, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._connections += 1
                number = self._connections
                self._open.append(raw)
            threading.Thread(target=self._serve, args=(raw, number), daemon=True).start()

    def _serve(self, raw: socket.socket, number: int) -> None:
        raw.settimeout(HANDSHAKE_SECONDS)
        try:
            conn = self._context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            with self._lock:
                self.tls_failures += 1
            raw.close()
            return
        conn.settimeout(READ_SECONDS)
        buffer = b""
        try:
            while True:
                request, buffer = _read_request(conn, buffer)
                if request is None:
                    return
                method, path, headers, body = request
                seen = Seen(endpoint_of(method, path), method, path, headers, body,
                            time.time(), number)
                with self._lock:
                    self.requests.append(seen)
                if not self._respond(conn, seen):
                    return
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _take_fault(self, endpoint: str) -> Optional[Fault]:
        with self._lock:
            queue = self.faults.get(endpoint)
            if not queue:
                return None
            fault = queue[0]
            if fault.once or len(queue) > 1:
                queue.pop(0)
            return fault

    def _respond(self, conn, seen: Seen) -> bool:
        """Answers one request; False when the connection is to be closed."""
        fault = self._take_fault(seen.endpoint)
        if fault is not None:
            if fault.hang:
                self._closed.wait(HANG_LIMIT_SECONDS)
                return False
            if fault.raw:
                conn.sendall(fault.raw)
            return fault.keep_open
        conn.sendall(self.normal_answer(seen))
        return True

    def normal_answer(self, seen: Seen) -> bytes:
        if self.token is not None and seen.header("Authorization") != [self.token]:
            return answer(b'{"error":"unauthorised"}', "401 Unauthorized")
        if seen.endpoint == "ping":
            return answer(b'{"status":"ok"}')
        if seen.endpoint == "register":
            return answer(as_json(register_body()))
        if seen.endpoint == "get":
            return answer(as_json(agent_body()))
        if seen.endpoint == "groups":
            return answer(b'{"data":{}}')
        if seen.endpoint == "status":
            status = json.loads(seen.body or b"{}").get("status", "")
            with self._lock:
                self.statuses.append(status)
            return answer(as_json(agent_body(status)))
        return answer(b'{"error":"not found"}', "404 Not Found")


def _read_request(conn, buffer: bytes) -> tuple:
    """((method, path, headers, body) or None at the end, rest of the buffer)."""
    while b"\r\n\r\n" not in buffer:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk
    head, buffer = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    length = sum(int(v) for k, v in headers if k.lower() == "content-length")
    while len(buffer) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk
    return (method, path, headers, buffer[:length]), buffer[length:]


class Collector:
    """The log collector: accepts TCP connections and closes them."""

    def __init__(self):
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            conn.close()

    def close(self) -> None:
        self._sock.close()


# ----- sandboxes -----------------------------------------------------------------

def api_sandbox(workdir: Path, pki: Pki, api_url: str, collector_port: int,
                environment: str = "dev", old_conf: Optional[bytes] = OLD_CONF,
                **kwargs) -> Sandbox:
    """A sandboxed host set up for an enrolment against `api_url`: it trusts
    the test authority, maps the test names to loopback, holds a template and
    (unless old_conf is None) an earlier agent configuration."""
    files = dict(kwargs.pop("files", {}))
    if old_conf is not None:
        files.setdefault(OSSEC_CONF, old_conf)
    kwargs.setdefault("template", TEMPLATE)
    kwargs.setdefault("installer_file",
                      installer_yaml(api_url, COLLECTOR_HOST, str(collector_port), environment))
    return Sandbox(workdir, hosts_extra=(HOSTS_LINE,), extra_ca=pki.ca, files=files, **kwargs)


def rendered(collector_port: int, template: bytes = TEMPLATE) -> bytes:
    return template.replace(b"WAZUH_HOST", COLLECTOR_HOST.encode()).replace(
        b"WAZUH_PORT", str(collector_port).encode())
