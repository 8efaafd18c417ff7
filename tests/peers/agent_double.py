#!/usr/bin/python3
"""Test stand-in for the remote computer's agent, written from the session
wire tables (standard library only).

Listens on 127.0.0.1: a data port, where every TCP connection (as a relay or
peer-to-peer stand-in forwards it) is one stream, numbered 0, 1, ... in
arrival order; and a control port (plain HTTP, JSON bodies). Prints one JSON
ready line: {"ready": true, "data": port, "control": port, "capture": path}.

Wire: TLV frames, u32 little-endian header (bits 0-7 type, bits 16-31
payload length), then the payload. A command message (TLV 37 from the
client, 38 to it) is 64 bytes: u16 reserved, u16 type, u32 param1, u32
param2, 52 data bytes.

The agent answers every ping (TLV 37, command 1) on the stream it came on
with TLV 38 command 1 carrying the same param1, unless pings are muted;
they may be delayed by N ms. Every received frame becomes one flushed JSON
line of the capture file:
  {"stream": n, "type": t, "length": l, "payload": hex,
   "command": {"type": c, "param1": p1, "param2": p2}}   (command for 37/38)
and stream events add {"event": "open"|"close", "stream": n}.

Steps (the --script file holds a list; POST /step runs one, POST /steps a
list; each answers when done, with {"ok": bool, ...}):
  {"op": "wait", "match": {...}, "count": n, "timeout_ms": t}
        until n capture lines (default 1) hold every key of match (values
        compared as they stand; "command" may hold a subset)
  {"op": "send", "stream": n, "hex": "..."}             raw frame bytes
  {"op": "send", "stream": n, "type": t, "hex": "..."}  one frame
  {"op": "send", "stream": n, "command": {"type": c, "param1": p, "param2": q,
        "data_hex": "..."}}                             one TLV 38 command
  {"op": "send_cut", "stream": n, "hex": "...", "cuts": [o1, o2, ...],
        "gap_ms": g}                                    raw bytes in pieces
  {"op": "sleep", "ms": m}
  {"op": "mute"} / {"op": "resume"} / {"op": "delay", "ms": m}
  {"op": "close", "stream": n}
  {"op": "exit"}
"stream" defaults to the newest stream. Tests stop the agent by its pid.
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TLV_COMMAND = 37
TLV_COMMAND_REPLY = 38
CMD_PING = 1


def frame(tlv_type, payload):
    return struct.pack("<I", (len(payload) << 16) | (tlv_type & 0xFF)) + payload


def command(ctype, param1=0, param2=0, data=b""):
    return struct.pack("<HHII", 0, ctype, param1 & 0xFFFFFFFF, param2 & 0xFFFFFFFF) + \
        data[:51].ljust(52, b"\0")


def decode_command(payload):
    if len(payload) < 64:
        return None
    _, ctype, p1, p2 = struct.unpack("<HHII", payload[:12])
    return {"type": ctype, "param1": p1, "param2": p2}


class Agent:
    def __init__(self, capture_path):
        self.lock = threading.Condition()
        self.capture_path = capture_path
        self.capture = open(capture_path, "a", buffering=1)
        self.lines = []
        self.streams = {}
        self.next_stream = 0
        self.muted = False
        self.delay_ms = 0

    def record(self, entry):
        with self.lock:
            self.capture.write(json.dumps(entry) + "\n")
            self.capture.flush()
            self.lines.append(entry)
            self.lock.notify_all()

    def newest(self):
        with self.lock:
            return self.next_stream - 1

    def sock(self, stream):
        with self.lock:
            if stream is None:
                stream = self.next_stream - 1
            return self.streams.get(stream)

    def send(self, stream, data):
        s = self.sock(stream)
        if s is None:
            return False
        try:
            s["lock"].acquire()
            s["conn"].sendall(data)
            return True
        except OSError:
            return False
        finally:
            s["lock"].release()

    def serve_stream(self, conn):
        with self.lock:
            n = self.next_stream
            self.next_stream += 1
            self.streams[n] = {"conn": conn, "lock": threading.Lock()}
        self.record({"event": "open", "stream": n})
        buf = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 4:
                    header = struct.unpack("<I", buf[:4])[0]
                    length = header >> 16
                    if len(buf) < 4 + length:
                        break
                    payload, buf = buf[4:4 + length], buf[4 + length:]
                    self.on_frame(n, header & 0xFF, payload)
        except OSError:
            pass
        finally:
            self.record({"event": "close", "stream": n})
            with self.lock:
                self.streams.pop(n, None)
            conn.close()

    def on_frame(self, n, tlv_type, payload):
        entry = {"stream": n, "type": tlv_type, "length": len(payload), "payload": payload.hex()}
        cmd = decode_command(payload) if tlv_type in (TLV_COMMAND, TLV_COMMAND_REPLY) else None
        if cmd:
            entry["command"] = cmd
        self.record(entry)
        if tlv_type == TLV_COMMAND and cmd and cmd["type"] == CMD_PING:
            with self.lock:
                muted, delay = self.muted, self.delay_ms
            if muted:
                return
            reply = frame(TLV_COMMAND_REPLY, command(CMD_PING, cmd["param1"]))
            if delay:
                threading.Timer(delay / 1000.0, self.send, args=(n, reply)).start()
            else:
                self.send(n, reply)

    def matches(self, line, match):
        for key, value in match.items():
            if key == "command" and isinstance(value, dict):
                got = line.get("command") or {}
                if any(got.get(k) != v for k, v in value.items()):
                    return False
            elif line.get(key) != value:
                return False
        return True

    def run_step(self, step):
        op = step.get("op")
        stream = step.get("stream")
        if op == "wait":
            count = int(step.get("count", 1))
            deadline = time.time() + step.get("timeout_ms", 10000) / 1000.0
            match = step.get("match", {})
            with self.lock:
                while True:
                    found = sum(1 for line in self.lines if self.matches(line, match))
                    if found >= count:
                        return {"ok": True, "found": found}
                    left = deadline - time.time()
                    if left <= 0:
                        return {"ok": False, "found": found}
                    self.lock.wait(left)
        if op == "send":
            if "command" in step:
                c = step["command"]
                data = frame(TLV_COMMAND_REPLY,
                             command(c.get("type", 0), c.get("param1", 0), c.get("param2", 0),
                                     bytes.fromhex(c.get("data_hex", ""))))
            elif "type" in step:
                data = frame(step["type"], bytes.fromhex(step.get("hex", "")))
            else:
                data = bytes.fromhex(step.get("hex", ""))
            return {"ok": self.send(stream, data)}
        if op == "send_cut":
            data = bytes.fromhex(step.get("hex", ""))
            cuts = sorted(set([0] + [c for c in step.get("cuts", []) if 0 < c < len(data)] +
                              [len(data)]))
            ok = True
            for a, b in zip(cuts, cuts[1:]):
                ok = self.send(stream, data[a:b]) and ok
                time.sleep(step.get("gap_ms", 20) / 1000.0)
            return {"ok": ok}
        if op == "sleep":
            time.sleep(step.get("ms", 0) / 1000.0)
            return {"ok": True}
        if op in ("mute", "resume", "delay"):
            with self.lock:
                self.muted = op == "mute"
                if op == "delay":
                    self.muted = False
                    self.delay_ms = int(step.get("ms", 0))
                elif op == "resume":
                    self.delay_ms = 0
            return {"ok": True}
        if op == "close":
            s = self.sock(stream)
            if s is None:
                return {"ok": False}
            try:
                s["conn"].shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return {"ok": True}
        if op == "exit":
            threading.Timer(0.05, lambda: os._exit(0)).start()
            return {"ok": True}
        return {"ok": False, "error": "unknown op %r" % op}


def control_handler(agent):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, obj):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            try:
                body = json.loads(self.rfile.read(length) or b"{}")
            except ValueError:
                self.answer(400, {"ok": False, "error": "not JSON"})
                return
            if self.path == "/step":
                self.answer(200, agent.run_step(body))
            elif self.path == "/steps":
                results = [agent.run_step(step) for step in body]
                self.answer(200, {"ok": all(r.get("ok") for r in results), "results": results})
            else:
                self.answer(404, {"ok": False})

    return Handler


def exit_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--capture", required=True, help="file of received frames (JSON lines)")
    ap.add_argument("--script", help="JSON list of steps run once at start, in order")
    args = ap.parse_args()
    agent = Agent(args.capture)

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    control = ThreadingHTTPServer(("127.0.0.1", 0), control_handler(agent))
    control.daemon_threads = True

    def accept():
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=agent.serve_stream, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(json.dumps({"ready": True, "data": listener.getsockname()[1],
                      "control": control.server_address[1], "capture": args.capture}),
          flush=True)
    if args.script:
        with open(args.script) as f:
            steps = json.load(f)
        threading.Thread(target=lambda: [agent.run_step(s) for s in steps], daemon=True).start()
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
