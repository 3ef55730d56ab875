"""Shared part of the scripted model servers: scenario loading, bounds, request log, SSE writing.

A scenario is a JSON file: {"replies": [...], "default": {...}, "usage": {...}}. Every model request
takes the next reply in order; once they are used up it gets "default" (a 500 error when absent).
A reply is one of
  {"text": "...", "usage": {...}}            a final assistant message
  {"exec": "shell command", "usage": {...}}  a request to run a shell command
  {"error": 404, "message": "...", "type": "...", "headers": {...}}   an HTTP error
  {"cut": true, "text": "..."}               a stream that ends in the middle (no completion event)
"usage" of a reply: {"input": n, "cached": n, "output": n} (this request's own tokens).
"models": {"name": reply} answers every request for that model with that reply (the list is
left alone), e.g. a model that is always unknown; a name ending in "*" matches every model that
starts with the rest (Claude Code sends its aliases as full, dated model names).
"catalog" at the top is served at GET /catalog.json (a model catalogue for refreshes).
"usage" at the top is the body of GET /backend-api/wham/usage (the ChatGPT usage endpoint).

The server listens on 127.0.0.1 only, on a port the system picks, prints "PORT <n>" as its first
line, appends every request to the --log file as one JSON line, and ends after --max-requests
requests or --lifetime seconds, whichever comes first.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time


class Script:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.scenario = json.load(f)
        self.replies = list(self.scenario.get("replies", []))
        self.lock = threading.Lock()
        self.served = 0

    def next_reply(self, model=""):
        for name, fixed in self.scenario.get("models", {}).items():
            if name == model or (name.endswith("*") and model.startswith(name[:-1])):
                return fixed
        with self.lock:
            self.served += 1
            if self.replies:
                return self.replies.pop(0)
        return self.scenario.get("default", {"error": 500, "message": "scenario exhausted"})


def make_handler_base(opts, script, stop):
    count = {"n": 0}
    count_lock = threading.Lock()

    class Base(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if self.headers.get("Content-Encoding", "") == "zstd":
                return {"undecoded": "zstd"}
            try:
                return json.loads(raw) if raw else None
            except ValueError:
                return {"unparsed": raw.decode("utf-8", "replace")[:2000]}

        def record(self, body, reply=None):
            with count_lock:
                count["n"] += 1
                n = count["n"]
            entry = {"n": n, "method": self.command, "path": self.path,
                     "headers": {k.lower(): v for k, v in self.headers.items()
                                 if k.lower() not in ("authorization", "x-api-key")},
                     "body": body, "reply": reply}
            if opts.log:
                with open(opts.log, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            if n >= opts.max_requests:
                stop.set()

        def send_json(self, status, obj, headers=None):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def start_sse(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

        def sse(self, event, data):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode())
            self.wfile.flush()

        def usage_endpoint(self):
            self.record(None)
            self.send_json(200, script.scenario.get("usage", {}))

        def catalog_endpoint(self):
            self.record(None)
            if "catalog" not in script.scenario:
                return self.send_json(404, {"error": "no catalogue in this scenario"})
            self.send_json(200, script.scenario["catalog"])

    return Base


def serve(handler_factory):
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario")
    parser.add_argument("--log")
    parser.add_argument("--max-requests", type=int, default=60)
    parser.add_argument("--lifetime", type=float, default=240.0)
    opts = parser.parse_args()
    script = Script(opts.scenario)
    stop = threading.Event()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_factory(opts, script, stop))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    stop.wait(opts.lifetime)
    time.sleep(0.5)  # lets the last answer finish
    server.shutdown()
    sys.stdout.flush()
    os._exit(0)
