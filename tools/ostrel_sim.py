#!/usr/bin/python3
"""A simulated Ostrel service on loopback, for the black-box tests and the demo.

Standard library only; certificates are made with the ``openssl`` command.

Commands
--------
``ostrel_sim.py serve --state-dir DIR [--host 127.0.0.1] [--api-port 0]
[--collector-port 0] [--token TOKEN] [--faults FILE] [--base-path /]
[--no-gzip]``

    Makes (or reuses) a certificate authority and a server certificate in DIR
    (``ca.pem``, ``ca.key``, ``server.pem``, ``server.key``; the server
    certificate names DNS:localhost, DNS:api.ostrel.test,
    DNS:collector.ostrel.test and IP:127.0.0.1), starts

    - the management API over HTTPS (HTTP/1.1 with keep-alive, ALPN
      "http/1.1"), and
    - the log collector, a TCP listener that accepts connections, reads until
      the client closes (at most a few seconds) and closes them,

    then writes ``DIR/ready.json`` atomically::

        {"api_port": N, "collector_port": N, "ca_file": "DIR/ca.pem", "pid": N}

    and runs until SIGTERM or SIGINT. Port 0 picks a free port. Only loopback
    addresses may be bound.

``ostrel_sim.py show --state-dir DIR``

    Prints the agents (id, status, groups, friendly name, hardware id and the
    status history) for people.

Management API
--------------
Paths are under the base path (default "/"), so the base URL is
``https://api.ostrel.test:PORT/`` or ``https://localhost:PORT/``.

=====================================  ========  ==========================
request                                endpoint  answer (200 OK)
=====================================  ========  ==========================
GET  /ping                             ping      ``{"status":"ok"}``
POST /v1/agents                        register  ``{"data":{"id":ID},
                                                 "meta":{"location":
                                                 "/v1/agents/ID"}}``
GET  /v1/agents/{id}?linking_key=true  get       the agent record
POST /v1/agents/{id}/groups            groups    ``{"data":{"groups":[..]}}``
PATCH /v1/agents/{id}                  status    the updated agent record
=====================================  ========  ==========================

The agent record is ``{"data":{"id","status","kestrow_enabled","user_id",
"linking_key","created_at","updated_at"}}``; ids look like ``agt-<hex>``,
user ids like ``usr-<hex>``, the linking key is base64 text and a new agent's
status is "Registered". Without ``linking_key=true`` the fetch leaves the key
out.

Identity, checked on every request: either "X-Consumer-Custom-Id: 1-1" with
"X-Consumer-Groups" holding the request's scope ("ostrel.read" for GET,
"ostrel.write" otherwise; a comma-separated list may hold several), or
"Authorization" equal to the --token value byte for byte. Anything else is
401. A body that is not the expected JSON is 400 (registration: an object;
groups: ``{"groups": [texts]}``; status: ``{"status": text}``). An unknown
agent is 404, an unknown path 404, a wrong method 405. When the request's
"Accept-Encoding" allows gzip the answer is gzip-encoded (unless --no-gzip).

Records kept in DIR
-------------------
``requests.jsonl``: one JSON line per request, written before the answer is
sent: ``seq``, ``time`` (float epoch), ``connection`` (number of the TCP
connection, from 1), ``tls_session_reused``, ``tls_version``, ``alpn``,
``method``, ``path`` (with the query, as sent), ``version``, ``headers``
(list of [name, value] pairs in the order sent), ``body`` (text; bytes that
are not UTF-8 are replaced) and ``body_base64`` (only when the body is not
UTF-8), ``endpoint``, ``status`` (the code answered, null when dropped),
``fault`` (the fault applied, or null).

``agents.json``: ``{id: {id, status, status_history: [{status, time}],
groups, groups_history: [[...]], friendly_name, hardware_id, hosting_type,
os, sid, kestrow, user_id, linking_key, created_at, updated_at,
registration}}`` where ``registration`` is the decoded registration body.

``stats.json``, rewritten on each change: ``api_connections``,
``tls_handshakes``, ``tls_failures``, ``tls_sessions_reused``, ``requests``,
``collector_connections``.

``collector.jsonl``: one line per collector connection: ``time``,
``closed_at``, ``bytes`` (bytes the client sent before closing).

Faults
------
``--faults FILE`` names a JSON file holding a list of faults; it is re-read on
every request, so a test may change it while the simulator runs. The first
entry whose ``endpoint`` matches the request applies::

    {"endpoint": "ping|register|get|groups|status",
     "status": 402,              # answer with this code (no state change)
     "reason": "Payment Required",  # reason phrase; "" leaves it out
     "status_line": "HTTP/1.1 200 OK ",  # the whole status line, verbatim
     "body": "...",              # answer body (text), default empty
     "headers": [["Location", "/ping"]],  # extra answer headers
     "apply": true,              # act on the request before the faulty answer
     "delay": 1.5,               # seconds to wait before answering
     "drop": true,               # close the connection without an answer
     "once": true}               # applies to one request only

A fault with only ``delay`` answers normally after the wait. A ``once`` fault
is remembered as used by its position and content for the life of the
process.
"""

