#!/usr/bin/env python3
"""Scriptable HTTPS / HTTP test server for loopback tests.

Command line (prints the bound port on stdout as one line, then serves until SIGTERM/SIGINT):

  https_server.py --routes ROUTES.json [--bind 127.0.0.1] [--port 0]
                  [--cert server.pem --key server.key | --plain] [--log requests.jsonl] [--port-file FILE]

Without --cert the server speaks plain HTTP. --port 0 picks a free port.

ROUTES.json is an object that maps a request path to a response, or to a list of responses (the n-th request to the
path gets the n-th entry, the last one repeats). The key "*" answers every path without an entry (default: 404).
A path with a query is looked up first with the query, then without it. The file is read again whenever it changes,
so a test may rewrite it while the server runs. A response is an object:

  status      HTTP status code (default 200; 302 when "redirect" is given)
  reason      reason phrase (default: the standard one)
  headers     object of extra response headers
  body        body text (UTF-8)              body_base64  body bytes in base64
  body_file   path of a file sent as body    json         any JSON value, sent with Content-Type application/json
  redirect    address for the Location header
  chunked     true: send the body with Transfer-Encoding: chunked (in chunks of "chunk_size", default 4096)
  truncate    N: announce the whole Content-Length but send only N body bytes, then close the connection
  close       true: close the connection without answering
  hang        true: read the request, answer nothing and keep the connection open until the server stops
  stall       N: announce the whole Content-Length, send N body bytes, then hold the connection until the server
              stops (a transfer that is still running)
  endless     true: send the body again and again, chunked, until the client goes away
  trickle     N: announce the whole Content-Length, then send N body bytes a second (a connection that is alive but
              slower than anyone can wait for)
  delay       seconds to wait before answering (for manual experiments; tests must not depend on timing)
  ranges      true: a request with "Range: bytes=N-" (N inside the body) gets 206 with the rest and its
              Content-Range, unless its If-Range differs from the response's ETag header; "stall" then counts
              bytes of that rest

Every request is appended to the --log file as one JSON line: {"method", "path", "headers" (lower-case names),
"body" (text, when the request had one), "tls" (bool)}. In the Python API's entries, "sent" then counts the body
bytes written in answer (as far as the client took them).

Python API (same behaviour, server in a background thread):

  with TestServer({"/latest.json": {"json": {...}}}, cert=..., key=...) as server:
      server.port, server.url("/latest.json"), server.requests, server.set_routes({...})
"""

import argparse
import base64
import http.server
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time


class Routes:
    """The route table, either fixed (Python API) or read from a file that may change."""

    def __init__(self, table=None, path=None):
        self._lock = threading.Lock()
        self._table = table or {}
        self._path = path
        self._mtime = None
        self._hits = {}

    def set(self, table):
        with self._lock:
            self._table = table
            self._hits = {}

    def _reload(self):
        if self._path is None:
            return
        try:
            st = os.stat(self._path)
        except FileNotFoundError:
            return
        # Writers replace the file by renaming a new one over it, so the inode tells a new table even when the
        # file system's clock is too coarse to move the modification time.
        mtime = (st.st_ino, st.st_mtime_ns, st.st_size)
        if mtime != self._mtime:
            with open(self._path) as f:
                self._table = json.load(f)
            self._mtime = mtime
            self._hits = {}

    def response_for(self, target):
        with self._lock:
            self._reload()
            path = target.split("?", 1)[0]
            for key in (target, path, "*"):
                if key in self._table:
                    entry = self._table[key]
                    break
            else:
                return {"status": 404, "body": "not found"}
            if isinstance(entry, list):
                if not entry:
                    return {"status": 404, "body": "not found"}
                n = self._hits.get(key, 0)
                self._hits[key] = n + 1
                return entry[min(n, len(entry) - 1)]
            return entry


class RequestLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._path = path
        self.entries = []

    def add(self, entry):
        with self._lock:
            self.entries.append(entry)
            if self._path:
                with open(self._path, "a") as f:
                    f.write(json.dumps(entry) + "\n")


