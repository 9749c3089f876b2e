#!/usr/bin/python3
"""A small forward proxy for the HTTP client's tests.

It takes CONNECT tunnels and absolute-form plain HTTP requests, and reaches
every target host through a loopback address of its own mapping (--map
NAME=ADDR; any other name is refused with 502), so a test can use a host name
that is not loopback to the client while all traffic stays on this machine.
It writes its port to DIR/port and every request line to DIR/proxy.jsonl.
"""

import argparse
import json
import os
import socket
import socketserver
import threading

_lock = threading.Lock()


def record(folder, entry):
    with _lock, open(os.path.join(folder, "proxy.jsonl"), "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def split_target(authority, default_port):
    if authority.startswith("["):
        host, _, rest = authority[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else default_port
    else:
        host, _, port = authority.partition(":")
        port = port or default_port
    return host.lower(), int(port)


class Handler(socketserver.StreamRequestHandler):
    rbufsize = 0  # unbuffered: whatever follows the head is piped untouched

    def handle(self):
        line = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
        method, target, version = (line.split(" ", 2) + ["", ""])[:3]
        head = []
        while True:
            header = self.rfile.readline(65537)
            if header in (b"\r\n", b"\n", b""):
                break
            head.append(header)
        record(self.server.folder, {"method": method, "target": target,
                                    "headers": [h.decode("latin-1").rstrip("\r\n") for h in head]})
        if method == "CONNECT":
            host, port = split_target(target, "443")
            prefix = b""
        else:
            rest = target.split("://", 1)[1]
            authority, _, path = rest.partition("/")
            host, port = split_target(authority, "80")
            prefix = f"{method} /{path} {version}\r\n".encode("latin-1") + b"".join(head) + b"\r\n"
        address = self.server.mapping.get(host)
        if address is None:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection((address, port))
        if method == "CONNECT":
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
        else:
            upstream.sendall(prefix)
        back = threading.Thread(target=pipe, args=(upstream, self.connection), daemon=True)
        back.start()
        pipe(self.connection, upstream)
        back.join()
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--map", action="append", default=[])
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.folder = args.dir
    server.mapping = dict(item.lower().split("=", 1) for item in args.map)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
