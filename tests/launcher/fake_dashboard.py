"""A stand-in for whatever listens on the launcher's port: a dashboard of some version, another
HTTP program, or a TCP program that never answers. Prints its port, then serves until killed.

Usage: fake_dashboard.py MODE
"""
import http.server
import json
import socket
import sys
import time

MODE = sys.argv[1]

BODIES = {
    "own": {"version": "0.8.0", "provider": "codex", "providers": []},
    "own-null-providers": {"version": "0.8.0", "providers": None},
    "other-version": {"version": "0.7.9", "providers": []},
    "no-providers": {"version": "0.8.0", "provider": "codex"},
    "numeric-version": {"version": 0.8, "providers": []},
    "too-large": {"version": "0.8.0", "providers": [], "padding": "x" * (1 << 20)},
    "error-status": {"version": "0.8.0", "providers": []},
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path != "/api/status":
            self.send_error(404)
            return
        body = json.dumps(BODIES.get(MODE, BODIES["own"])).encode()
        if MODE == "own-chunked":
            self.send_response(200)
            self.send_header("content-type", "application/json; charset=utf-8")
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 7):
                part = body[i:i + 7]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
            return
        self.send_response(500 if MODE == "error-status" else 200)
        self.send_header("content-type", "application/json; charset=utf-8")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


if MODE == "silent":
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)
else:
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
