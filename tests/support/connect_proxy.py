#!/usr/bin/env python3
"""A tiny loopback HTTP proxy that logs what it was asked to reach.

Command line (prints the bound port on stdout as one line, then serves until SIGTERM/SIGINT):

  connect_proxy.py [--bind 127.0.0.1] [--port 0] [--log proxy.jsonl] [--port-file FILE] [--credentials USER:PASSWORD]

It understands CONNECT host:port (tunnel, as used for https addresses) and absolute-form requests such as
"GET http://host:port/path HTTP/1.1" (forwarded, as used for plain http addresses). Each request is appended to the
log as one JSON line: {"method": "CONNECT", "target": "studio.test:443"} or {"method": "GET", "target":
"http://..."}. The proxy connects to the requested host through the normal name resolution, so inside with-test-net
the test names reach the test servers. With --credentials it demands them (Basic): a request without a matching
Proxy-Authorization header gets 407 with a Basic challenge on the same connection, and is logged with "authorized":
false; one with them is logged with "authorized": true and served.

Python API: with ConnectProxy(log_path=None) as proxy: proxy.port, proxy.requests
"""

import argparse
import base64
import json
import os
import select
import signal
import socket
import socketserver
import sys
import threading
import urllib.parse


class _Handler(socketserver.StreamRequestHandler):
    # Unbuffered reads: the request head is read byte by byte, so nothing the client sends after it is left behind in
    # a buffer when the tunnel starts.
    rbufsize = 0

    def _read_request(self):
        line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        parts = line.split(" ")
        if len(parts) != 3:
            return None
        header_lines = []
        while True:
            header = self.rfile.readline(65536)
            if header in (b"\r\n", b"\n", b""):
                break
            header_lines.append(header)
        return parts[0], parts[1], parts[2], header_lines

    def _authorized(self, header_lines):
        for header in header_lines:
            name, _, value = header.decode("latin-1").partition(":")
            if name.strip().lower() == "proxy-authorization":
                scheme, _, token = value.strip().partition(" ")
                return scheme.lower() == "basic" and token.strip() == self.server.expected_token
        return False

    def handle(self):
        while True:
            request = self._read_request()
            if request is None:
                return
            method, target, version, header_lines = request
            if self.server.expected_token is None:
                self.server.log({"method": method, "target": target})
                break
            authorized = self._authorized(header_lines)
            self.server.log({"method": method, "target": target, "authorized": authorized})
            if authorized:
                break
            self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"ervo-test\"\r\nContent-Length: 0\r\n\r\n")
            self.wfile.flush()

        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)))
            except OSError:
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            self._pipe(upstream)
            return

        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((url.hostname, url.port or 80))
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        origin_form = (url.path or "/") + ("?" + url.query if url.query else "")
        kept = [h for h in header_lines if not h.lower().startswith((b"proxy-", b"connection:"))]
        upstream.sendall(("%s %s %s\r\n" % (method, origin_form, version)).encode("latin-1") + b"".join(kept) +
                         b"Connection: close\r\n\r\n")
        self._pipe(upstream)

    def _pipe(self, upstream):
        client = self.connection
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [])
                for sock in readable:
                    data = sock.recv(65536)
                    if not data:
                        return
                    (upstream if sock is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, log_path, credentials=None):
        super().__init__(address, _Handler)
        self.expected_token = base64.b64encode(credentials.encode("utf-8")).decode() if credentials else None
        self._lock = threading.Lock()
        self._log_path = log_path
        self.entries = []

    def log(self, entry):
        with self._lock:
            self.entries.append(entry)
            if self._log_path:
                with open(self._log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def handle_error(self, request, client_address):
        pass


class ConnectProxy:
    def __init__(self, bind="127.0.0.1", port=0, log_path=None, credentials=None):
        self._server = _Server((bind, port), log_path, credentials)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()

    @property
    def requests(self):
        with self._server._lock:
            return list(self._server.entries)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--port-file")
    parser.add_argument("--credentials", help="USER:PASSWORD that the proxy demands (Basic)")
    args = parser.parse_args()
    server = _Server((args.bind, args.port), args.log, args.credentials)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
