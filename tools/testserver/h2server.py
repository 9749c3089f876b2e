#!/usr/bin/python3
"""A minimal HTTP/2 server over TLS (ALPN "h2") for the HTTP client's tests.

Every request on every stream is answered with the same status code and body
(--status, --body), which nghttpd cannot do for codes such as 402. It writes
its port to DIR/port and one line per answered stream to DIR/requests.jsonl.
Only what a client needs for simple requests is spoken: SETTINGS, PING,
HEADERS, DATA and GOAWAY; header blocks are not decoded.
"""

import argparse
import json
import os
import socket
import socketserver
import ssl
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x4, 0x6, 0x7
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def literal(index_prefix, value):
    """A header field without indexing whose name is a static-table entry."""
    return index_prefix + bytes([len(value)]) + value


def response_frames(stream, status, body):
    block = literal(b"\x08", str(status).encode())                # :status
    block += literal(b"\x0f\x0d", str(len(body)).encode())         # content-length
    if not body:
        return frame(HEADERS, END_HEADERS | END_STREAM, stream, block)
    return frame(HEADERS, END_HEADERS, stream, block) + frame(DATA, END_STREAM, stream, body)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.server.tls.wrap_socket(self.request, server_side=True)
        try:
            read_exact(sock, len(PREFACE))
            sock.sendall(frame(SETTINGS, 0, 0))
            while self.serve_frame(sock):
                pass
        except (ConnectionError, OSError, ssl.SSLError):
            pass

    def serve_frame(self, sock):
        head = read_exact(sock, 9)
        length = struct.unpack(">I", b"\x00" + head[:3])[0]
        kind, flags = head[3], head[4]
        stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
        payload = read_exact(sock, length)
        if kind == SETTINGS and not flags & ACK:
            sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            sock.sendall(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            return False
        elif kind in (HEADERS, DATA) and flags & END_STREAM:
            with open(os.path.join(self.server.folder, "requests.jsonl"), "a",
                      encoding="utf-8") as out:
                out.write(json.dumps({"stream": stream}) + "\n")
            sock.sendall(response_frames(stream, self.server.status, self.server.body))
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default="")
    args = parser.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["h2"])
    server = Server(("127.0.0.1", 0), Handler)
    server.tls, server.folder = tls, args.dir
    server.status, server.body = args.status, args.body.encode()
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
