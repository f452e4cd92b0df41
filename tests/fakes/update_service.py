#!/usr/bin/env python3
"""A stand-in for the update service, for tests only.

Serves whatever the test has put at a path, over plain HTTP on 127.0.0.1. Once it listens it
prints one line "PORT <number>" on standard output; it ends when its standard input reaches its
end (the test that started it has finished or died).

Test controls (all JSON):
  POST /__control/files {...}   serve a path: {"path", then "body" (text) or "body_hex",
                                optionally "status" (default 200), "content_type", "location"
                                (sent as a Location header, for redirects), "chunk_size" and
                                "chunk_delay_ms" (send the body in pieces with a pause before
                                each one after the first), "endless" (no length; the body is
                                sent again and again until the client goes away)}
  POST /__control/reset         forget every path and the request log
  GET  /__control/log           {"requests": [{"method", "path"}]} in arrival order
Every other path answers 404.
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Files:
    def __init__(self):
        self.lock = threading.Lock()
        self.files = {}
        self.log = []

    def put(self, spec):
        if "body_hex" in spec:
            body = bytes.fromhex(spec["body_hex"])
        else:
            body = spec.get("body", "").encode()
        entry = {
            "body": body,
            "status": int(spec.get("status", 200)),
            "content_type": spec.get("content_type", "application/octet-stream"),
            "location": spec.get("location"),
            "chunk_size": max(1, int(spec.get("chunk_size", len(body) or 1))),
            "chunk_delay": float(spec.get("chunk_delay_ms", 0)) / 1000.0,
            "endless": bool(spec.get("endless", False)),
        }
        with self.lock:
            self.files[spec["path"]] = entry

    def reset(self):
        with self.lock:
            self.files.clear()
            self.log.clear()


FILES = Files()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def handle(self):
        try:
            super().handle()
        except ConnectionError:
            pass  # the client went away mid-answer: curl -f stops reading at an error status

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_json(self):
        length = int(self.headers.get("Content-Length", 0))
        raw = self.rfile.read(length) if length else b""
        return json.loads(raw or b"{}")

    def do_POST(self):
        path = urlsplit(self.path).path
        if path == "/__control/files":
            FILES.put(self.read_json())
            return self.send_json(200, {})
        if path == "/__control/reset":
            FILES.reset()
            return self.send_json(200, {})
        self.serve(path)

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/__control/log":
            with FILES.lock:
                return self.send_json(200, {"requests": list(FILES.log)})
        self.serve(path)

    def serve(self, path):
        with FILES.lock:
            FILES.log.append({"method": self.command, "path": path})
            entry = FILES.files.get(path)
        if entry is None:
            return self.send_json(404, {"error": "not found"})
        body = entry["body"]
        self.send_response(entry["status"])
        self.send_header("Content-Type", entry["content_type"])
        if not entry["endless"]:
            self.send_header("Content-Length", str(len(body)))
        if entry["location"]:
            self.send_header("Location", entry["location"])
        self.end_headers()
        size = entry["chunk_size"]
        try:
            while True:
                for start in range(0, len(body), size):
                    if start and entry["chunk_delay"]:
                        time.sleep(entry["chunk_delay"])
                    self.wfile.write(body[start:start + size])
                    self.wfile.flush()
                if not entry["endless"]:
                    break
                if entry["chunk_delay"]:
                    time.sleep(entry["chunk_delay"])
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
