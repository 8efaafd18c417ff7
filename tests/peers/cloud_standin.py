#!/usr/bin/python3
"""Stand-in for the cloud service's REST interface, for tests only.

Starts, on free 127.0.0.1 ports:
  - a trusted HTTPS listener (certificate issued by a test CA made with
    openssl at start, names 127.0.0.1 and localhost),
  - an untrusted HTTPS listener (self-signed certificate for 127.0.0.1),
  - a plain HTTP control listener.

Prints one ready line on stdout (JSON): ports, the CA file, and the SHA-256
of the untrusted listener's public key in Base64.

Control interface (JSON bodies):
  POST /queue   {"method": "GET"|"*", "path": "/p", "status": 200,
                 "body": "...", "delay": 0.0, "drop": false,
                 "headers": [["Name", "value"], ...]}
                queues one reply for that route (first in, first out).
  GET  /log     the request log, one JSON object per line.
  POST /reset   empties the queues and the log.
Unqueued routes answer 404 with an empty body.

Each logged request: method, path, query, headers (in arrival order, as
[name, value] pairs), body (text), body_length, has_length (a Content-Length
header was sent), listener ("trusted" or "untrusted").
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

OPENSSL = "/usr/bin/openssl"


def run(*args):
    subprocess.run([OPENSSL] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(folder):
    p = lambda name: os.path.join(folder, name)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out",
        p("ca.pem"), "-days", "2", "-subj", "/CN=Cloud Stand-in Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"), "-out",
        p("server.csr"), "-subj", "/CN=127.0.0.1")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("self.key"), "-out",
        p("self.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1")
    der = subprocess.run([OPENSSL, "x509", "-in", p("self.pem"), "-pubkey", "-noout"],
                         check=True, capture_output=True).stdout
    der = subprocess.run([OPENSSL, "pkey", "-pubin", "-outform", "DER"], input=der,
                         check=True, capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class State:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.queues = {}
        self.log_path = log_path
        open(log_path, "w").close()

    def pop(self, method, path):
        with self.lock:
            for key in ((method, path), ("*", path)):
                q = self.queues.get(key)
                if q:
                    return q.pop(0)
        return None

    def push(self, reply):
        with self.lock:
            key = (reply.get("method", "*"), reply["path"])
            self.queues.setdefault(key, []).append(reply)

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def reset(self):
        with self.lock:
            self.queues.clear()
            open(self.log_path, "w").close()


def api_handler(state, listener):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            path, _, query = self.path.partition("?")
            length = self.headers.get("Content-Length")
            body = self.rfile.read(int(length)) if length else b""
            state.record({
                "method": self.command, "path": path, "query": query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"), "body_length": len(body),
                "has_length": length is not None, "listener": listener,
            })
            reply = state.pop(self.command, path)
            if reply is None:
                reply = {"status": 404, "body": ""}
            delay = float(reply.get("delay", 0))
            if delay > 0:
                time.sleep(delay)
            if reply.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            data = reply.get("body", "").encode("utf-8")
            self.send_response(int(reply.get("status", 200)))
            content_type = "application/json" if data.startswith(b"{") else "text/plain"
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = handle_any

    return Handler


def control_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, data=b""):
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/log":
                with state.lock:
                    with open(state.log_path, "rb") as f:
                        data = f.read()
                self.answer(200, data)
            else:
                self.answer(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if self.path == "/queue":
                state.push(json.loads(body))
                self.answer(200, b"queued")
            elif self.path == "/reset":
                state.reset()
                self.answer(200, b"reset")
            else:
                self.answer(404)

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def tls_server(handler, cert, key):
    server = Server(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="folder for certificates and the log")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    pin = make_certificates(args.dir)
    state = State(os.path.join(args.dir, "requests.jsonl"))
    p = lambda name: os.path.join(args.dir, name)
    trusted = tls_server(api_handler(state, "trusted"), p("server.pem"), p("server.key"))
    untrusted = tls_server(api_handler(state, "untrusted"), p("self.pem"), p("self.key"))
    control = Server(("127.0.0.1", 0), control_handler(state))
    servers = [trusted, untrusted, control]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    def stop(*_):
        for s in servers:
            threading.Thread(target=s.shutdown, daemon=True).start()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(json.dumps({"ready": True, "https": trusted.server_address[1],
                      "untrusted": untrusted.server_address[1],
                      "control": control.server_address[1], "ca": p("ca.pem"),
                      "untrusted_pin": pin, "log": state.log_path}), flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