from __future__ import annotations

import argparse
import base64
import gzip
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from http import HTTPStatus
from pathlib import Path
from typing import Optional
from urllib.parse import parse_qs, unquote, urlsplit

SERVER_NAMES = ("localhost", "api.ostrel.test", "collector.ostrel.test")
SCOPE_READ = "ostrel.read"
SCOPE_WRITE = "ostrel.write"
DEV_CUSTOM_ID = "1-1"

MAX_HEADER_BYTES = 64 * 1024
MAX_BODY_BYTES = 4 * 1024 * 1024
IDLE_TIMEOUT = 120.0          # a keep-alive connection idle this long is closed
HANDSHAKE_TIMEOUT = 10.0
COLLECTOR_READ_TIMEOUT = 5.0  # how long a collector connection is read


# ----- certificates -----------------------------------------------------------

def _openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(state: Path) -> None:
    """Makes ca.pem/ca.key and server.pem/server.key unless they exist."""
    files = [state / n for n in ("ca.pem", "ca.key", "server.pem", "server.key")]
    if all(f.exists() for f in files):
        return
    ext = state / "server.ext"
    sans = ",".join([f"DNS:{n}" for n in SERVER_NAMES] + ["IP:127.0.0.1"])
    ext.write_text("basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n"
                   f"subjectAltName={sans}\n")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
             "-subj", "/O=Ostrel Simulator/CN=Ostrel Simulator Root CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=state)
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/O=Ostrel Simulator/CN=api.ostrel.test", cwd=state)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "825", "-sha256",
             "-extfile", "server.ext", cwd=state)
    for name in ("ca.key", "server.key"):
        (state / name).chmod(0o600)


# ----- state --------------------------------------------------------------------

def _now_iso() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _write_json_atomic(path: Path, data) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}.{threading.get_ident()}.tmp")
    tmp.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n")
    os.replace(tmp, path)


