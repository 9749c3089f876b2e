#!/usr/bin/python3
"""A scripted HTTP/1.1 server (TLS by default) for the HTTP client's tests.

It binds a loopback port, writes the port number to DIR/port and then serves
until it is killed. Every request is answered from DIR/script.json, read
afresh for each request:

    {"routes": {"/ping": {"status_line": "HTTP/1.1 200 OK", "body": "x"}, ...}}

A route is chosen by the exact request target, then by its path alone, then
"*"; an unscripted target gets 404. A response may hold:

    status_line   the raw status line without its line end
    headers       a list of [name, value]
    body          text (UTF-8) or body_hex: the body's bytes in hex
    gzip          gzip the body and send "Content-Encoding: gzip"
    corrupt_gzip  send bytes that are not gzip, marked as gzip
    location      adds a Location header
    delay         seconds to wait before answering
    drop          close the connection without answering
    cut_headers   send the status line and headers, then close before the
                  blank line that ends them
    close         close the connection after answering

Each request is appended to DIR/requests.jsonl (method, target, version,
headers in order, body in hex, connection number) before it is answered,
and each accepted connection and finished TLS handshake to DIR/events.jsonl.
"""

import argparse
import gzip
import json
import os
import socket
import socketserver
import ssl
import threading
import time

_lock = threading.Lock()
_connections = 0


def append(path, record):
    with _lock, open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")
        out.flush()


def load_script(folder):
    try:
        with open(os.path.join(folder, "script.json"), encoding="utf-8") as f:
            return json.load(f).get("routes", {})
    except FileNotFoundError:
        return {}


def choose(routes, target):
    path = target.split("?", 1)[0]
    for key in (target, path, "*"):
        if key in routes:
            return routes[key]
    return {"status_line": "HTTP/1.1 404 Not Found", "body": "no route"}


def read_line(stream):
    line = stream.readline(65537)
    if not line:
        return None
    return line.decode("latin-1").rstrip("\r\n")


def read_body(stream, headers):
    lowered = {name.lower(): value for name, value in headers}
    if lowered.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(read_line(stream).split(";")[0], 16)
            if size == 0:
                while read_line(stream):
                    pass
                return body
            body += stream.read(size)
            stream.readline()
    length = int(lowered.get("content-length", "0") or "0")
    return stream.read(length) if length else b""


def render(spec):
    body = bytes.fromhex(spec["body_hex"]) if "body_hex" in spec else spec.get("body", "").encode()
    headers = [list(h) for h in spec.get("headers", [])]
    if spec.get("gzip"):
        body = gzip.compress(body)
        headers.append(["Content-Encoding", "gzip"])
    if spec.get("corrupt_gzip"):
        body = b"this is not gzip at all"
        headers.append(["Content-Encoding", "gzip"])
    if "location" in spec:
        headers.append(["Location", spec["location"]])
    if spec.get("close"):
        headers.append(["Connection", "close"])
    headers.append(["Content-Length", str(len(body))])
    head = spec.get("status_line", "HTTP/1.1 200 OK") + "\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers)
    return head.encode("latin-1") + b"\r\n" + body


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        global _connections
        with _lock:
            _connections += 1
            self.number = _connections
        append(self.server.events, {"event": "connect", "conn": self.number})
        if self.server.tls is not None:
            self.request = self.server.tls.wrap_socket(
                self.request, server_side=True, do_handshake_on_connect=False)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError) as error:
                append(self.server.events, {"event": "tls_failed", "conn": self.number,
                                            "error": str(error)})
                raise
            append(self.server.events, {"event": "handshake", "conn": self.number,
                                        "reused": self.request.session_reused})
        super().setup()

    def handle(self):
        while self.serve_one():
            pass

    def serve_one(self):
        line = read_line(self.rfile)
        if not line:
            return False
        method, target, version = (line.split(" ", 2) + ["", ""])[:3]
        headers = []
        while True:
            header = read_line(self.rfile)
            if not header:
                break
            name, _, value = header.partition(":")
            headers.append([name, value.strip()])
        body = read_body(self.rfile, headers)
        append(self.server.requests, {"method": method, "target": target, "version": version,
                                      "headers": headers, "body_hex": body.hex(),
                                      "conn": self.number})
        spec = choose(load_script(self.server.folder), target)
        if spec.get("delay"):
            time.sleep(spec["delay"])
        if spec.get("drop"):
            return False
        if spec.get("cut_headers"):
            self.wfile.write(render(spec).split(b"\r\n\r\n", 1)[0] + b"\r\n")
            self.wfile.flush()
            return False
        self.wfile.write(render(spec))
        self.wfile.flush()
        return not spec.get("close")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host, folder, tls):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, 0), Handler)
        self.folder = folder
        self.tls = tls
        self.requests = os.path.join(folder, "requests.jsonl")
        self.events = os.path.join(folder, "events.jsonl")

    def handle_error(self, request, client_address):
        pass  # a client that hung up or failed TLS is part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        tls.set_alpn_protocols(["http/1.1"])
    server = Server(args.host, args.dir, tls)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
