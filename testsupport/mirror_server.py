#!/usr/bin/env python3
"""A local download mirror for tests: serves one folder over HTTP and HTTPS on 127.0.0.1.

Started by testsupport/MirrorServer.cpp as a child process; see MirrorServer.h for the C++ side.

    mirror_server.py --root DIR --rules FILE --log FILE --cert PEM --key PEM

Binds two ephemeral ports and prints one line "READY <http port> <https port>" on stdout once both
accept connections. Exits when its parent goes away or on SIGTERM.

Per-path behaviours come from the JSON rules file, read afresh on every request so a test can
change them while the server runs: {"/path": {"kind": KIND, ...}}. The path is matched without its
query string. Kinds:
  status    answer "status" (e.g. 404) with "body", or a short text naming the status
  redirect  answer "status" (default 302) with Location "location" (a path or a full URL)
  drop      declare the whole file's Content-Length, send "bytes" bytes, then close the connection
  stall     declare the whole file's Content-Length, send "bytes" bytes, then send nothing more
  slow      send the file in pieces of "chunk" bytes with "delay" seconds between them
  nolength  send the file without a Content-Length; the end of the connection ends the body
Any other path serves the file below the root (404 when there is none). HEAD answers every
behaviour with its status line and headers only. A POST (its body read by its Content-Length, at
most 16 MiB) is answered by a status or stall rule of its path, else with 200 and a short text.

Every request is appended to the log file before it is answered, one line per request:
"METHOD<TAB>PATH-WITH-QUERY<TAB>Header: value<TAB>Header: value...", and for a POST a last field
"=" followed by the body in hexadecimal.
"""

import argparse
import json
import os
import posixpath
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STALL_SECONDS = 600
MAX_BODY = 16 * 1024 * 1024


class Mirror:
    def __init__(self, root, rules, log):
        self.root = os.path.realpath(root)
        self.rules_file = rules
        self.log_file = log
        self.log_lock = threading.Lock()

    def rule_for(self, path):
        try:
            with open(self.rules_file, "r", encoding="utf-8") as f:
                return json.load(f).get(path)
        except (FileNotFoundError, ValueError):
            return None

    def record(self, method, path, headers, body=None):
        fields = [method, path] + ["%s: %s" % (k, v) for k, v in headers.items()]
        if body is not None:
            fields.append("=" + body.hex())
        line = "\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields) + "\n"
        with self.log_lock:
            with open(self.log_file, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()

    def file_for(self, path):
        """The served file for a URL path, or None; never a name outside the root."""
        parts = [p for p in posixpath.normpath(urllib.parse.unquote(path)).split("/") if p]
        if any(p in (".", "..") for p in parts):
            return None
        candidate = os.path.realpath(os.path.join(self.root, *parts))
        if not candidate.startswith(self.root + os.sep) or not os.path.isfile(candidate):
            return None
        return candidate


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection; a body may end with the connection
    server_version = "OrvantaTestMirror/1"

    def log_message(self, format, *args):  # the request log file replaces the console log
        pass

    def do_GET(self):
        self.answer(head=False)

    def do_HEAD(self):
        self.answer(head=True)

    def do_POST(self):
        mirror = self.server.mirror
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            mirror.record(self.command, self.path, self.headers, b"")
            return self.send_text(413, False)
        body = self.rfile.read(length)
        mirror.record(self.command, self.path, self.headers, body)
        rule = mirror.rule_for(urllib.parse.urlsplit(self.path).path) or {}
        if rule.get("kind") == "stall":
            time.sleep(STALL_SECONDS)
            return
        if rule.get("kind") == "status":
            return self.send_text(int(rule.get("status", 404)), False, rule.get("body"))
        return self.send_text(200, False)

    def answer(self, head):
        mirror = self.server.mirror
        mirror.record(self.command, self.path, self.headers)
        path = urllib.parse.urlsplit(self.path).path
        rule = mirror.rule_for(path) or {}
        kind = rule.get("kind", "serve")

        if kind == "status":
            return self.send_text(int(rule.get("status", 404)), head, rule.get("body"))
        if kind == "redirect":
            self.send_response(int(rule.get("status", 302)))
            self.send_header("Location", rule["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        file = mirror.file_for(path)
        if file is None:
            return self.send_text(404, head)
        with open(file, "rb") as f:
            body = f.read()

        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return

        if kind == "drop":
            self.wfile.write(body[: int(rule.get("bytes", len(body) // 2))])
            self.wfile.flush()
            self.close_connection = True
            return
        if kind == "stall":
            self.wfile.write(body[: int(rule.get("bytes", 0))])
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
            return
        if kind == "slow":
            chunk = max(1, int(rule.get("chunk", 1024)))
            delay = float(rule.get("delay", 0.05))
            for start in range(0, len(body), chunk):
                self.wfile.write(body[start : start + chunk])
                self.wfile.flush()
                time.sleep(delay)
            return
        self.wfile.write(body)

    def send_text(self, status, head, text=None):
        body = (text if text else "status %d\n" % status).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, mirror, context=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.mirror = mirror
        self.context = context

    def finish_request(self, request, client_address):
        if self.context is not None:
            # The handshake runs on the request's own thread, so a client that connects and
            # says nothing holds up no one else.
            request.settimeout(30)
            request = self.context.wrap_socket(request, server_side=True)
            request.settimeout(None)
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is a test's intent, not a server fault


def watch_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    mirror = Mirror(args.root, args.rules, args.log)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    plain = Server(mirror)
    secure = Server(mirror, context)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch_parent, daemon=True).start()

    sys.stdout.write("READY %d %d\n" % (plain.server_address[1], secure.server_address[1]))
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    main()