class State:
    """Agents, counters and the request log of one simulator, on disk."""

    def __init__(self, directory: Path):
        self.dir = directory
        self.lock = threading.Lock()
        self.agents: dict = {}
        self.stats = {"api_connections": 0, "tls_handshakes": 0, "tls_failures": 0,
                      "tls_sessions_reused": 0, "requests": 0, "collector_connections": 0}
        self.seq = 0
        self.connections = 0
        agents_file = directory / "agents.json"
        if agents_file.exists():
            self.agents = json.loads(agents_file.read_text() or "{}")
        self._save_stats()

    def _save_stats(self) -> None:
        _write_json_atomic(self.dir / "stats.json", self.stats)

    def _save_agents(self) -> None:
        _write_json_atomic(self.dir / "agents.json", self.agents)

    def count(self, key: str) -> None:
        with self.lock:
            self.stats[key] += 1
            self._save_stats()

    def new_connection(self) -> int:
        with self.lock:
            self.connections += 1
            self.stats["api_connections"] += 1
            self._save_stats()
            return self.connections

    def log_request(self, record: dict) -> None:
        with self.lock:
            self.seq += 1
            record = {"seq": self.seq, **record}
            self.stats["requests"] += 1
            with open(self.dir / "requests.jsonl", "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
            self._save_stats()

    def log_collector(self, record: dict) -> None:
        with self.lock:
            with open(self.dir / "collector.jsonl", "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

    # Agent operations; each returns the agent (a copy) or None.

    def register(self, payload: dict) -> dict:
        with self.lock:
            agent_id = "agt-" + secrets.token_hex(8)
            number = len(self.agents) + 1
            name = str(payload.get("friendly_name", ""))
            key_text = f"{number:03d} {name} any {secrets.token_hex(32)}"
            now = _now_iso()
            agent = {
                "id": agent_id, "status": "Registered",
                "status_history": [{"status": "Registered", "time": time.time()}],
                "groups": [], "groups_history": [],
                "friendly_name": name, "hardware_id": payload.get("hardware_id", ""),
                "hosting_type": payload.get("hosting_type", ""), "os": payload.get("os", ""),
                "sid": payload.get("sid", 0), "kestrow": bool(payload.get("kestrow", False)),
                "user_id": "usr-" + secrets.token_hex(6),
                "linking_key": base64.b64encode(key_text.encode()).decode(),
                "created_at": now, "updated_at": now, "registration": payload,
            }
            self.agents[agent_id] = agent
            self._save_agents()
            return dict(agent)

    def get(self, agent_id: str) -> Optional[dict]:
        with self.lock:
            agent = self.agents.get(agent_id)
            return dict(agent) if agent else None

    def set_groups(self, agent_id: str, groups: list) -> Optional[dict]:
        with self.lock:
            agent = self.agents.get(agent_id)
            if agent is None:
                return None
            agent["groups"] = list(groups)
            agent["groups_history"].append(list(groups))
            agent["updated_at"] = _now_iso()
            self._save_agents()
            return dict(agent)

    def set_status(self, agent_id: str, status: str) -> Optional[dict]:
        with self.lock:
            agent = self.agents.get(agent_id)
            if agent is None:
                return None
            agent["status"] = status
            agent["status_history"].append({"status": status, "time": time.time()})
            agent["updated_at"] = _now_iso()
            self._save_agents()
            return dict(agent)


def agent_record(agent: dict, with_key: bool = True) -> dict:
    data = {"id": agent["id"], "status": agent["status"],
            "kestrow_enabled": agent["kestrow"], "user_id": agent["user_id"],
            "linking_key": agent["linking_key"] if with_key else "",
            "created_at": agent["created_at"], "updated_at": agent["updated_at"]}
    return {"data": data}


# ----- faults -------------------------------------------------------------------

class Faults:
    def __init__(self, path: Optional[Path]):
        self.path = path
        self.used: set = set()
        self.lock = threading.Lock()

    def take(self, endpoint: str) -> Optional[dict]:
        """The fault for this request, or None. Re-reads the file each time."""
        if self.path is None or not self.path.exists():
            return None
        try:
            entries = json.loads(self.path.read_text() or "[]")
        except (OSError, ValueError) as exc:
            print(f"ostrel_sim: ignoring unreadable faults file: {exc}", file=sys.stderr)
            return None
        with self.lock:
            for index, fault in enumerate(entries):
                if not isinstance(fault, dict) or fault.get("endpoint") != endpoint:
                    continue
                key = (index, json.dumps(fault, sort_keys=True))
                if fault.get("once") and key in self.used:
                    continue
                if fault.get("once"):
                    self.used.add(key)
                return fault
        return None


# ----- HTTP ---------------------------------------------------------------------

class Request:
    def __init__(self, method: str, target: str, version: str, headers: list, body: bytes):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def wants_gzip(self) -> bool:
        accept = self.header("Accept-Encoding") or ""
        for item in accept.split(","):
            parts = item.strip().split(";")
            if parts[0].strip().lower() in ("gzip", "*"):
                q = [p.strip() for p in parts[1:] if p.strip().startswith("q=")]
                if not q or float(q[0][2:] or 0) > 0:
                    return True
        return False

    def keep_alive(self) -> bool:
        connection = (self.header("Connection") or "").lower()
        if self.version == "HTTP/1.0":
            return "keep-alive" in connection
        return "close" not in connection


class BadRequest(Exception):
    pass


class Reader:
    """Buffered reading of requests from one connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def read_until(self, marker: bytes, limit: int) -> Optional[bytes]:
        while marker not in self.buf:
            if len(self.buf) > limit:
                raise BadRequest("header too large")
            if not self._fill():
                if self.buf:
                    raise BadRequest("connection closed mid-request")
                return None
        head, _, self.buf = self.buf.partition(marker)
        return head

    def read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self._fill():
                raise BadRequest("connection closed mid-body")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_request(self) -> Optional[Request]:
        head = self.read_until(b"\r\n\r\n", MAX_HEADER_BYTES)
        if head is None:
            return None
        lines = head.decode("latin-1").split("\r\n")
        try:
            method, target, version = lines[0].split(" ")
        except ValueError:
            raise BadRequest(f"bad request line {lines[0]!r}")
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                raise BadRequest(f"bad header line {line!r}")
            headers.append([name, value.strip()])
        request = Request(method, target, version, headers, b"")
        if (request.header("Transfer-Encoding") or "").lower() == "chunked":
            request.body = self._read_chunked()
        else:
            try:
                length = int(request.header("Content-Length") or 0)
            except ValueError:
                raise BadRequest("bad Content-Length")
            if length > MAX_BODY_BYTES:
                raise BadRequest("body too large")
            request.body = self.read_exact(length)
        return request

    def _read_chunked(self) -> bytes:
        body = b""
        while True:
            size_line = self.read_until(b"\r\n", 1024)
            if size_line is None:
                raise BadRequest("connection closed mid-body")
            try:
                size = int(size_line.split(b";")[0], 16)
            except ValueError:
                raise BadRequest("bad chunk size")
            if size == 0:
                self.read_until(b"\r\n", MAX_HEADER_BYTES)  # no trailers expected
                return body
            body += self.read_exact(size)
            self.read_exact(2)
            if len(body) > MAX_BODY_BYTES:
                raise BadRequest("body too large")


class Answer:
    def __init__(self, status: int, body=b"", reason: Optional[str] = None,
                 headers: Optional[list] = None, status_line: Optional[str] = None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.status = status
        self.body = body
        self.reason = reason
        self.headers = list(headers or [])
        self.status_line = status_line

    def head_line(self) -> str:
        if self.status_line is not None:
            return self.status_line
        reason = self.reason
        if reason is None:
            try:
                reason = HTTPStatus(self.status).phrase
            except ValueError:
                reason = ""
        return f"HTTP/1.1 {self.status}" + (f" {reason}" if reason else "")


def error_answer(status: int, message: str) -> Answer:
    return Answer(status, {"error": {"code": status, "message": message}})


# ----- the management API ------------------------------------------------------

class Api:
    def __init__(self, state: State, faults: Faults, token: Optional[str], base_path: str,
                 use_gzip: bool):
        self.state = state
        self.faults = faults
        self.token = token
        self.base = "/" + base_path.strip("/") + "/" if base_path.strip("/") else "/"
        self.gzip = use_gzip

    @staticmethod
    def route(method: str, parts: list) -> tuple:
        """(endpoint, agent id, allowed methods) for a path split on "/"."""
        if parts == ["ping"]:
            return "ping", None, ("GET",)
        if parts == ["v1", "agents"]:
            return "register", None, ("POST",)
        if len(parts) == 3 and parts[:2] == ["v1", "agents"] and parts[2]:
            return ("get" if method == "GET" else "status"), parts[2], ("GET", "PATCH")
        if len(parts) == 4 and parts[:2] == ["v1", "agents"] and parts[3] == "groups":
            return "groups", parts[2], ("POST",)
        return None, None, ()

    def authorised(self, request: Request) -> bool:
        scope = SCOPE_READ if request.method == "GET" else SCOPE_WRITE
        custom_id = request.header("X-Consumer-Custom-Id")
        groups = request.header("X-Consumer-Groups") or ""
        if custom_id == DEV_CUSTOM_ID and scope in [g.strip() for g in groups.split(",")]:
            return True
        authorization = request.header("Authorization")
        return (self.token is not None and authorization is not None
                and authorization == self.token)

    def handle(self, request: Request) -> tuple:
        """(endpoint, answer or None to drop, fault)."""
        split = urlsplit(request.target)
        path = split.path
        if not path.startswith(self.base):
            return None, error_answer(404, "not found"), None
        parts = [unquote(p) for p in path[len(self.base):].split("/")]
        endpoint, agent_id, methods = self.route(request.method, parts)
        if endpoint is None:
            return None, error_answer(404, "not found"), None
        if request.method not in methods:
            return endpoint, error_answer(405, "method not allowed"), None
        fault = self.faults.take(endpoint)
        if fault and fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault and fault.get("drop"):
            return endpoint, None, fault
        if fault and ("status" in fault or "status_line" in fault):
            if fault.get("apply"):
                self.act(endpoint, agent_id, request, split.query)
            return endpoint, Answer(int(fault.get("status", 200)), fault.get("body", ""),
                                    fault.get("reason"), fault.get("headers"),
                                    fault.get("status_line")), fault
        return endpoint, self.act(endpoint, agent_id, request, split.query), fault

    def act(self, endpoint: str, agent_id: Optional[str], request: Request,
            query: str) -> Answer:
        if not self.authorised(request):
            return error_answer(401, "unauthorised")
        if endpoint == "ping":
            return Answer(200, {"status": "ok"})
        body = None
        if endpoint in ("register", "groups", "status"):
            try:
                body = json.loads(request.body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return error_answer(400, "the body is not JSON")
        if endpoint == "register":
            if not isinstance(body, dict):
                return error_answer(400, "the registration must be an object")
            agent = self.state.register(body)
            return Answer(200, {"data": {"id": agent["id"]},
                                "meta": {"location": f"/v1/agents/{agent['id']}"}})
        if endpoint == "get":
            agent = self.state.get(agent_id)
            if agent is None:
                return error_answer(404, "no such agent")
            with_key = parse_qs(query).get("linking_key") == ["true"]
            return Answer(200, agent_record(agent, with_key))
        if endpoint == "groups":
            groups = body.get("groups") if isinstance(body, dict) else None
            if not isinstance(groups, list) or not all(isinstance(g, str) for g in groups):
                return error_answer(400, "groups must be a list of texts")
            agent = self.state.set_groups(agent_id, groups)
            if agent is None:
                return error_answer(404, "no such agent")
            return Answer(200, {"data": {"groups": agent["groups"]}})
        status = body.get("status") if isinstance(body, dict) else None
        if not isinstance(status, str):
            return error_answer(400, "status must be a text")
        agent = self.state.set_status(agent_id, status)
        if agent is None:
            return error_answer(404, "no such agent")
        return Answer(200, agent_record(agent))

    def encode(self, request: Request, answer: Answer) -> bytes:
        body = answer.body
        headers = [["Content-Type", "application/json"]] if body else []
        if body and self.gzip and request.wants_gzip():
            body = gzip.compress(body)
            headers.append(["Content-Encoding", "gzip"])
        headers.append(["Content-Length", str(len(body))])
        headers += answer.headers
        if not request.keep_alive():
            headers.append(["Connection", "close"])
        head = answer.head_line() + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
        return head.encode("latin-1") + b"\r\n" + body


def _body_fields(body: bytes) -> dict:
    try:
        return {"body": body.decode("utf-8")}
    except UnicodeDecodeError:
        return {"body": body.decode("utf-8", errors="replace"),
                "body_base64": base64.b64encode(body).decode()}


def serve_connection(raw: socket.socket, context: ssl.SSLContext, api: Api) -> None:
    state = api.state
    number = state.new_connection()
    raw.settimeout(HANDSHAKE_TIMEOUT)
    try:
        sock = context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
        sock.do_handshake()
    except (OSError, ssl.SSLError):
        state.count("tls_failures")
        raw.close()
        return
    state.count("tls_handshakes")
    reused = bool(sock.session_reused)
    if reused:
        state.count("tls_sessions_reused")
    sock.settimeout(IDLE_TIMEOUT)
    reader = Reader(sock)
    try:
        while True:
            try:
                request = reader.read_request()
            except BadRequest as exc:
                sock.sendall(api.encode(Request("GET", "/", "HTTP/1.1", [["Connection", "close"]],
                                                b""), error_answer(400, str(exc))))
                return
            if request is None:
                return
            received = time.time()
            endpoint, answer, fault = api.handle(request)
            state.log_request({
                "time": received, "connection": number, "tls_session_reused": reused,
                "tls_version": sock.version(), "alpn": sock.selected_alpn_protocol(),
                "method": request.method, "path": request.target, "version": request.version,
                "headers": request.headers, **_body_fields(request.body),
                "endpoint": endpoint, "status": answer.status if answer else None,
                "fault": fault})
            if answer is None:
                return
            sock.sendall(api.encode(request, answer))
            if not request.keep_alive():
                return
    except (OSError, ssl.SSLError):
        return
    finally:
        try:
            sock.close()
        except OSError:
            pass


def serve_collector(conn: socket.socket, state: State) -> None:
    opened = time.time()
    state.count("collector_connections")
    received = 0
    conn.settimeout(COLLECTOR_READ_TIMEOUT)
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            received += len(data)
    except OSError:
        pass
    finally:
        conn.close()
    state.log_collector({"time": opened, "closed_at": time.time(), "bytes": received})


def _listen(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(64)
    return sock


def _accept_loop(listener: socket.socket, handler, stop: threading.Event) -> None:
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def server_context(state_dir: Path) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(state_dir / "server.pem", state_dir / "server.key")
    context.set_alpn_protocols(["http/1.1"])
    return context


def serve(args: argparse.Namespace) -> int:
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit(f"ostrel_sim: refusing to listen on {args.host}: loopback addresses only")
    state_dir = Path(args.state_dir).resolve()
    state_dir.mkdir(parents=True, exist_ok=True)
    make_certificates(state_dir)
    state = State(state_dir)
    api = Api(state, Faults(Path(args.faults) if args.faults else None), args.token,
              args.base_path, not args.no_gzip)
    context = server_context(state_dir)

    api_listener = _listen(args.host, args.api_port)
    collector_listener = _listen(args.host, args.collector_port)
    stop = threading.Event()
    threads = [
        threading.Thread(target=_accept_loop, daemon=True, args=(
            api_listener, lambda c: serve_connection(c, context, api), stop)),
        threading.Thread(target=_accept_loop, daemon=True, args=(
            collector_listener, lambda c: serve_collector(c, state), stop)),
    ]
    for thread in threads:
        thread.start()

    def on_signal(signum, frame):  # noqa: ARG001
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    _write_json_atomic(state_dir / "ready.json", {
        "api_port": api_listener.getsockname()[1],
        "collector_port": collector_listener.getsockname()[1],
        "ca_file": str(state_dir / "ca.pem"), "pid": os.getpid()})
    while not stop.wait(0.5):
        pass
    for listener in (api_listener, collector_listener):
        listener.close()
    return 0


# ----- show -----------------------------------------------------------------------

def show(args: argparse.Namespace) -> int:
    path = Path(args.state_dir) / "agents.json"
    agents = json.loads(path.read_text()) if path.exists() else {}
    if not agents:
        print("No agents registered.")
        return 0
    for agent in agents.values():
        history = " -> ".join(h["status"] for h in agent.get("status_history", []))
        print(f"Agent {agent['id']}")
        print(f"  status:        {agent['status']}  (history: {history})")
        print(f"  groups:        {', '.join(agent.get('groups', [])) or '(none)'}")
        print(f"  friendly name: {agent.get('friendly_name', '')}")
        print(f"  hardware id:   {agent.get('hardware_id', '')}")
        print(f"  hosting type:  {agent.get('hosting_type', '')}   os: {agent.get('os', '')}"
              f"   sid: {agent.get('sid', 0)}   kestrow: {agent.get('kestrow', False)}")
        print(f"  user id:       {agent.get('user_id', '')}")
    return 0


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(prog="ostrel_sim.py",
                                     description="Simulated Ostrel service on loopback.")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("serve", help="run the management API and the log collector")
    p.add_argument("--state-dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--api-port", type=int, default=0)
    p.add_argument("--collector-port", type=int, default=0)
    p.add_argument("--token", default=None, help="access token accepted in Authorization")
    p.add_argument("--faults", default=None, help="JSON file of faults, re-read per request")
    p.add_argument("--base-path", default="/", help="path under which the API answers")
    p.add_argument("--no-gzip", action="store_true", help="never gzip the answers")
    p.set_defaults(func=serve)
    s = commands.add_parser("show", help="print the agents the simulator knows")
    s.add_argument("--state-dir", required=True)
    s.set_defaults(func=show)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