def body_of(response):
    if "json" in response:
        return json.dumps(response["json"]).encode()
    if "body_base64" in response:
        return base64.b64decode(response["body_base64"])
    if "body_file" in response:
        with open(response["body_file"], "rb") as f:
            return f.read()
    return response.get("body", "").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ervo-test-server"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "tls": isinstance(self.connection, ssl.SSLSocket),
        }
        if request_body:
            entry["body"] = request_body.decode("utf-8", "replace")
        self.server.request_log.add(entry)

        response = self.server.routes.response_for(self.path)
        if response.get("delay"):
            time.sleep(float(response["delay"]))
        if response.get("hang"):
            self.server.stopped.wait()
            self.close_connection = True
            return
        if response.get("close"):
            self.close_connection = True
            return

        body = body_of(response)
        status = int(response.get("status", 302 if "redirect" in response else 200))
        headers = dict(response.get("headers", {}))
        entry["sent"] = 0
        if response.get("ranges") and status == 200:
            asked = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", "").strip())
            etag = next((v for k, v in headers.items() if k.lower() == "etag"), None)
            if_range = self.headers.get("If-Range")
            if asked and int(asked.group(1)) < len(body) and (if_range is None or if_range == etag):
                first = int(asked.group(1))
                headers["Content-Range"] = "bytes %d-%d/%d" % (first, len(body) - 1, len(body))
                body = body[first:]
                status = 206
        if "json" in response:
            headers.setdefault("Content-Type", "application/json")
        if "redirect" in response:
            headers["Location"] = response["redirect"]

        self.send_response(status, response.get("reason"))
        for name, value in headers.items():
            self.send_header(name, value)
        if response.get("endless"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"%x\r\n" % len(body) + body + b"\r\n"
            try:
                while not self.server.stopped.is_set():
                    self.wfile.write(piece)
            except OSError:
                pass
            self.close_connection = True
            return
        if response.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command != "HEAD":
                size = int(response.get("chunk_size", 4096))
                for start in range(0, len(body), size):
                    piece = body[start:start + size]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            return
        if status != 204 and status != 304 and not any(h.lower() == "content-length" for h in headers):
            self.send_header("Content-Length", str(len(body)))
        if "truncate" in response:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD" or status in (204, 304):
            return
        if "stall" in response:
            self.wfile.write(body[:int(response["stall"])])
            self.wfile.flush()
            entry["sent"] = min(len(body), int(response["stall"]))
            self.server.stopped.wait()
            self.close_connection = True
            return
        if "trickle" in response:
            size = int(response["trickle"])
            try:
                for start in range(0, len(body), size):
                    self.wfile.write(body[start:start + size])
                    self.wfile.flush()
                    if self.server.stopped.wait(1):
                        break
            except OSError:
                pass
            self.close_connection = True
            return
        if "truncate" in response:
            self.wfile.write(body[:int(response["truncate"])])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)
        entry["sent"] = len(body)

    do_GET = _handle
    do_POST = _handle
    do_HEAD = _handle
    do_PUT = _handle
    do_DELETE = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, routes, request_log, tls_context):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, Handler)
        self.routes = routes
        self.request_log = request_log
        self.tls_context = tls_context
        self.stopped = threading.Event()

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            # The handshake happens in the handler thread (first read), so a client that never finishes it cannot
            # stall the accept loop.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # Refused handshakes (the negative TLS tests) and clients that hang up are expected here.
        pass


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class TestServer:
    """In-process server for Python tests."""

    def __init__(self, routes=None, bind="127.0.0.1", port=0, cert=None, key=None, log_path=None, routes_path=None):
        self.routes = Routes(routes, routes_path)
        self.log = RequestLog(log_path)
        context = tls_context(cert, key) if cert else None
        self._server = _Server((bind, port), self.routes, self.log, context)
        self.bind = bind
        self.port = self._server.server_address[1]
        self.scheme = "https" if cert else "http"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.stopped.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_routes(self, routes):
        self.routes.set(routes)

    @property
    def requests(self):
        return list(self.log.entries)

    def url(self, path="/", host=None):
        host = host or (("[%s]" % self.bind) if ":" in self.bind else self.bind)
        default = 443 if self.scheme == "https" else 80
        port = "" if self.port == default else ":%d" % self.port
        return "%s://%s%s%s" % (self.scheme, host, port, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("--port-file")
    args = parser.parse_args()
    if args.cert and args.plain:
        parser.error("--cert and --plain exclude each other")
    if bool(args.cert) != bool(args.key):
        parser.error("--cert needs --key")

    server = TestServer(None, args.bind, args.port, args.cert, args.key, args.log, args.routes)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % server.port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print(server.port, flush=True)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        server._server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server._server.stopped.set()
        server._server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
